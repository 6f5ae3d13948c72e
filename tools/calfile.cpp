/*
 * Turns the library's answers about a calibration table into the command's own structures,
 * sentences and Failures. Every call goes through kavu.h with the file's path, and no state is
 * kept between calls, so the table may change from one call to the next. read_entry_times() and
 * check_caltable() run check_file() before anything else; read_params() and read_params_code() do
 * not. Functions that stop the command throw through fail(), while check_caltable() gathers what
 * it finds inside the table so that one run can show all of it.
 */
#include "calfile.h"

#include <cmath>
#include <cstring>

#include "kavu.h"

namespace kavu::tool {

namespace {

// The upper day limit depends on the year, so day 366 passes only in a leap year. Milliseconds
// stop at 86399999, as 86400000 is already 0 of the next day.
bool valid_time(int year, int day, int32_t ms) {
    return year >= 1 && day >= 1 && day <= daysInYear(year) && ms >= 0 && ms <= 86399999;
}

// Gives the first fault found in a period, or an empty string when there is none. The order
// matters: start and end are compared only once both are known to be valid times.
std::string entry_check(const EntryTime &e, size_t i) {
    std::string who = "entry " + std::to_string(i) + ": ";
    if (!valid_time(e.syear, e.sday, e.smsec))
        return who + strprintf("start %d-%d-%d is not a valid time", e.syear, e.sday, e.smsec);
    // Must come before the end fields are examined: an open-ended entry has no end to validate,
    // whatever those fields hold.
    if (e.open_ended()) return {};
    if (!valid_time(e.eyear, e.eday, e.emsec))
        return who + strprintf("end %d-%d-%d is not a valid time", e.eyear, e.eday, e.emsec);
    // Compares year, then day, then milliseconds. With a start of 2020-100-500, an end of
    // 2020-100-499 is reported, while an end of 2020-100-500 passes, as equal times are not
    // "before".
    if (e.eyear < e.syear || (e.eyear == e.syear && (e.eday < e.sday || (e.eday == e.sday && e.emsec < e.smsec))))
        return who + "ends before it starts, so it covers nothing";
    return {};
}

// Reports only the first NaN or infinity, in the order of the list below; an empty result means
// all listed values are finite.
std::string first_non_finite(const Params &p) {
    struct Array {
        const char *name;
        const float *v;
        int n;
    };
    // Each length must match its array in Params, and a field missing here goes unchecked. The
    // scalar eoffset is treated as an array of one, so it is reported as eoffset[0]; slopes and
    // dcs are reported by their flat index, not by band and element.
    const Array arrays[] = {{"eoffset", &p.eoffset, 1},
                            {"egain", p.egain, kBands},
                            {"tempcorr", p.tempcorr, kBands},
                            {"mirror", p.mirror, kBands},
                            {"t_const", p.t_const, kBands},
                            {"t_linear", p.t_linear, kBands},
                            {"t_quadratic", p.t_quadratic, kBands},
                            {"slopes", p.slopes, kBands * kElements},
                            {"dcs", p.dcs, kBands * kElements},
                            {"scan_mod", p.scan_mod, kScanPositions}};
    for (const auto &a : arrays)
        for (int i = 0; i < a.n; ++i)
            if (!std::isfinite(a.v[i])) return strprintf("%s[%d] is %g", a.name, i, static_cast<double>(a.v[i]));
    return {};
}

}  // namespace

// An impossible time is still shown, from its raw fields, so a damaged record can be listed: day
// 400 of 2021 at 0 ms gives "2021-400-0 (invalid)".
std::string start_text(const EntryTime &e) {
    if (!valid_time(e.syear, e.sday, e.smsec)) return strprintf("%d-%03d-%d (invalid)", e.syear, e.sday, e.smsec);
    return format_day_time({e.syear, e.sday, e.smsec});
}

std::string end_text(const EntryTime &e) {
    if (e.open_ended()) return "open-ended";
    if (!valid_time(e.eyear, e.eday, e.emsec)) return strprintf("%d-%03d-%d (invalid)", e.eyear, e.eday, e.emsec);
    return format_day_time({e.eyear, e.eday, e.emsec});
}

void check_file(const std::string &path) {
    // HDF4 crashes, hangs or leaks on some damaged files, and waits for ever
    // on a FIFO: the library's check names what is wrong with the file.
    char *fault = nullptr;
    // The fault text starts as null, so a refusal that comes without one still gets words.
    if (kavu_cal_check_file(path.c_str(), &fault) != KAVU_CAL_OK)
        fail(path + ": " + (fault ? fault : "cannot be opened"));
}

// The record's index is not carried over. In a list from read_records() the position takes its
// place; a caller holding a single selected record has to keep the index itself.
EntryTime entry_time(const kavu_cal_entry &e) {
    EntryTime t;
    t.syear = e.start_year;
    t.sday = e.start_day;
    t.smsec = e.start_msec;
    t.eyear = e.end_year;
    t.eday = e.end_day;
    t.emsec = e.end_msec;
    t.entry_year = e.entry_year;
    t.entry_day = e.entry_day;
    return t;
}

namespace {

// CalTime's records, or the library's result code.
int32_t read_records(const std::string &path, std::vector<EntryTime> &out) {
    int32_t total = 0;
    // The first call offers no room and only learns the count, which then sizes the buffer for the
    // second.
    int32_t rc = kavu_cal_read_entries(path.c_str(), 0, 0, nullptr, &total);
    if (rc != KAVU_CAL_OK) return rc;
    std::vector<kavu_cal_entry> records(static_cast<size_t>(total));
    rc = kavu_cal_read_entries(path.c_str(), 0, total, records.data(), &total);
    if (rc != KAVU_CAL_OK) return rc;
    // The output is touched only after both reads succeed, so a failure leaves the caller's vector
    // as it was.
    out.clear();
    // The table may have changed between the two reads: the second count
    // is the one its records were read with.
    for (int32_t i = 0; i < total && i < static_cast<int32_t>(records.size()); ++i)
        out.push_back(entry_time(records[static_cast<size_t>(i)]));
    return KAVU_CAL_OK;
}

// Collects the findings of the library's layout check into a CheckReport.
void collect(void *user, int kind, const char *text) {
    CheckReport &r = *static_cast<CheckReport *>(user);
    // No exception may cross the library: a finding that cannot be stored
    // for want of memory is dropped (the result code still tells).
    try {
        // Any kind other than these two is filed as a problem, so an unfamiliar finding counts
        // against the file instead of passing unnoticed.
        if (kind == KAVU_CAL_REPORT_TABLE)
            r.tables.emplace_back(text);
        else if (kind == KAVU_CAL_REPORT_WARNING)
            r.warnings.emplace_back(text);
        else
            r.problems.emplace_back(text);
    } catch (...) {}
}

}  // namespace

// Periods are returned as stored, impossible or reversed ones included; only check_caltable()
// judges them.
std::vector<EntryTime> read_entry_times(const std::string &path) {
    check_file(path);
    std::vector<EntryTime> entries;
    const int32_t rc = read_records(path, entries);
    if (rc != KAVU_CAL_OK) fail(cal_failure(path, rc));
    return entries;
}

CheckReport check_caltable(const std::string &path) {
    check_file(path);
    CheckReport report;
    const int32_t layout = kavu_cal_check_layout(path.c_str(), collect, &report);
    if (layout == KAVU_CAL_NO_FILE) fail(path + ": not an HDF4 file (HDF4 cannot open it)");
    // A bad layout does not stop the check, because collect() has already put the reasons in the
    // report. Other failure codes end it here.
    if (layout != KAVU_CAL_OK && layout != KAVU_CAL_BAD_TABLE) fail(cal_failure(path, layout));
    bool layout_ok = layout == KAVU_CAL_OK;

    // The validity periods, when CalTime's selection fields are usable (the
    // layout problems above already say why when they are not).
    if (read_records(path, report.entries) != KAVU_CAL_OK) {
        report.entries.clear();
        layout_ok = false;
    }
    for (size_t i = 0; i < report.entries.size(); ++i) {
        std::string p = entry_check(report.entries[i], i);
        if (!p.empty()) report.problems.push_back(p);
    }

    // Every entry through the library itself, once the layout is sound (a
    // broken layout would only repeat the problems above).
    if (layout_ok) {
        Params params;
        for (size_t i = 0; i < report.entries.size(); ++i) {
            int32_t rc = read_params_code(path, static_cast<int32_t>(i), params);
            if (rc != KAVU_CAL_OK) {
                report.problems.push_back(
                    strprintf("entry %zu: its parameters cannot be read: %s", i, kavu_cal_strerror(rc)));
                // A failed read leaves params as the previous entry filled it, so testing it now
                // would blame this entry for another's values.
                continue;
            }
            std::string bad = first_non_finite(params);
            if (!bad.empty()) report.problems.push_back(strprintf("entry %zu: %s", i, bad.c_str()));
        }
    }
    return report;
}

// Reads into a local set first, so p stays unchanged on failure. The code is returned, not thrown,
// which lets check_caltable() go on to the next entry.
int32_t read_params_code(const std::string &path, int32_t index, Params &p) {
    kavu_cal_params set;
    const int32_t rc = kavu_cal_read_params(path.c_str(), index, &set);
    if (rc != KAVU_CAL_OK) return rc;
    p.eoffset = set.eoffset;
    // Sizes come from the destination, so these members must remain true arrays of the same type
    // and length as the library's; with a pointer, sizeof would measure the pointer.
    std::memcpy(p.egain, set.egain, sizeof p.egain);
    std::memcpy(p.tempcorr, set.tempcorr, sizeof p.tempcorr);
    std::memcpy(p.mirror, set.mirror, sizeof p.mirror);
    std::memcpy(p.t_const, set.t_const, sizeof p.t_const);
    std::memcpy(p.t_linear, set.t_linear, sizeof p.t_linear);
    std::memcpy(p.t_quadratic, set.t_quadratic, sizeof p.t_quadratic);
    std::memcpy(p.slopes, set.slopes, sizeof p.slopes);
    std::memcpy(p.dcs, set.dcs, sizeof p.dcs);
    std::memcpy(p.scan_mod, set.scan_mod, sizeof p.scan_mod);
    return KAVU_CAL_OK;
}

void read_params(const std::string &path, int32_t index, Params &p) {
    const int32_t rc = read_params_code(path, index, p);
    if (rc != KAVU_CAL_OK)
        fail(
            strprintf("%s: the parameters of entry %d cannot be read: %s", path.c_str(), index, kavu_cal_strerror(rc)));
}

std::string reference_rule_text(caltable::ReferenceRule rule) {
    switch (rule) {
        case caltable::ReferenceRule::SameDay: return "the data start and end on the same day";
        case caltable::ReferenceRule::Afternoon: return "the line lies at or after 12:00, so the start day counts";
        case caltable::ReferenceRule::EndDay: return "the line lies before 12:00, so the end day counts";
        case caltable::ReferenceRule::EndDayNewYear:
            return "the line lies before 12:00 and the data cross into a new year, so the end day counts";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new rule has no text.
    return "?";
}

std::string coverage_text(caltable::Coverage c) {
    using caltable::Coverage;
    switch (c) {
        case Coverage::OpenStarted: return "open-ended and started at or before the reference time";
        case Coverage::OpenNotStarted: return "starts after the reference time";
        case Coverage::EndsAfter: return "bounded, started in an earlier year and ends at or after the reference time";
        case Coverage::Ended: return "ended before the reference time";
        case Coverage::WholeYear:
            return "bounded, starts in the reference year and ends in a later year (covers that whole year)";
        case Coverage::EndsBeforeStart: return "ends in a year before it starts, so it covers nothing";
        case Coverage::StartsLaterDay: return "starts on a later day";
        case Coverage::SameYearEndsAfter:
            return "bounded, starts on or before the reference day (start milliseconds are not compared) and ends at "
                   "or after the reference time";
        // Shares its sentence with Ended, so code that must tell the two apart has to compare the
        // verdicts, not the texts.
        case Coverage::SameYearEnded: return "ended before the reference time";
        case Coverage::StartsLaterYear: return "starts in a later year";
    }
    return "?";
}

// Only builds the message; the caller passes it to fail(). The data time is used for
// KAVU_CAL_NO_ENTRY alone and ignored for other codes.
std::string cal_failure(const std::string &file, int32_t code, const std::string &data_time) {
    // The selection's failure is the one users meet most, and the command
    // names the time it looked for.
    if (code == KAVU_CAL_NO_ENTRY && !data_time.empty())
        return file + ": no calibration entry covers the data time " + data_time;
    return file + ": " + kavu_cal_strerror(code);
}

}  // namespace kavu::tool
