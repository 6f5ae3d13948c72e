#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "fault.h"

namespace kavu::l1b {

std::string errno_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text (possibly not in buf).
    return std::string(strerror_r(err, buf, sizeof buf));
}

std::string base_name(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

PendingFile::PendingFile(const std::string &destination, int code, const std::vector<std::string> &inputs)
    : destination_(destination), code_(code) {
    output::Target target;
    if (std::string why = output::check_target(destination, inputs, target); !why.empty())
        throw Fault(code, destination.empty() ? "(empty path)" : destination, why);
    // The first free name of a numbered sequence rather than a random one:
    // HDF4 records the path a file was written under inside the file, so a
    // run gives the same bytes as the last one (the number only moves on
    // past a temporary another running writer holds).
    if (std::string why = temp_.create(target); !why.empty())
        throw Fault(code, destination, "cannot be written: " + why);
}

void PendingFile::commit() {
    if (std::string why = temp_.commit(); !why.empty()) throw Fault(code_, destination_, "cannot be written: " + why);
}

long long file_size(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

namespace {

// The reason an open or stat failed, in a user's words (libkavu's file
// check says the same).
std::string access_words(int err) {
    switch (err) {
    case ENOENT: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOTDIR: return "a directory in its path is not a directory";
    default: return "cannot be opened: " + errno_text(err);
    }
}

}  // namespace

std::string unreadable_reason(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return access_words(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "is not a regular file (a FIFO, device or socket)";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return access_words(errno);
    close(fd);
    return {};
}

FileFormat file_format(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileFormat::Other;
    unsigned char head[8] = {};
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    static const unsigned char hdf4[4] = {0x0e, 0x03, 0x13, 0x01};
    static const unsigned char hdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    if (n >= 4 && std::memcmp(head, hdf4, 4) == 0) return FileFormat::Hdf4;
    if (n >= 8 && std::memcmp(head, hdf5, 8) == 0) return FileFormat::Hdf5;
    if (n >= 4 && std::memcmp(head, "CDF", 3) == 0 && (head[3] == 1 || head[3] == 2 || head[3] == 5))
        return FileFormat::NetcdfClassic;
    return FileFormat::Other;
}

// ---- SHA-256 (FIPS 180-4) --------------------------------------------------

namespace {

const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#if defined(__x86_64__) && defined(__GNUC__)
// The processor's SHA instructions: four rounds per pair of sha256rnds2,
// the message schedule by sha256msg1/msg2.  The state is kept as the
// instructions want it, (A, B, E, F) and (C, D, G, H).
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(uint32_t h[8], const uint8_t *p, size_t blocks) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
    t = _mm_shuffle_epi32(t, 0xB1);              // C D A B
    s1 = _mm_shuffle_epi32(s1, 0x1B);            // E F G H
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);      // A B E F
    s1 = _mm_blend_epi16(s1, t, 0xF0);           // C D G H
    for (; blocks; --blocks, p += 64) {
        const __m128i save0 = s0, save1 = s1;
        __m128i w[16];
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), swap);
            } else {
                const __m128i carry = _mm_alignr_epi8(w[i - 1], w[i - 2], 4);
                w[i] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[i - 4], w[i - 3]), carry), w[i - 1]);
            }
            __m128i msg = _mm_add_epi32(w[i], _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRound + 4 * i)));
            s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
        }
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
    }
    t = _mm_shuffle_epi32(s0, 0x1B);             // F E B A
    s1 = _mm_shuffle_epi32(s1, 0xB1);            // D C H G
    s0 = _mm_blend_epi16(t, s1, 0xF0);           // D C B A
    s1 = _mm_alignr_epi8(s1, t, 8);              // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), s1);
}

bool have_sha_ni() {
    static const bool yes = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool sse = (c >> 9 & 1) && (c >> 19 & 1);  // SSSE3, SSE4.1
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return sse && (b >> 29 & 1);                      // SHA
    }();
    return yes;
}
#endif

class Sha256 {
public:
    explicit Sha256(bool use_cpu) {
#if defined(__x86_64__) && defined(__GNUC__)
        sha_ni_ = use_cpu && have_sha_ni();
#else
        (void)use_cpu;
#endif
    }

    void update(const uint8_t *p, size_t n) {
        total_ += n;
        if (fill_) {
            size_t take = std::min(n, sizeof block_ - fill_);
            std::memcpy(block_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == sizeof block_) {
                blocks(block_, 1);
                fill_ = 0;
            }
        }
        if (n >= 64) {
            blocks(p, n / 64);
            p += n / 64 * 64;
            n %= 64;
        }
        if (n) {
            std::memcpy(block_, p, n);
            fill_ = n;
        }
    }

    std::string hex() {
        uint64_t bits = total_ * 8;
        uint8_t pad[72] = {0x80};
        size_t padlen = (fill_ < 56 ? 56 - fill_ : 120 - fill_);
        update(pad, padlen);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        update(len, 8);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (uint32_t w : h_)
            for (int i = 28; i >= 0; i -= 4) out += digits[(w >> i) & 15];
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void blocks(const uint8_t *p, size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
        if (sha_ni_) {
            compress_sha_ni(h_, p, count);
            return;
        }
#endif
        for (; count; --count, p += 64) compress(p);
    }

    void compress(const uint8_t *p) {
        const uint32_t *k = kRound;
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
                   uint32_t(p[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
    }

    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64] = {};
    size_t fill_ = 0;
    uint64_t total_ = 0;
    bool sha_ni_ = false;
};

}  // namespace

std::string sha256_hex(const void *data, size_t size, bool use_cpu) {
    Sha256 s(use_cpu);
    s.update(static_cast<const uint8_t *>(data), size);
    return s.hex();
}

std::string sha256_file(const std::string &path, int code) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw Fault(code, path, "cannot be read: " + errno_text(errno));
    Sha256 s(true);
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            throw Fault(code, path, "cannot be read: " + errno_text(err));
        }
        if (n == 0) break;
        s.update(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    return s.hex();
}

}  // namespace kavu::l1b
