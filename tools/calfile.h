// The calibration table file as the kavu command sees it: the library's file
// check, opening the file through HDF4, reading the validity periods,
// checking the layout the library expects, and reading one entry's
// parameters through the library.  The layout and the calibration rules come
// from the calibration model (calibration_model.h), never from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caltable_writer.h"
#include "calibration_model.h"
#include "common.h"

namespace kavu::tool {

using caltable::kBands;
using caltable::kElements;
using caltable::kScanPositions;

// One entry's parameter set, in the shapes read_parm_data_kavu() fills.
using Params = caltable::Parameters;
// One record of CalTime.
using EntryTime = caltable::Period;

using caltable::dark_count;
using caltable::element_gain;
using caltable::minutes_since_entry;
using caltable::trend_gain;

// "2021-001-0 (2021-01-01 00:00:00.000)", "open-ended" and the like.
std::string start_text(const EntryTime &e);
std::string end_text(const EntryTime &e);

// An HDF4 file opened for reading with the Vdata interface started, as the
// library's table readers expect; closed again on destruction.  The file
// goes through kavu_cal_check_file() before HDF4 sees it: Failure "PATH:
// <fault>" when it fails there or HDF4 cannot open it.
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
// table, field, record count and entry of the layout, and reads every entry
// through read_parm_data_kavu().
CheckReport check_caltable(const std::string &path);

// Reads one entry's parameters through the library; Failure naming the
// library's result when it is not KAVU_CAL_OK.
void read_params(const HdfFile &file, int32_t index, Params &params);

// The reason, in words, for a rule of the reference time and for a
// coverage verdict of the entry selection.
std::string reference_rule_text(caltable::ReferenceRule rule);
std::string coverage_text(caltable::Coverage coverage);

// "FILE: <the library's meaning of code>" for a negative result of the
// calibration family; for KAVU_CAL_NO_ENTRY with the data time given,
// "FILE: no calibration entry covers the data time <data_time>".
std::string cal_failure(const std::string &file, int32_t code, const std::string &data_time = {});

}  // namespace kavu::tool
