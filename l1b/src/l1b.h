// The Level-1B product file (NetCDF-4, CF-1.10 and ACDD-1.3): the writer,
// and the readers the command's pictures and the summary use.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "l1a.h"
#include "process.h"

namespace kavu::l1b {

// NetCDF is not thread-safe: the library's NetCDF calls hold this lock.
std::mutex &netcdf_mutex();

// Where the product came from, for its global attributes.
struct Provenance {
    std::string l1a_path, l1a_sha256;
    std::string cal_path, cal_sha256;
    std::string instrument, l1a_title;
    std::string date_created;  // ISO 8601, UTC
};

// deflate level of every variable (with the shuffle filter).
constexpr int kDeflateLevel = 1;
// Chunks hold one detector cycle of lines: a band, or the angles, of 96
// lines across the whole swath.
constexpr size_t kChunkLines = kDetectors;

// Writes the product at path through a temporary name and a rename; Fault
// (KAVU_L1B_BAD_OUTPUT naming path) on failure, with nothing left behind.
// The chunks are compressed on `threads` threads (<= 0: one per processor);
// the file's bytes do not depend on it.  With netcdf_filters the large
// variables go through NetCDF's own writes instead (HDF5 filters each chunk
// in this thread): the same bytes, for the benchmark's comparison and the
// test that proves them equal.
void write_l1b(const std::string &path, const Product &p, const Provenance &prov, int threads,
               bool netcdf_filters = false);

// The time of the run as ISO 8601 UTC, or SOURCE_DATE_EPOCH when set.
std::string creation_time();

// The libkavu version the product records.
const char *library_version();

// Reading.  Each throws Fault (KAVU_L1B_BAD_L1B naming path).
struct VariableShape {
    int rank = 0;
    size_t dims[3] = {1, 1, 1};
    size_t count() const { return dims[0] * dims[1] * dims[2]; }
};
VariableShape l1b_shape(const std::string &path, const std::string &variable);
// Values as float, NaN where the variable holds its _FillValue.
std::vector<float> l1b_read(const std::string &path, const std::string &variable);
// A global attribute as text (kavu_l1b_attribute()).
std::string l1b_attribute(const std::string &path, const std::string &name);
// The summary text of kavu_l1b_summary().
std::string l1b_summary(const std::string &path);

}  // namespace kavu::l1b
