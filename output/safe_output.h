// Output files that appear whole or not at all, and never land where they
// must not: the one set of rules every writer of the project follows (the
// processor library and each command of the kavu program).
//
//  - An output that exists must be a regular file: a directory, device,
//    FIFO or socket at the path is refused and left alone (a rename over
//    /dev/null would replace the device with a file).
//  - An output must not be one of the run's inputs, whatever the spelling:
//    the same device and inode, through a hard link or a symbolic link too.
//  - A symbolic link is written through: its target is replaced and the
//    link stays.
//  - The data go to a temporary ".NAME.tmp-N" in the directory of the file
//    replaced, are synced, and the temporary is renamed onto the file.  The
//    name fits NAME_MAX however long NAME is (a long NAME is shortened and a
//    hash of it added).  N is the first number whose temporary no running
//    writer holds: each writer keeps a lock on its temporary, so a
//    temporary left by a killed process is taken over and reused by the
//    next write of the same output, never piling up.
//  - remove_temporaries() removes every temporary of this process not yet
//    renamed, from a signal handler as well.
#pragma once

#include <string>
#include <vector>

namespace kavu::output {

// Where a write lands.
struct Target {
    std::string path;   // as given
    std::string final;  // the file replaced: path, or where its symbolic links lead
};

// Checks path as an output of a run that reads inputs.  Returns empty and
// fills target when it may be written; otherwise the reason, in words that
// follow "PATH: " (e.g. "is a directory", "is not a regular file (a device,
// FIFO or socket); it is left alone", "is the input a.hdf; the output would
// replace it").
std::string check_target(const std::string &path, const std::vector<std::string> &inputs, Target &target);

// The temporary file of one write.
class Temporary {
  public:
    Temporary() = default;
    ~Temporary();
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;

    // Creates (or takes over) the temporary beside target.final, locked and
    // empty.  Returns empty, or the reason it cannot be made (the system's
    // text, e.g. "No such file or directory" for a missing directory).
    std::string create(const Target &target);

    const std::string &path() const { return path_; }
    // A descriptor open on the temporary, for writing; the object keeps it.
    int fd() const { return fd_; }
    // The errno of the last failure of create() or commit(), 0 for none.
    int error() const { return error_; }

    // Syncs the temporary, checks that the file to replace is still a
    // regular file (or absent), renames the temporary onto it and syncs the
    // directory.  Returns empty, or the reason it failed (the temporary is
    // then removed).
    std::string commit();
    // Syncs the temporary alone, so that a caller may read it back while it
    // goes to the disk; commit() still follows.  Returns empty, or the reason
    // it failed (the temporary is then removed).
    std::string sync();
    // Removes the temporary now (also what destruction does before commit).
    void discard();

  private:
    Target target_;
    std::string path_;
    int fd_ = -1;
    int slot_ = -1;
    int error_ = 0;
    bool committed_ = false;
};

// Removes every temporary of this copy of the code that is not yet renamed.
// Async-signal-safe: it only reads fixed slots and calls unlink().
void remove_temporaries() noexcept;

// Points every descriptor of this process open on the file at path, but
// the one holding its writer's lock, at an anonymous memory file.  For a
// temporary being given up: a library that still holds it open (HDF4,
// HDF5) then writes nowhere, so its close cannot fail for want of space and
// leave the file half closed inside it.  (On a file system without locks
// nothing is diverted.)
void divert_writers(const std::string &path);

// "; the disk is full" when the file system path lies on (or would lie
// on) has less than a mebibyte left, otherwise empty: the likely reason of
// a failed write that HDF4 or HDF5 report only as their own error.
std::string full_disk_note(const std::string &path);

// The last component of a path, and the directory before it ("." when
// there is none).
std::string base_name(const std::string &path);
std::string dir_name(const std::string &path);

}  // namespace kavu::output
