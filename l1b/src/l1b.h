// The Level-1B product file (NetCDF-4, CF-1.10 and ACDD-1.3): the writer,
// and the readers the command's pictures and the summary use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
    // The SHA-256 above are left empty, for ProductWriter::finish() to give.
    bool digests_at_finish = false;
    // The history attribute; empty for the processor's own line.
    std::string history;
};

// deflate level of every variable (with the shuffle filter).
constexpr int kDeflateLevel = 1;
// Chunks hold one detector cycle of lines: a band, or the angles, of 96
// lines across the whole swath.
constexpr size_t kChunkLines = kDetectors;
// Lines processed and written at a time by the streaming path on a given
// number of workers: whole chunks of lines, one per four workers (enough
// for every worker to have work), at most four.  No more: a block's arrays
// then stay in the caches from its compute to its compression, and its
// memory is touched for the first time less often (on one thread the demo
// granule takes 12-15% less time in blocks of 96 lines than of 384).
constexpr int kMaxBlockChunks = 4;
int block_lines_for(int workers);
// StreamInputs::block_lines asking for block_lines_for the run's workers.
constexpr int kBlockLinesByWorkers = -1;

// The version of the product's layout, recorded as the global attribute
// product_format_version (docs/formats.md says what each changed).
constexpr int kProductFormatVersion = 3;

// What every product, of every format, states of itself in its global
// attributes title and processing_level; the readers take a NetCDF file
// that does not for someone else's.
constexpr const char *kProductTitle = "KAVU Level-1B calibrated and geolocated radiances";
constexpr const char *kProcessingLevel = "L1B";

// The product being written: defined (every variable, the values of the
// small ones, the attributes) at construction into `file` (a temporary;
// `path` names the product in messages and attributes), then the per-pixel
// values block by block, in order of lines, each block a whole number of
// chunks of lines (or the granule's last lines), then finish().  The
// chunks are compressed on the pool's workers and stored in one order
// whatever the blocks and the thread count, so the file's bytes depend on
// neither.  With netcdf_filters the per-pixel values go through NetCDF's
// own writes instead (HDF5 filters each chunk in the writing thread): the
// same values, for the benchmark's comparison and the test that proves
// them equal.
//
// Every failure throws Fault (KAVU_L1B_BAD_OUTPUT naming path, or
// KAVU_L1B_NO_MEMORY); the caller removes the file.
class ProductWriter {
  public:
    ProductWriter(const std::string &path, const std::string &file, const ProductInfo &info, const Provenance &prov,
                  WorkerPool &pool, bool netcdf_filters = false);
    // The writer without its file, which create() makes: the chunks of the
    // first blocks may be compressed meanwhile (not stored).
    ProductWriter(const std::string &path, const std::string &file, const ProductInfo &info, WorkerPool &pool,
                  bool netcdf_filters = false);
    void create(const Provenance &prov);
    ~ProductWriter();
    ProductWriter(const ProductWriter &) = delete;
    ProductWriter &operator=(const ProductWriter &) = delete;

    // The phases that compress the block's chunks on the pool (nothing with
    // netcdf_filters); store() then writes them.  A failure goes to
    // `failure`, keyed after every line.  The block must stay unchanged
    // until the phases are done; slot (0 or 1) names the buffer the chunks
    // go to, so that one block's chunks can be stored while the next
    // block's are compressed.
    std::vector<WorkerPool::Phase> compress_phases(const Block &block, int slot, Failure &failure);
    // Stores the chunks compressed into `slot` (with netcdf_filters: writes
    // the block's values through NetCDF).
    void store(const Block &block, int slot);
    // The late attributes (the inputs' SHA-256 when prov had none, the
    // geographic bounds of the located pixels), then the file closed.
    void finish(const std::string &l1a_sha256, const std::string &cal_sha256);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes a whole product at path through a temporary name and a rename;
// Fault (KAVU_L1B_BAD_OUTPUT naming path) on failure, with nothing left
// behind.  The chunks are compressed on `threads` threads (<= 0: one per
// processor); the file's bytes do not depend on it, and are those the
// streaming path writes.
void write_l1b(const std::string &path, const Product &p, const Provenance &prov, int threads,
               bool netcdf_filters = false);

// The streaming processor: the granule read, processed and written block
// by block (block_lines lines at a time, a multiple of kChunkLines; 0: the
// whole granule at once; kBlockLinesByWorkers, the default: block_lines_for
// the workers, the first block one chunk of lines where the calling thread
// reads the counts, and the last lines a chunk at a time), with at most two
// blocks in memory.  The granule
// is checked whole (every dataset but the counts' values) before any line
// is processed; a count that cannot be read later fails the run with
// KAVU_L1B_BAD_L1A.  prov_digests computes the inputs' SHA-256 (run while
// the blocks are processed; its faults come after the processing's).  The
// output is written through a temporary name and appears whole or not at
// all.
struct StreamInputs {
    std::string l1a_path, cal_path, out_path;
    int threads = 0;
    int block_lines = kBlockLinesByWorkers;
    // For tests: reads lines [first, first + lines) of counts in place of
    // the file.
    std::function<void(int first, int lines, int16_t *out)> read_counts;
};
// What a run computed, for the caller's record: the inputs' digests (as the
// product records them), the product's digest and size (of the file renamed
// into place), and the calibration entries used.
struct StreamResult {
    std::string l1a_sha256, cal_sha256, out_sha256;
    long long out_size = -1;
    std::vector<CalEntry> entries;
};
void process_file(const StreamInputs &in, const Provenance &prov,
                  const std::function<std::pair<std::string, std::string>()> &digests, StreamResult *result = nullptr);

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
// A product opened once for every read through it (kavu_l1b_open()); each
// read holds the NetCDF lock, one thread at a time uses it.
class L1bFile {
  public:
    explicit L1bFile(const std::string &path);
    ~L1bFile();
    L1bFile(const L1bFile &) = delete;
    L1bFile &operator=(const L1bFile &) = delete;

    VariableShape shape(const std::string &variable) const;
    // Values as float, NaN where the variable holds its _FillValue.
    std::vector<float> read(const std::string &variable) const;
    // A global attribute as text (kavu_l1b_attribute()).
    std::string attribute(const std::string &name) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
// The summary text of kavu_l1b_summary().
std::string l1b_summary(const std::string &path);

}  // namespace kavu::l1b
