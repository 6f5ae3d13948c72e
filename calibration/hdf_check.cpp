#include "calibration/hdf_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace kavu {
namespace {

// File layout (big-endian): the 4-byte signature, then data-descriptor
// blocks, the first at offset 4.  A block is a 6-byte header (number of
// descriptors, uint16; offset of the next block, int32, 0 for none) followed
// by 12 bytes per descriptor.
constexpr unsigned char kSignature[4] = {0x0e, 0x03, 0x13, 0x01};
constexpr int64_t kFirstBlock = 4;
constexpr int64_t kBlockHeaderBytes = 6;
constexpr int64_t kDescriptorBytes = 12;
constexpr unsigned kNullTag = 1;  // an unused descriptor slot
constexpr int64_t kDescriptorsPerRead = 64;

uint32_t be32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool read_exact(int fd, unsigned char *buf, std::size_t n, int64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, buf + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool descriptors_inside(int fd, int64_t at, int64_t count, int64_t size) {
    unsigned char buf[kDescriptorsPerRead * kDescriptorBytes];
    for (int64_t done = 0; done < count;) {
        const int64_t n = count - done < kDescriptorsPerRead ? count - done : kDescriptorsPerRead;
        if (!read_exact(fd, buf, static_cast<std::size_t>(n * kDescriptorBytes), at + done * kDescriptorBytes))
            return false;
        for (int64_t i = 0; i < n; ++i) {
            const unsigned char *dd = buf + i * kDescriptorBytes;
            const unsigned tag = (static_cast<unsigned>(dd[0]) << 8) | dd[1];
            if (tag == kNullTag) continue;
            const int64_t data_offset = static_cast<int32_t>(be32(dd + 4));
            const int64_t data_length = static_cast<int32_t>(be32(dd + 8));
            // HDF4 marks an element whose data was never written (a Vdata
            // without records) with offset and length -1.
            if (data_offset == -1 && data_length == -1) continue;
            if (data_offset < 0 || data_length < 0 || data_length > size - data_offset) return false;
        }
        done += n;
    }
    return true;
}

bool chain_sound(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int64_t size = st.st_size;

    unsigned char signature[4];
    if (!read_exact(fd, signature, sizeof signature, 0)) return false;
    for (int i = 0; i < 4; ++i)
        if (signature[i] != kSignature[i]) return false;

    // Blocks of a well-formed chain occupy disjoint bytes of the file, so the
    // bytes visited can never exceed its size; a chain that does is looping
    // or overlapping.  This bounds the walk by the file size.
    int64_t visited = 0;
    for (int64_t offset = kFirstBlock; offset != 0;) {
        if (offset < kFirstBlock || offset > size - kBlockHeaderBytes) return false;
        unsigned char header[kBlockHeaderBytes];
        if (!read_exact(fd, header, sizeof header, offset)) return false;
        const int64_t count = (static_cast<int64_t>(header[0]) << 8) | header[1];
        const int32_t next = static_cast<int32_t>(be32(header + 2));
        const int64_t block_bytes = kBlockHeaderBytes + count * kDescriptorBytes;
        if (count == 0 || block_bytes > size - offset) return false;
        visited += block_bytes;
        if (visited > size) return false;

        // Every descriptor in use must point at bytes inside the file: a
        // truncated file fails here rather than inside HDF4's readers.
        if (!descriptors_inside(fd, offset + kBlockHeaderBytes, count, size)) return false;
        offset = next;
    }
    return true;
}

}  // namespace

bool hdf_descriptor_chain_sound(const char *path) noexcept {
    if (path == nullptr) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool sound = chain_sound(fd);
    close(fd);
    return sound;
}

}  // namespace kavu
