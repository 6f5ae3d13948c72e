// Files written whole or not at all, and reading helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "safe_output.h"

namespace kavu::l1b {

// A temporary file beside the destination (see safe_output.h for the
// rules): the destination is checked (not a directory, device, FIFO or
// socket, not one of the inputs; a symbolic link is written through), and
// the temporary ".<name>.tmp-N" is made at construction and removed at
// destruction unless commit() renamed it into place.  Throws Fault with
// `code` naming the destination when the destination is refused, the
// temporary cannot be created or the rename fails.
class PendingFile {
  public:
    PendingFile(const std::string &destination, int code, const std::vector<std::string> &inputs = {});
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    const std::string &temp_path() const { return temp_.path(); }
    // Has what the temporary holds so far flushed to the disk on a thread
    // of its own, without waiting, so that the final flush finds most of it
    // there (a virtual disk takes about as long to flush what it holds as
    // to write it).  A failure of these flushes fails sync() and commit().
    void start_writeback();
    // Flushes the temporary to disk (sync) and renames it to the
    // destination (commit, which flushes what is left).
    void sync();
    void commit();

  private:
    // Waits for the flushing thread to finish; its failure, or empty.
    std::string end_writeback();
    // Removes the temporary and throws the Fault of `why`, unless empty.
    void fail_on(const std::string &why);

    std::string destination_;
    int code_;
    output::Temporary temp_;
    struct Flusher;
    std::unique_ptr<Flusher> flusher_;
};

// The last component of a path.
std::string base_name(const std::string &path);

// Size of a file in bytes, or -1.
long long file_size(const std::string &path);

// A short reason, in a user's words, why path cannot be read as a regular
// file ("no such file", "permission denied", "is a directory", "is not a
// regular file (a FIFO, device or socket)"), or empty when it can.  The
// wording is libkavu's file check's.
std::string unreadable_reason(const std::string &path);

// What a file's first bytes say it is: HDF4 (a Level-1A granule or a
// calibration table), HDF5 (NetCDF-4), classic NetCDF, or anything else
// (also when it cannot be read).
enum class FileFormat { Hdf4, Hdf5, NetcdfClassic, Other };
FileFormat file_format(const std::string &path);

// SHA-256 of a file's contents as 64 lower-case hex digits; Fault (code,
// naming path) when it cannot be read.
std::string sha256_file(const std::string &path, int code);
// SHA-256 of bytes in memory, hex, from OpenSSL's libcrypto (which uses the
// processor's SHA instructions where it has them, whatever use_cpu says:
// the argument stays for its callers).
std::string sha256_hex(const void *data, size_t size, bool use_cpu = true);

}  // namespace kavu::l1b
