// The calibration model as the kavu command, the table writer and the tests
// see it: the layout of the calibration table file and the rules of the
// calibration, for reports and synthetic data.  Part of the writer's
// library (src/caltable), which computes every answer with the library's own
// model (src/calibration/model.h): nothing here is a second copy of a rule,
// and a change of the model reaches the library, the writer and the command
// alike.  Not part of libkavu's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavu.h"

namespace kavu::caltable {

constexpr int kBands = KAVU_NBANDS;
constexpr int kElements = KAVU_NDETECTORS;
constexpr int kScanPositions = KAVU_SCAN_POSITIONS;

// The validity period of an entry and its date: one record of CalTime.
struct Period {
    int16_t syear = 0, sday = 0;  // start: year, day of year
    int32_t smsec = 0;            // start: milliseconds of day
    int16_t eyear = 0, eday = 0;  // end; eyear == 0: open-ended
    int32_t emsec = 0;
    int16_t entry_year = 0, entry_day = 0;  // date of the entry itself
    bool open_ended() const { return eyear == 0; }
};

// An entry's parameter set, in the shapes read_parm_data_kavu() fills.
struct Parameters {
    float eoffset = 0.0f;
    float egain[kBands] = {};
    float tempcorr[kBands] = {};
    float mirror[kBands] = {};
    float t_const[kBands] = {};
    float t_linear[kBands] = {};
    float t_quadratic[kBands] = {};
    float slopes[kBands * kElements] = {};  // index band * 96 + element
    float dcs[kBands * kElements] = {};     // index band * 96 + element
    float scan_mod[kScanPositions] = {};
};

// Value types of Vdata fields (the layout uses the first three; the writer
// can also store float64, for tests of the readers).
enum class FieldType { Int16, Int32, Float32, Float64 };

// "int16", "int32", "float32", "float64".
const char *type_name(FieldType type);

// One field of the layout.
struct FieldSpec {
    std::string name;
    FieldType type = FieldType::Float32;
    int order = 1;                // values per record
    bool read_by_library = true;  // false: CalTime's entry_year and entry_day
};

struct TableSpec {
    std::string name;
    std::vector<FieldSpec> fields;  // in the order of the library's field lists
};

// The eight tables the library reads, CalTime first, then the parameter
// tables in the order read_parm_data_kavu() reads them.
const std::vector<TableSpec> &layout();

// The reference time of the entry selection, and the rule that formed it.
enum class ReferenceRule { SameDay, Afternoon, EndDay, EndDayNewYear };
struct ReferenceTime {
    int year = 0, day = 0;
    int32_t msec = 0;
    ReferenceRule rule = ReferenceRule::SameDay;
};
ReferenceTime reference_time(int16_t syear, int16_t sday, int16_t eday, int32_t msec);

// Whether an entry covers a reference time, and why.
enum class Coverage {
    OpenStarted,
    OpenNotStarted,
    EndsAfter,
    Ended,
    WholeYear,
    EndsBeforeStart,
    StartsLaterDay,
    SameYearEndsAfter,
    SameYearEnded,
    StartsLaterYear
};
Coverage coverage(const Period &entry, const ReferenceTime &ref);
bool covers(Coverage c);

// Minutes from an entry's start to a line at msec on the date (year, day).
double minutes_since_entry(int16_t year, int16_t day, int32_t msec, int16_t cal_year, int16_t cal_day,
                           int32_t cal_msec);

// The long-term trend of a band times its mirror factor, at t minutes.
float trend_gain(const Parameters &p, int band, double minutes);

// The band gain the library applies for a detector element 0-95 and a
// temperature term: out = clamp(count - dark_count, 0, 1023) * gain.
float element_gain(const Parameters &p, int band, int det, double minutes, int32_t temp);

// The dark count of a band and detector element.
float dark_count(const Parameters &p, int band, int det);

// The value the library calibrates a count to: clamp(count - dark_count,
// 0, 1023) * element_gain, each step as the library takes it.
float calibrated_value(const Parameters &p, int band, int det, double minutes, int32_t temp, int16_t count);

// The entry the library's selection chooses for a reference time among
// records given one after another (stride bytes apart): the highest index
// that covers it, or -1.
int covering_entry(const Period *first, std::size_t count, std::size_t stride, const ReferenceTime &ref);

}  // namespace kavu::caltable
