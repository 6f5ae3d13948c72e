#include "hdf4/hdf_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "kavu.h"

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

constexpr unsigned kVersionTag = 30;        // the library version record
constexpr unsigned kVdataHeaderTag = 1962;  // a Vdata's header record
// HDF4 reads the version record (three 4-byte numbers and an 80-byte
// string) whole into a buffer of exactly this size, whatever the record's
// length: a longer record overwrites HDF4's stack.
constexpr int64_t kVersionRecordMax = 12 + 80;

// Reads a record in order, a few bytes at a time, never past its end.  A
// record that fits the local buffer (every header of a calibration table
// does, by far) is read with one call of its source; a larger one is read
// piece by piece.
class RecordReader {
  public:
    RecordReader(RecordSource &source, int64_t length) : source_(source), length_(length) {
        buffered_ = length_ >= 0 && length_ <= static_cast<int64_t>(sizeof buf_) &&
            source_.read(buf_, static_cast<std::size_t>(length_), 0);
    }

    int64_t position() const { return pos_; }
    int64_t left() const { return length_ - pos_; }

    bool skip(int64_t n) {
        if (n < 0 || n > left()) return false;
        pos_ += n;
        return true;
    }
    bool u16(unsigned &v) {
        unsigned char b[2];
        if (!bytes(b, 2)) return false;
        v = (static_cast<unsigned>(b[0]) << 8) | b[1];
        return true;
    }
    bool i16(int &v) {
        unsigned u = 0;
        if (!u16(u)) return false;
        v = static_cast<int16_t>(u);
        return true;
    }
    bool u32(uint32_t &v) {
        unsigned char b[4];
        if (!bytes(b, 4)) return false;
        v = be32(b);
        return true;
    }
    // The 16-bit value n bytes before the end.
    bool i16_from_end(int64_t n, int &v) const {
        unsigned char b[2];
        if (n < 2 || n > length_) return false;
        if (buffered_)
            std::memcpy(b, buf_ + (length_ - n), 2);
        else if (!source_.read(b, 2, length_ - n))
            return false;
        v = static_cast<int16_t>((static_cast<unsigned>(b[0]) << 8) | b[1]);
        return true;
    }

  private:
    bool bytes(unsigned char *b, int64_t n) {
        if (n > left()) return false;
        if (buffered_)
            std::memcpy(b, buf_ + pos_, static_cast<std::size_t>(n));
        else if (!source_.read(b, static_cast<std::size_t>(n), pos_))
            return false;
        pos_ += n;
        return true;
    }

    RecordSource &source_;
    int64_t length_, pos_ = 0;
    bool buffered_ = false;
    unsigned char buf_[16384];
};

// A record of the file, from its offset in the file.
class FileRecord final : public RecordSource {
  public:
    FileRecord(int fd, int64_t offset) : fd_(fd), offset_(offset) {}
    bool read(unsigned char *buf, std::size_t n, int64_t offset) override {
        return read_exact(fd_, buf, n, offset_ + offset);
    }

  private:
    int fd_;
    int64_t offset_;
};

// Bytes of one value of an HDF4 number type (the byte-order flags aside),
// or 0 for a type HDF4 cannot convert.  A type is a base type alone, or
// with one of the flags native and little-endian; the other combinations
// name no type, and HDF4 sizes and converts them inconsistently (a char8
// field flagged both native and little-endian overruns its heap buffer).
int64_t number_type_bytes(int type) {
    constexpr int kNative = 0x1000, kLittleEndian = 0x4000, kFlags = 0x7000;
    const int flags = type & kFlags;
    if (flags != 0 && flags != kNative && flags != kLittleEndian) return 0;
    switch (type & ~kFlags) {
        case 3:
        case 4:
        case 20:
        case 21: return 1;  // uchar8, char8, int8, uint8
        case 22:
        case 23: return 2;  // int16, uint16
        case 5:
        case 24:
        case 25: return 4;  // float32, int32, uint32
        case 6:
        case 26:
        case 27: return 8;  // float64, int64, uint64
        default: return 0;
    }
}

constexpr int kMaxFields = 256;       // fields of one Vdata
constexpr int kMaxNameLength = 64;    // a Vdata's name or class
constexpr int kOldestVersion = 2;     // before 3, number types had other codes
constexpr int kAttributeVersion = 4;  // the header carries flags and attributes
constexpr uint32_t kHasAttributes = 1;
constexpr int kFullInterlace = 0;  // records stored whole, one after another
constexpr int kNoInterlace = 1;    // all values of a field, field by field

// A Vdata header, in the order HDF4 stores it (big-endian):
//   interlace int16; records int32; record bytes uint16; fields int16;
//   per field type int16, then per field bytes uint16, then per field offset
//   in the record uint16, then per field order uint16;
//   per field a name (length int16, characters); the Vdata's name and class
//   (likewise); extension tag and ref uint16; version and a spare int16
//   (always 0);
//   from version 4 flags uint32 and, when it has attributes, their count
//   int32 and 8 bytes each; and last the version and spare int16 again and
//   one byte.  HDF4 takes the version from that last copy.
// HDF4 sets up every Vdata of the file when its Vdata interface starts, and
// a header it cannot unpack makes that start fail with the file held open;
// a name, field count or field size damaged into a huge or negative value
// makes it allocate that much, or copy past its buffers.  So a header
// is accepted only when every part lies inside the record and the fields
// agree with one another.
bool header_sound(RecordSource &source, int64_t length) {
    RecordReader r(source, length);
    int version = 0;
    if (!r.i16_from_end(5, version) || version < kOldestVersion || version > kAttributeVersion) return false;

    int interlace = 0, nfields = 0;
    uint32_t records = 0;
    unsigned record_bytes = 0;
    if (!r.i16(interlace) || !r.u32(records) || !r.u16(record_bytes) || !r.i16(nfields)) return false;
    if ((interlace != kFullInterlace && interlace != kNoInterlace) || static_cast<int32_t>(records) < 0) return false;
    if (nfields < 0 || nfields > kMaxFields) return false;

    int types[kMaxFields];
    unsigned sizes[kMaxFields], offsets[kMaxFields], orders[kMaxFields];
    for (int i = 0; i < nfields; ++i)
        if (!r.i16(types[i])) return false;
    for (unsigned *column : {sizes, offsets, orders})
        for (int i = 0; i < nfields; ++i)
            if (!r.u16(column[i])) return false;

    // Each field holds order values of its type, and together they make up
    // the record; in a record stored whole (full interlace) each starts where
    // the one before it ends (HDF4 stores field by field with offsets 0).
    // Headers older than version 3 code their types otherwise and are
    // checked only for size.
    int64_t at = 0;
    for (int i = 0; i < nfields; ++i) {
        if (version > kOldestVersion) {
            const int64_t value_bytes = number_type_bytes(types[i]);
            if (value_bytes == 0 || orders[i] == 0 || static_cast<int64_t>(orders[i]) * value_bytes != sizes[i])
                return false;
        }
        if (interlace == kFullInterlace && offsets[i] != at) return false;
        at += sizes[i];
    }
    if (at != record_bytes) return false;

    for (int i = 0; i < nfields + 2; ++i) {
        int name_length = 0;
        if (!r.i16(name_length) || name_length < 0) return false;
        if (i >= nfields && name_length > kMaxNameLength) return false;
        if (!r.skip(name_length)) return false;
    }
    // HDF4 writes the version and the spare twice, and fails to load a
    // header whose first copy or either spare is damaged; copies that
    // disagree are refused.
    int middle_version = 0, middle_spare = 0, closing_spare = 0;
    if (!r.skip(4) || !r.i16(middle_version) || !r.i16(middle_spare)) return false;  // past the extension tag, ref
    if (middle_version != version || middle_spare != 0) return false;
    if (!r.i16_from_end(3, closing_spare) || closing_spare != 0) return false;
    if (version == kAttributeVersion) {
        uint32_t flags = 0;
        if (!r.u32(flags)) return false;
        if (flags & kHasAttributes) {
            uint32_t count = 0;
            if (!r.u32(count) || static_cast<int32_t>(count) < 0 || !r.skip(int64_t{count} * 8)) return false;
        }
    }
    // The closing version, spare and byte follow.
    return r.left() >= 5;
}

// The texts of the faults found, one per kind.
constexpr char kNoPath[] = "no file name given";
constexpr char kNoSuchFile[] = "no such file";
constexpr char kPermission[] = "permission denied";
constexpr char kCannotOpen[] = "cannot be opened";
constexpr char kDirectory[] = "is a directory";
constexpr char kNotRegular[] = "not a regular file (a FIFO, device or socket)";
constexpr char kUnreadable[] = "cannot be read";
constexpr char kNotHdf[] = "not an HDF4 file (no HDF4 signature)";
constexpr char kBlockOutside[] = "damaged: a block of data descriptors lies outside the file";
constexpr char kEmptyBlock[] = "damaged: a block of data descriptors holds none";
constexpr char kChainLoops[] = "damaged: the chain of data-descriptor blocks loops";
constexpr char kDataOutside[] = "damaged: a data descriptor points outside the file";
constexpr char kVersionTooLong[] = "damaged: the version record is longer than HDF4's 92 bytes";
constexpr char kBadVdataHeader[] = "damaged: a Vdata header does not parse";

const char *descriptors_fault(int fd, int64_t at, int64_t count, int64_t size) {
    unsigned char buf[kDescriptorsPerRead * kDescriptorBytes];
    for (int64_t done = 0; done < count;) {
        const int64_t n = count - done < kDescriptorsPerRead ? count - done : kDescriptorsPerRead;
        if (!read_exact(fd, buf, static_cast<std::size_t>(n * kDescriptorBytes), at + done * kDescriptorBytes))
            return kUnreadable;
        for (int64_t i = 0; i < n; ++i) {
            const unsigned char *dd = buf + i * kDescriptorBytes;
            const unsigned tag = (static_cast<unsigned>(dd[0]) << 8) | dd[1];
            if (tag == kNullTag) continue;
            const int64_t data_offset = static_cast<int32_t>(be32(dd + 4));
            const int64_t data_length = static_cast<int32_t>(be32(dd + 8));
            // HDF4 marks an element whose data was never written (a Vdata
            // without records) with offset and length -1.  A header is
            // always written.
            if (data_offset == -1 && data_length == -1 && tag != kVdataHeaderTag) continue;
            if (data_offset < 0 || data_length < 0 || data_length > size - data_offset) return kDataOutside;
            if (tag == kVersionTag && data_length > kVersionRecordMax) return kVersionTooLong;
            if (tag == kVdataHeaderTag) {
                FileRecord record(fd, data_offset);
                if (!header_sound(record, data_length)) return kBadVdataHeader;
            }
        }
        done += n;
    }
    return nullptr;
}

const char *file_fault(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return kUnreadable;
    if (S_ISDIR(st.st_mode)) return kDirectory;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    const int64_t size = st.st_size;

    unsigned char signature[4];
    if (!read_exact(fd, signature, sizeof signature, 0)) return kNotHdf;
    for (int i = 0; i < 4; ++i)
        if (signature[i] != kSignature[i]) return kNotHdf;

    // Blocks of a well-formed chain occupy disjoint bytes of the file, so the
    // bytes visited can never exceed its size; a chain that does is looping
    // or overlapping.  This bounds the walk by the file size.
    int64_t visited = 0;
    for (int64_t offset = kFirstBlock; offset != 0;) {
        if (offset < kFirstBlock || offset > size - kBlockHeaderBytes) return kBlockOutside;
        unsigned char header[kBlockHeaderBytes];
        if (!read_exact(fd, header, sizeof header, offset)) return kUnreadable;
        const int64_t count = (static_cast<int64_t>(header[0]) << 8) | header[1];
        const int32_t next = static_cast<int32_t>(be32(header + 2));
        const int64_t block_bytes = kBlockHeaderBytes + count * kDescriptorBytes;
        if (count == 0) return kEmptyBlock;
        if (block_bytes > size - offset) return kBlockOutside;
        visited += block_bytes;
        if (visited > size) return kChainLoops;

        // Every descriptor in use must point at bytes inside the file: a
        // truncated file fails here rather than inside HDF4's readers.
        if (const char *fault = descriptors_fault(fd, offset + kBlockHeaderBytes, count, size)) return fault;
        offset = next;
    }
    return nullptr;
}

}  // namespace

const char *hdf_file_fault(const char *path) noexcept {
    if (path == nullptr) return kNoPath;
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever if
    // none comes; with it the open returns and fstat tells what the file is.
    // It changes nothing for a regular file.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR: return kNoSuchFile;
            case EACCES:
            case EPERM: return kPermission;
            default: return kCannotOpen;
        }
    }
    const char *fault = file_fault(fd);
    close(fd);
    return fault;
}

bool hdf_descriptor_chain_sound(const char *path) noexcept { return hdf_file_fault(path) == nullptr; }

bool vdata_header_sound(RecordSource &source, int64_t length) noexcept { return header_sound(source, length); }

}  // namespace kavu

extern "C" {

int32_t kavu_cal_check_file(const char *path, char **msg) noexcept {
    const char *fault = kavu::hdf_file_fault(path);
    if (fault == nullptr) return KAVU_CAL_OK;
    // The message convention hands out a char *; the text stays constant.
    if (msg) *msg = const_cast<char *>(fault);
    return KAVU_CAL_NO_FILE;
}

}  // extern "C"
