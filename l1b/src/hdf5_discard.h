// Giving up an HDF5 file (a NetCDF-4 product) that failed half way, on a
// full disk say, without leaving HDF5 in a state it does not survive.
//
// A close flushes what HDF5 still holds; when that flush fails, HDF5 (and
// NetCDF above it) leaves the file half closed, with its objects still
// registered, and its handler at the program's exit closes it again and
// crashes (SIGSEGV in H5F__close_cb).  So before a failed file is closed,
// its writes are sent where they always succeed (an anonymous memory file
// in place of HDF5's descriptor: the file is discarded anyway), and after
// the closes, whatever NetCDF could not close is closed here.  The caller
// holds the NetCDF lock; neither function touches a file open under
// another name.
#pragma once

#include <string>

namespace kavu::l1b {

// Points the descriptor of every HDF5 file open under `path` (with HDF5's
// POSIX driver) at an anonymous memory file: later writes go nowhere,
// reads find nothing.
void discard_hdf5_writes(const std::string &path);

// Closes every object of every HDF5 file still open under `path`, then the
// file.
void close_hdf5_leftovers(const std::string &path);

}  // namespace kavu::l1b
