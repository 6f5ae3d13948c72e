// A structural check of an HDF4 file, made before the file is handed to
// HDF4, and of single Vdata headers.  Internal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavu {

// Null when the file at path is sound, otherwise a constant text naming the
// first fault found.  The file must be a regular file (a FIFO would block
// the open, a device could be read for ever), start with the HDF4 signature
// and have a sound chain of data-descriptor blocks: every block header and
// every descriptor lies inside the file, every block holds at least one
// descriptor, every descriptor in use points at bytes inside the file (or is
// marked as having no data yet), and the chain ends (no block is visited
// twice).  HDF4's own open of a file that fails here loses memory on each
// attempt, and a chain that loops back makes it loop for ever.  Two kinds
// of record are also checked, because HDF4 trusts them: the version record
// must fit the fixed buffer HDF4 reads it into, and every Vdata header must
// parse as HDF4 writes it (HDF4 loads all headers when its Vdata interface
// starts; one it cannot unpack leaves the file open inside HDF4, a damaged
// count or length makes it allocate or copy that much, and a damaged field
// offset makes its reads copy from outside the record).
// Makes no HDF4 call: open, fstat, pread and close only.
const char *hdf_file_fault(const char *path) noexcept;

// hdf_file_fault(path) == nullptr.
bool hdf_descriptor_chain_sound(const char *path) noexcept;

// The bytes of one record, read piece by piece at offsets counted from the
// record's start.
class RecordSource {
  public:
    // Reads n bytes at offset into buf; false when they cannot all be read.
    virtual bool read(unsigned char *buf, std::size_t n, int64_t offset) = 0;

  protected:
    ~RecordSource() = default;
};

// Whether a Vdata header record of `length` bytes parses as HDF4 writes it,
// with every part inside the record and fields whose types, sizes, offsets
// and orders agree with one another and with the record size.
bool vdata_header_sound(RecordSource &source, int64_t length) noexcept;

}  // namespace kavu
