// The calibration table file as the kavu command sees it: opening it through
// HDF4, reading the validity periods, checking the layout the library
// expects, reading one entry's parameters through the library, and the
// documented calibration arithmetic used for reports and synthetic data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caltable_writer.h"
#include "common.h"

namespace kavu::tool {

using caltable::kBands;
using caltable::kElements;
using caltable::kScanPositions;

// One entry's parameter set, in the shapes read_parm_data_kavu() fills.
struct Params {
    float eoffset = 0.0f;
    float egain[kBands] = {};
    float tempcorr[kBands] = {};
    float mirror[kBands] = {};
    float t_const[kBands] = {};
    float t_linear[kBands] = {};
    float t_quadratic[kBands] = {};
    float slopes[kBands * kElements] = {};
    float dcs[kBands * kElements] = {};
    float scan_mod[kScanPositions] = {};
};

// One record of CalTime.
struct EntryTime {
    int16_t syear = 0, sday = 0;
    int32_t smsec = 0;
    int16_t eyear = 0, eday = 0;
    int32_t emsec = 0;
    int16_t entry_year = 0, entry_day = 0;
    bool open_ended() const { return eyear == 0; }
};

// "2021-001-0 (2021-01-01 00:00:00.000) .. open-ended" and the like.
std::string start_text(const EntryTime &e);
std::string end_text(const EntryTime &e);

// An HDF4 file opened for reading with the Vdata interface started, as the
// library's table readers expect; closed again on destruction.
class HdfFile {
public:
    explicit HdfFile(const std::string &path);
    ~HdfFile();
    HdfFile(const HdfFile &) = delete;
    HdfFile &operator=(const HdfFile &) = delete;
    int32_t id() const { return id_; }

private:
    int32_t id_ = -1;
};

// Validity periods of every entry.  Failure when CalTime is missing or one of
// its fields is absent or not of the expected type.
std::vector<EntryTime> read_entry_times(const HdfFile &file, const std::string &path);

// Result of checking a file: its entries (empty when CalTime is unusable),
// the problems (each a sentence; any makes the file unfit for the library),
// and warnings (deviations the library does not mind).
struct CheckReport {
    std::vector<EntryTime> entries;
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    std::vector<std::string> tables;  // "CalTime: 4 records, 8 fields" lines
};

// Opens the file (Failure when it cannot be opened at all) and checks every
// table, field, record count and entry, and reads every entry through
// read_parm_data_kavu().
CheckReport check_caltable(const std::string &path);

// Reads one entry's parameters through the library; Failure naming the
// library's result when it does not return 0.
void read_params(const HdfFile &file, int32_t index, Params &params);

// The data time's reference time as get_index_kavu() forms it, with the
// rule that applied.
DayTime reference_time(int syear, int sday, int eday, int32_t msec, std::string *rule);

// Whether an entry covers a reference time under the library's selection
// rule; *why gets the reason in words.
bool covers(const EntryTime &e, const DayTime &ref, std::string *why);

// Minutes from an entry's start to a line (the library's elapsed time).
double minutes_since_entry(int syear, int sday, int32_t msec, int cal_year, int cal_day,
                           int32_t cal_msec);

// The band gain the library applies for a detector element:
// out = clamp(count - dc, 0, 1023) * gain.
float element_gain(const Params &p, int band, int det, double minutes, int32_t temp);

// The long-term trend part of the gain: trend polynomial times the mirror
// factor, before the temperature, slope and divisor terms.
float trend_gain(const Params &p, int band, double minutes);

// Dark count of a band and detector element (element 95 - det is stored).
inline float dark_count(const Params &p, int band, int det) {
    return p.dcs[band * kElements + (kElements - 1 - det)];
}

// Text for a negative result of the calibration family.
std::string cal_result_text(int32_t code);

}  // namespace kavu::tool
