// The calibration table file as the kavu command sees it, all through the
// library: its file check, the validity periods, the check of the layout the
// library expects, and one entry's parameters.  The layout and the calibration rules come
// from the calibration model (calibration_model.h), never from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caltable_writer.h"
#include "calibration_model.h"
#include "common.h"
#include "kavu.h"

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

// The library's check of the file (kavu_cal_check_file): Failure "PATH:
// <fault>" when it fails.
void check_file(const std::string &path);

// A CalTime record as the library gives it.
EntryTime entry_time(const kavu_cal_entry &e);

// Validity periods of every entry.  Failure when the file fails its check,
// CalTime is missing or one of its period fields is absent or not of the
// expected type.
std::vector<EntryTime> read_entry_times(const std::string &path);

// Result of checking a file: its entries (empty when CalTime is unusable),
// the problems (each a sentence; any makes the file unfit for the library),
// and warnings (deviations the library does not mind).
struct CheckReport {
    std::vector<EntryTime> entries;
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    std::vector<std::string> tables;  // "CalTime: 4 records, 8 fields" lines
};

// Checks the file (Failure when it cannot be opened at all), its layout
// through the library (kavu_cal_check_layout), the validity periods, and
// reads every entry through the library (kavu_cal_read_params).
CheckReport check_caltable(const std::string &path);

// One entry's parameters through the library: its result code, params
// written on KAVU_CAL_OK.
int32_t read_params_code(const std::string &path, int32_t index, Params &params);
// The same, with Failure naming the library's result when it is not
// KAVU_CAL_OK.
void read_params(const std::string &path, int32_t index, Params &params);

// The reason, in words, for a rule of the reference time and for a
// coverage verdict of the entry selection.
std::string reference_rule_text(caltable::ReferenceRule rule);
std::string coverage_text(caltable::Coverage coverage);

// "FILE: <the library's meaning of code>" for a negative result of the
// calibration family; for KAVU_CAL_NO_ENTRY with the data time given,
// "FILE: no calibration entry covers the data time <data_time>".
std::string cal_failure(const std::string &file, int32_t code, const std::string &data_time = {});

}  // namespace kavu::tool
