// SHA-256 through OpenSSL's libcrypto (EVP), which uses the processor's SHA
// instructions where it has them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "fault.h"
#include "files.h"

namespace kavu::l1b {

namespace {

// Bytes in memory and whole files take the same path: the constructor starts a digest, update()
// adds pieces in order, and hex() ends it, after which the object takes no more data. Files go
// through one fixed buffer, so their size does not drive memory use.
struct ContextFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// A digest in progress; std::bad_alloc when libcrypto cannot start one.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    void update(const void *data, size_t size) {
        // An empty piece is skipped, so `data` may be null when `size` is 0.
        if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::bad_alloc();
    }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) throw std::bad_alloc();
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            // High half first: byte 0xaf gives digits[10], then digits[15], "af"; SHA-256's 32
            // bytes make 64 digits.
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, ContextFree> ctx_;
};

}  // namespace

std::string sha256_hex(const void *data, size_t size, bool /*use_cpu*/) {
    Sha256 s;
    s.update(data, size);
    return s.hex();
}

std::string sha256_file(const std::string &path, int code) {
    struct Fd {
        int fd;
        // Also runs when a Fault or bad_alloc leaves the function; a failed open left -1, nothing
        // to close.
        ~Fd() {
            if (fd >= 0) close(fd);
        }
    } f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw Fault(code, path, "cannot be read: " + errno_text(errno));
    Sha256 s;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before it moved any bytes, so repeating it loses none.
            if (errno == EINTR) continue;
            throw Fault(code, path, "cannot be read: " + errno_text(errno));
        }
        if (n == 0) break;
        // A read may fill only part of the buffer; past `n` lie stale bytes.
        s.update(buf.data(), static_cast<size_t>(n));
    }
    return s.hex();
}

}  // namespace kavu::l1b
