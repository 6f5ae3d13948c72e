// The calibration model, stated once: the layout of the calibration table
// file as its readers and its writer walk it, and the rules of the
// calibration (the reference time of the entry selection, the coverage of
// an entry, the elapsed time, the long-term trend, the electronic-gain
// divisors and the band gain).  The library computes with these; the table
// writer and the kavu command's reports use them through the writer's
// library, the benchmarks directly.  Internal, header-only, free of HDF4.
#pragma once

#include <cstdint>

#include "calendar/day_number.h"
#include "calibration/field_lists.h"
#include "calibration/instrument.h"
#include "hdf4/field_kind.h"

namespace kavu {

// ---- The file ---------------------------------------------------------

// Value types of the fields: FieldKind (hdf4/field_kind.h).

// What the values of a field list are: a part of an entry's validity period
// (CalTime) or one of its parameter arrays.
enum class Slot {
    SYear,
    SDay,
    SMsec,
    EYear,
    EDay,
    EMsec,
    EntryYear,
    EntryDay,
    Egain,
    Eoffset,
    Mirror,
    TConst,
    TLinear,
    TQuadratic,
    Tempcorr,
    Slopes,
    Dcs,
    ScanMod
};
inline constexpr int kSlotCount = 18;
inline constexpr Slot kFirstParameter = Slot::Egain;

// Number of values of a slot in one entry.
constexpr int slot_values(Slot s) {
    switch (s) {
        case Slot::Egain:
        case Slot::Mirror:
        case Slot::TConst:
        case Slot::TLinear:
        case Slot::TQuadratic:
        case Slot::Tempcorr: return kBands;
        case Slot::Slopes:
        case Slot::Dcs: return kPerElement;
        case Slot::ScanMod: return kScanPositions;
        default: return 1;
    }
}

// A run of values of one slot within a record of a field list.
struct Run {
    Slot slot;
    int values;
};

// One field list: the fields read together, in one call, into one buffer
// (packed field after field in the order of the list), their stored type and
// values per field, and where the values go, run after run.  CalTime's
// fields are lists of one field each.
struct FieldList {
    const char *fields;  // comma-separated names, no spaces
    FieldKind kind;
    int order;  // values per field
    Run runs[2];
    int nruns;
    bool read;  // read by the library (CalTime's entry date is not)
};

struct TableLayout {
    const char *name;
    const FieldList *lists;
    int nlists;
};

inline constexpr FieldList kCalTimeLists[] = {
    {"syear", FieldKind::Int16, 1, {{Slot::SYear, 1}}, 1, true},
    {"sday", FieldKind::Int16, 1, {{Slot::SDay, 1}}, 1, true},
    {"smsec", FieldKind::Int32, 1, {{Slot::SMsec, 1}}, 1, true},
    {"eyear", FieldKind::Int16, 1, {{Slot::EYear, 1}}, 1, true},
    {"eday", FieldKind::Int16, 1, {{Slot::EDay, 1}}, 1, true},
    {"emsec", FieldKind::Int32, 1, {{Slot::EMsec, 1}}, 1, true},
    {"entry_year", FieldKind::Int16, 1, {{Slot::EntryYear, 1}}, 1, false},
    {"entry_day", FieldKind::Int16, 1, {{Slot::EntryDay, 1}}, 1, false},
};
// The Electronics record holds the eight gains, then the offset.
inline constexpr FieldList kElectronicsLists[] = {
    {gain_flds, FieldKind::Float32, 1, {{Slot::Egain, kBands}, {Slot::Eoffset, 1}}, 2, true}};
inline constexpr FieldList kMirrorLists[] = {{mirror_flds, FieldKind::Float32, 1, {{Slot::Mirror, kBands}}, 1, true}};
// One table, three lists, read in this order.
inline constexpr FieldList kLongtermLists[] = {
    {t_const_flds, FieldKind::Float32, 1, {{Slot::TConst, kBands}}, 1, true},
    {t_linear_flds, FieldKind::Float32, 1, {{Slot::TLinear, kBands}}, 1, true},
    {t_quadratic_flds, FieldKind::Float32, 1, {{Slot::TQuadratic, kBands}}, 1, true}};
inline constexpr FieldList kTempCorrLists[] = {{temp_flds, FieldKind::Float32, 1, {{Slot::Tempcorr, kBands}}, 1, true}};
inline constexpr FieldList kSlopesLists[] = {
    {slope_flds, FieldKind::Float32, 8, {{Slot::Slopes, kPerElement}}, 1, true}};
inline constexpr FieldList kDcsLists[] = {{dc_flds, FieldKind::Float32, 8, {{Slot::Dcs, kPerElement}}, 1, true}};
inline constexpr FieldList kScanModLists[] = {
    {sm_flds, FieldKind::Float32, 12, {{Slot::ScanMod, kScanPositions}}, 1, true}};

template <int N>
constexpr TableLayout table(const char *name, const FieldList (&lists)[N]) {
    return TableLayout{name, lists, N};
}

// The eight tables: CalTime, read by the entry selection, then the
// parameter tables in the order read_parm_data_kavu reads them.
inline constexpr TableLayout kTables[] = {
    table("CalTime", kCalTimeLists),   table("Electronics", kElectronicsLists), table("Mirror", kMirrorLists),
    table("Longterm", kLongtermLists), table("TempCorr", kTempCorrLists),       table("Slopes", kSlopesLists),
    table("DCs", kDcsLists),           table("ScanMod", kScanModLists),
};
inline constexpr int kTableCount = 8;
inline constexpr const TableLayout &kCalTime = kTables[0];
inline constexpr int kFirstParameterTable = 1;

// The CalTime field of a period slot.
constexpr const char *caltime_field(Slot s) { return kCalTimeLists[static_cast<int>(s)].fields; }

// Number of names in a field list.
constexpr int field_count(const char *list) {
    int n = 1;
    for (const char *p = list; *p; ++p) n += *p == ',';
    return n;
}

// Values of one record of a list: its fields times their order.
constexpr int list_values(const FieldList &l) { return field_count(l.fields) * l.order; }

// Every list's fields hold exactly the values its runs take, and each run
// fills its slot.
constexpr bool layout_consistent() {
    for (const TableLayout &t : kTables)
        for (int i = 0; i < t.nlists; ++i) {
            const FieldList &l = t.lists[i];
            int values = 0;
            for (int r = 0; r < l.nruns; ++r) {
                if (l.runs[r].values != slot_values(l.runs[r].slot)) return false;
                values += l.runs[r].values;
            }
            if (values != list_values(l)) return false;
        }
    return true;
}
static_assert(layout_consistent(), "a field list does not match the parameter arrays it fills");
static_assert(static_cast<int>(kFirstParameter) == 8 && kCalTimeLists[7].runs[0].slot == Slot::EntryDay);

// ---- Entry selection --------------------------------------------------

// 12:00:00.000 less one millisecond: a scan line after this belongs to the
// granule's start day even when the granule ends on another day.
inline constexpr int32_t kLastMorningMsec = 43199999;

// Which rule formed the reference time.
enum class ReferenceRule {
    SameDay,        // the data start and end on the same day
    Afternoon,      // the line lies at or after 12:00: the start day
    EndDay,         // before 12:00 on data ending on another day: the end day
    EndDayNewYear,  // the same, the end day lying in the next year
};

struct ReferenceTime {
    int year;  // int: the year after 32767 is 32768, not a wrapped -32768
    int day;
    int32_t msec;
    ReferenceRule rule;
};

// The time the entry selection compares the entries with: the milliseconds
// are msec; the year and day are syear and sday when eday == sday or msec is
// at or after 12:00, otherwise the day is eday and the year syear, or
// syear + 1 when eday < sday (the data crossed into a new year).
constexpr ReferenceTime reference_time(int16_t syear, int16_t sday, int16_t eday, int32_t msec) {
    if (eday == sday) return {syear, sday, msec, ReferenceRule::SameDay};
    if (msec > kLastMorningMsec) return {syear, sday, msec, ReferenceRule::Afternoon};
    if (eday < sday) return {syear + 1, eday, msec, ReferenceRule::EndDayNewYear};
    return {syear, eday, msec, ReferenceRule::EndDay};
}

// Whether, and why, an entry with start (y0, d0, m0) and end (y1, d1, m1)
// covers a reference time (ry, rd, rm).
enum class Coverage {
    OpenStarted,        // open-ended and started at or before the reference time
    OpenNotStarted,     // open-ended, starts after it
    EndsAfter,          // bounded, started in an earlier year, ends at or after it
    Ended,              // bounded, started in an earlier year, ended before it
    WholeYear,          // bounded, starts in the reference year, ends in a later one
    EndsBeforeStart,    // bounded, ends in a year before the one it starts in
    StartsLaterDay,     // bounded within the reference year, starts on a later day
    SameYearEndsAfter,  // bounded within the reference year, starts on or before
                        // the reference day and ends at or after the time (the
                        // start milliseconds are not compared)
    SameYearEnded,      // bounded within the reference year, ended before it
    StartsLaterYear,    // starts in a later year
};

constexpr bool covers(Coverage c) {
    return c == Coverage::OpenStarted || c == Coverage::EndsAfter || c == Coverage::WholeYear ||
        c == Coverage::SameYearEndsAfter;
}

// Written case by case as the selection rule states it: an open-ended entry
// covers every time from its start; a bounded one that starts in the
// reference year and ends in a later one covers that whole year, and the
// start milliseconds of a bounded entry are never compared.
constexpr Coverage coverage(int ry, int rd, int32_t rm, int y0, int d0, int32_t m0, int y1, int d1, int32_t m1) {
    if (y1 == 0)
        return y0 < ry || (y0 == ry && (d0 < rd || (d0 == rd && m0 <= rm))) ? Coverage::OpenStarted
                                                                            : Coverage::OpenNotStarted;
    const bool end_at_or_after = y1 > ry || (y1 == ry && (d1 > rd || (d1 == rd && m1 >= rm)));
    if (ry > y0) return end_at_or_after ? Coverage::EndsAfter : Coverage::Ended;
    if (ry < y0) return Coverage::StartsLaterYear;
    if (y1 > y0) return Coverage::WholeYear;
    if (y1 < y0) return Coverage::EndsBeforeStart;
    if (d0 > rd) return Coverage::StartsLaterDay;
    return end_at_or_after ? Coverage::SameYearEndsAfter : Coverage::SameYearEnded;
}

// The entry the selection chooses among n records, given whether record i
// covers the reference time: the highest index that does, or -1.
template <typename CoversAt>
constexpr int32_t highest_covering(int32_t n, CoversAt covers_at) {
    // From the last entry down: the highest covering index wins.
    for (int32_t i = n - 1; i >= 0; --i)
        if (covers_at(i)) return i;
    return -1;
}

// ---- Calibration ------------------------------------------------------

inline constexpr int32_t kMsecPerDay = 86400000;
inline constexpr int32_t kMsecPerMinute = 60000;

// Minutes from an entry's start (cal_year, cal_day, cal_msec) to a scan
// line at msec on the date (year, day).  The day difference is an exact
// integer (no 16-bit window); the rest is double precision in the order
// written.
inline int32_t days_since_entry(int16_t year, int16_t day, int16_t cal_year, int16_t cal_day) {
    return jul2jday(year, day) - jul2jday(cal_year, cal_day);
}

// The same from the day difference, for callers that keep it for the lines
// of one date.
inline double minutes_since_entry(int32_t days, int32_t msec, int32_t cal_msec) {
    return (static_cast<double>(days) * kMsecPerDay - static_cast<double>(cal_msec) + static_cast<double>(msec)) /
        kMsecPerMinute;
}

inline double minutes_since_entry(int16_t year, int16_t day, int32_t msec, int16_t cal_year, int16_t cal_day,
                                  int32_t cal_msec) {
    return minutes_since_entry(days_since_entry(year, day, cal_year, cal_day), msec, cal_msec);
}

// Element of the slope and dark-count arrays that detector element det
// uses: the arrays are stored in the opposite order.
constexpr int element_of(int det) { return kElements - 1 - det; }

// Electronic-gain divisors, single precision, by column: bands 0-4 use
// columns 0 (elements 0-47) and 1 (48-95), bands 5-7 columns 2 and 3.
inline constexpr float kEgainDivisors[4] = {3.17076f, 3.11499f, 3.0843f, 3.31671f};

// The divisor of a band and array element.
constexpr float egain_divisor(int band, int element) {
    const int column = element / 48;  // 0 for elements 0-47, 1 for 48-95
    return kEgainDivisors[band < 5 ? 1 - column : 3 - column];
}

// The temperature term: the low 16 bits of temp as a signed value.
constexpr float temperature_term(int32_t temp) { return static_cast<float>(static_cast<int16_t>(temp)); }

// The long-term trend times the mirror factor: the polynomial in double,
// rounded to single, then the mirror factor in single.  t_squared is t * t,
// formed once per line.
inline float long_term_gain(float t_const, float t_linear, float t_quadratic, float mirror, double t,
                            double t_squared) {
    const float p = static_cast<float>(static_cast<double>(t_linear) * t + static_cast<double>(t_const) +
                                       static_cast<double>(t_quadratic) * t_squared);
    return p * mirror;
}

// The band gain from the long-term gain p: the temperature term in single,
// then p (1 - k) slope / divisor in double in that order, rounded to single.
inline float band_gain(float p, float tempcorr, float temperature, float slope, float divisor) {
    const float k = tempcorr * temperature;
    return static_cast<float>(static_cast<double>(p) * (1.0 - static_cast<double>(k)) * static_cast<double>(slope) /
                              static_cast<double>(divisor));
}

// The calibrated value of one count: the count less the dark level in
// single precision, clamped to 0-1023, times the band gain.  The clamp
// compares x itself, so a not-a-number x passes through.
inline float calibrate_count(int16_t count, float dark, float gain) {
    float x = static_cast<float>(count) - dark;
    if (x < 0.0f)
        x = 0.0f;
    else if (x > 1023.0f)
        x = 1023.0f;
    return x * gain;
}

}  // namespace kavu
