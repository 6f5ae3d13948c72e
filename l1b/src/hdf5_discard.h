// Giving up an HDF5 file (a NetCDF-4 product) that failed half way, on a
// full disk say, without leaving HDF5 in a state it does not survive.
//
// A close flushes what HDF5 still holds; when that flush fails, HDF5 (and
// NetCDF above it) leaves the file half closed, with its objects still
// registered, and its handler at the program's exit closes it again and
// crashes (SIGSEGV in H5F__close_cb).  So before a failed file is closed,
// its writes are sent where they always succeed (output::divert_writers:
// the file is discarded anyway), and after the closes, whatever NetCDF
// could not close is closed here.  The caller holds the NetCDF lock.
#pragma once

#include <string>

namespace kavu::l1b {

// Closes every object of every HDF5 file still open under `path`, then the
// file; files open under other names are left alone.
void close_hdf5_leftovers(const std::string &path);

}  // namespace kavu::l1b
