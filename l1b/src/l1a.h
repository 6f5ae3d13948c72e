// The Level-1A granule: its contents in memory, and the one description of
// its file layout (HDF4 scientific datasets) that the writer, the reader and
// the listing all walk.  docs/formats.md documents the same layout for
// users.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "day_time.h"
#include "granule.h"

namespace kavu::l1b {

constexpr int kBands = KAVU_NBANDS;
constexpr int kDetectors = KAVU_NDETECTORS;
constexpr int kScanPositions = KAVU_SCAN_POSITIONS;
using util::kMsPerDay;
constexpr int16_t kCountFill = -1;   // a sample that was not received
constexpr int16_t kCountMax = 4095;  // 12-bit digitisation
constexpr int kMaxLines = 100000;

// Element types of the datasets.
enum class Type { Int16, Int32, Float32, Float64 };

// Shapes, in terms of the granule's dimensions.
enum class Shape {
    LineBandPixel,  // [line, band, pixel]
    Line,           // [line]
    LineVector,     // [line, 3]: x, y, z
    LineAngles,     // [line, 3]: pitch, roll, yaw
    Pixel,          // [pixel]
    Band,           // [band]
};

// One scientific dataset of the file.
struct DatasetSpec {
    const char *name;
    Type type;
    Shape shape;
    const char *long_name;
    const char *units;
    bool has_range;  // valid_range present (and checked)
    double valid_min, valid_max;
    bool has_fill;  // _FillValue present (counts only)
    // A granule may lack it (granules written before it was defined); its
    // values are then NaN.
    bool optional;
};

// The datasets in file order.
const std::vector<DatasetSpec> &l1a_datasets();

// Names of the dimensions, in the order of Shape's axes.
constexpr const char *kDimLine = "line";
constexpr const char *kDimBand = "band";
constexpr const char *kDimPixel = "pixel";
constexpr const char *kDimVector = "xyz";
constexpr const char *kDimAngles = "pitch_roll_yaw";

// Global attributes.
constexpr const char *kAttrTitle = "title";
constexpr const char *kAttrInstrument = "instrument";
constexpr const char *kAttrSource = "source";
constexpr const char *kAttrStartYear = "start_year";  // int16
constexpr const char *kAttrStartDay = "start_day";    // int16
constexpr const char *kAttrStartMsec = "start_msec";  // int32
constexpr const char *kAttrSpix = "spix";             // int32

// A time triple as the calibration takes it, and a whole granule in memory.
using util::DayTime;
using util::Granule;

// Ways to write a damaged file, for tests of the reader: a dataset left
// out, one stored as float32 whatever its type, one with a line too few (or
// a pixel too few), a global attribute left out.  And a layout other
// producers may use, whose damage only the read of the damaged lines finds:
// the counts stored in deflated chunks of that many lines (0: contiguous).
struct L1aDamage {
    std::string omit, as_float32, one_short, omit_attribute;
    int deflated_counts_chunk_lines = 0;
};

// Writes the granule as an HDF4 file at path, through a temporary name and a
// rename.  Throws Fault naming path on failure.
void write_l1a(const std::string &path, const Granule &g, const L1aDamage &damage = {});

// Lines [first, first + lines) of counts into out ([line][band][pixel]).
using CountsSource = std::function<void(int first, int lines, int16_t *out)>;
// The same file, with the counts taken from `counts` block_lines lines at a
// time (g's own counts are not used): the memory of one block, whatever
// the granule's length.  The source runs without the HDF4 lock; an
// exception it throws ends the write with nothing left behind.
void write_l1a(const std::string &path, const Granule &g, const CountsSource &counts, int block_lines,
               const L1aDamage &damage = {});

// What a read found: the granule (valid only when faults is empty), a
// listing of the file, and every fault in words (each naming the dataset or
// attribute).
struct L1aReport {
    Granule granule;
    std::vector<std::string> listing;
    std::vector<std::string> faults;
    long long missing_counts = -1;  // samples without a count, when counted
};

// What inspect_l1a() does with the counts' values (their dataset's type and
// shape are checked whatever it is): read them into the granule, read them
// block by block to count the samples without a count (fill or outside
// 0-4095) and keep none, or leave them for L1aCounts.
enum class CountsMode { Read, Count, Skip };

// Reads and checks everything: presence, types, shapes and attributes of the
// datasets, value ranges (detector elements, times, finite ephemeris,
// attitude and angles), times within a day after the granule start.  Throws
// Fault only when the file cannot be opened as HDF4 at all.
L1aReport inspect_l1a(const std::string &path, CountsMode counts = CountsMode::Read);

// inspect_l1a(), then Fault with the first fault, if any.
Granule read_l1a(const std::string &path, CountsMode counts = CountsMode::Read);

// The counts of a granule read_l1a() accepted, read block of lines by block
// of lines.  Throws Fault (KAVU_L1B_BAD_L1A naming path) when the file or
// the block cannot be read.
class L1aCounts {
  public:
    L1aCounts(const std::string &path, const Granule &g);
    ~L1aCounts();
    L1aCounts(const L1aCounts &) = delete;
    L1aCounts &operator=(const L1aCounts &) = delete;
    // Lines [first, first + lines) into out, [line][band][pixel].  Through
    // HDF4 (one thread at a time), or, where direct() is true, straight from
    // the file, from any number of threads at once.
    void read(int first, int lines, int16_t *out);
    // Whether the counts lie in the file as one plain run of big-endian
    // 16-bit values, line after line (as every granule HDF4 writes without
    // compression or chunks holds them): then read() takes them from there
    // with pread, and may be called from many threads at once.
    bool direct() const { return offset_ >= 0; }

  private:
    std::string path_;
    int lines_, pixels_;
    int32_t sd_ = -1, sds_ = -1;
    int fd_ = -1;
    long long offset_ = -1;
};

using util::day_number;
using util::from_day_number;
using util::ms_between;
// "2021-06-21T10:00:00.000Z".
std::string iso_text(const DayTime &t);
// Parses "YYYY-MM-DDThh:mm:ss[.fff][Z]" (or a space for the T), years
// 1-9999; false on anything else.
bool parse_iso(const std::string &text, DayTime &out);

}  // namespace kavu::l1b
