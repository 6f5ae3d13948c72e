#include "calfile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <hdf.h>

#include "kavu.h"

namespace kavu::tool {

namespace {

enum class Kind { Int16, Int32, Float32 };

struct ExpectedField {
    std::string name;
    Kind kind;
    int order;
};

struct ExpectedTable {
    std::string name;
    std::vector<ExpectedField> fields;
};

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Float32: return "float32";
    }
    return "?";
}

int32 kind_type(Kind k) {
    switch (k) {
    case Kind::Int16: return DFNT_INT16;
    case Kind::Int32: return DFNT_INT32;
    case Kind::Float32: return DFNT_FLOAT32;
    }
    return -1;
}

std::string type_name(int32 type) {
    switch (type) {
    case DFNT_INT8: return "int8";
    case DFNT_UINT8: return "uint8";
    case DFNT_CHAR8: return "char8";
    case DFNT_UCHAR8: return "uchar8";
    case DFNT_INT16: return "int16";
    case DFNT_UINT16: return "uint16";
    case DFNT_INT32: return "int32";
    case DFNT_UINT32: return "uint32";
    case DFNT_FLOAT32: return "float32";
    case DFNT_FLOAT64: return "float64";
    default: return "type " + std::to_string(type);
    }
}

// The layout the library reads (see the table of kavu.h).
const std::vector<ExpectedTable> &layout() {
    static const std::vector<ExpectedTable> tables = [] {
        std::vector<ExpectedTable> t;
        t.push_back({"CalTime",
                     {{"syear", Kind::Int16, 1},
                      {"sday", Kind::Int16, 1},
                      {"smsec", Kind::Int32, 1},
                      {"eyear", Kind::Int16, 1},
                      {"eday", Kind::Int16, 1},
                      {"emsec", Kind::Int32, 1},
                      {"entry_year", Kind::Int16, 1},
                      {"entry_day", Kind::Int16, 1}}});
        auto per_band = [](const std::string &prefix) {
            std::vector<ExpectedField> f;
            for (int b = 0; b < kBands; ++b) f.push_back({prefix + std::to_string(b), Kind::Float32, 1});
            return f;
        };
        auto electronics = per_band("egain");
        electronics.push_back({"eoffset", Kind::Float32, 1});
        t.push_back({"Electronics", electronics});
        t.push_back({"Mirror", per_band("mirror")});
        auto longterm = per_band("t_const");
        for (auto &f : per_band("t_linear")) longterm.push_back(f);
        for (auto &f : per_band("t_quadratic")) longterm.push_back(f);
        t.push_back({"Longterm", longterm});
        t.push_back({"TempCorr", per_band("tempc")});
        auto per_element = [](const std::string &prefix) {
            std::vector<ExpectedField> f;
            for (int b = 0; b < kBands; ++b)
                for (int e = 0; e < kElements; e += 8)
                    f.push_back({strprintf("%s%d_%02d", prefix.c_str(), b, e), Kind::Float32, 8});
            return f;
        };
        t.push_back({"Slopes", per_element("slope")});
        t.push_back({"DCs", per_element("dc")});
        std::vector<ExpectedField> sm;
        for (int k = 0; k < kScanPositions; k += 12) sm.push_back({"sm" + std::to_string(k), Kind::Float32, 12});
        t.push_back({"ScanMod", sm});
        return t;
    }();
    return tables;
}

// An attached Vdata, detached on scope exit.
struct Vdata {
    int32 id = FAIL;
    Vdata(int32 file, const std::string &name) {
        int32 ref = VSfind(file, name.c_str());
        if (ref > 0) id = VSattach(file, ref, "r");
    }
    ~Vdata() {
        if (id != FAIL) VSdetach(id);
    }
    Vdata(const Vdata &) = delete;
    Vdata &operator=(const Vdata &) = delete;
    bool ok() const { return id != FAIL; }
};

// Type and order of a field, or false when the field is absent.
bool field_info(int32 vs, const std::string &name, int32 &type, int32 &order) {
    int32 index = 0;
    if (VSfindex(vs, name.c_str(), &index) == FAIL) return false;
    type = VFfieldtype(vs, index);
    order = VFfieldorder(vs, index);
    return true;
}

// Reads one single-valued integer field of all n records (type checked
// first, so the buffer always fits).
bool read_int_field(int32 vs, const std::string &name, Kind kind, int32 n, std::vector<int32_t> &out) {
    int32 type = 0, order = 0;
    if (!field_info(vs, name, type, order) || type != kind_type(kind) || order != 1) return false;
    out.assign(static_cast<size_t>(n), 0);
    if (n == 0) return true;
    if (VSsetfields(vs, name.c_str()) == FAIL || VSseek(vs, 0) == FAIL) return false;
    if (kind == Kind::Int16) {
        std::vector<int16_t> buf(static_cast<size_t>(n));
        if (VSread(vs, reinterpret_cast<uint8 *>(buf.data()), n, FULL_INTERLACE) != n) return false;
        for (int32 i = 0; i < n; ++i) out[i] = buf[i];
    } else {
        std::vector<int32_t> buf(static_cast<size_t>(n));
        if (VSread(vs, reinterpret_cast<uint8 *>(buf.data()), n, FULL_INTERLACE) != n) return false;
        for (int32 i = 0; i < n; ++i) out[i] = buf[i];
    }
    return true;
}

void require_readable(const std::string &path) {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) fail("cannot open " + path + ": " + std::strerror(errno));
}

std::string entry_check(const EntryTime &e, size_t i) {
    auto bad_day = [](int year, int day) { return year < 1 || day < 1 || day > daysInYear(year); };
    auto bad_ms = [](int32_t ms) { return ms < 0 || ms > 86399999; };
    std::string who = "entry " + std::to_string(i) + ": ";
    if (bad_day(e.syear, e.sday) || bad_ms(e.smsec))
        return who + strprintf("start %d-%d-%d is not a valid time", e.syear, e.sday, e.smsec);
    if (e.open_ended()) return {};
    if (bad_day(e.eyear, e.eday) || bad_ms(e.emsec))
        return who + strprintf("end %d-%d-%d is not a valid time", e.eyear, e.eday, e.emsec);
    if (e.eyear < e.syear || (e.eyear == e.syear && (e.eday < e.sday || (e.eday == e.sday && e.emsec < e.smsec))))
        return who + "ends before it starts, so it covers nothing";
    return {};
}

std::string first_non_finite(const Params &p) {
    struct Array {
        const char *name;
        const float *v;
        int n;
    };
    const Array arrays[] = {{"eoffset", &p.eoffset, 1},        {"egain", p.egain, kBands},
                            {"tempcorr", p.tempcorr, kBands},  {"mirror", p.mirror, kBands},
                            {"t_const", p.t_const, kBands},    {"t_linear", p.t_linear, kBands},
                            {"t_quadratic", p.t_quadratic, kBands}, {"slopes", p.slopes, kBands * kElements},
                            {"dcs", p.dcs, kBands * kElements}, {"scan_mod", p.scan_mod, kScanPositions}};
    for (const auto &a : arrays)
        for (int i = 0; i < a.n; ++i)
            if (!std::isfinite(a.v[i])) return strprintf("%s[%d] is %g", a.name, i, static_cast<double>(a.v[i]));
    return {};
}

}  // namespace

std::string start_text(const EntryTime &e) {
    if (e.syear < 1 || e.sday < 1 || e.sday > daysInYear(e.syear) || e.smsec < 0 || e.smsec > 86399999)
        return strprintf("%d-%03d-%d (invalid)", e.syear, e.sday, e.smsec);
    return format_day_time({e.syear, e.sday, e.smsec});
}

std::string end_text(const EntryTime &e) {
    if (e.open_ended()) return "open-ended";
    if (e.eyear < 1 || e.eday < 1 || e.eday > daysInYear(e.eyear) || e.emsec < 0 || e.emsec > 86399999)
        return strprintf("%d-%03d-%d (invalid)", e.eyear, e.eday, e.emsec);
    return format_day_time({e.eyear, e.eday, e.emsec});
}

HdfFile::HdfFile(const std::string &path) {
    require_readable(path);
    id_ = Hopen(path.c_str(), DFACC_READ, 0);
    if (id_ == FAIL) fail(path + ": not an HDF4 file (HDF4 cannot open it)");
    if (Vinitialize(id_) == FAIL) {
        Hclose(id_);
        fail(path + ": the HDF4 Vdata interface cannot be started on it");
    }
}

HdfFile::~HdfFile() {
    Vfinish(id_);
    Hclose(id_);
}

std::vector<EntryTime> read_entry_times(const HdfFile &file, const std::string &path) {
    Vdata vs(file.id(), "CalTime");
    if (!vs.ok()) fail(path + ": table CalTime is missing or cannot be attached");
    int32 n = VSelts(vs.id);
    if (n < 0) fail(path + ": the record count of CalTime cannot be obtained");
    const auto &want = layout()[0].fields;
    std::vector<std::vector<int32_t>> columns(want.size());
    for (size_t f = 0; f < want.size(); ++f) {
        bool ok = read_int_field(vs.id, want[f].name, want[f].kind, n, columns[f]);
        // entry_year and entry_day only date the entry; the list shows 0
        // when they are unusable.
        if (!ok && f >= 6) columns[f].assign(static_cast<size_t>(n), 0);
        else if (!ok)
            fail(path + ": CalTime field " + want[f].name + " is missing, not " + kind_name(want[f].kind) +
                 " with one value, or unreadable");
    }
    std::vector<EntryTime> out(static_cast<size_t>(n));
    for (int32 i = 0; i < n; ++i) {
        EntryTime &e = out[i];
        e.syear = static_cast<int16_t>(columns[0][i]);
        e.sday = static_cast<int16_t>(columns[1][i]);
        e.smsec = columns[2][i];
        e.eyear = static_cast<int16_t>(columns[3][i]);
        e.eday = static_cast<int16_t>(columns[4][i]);
        e.emsec = columns[5][i];
        e.entry_year = static_cast<int16_t>(columns[6][i]);
        e.entry_day = static_cast<int16_t>(columns[7][i]);
    }
    return out;
}

CheckReport check_caltable(const std::string &path) {
    HdfFile file(path);
    CheckReport report;
    int32 caltime_records = -1;
    bool layout_ok = true;
    for (const auto &table : layout()) {
        Vdata vs(file.id(), table.name);
        if (!vs.ok()) {
            report.problems.push_back("table " + table.name + " is missing");
            layout_ok = false;
            continue;
        }
        int32 n = VSelts(vs.id);
        int32 nfields = VFnfields(vs.id);
        report.tables.push_back(strprintf("%-12s %d records, %d fields", table.name.c_str(), n, nfields));
        if (n < 0) {
            report.problems.push_back("table " + table.name + ": its record count cannot be obtained");
            layout_ok = false;
        }
        if (table.name == "CalTime") {
            caltime_records = n;
            if (n == 0) report.problems.push_back("table CalTime has no records: no data time can be calibrated");
        } else if (caltime_records >= 0 && n != caltime_records) {
            report.problems.push_back(strprintf("table %s has %d records, CalTime has %d", table.name.c_str(), n,
                                                caltime_records));
            layout_ok = false;
        }
        for (const auto &field : table.fields) {
            int32 type = 0, order = 0;
            bool only_listed = table.name == "CalTime" &&
                               (field.name == "entry_year" || field.name == "entry_day");
            auto &sink = only_listed ? report.warnings : report.problems;
            std::string suffix = only_listed ? " (the library does not read it)" : "";
            if (!field_info(vs.id, field.name, type, order)) {
                sink.push_back("table " + table.name + ": field " + field.name + " is missing" + suffix);
                if (!only_listed) layout_ok = false;
                continue;
            }
            if (type != kind_type(field.kind)) {
                sink.push_back("table " + table.name + ": field " + field.name + " is " + type_name(type) +
                               ", expected " + kind_name(field.kind) + suffix);
                if (!only_listed) layout_ok = false;
            }
            if (order != field.order) {
                sink.push_back(strprintf("table %s: field %s holds %d value%s per record, expected %d%s",
                                         table.name.c_str(), field.name.c_str(), order, order == 1 ? "" : "s",
                                         field.order, suffix.c_str()));
                if (!only_listed) layout_ok = false;
            }
        }
    }

    // The validity periods, when CalTime's selection fields are usable (the
    // layout problems above already say why when they are not).
    try {
        report.entries = read_entry_times(file, path);
    } catch (const Failure &) {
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
            int32_t rc = read_parm_data_kavu(file.id(), 0, static_cast<int32_t>(i), &params.eoffset, params.egain,
                                             params.tempcorr, params.mirror, params.t_const, params.t_linear,
                                             params.t_quadratic, params.slopes, params.dcs, params.scan_mod);
            if (rc != 0) {
                report.problems.push_back(strprintf("entry %zu: read_parm_data_kavu returns %d (%s)", i, rc,
                                                    cal_result_text(rc).c_str()));
                continue;
            }
            std::string bad = first_non_finite(params);
            if (!bad.empty()) report.problems.push_back(strprintf("entry %zu: %s", i, bad.c_str()));
        }
    }
    return report;
}

void read_params(const HdfFile &file, int32_t index, Params &p) {
    int32_t rc = read_parm_data_kavu(file.id(), 0, index, &p.eoffset, p.egain, p.tempcorr, p.mirror, p.t_const,
                                     p.t_linear, p.t_quadratic, p.slopes, p.dcs, p.scan_mod);
    if (rc != 0)
        fail(strprintf("the parameters of entry %d cannot be read: read_parm_data_kavu returns %d (%s)", index, rc,
                       cal_result_text(rc).c_str()));
}

DayTime reference_time(int syear, int sday, int eday, int32_t msec, std::string *rule) {
    DayTime ref{syear, sday, msec};
    if (eday == sday) {
        if (rule) *rule = "the data start and end on the same day";
    } else if (msec > 43199999) {
        if (rule) *rule = "the line lies at or after 12:00, so the start day counts";
    } else {
        ref.day = eday;
        if (eday < sday) {
            ref.year = syear + 1;
            if (rule) *rule = "the line lies before 12:00 and the data cross into a new year, so the end day counts";
        } else if (rule) {
            *rule = "the line lies before 12:00, so the end day counts";
        }
    }
    return ref;
}

bool covers(const EntryTime &e, const DayTime &r, std::string *why) {
    auto say = [&](const char *text) {
        if (why) *why = text;
    };
    if (e.open_ended()) {
        bool ok = e.syear < r.year || (e.syear == r.year && (e.sday < r.day || (e.sday == r.day && e.smsec <= r.msec)));
        say(ok ? "open-ended and started at or before the reference time" : "starts after the reference time");
        return ok;
    }
    auto end_at_or_after = [&] {
        return e.eyear > r.year || (e.eyear == r.year && (e.eday > r.day || (e.eday == r.day && e.emsec >= r.msec)));
    };
    if (r.year > e.syear) {
        bool ok = end_at_or_after();
        say(ok ? "bounded, started in an earlier year and ends at or after the reference time"
               : "ended before the reference time");
        return ok;
    }
    if (r.year == e.syear) {
        if (e.eyear > e.syear) {
            say("bounded, starts in the reference year and ends in a later year (covers that whole year)");
            return true;
        }
        if (e.eyear < e.syear) {
            say("ends in a year before it starts, so it covers nothing");
            return false;
        }
        if (e.sday > r.day) {
            say("starts on a later day");
            return false;
        }
        bool ok = end_at_or_after();
        say(ok ? "bounded, starts on or before the reference day (start milliseconds are not compared) and ends at "
                 "or after the reference time"
               : "ended before the reference time");
        return ok;
    }
    say("starts in a later year");
    return false;
}

double minutes_since_entry(int syear, int sday, int32_t msec, int cal_year, int cal_day, int32_t cal_msec) {
    long long days = day_number(syear, sday) - day_number(cal_year, cal_day);
    return (static_cast<double>(days) * 86400000.0 - cal_msec + msec) / 60000.0;
}

float trend_gain(const Params &p, int b, double t) {
    double poly = p.t_linear[b] * t + p.t_const[b] + p.t_quadratic[b] * t * t;
    return static_cast<float>(poly) * p.mirror[b];
}

float element_gain(const Params &p, int b, int det, double t, int32_t temp) {
    static const float divisors[4] = {3.17076f, 3.11499f, 3.0843f, 3.31671f};
    int e = kElements - 1 - det;
    int column = (b < 5 ? 1 : 3) - e / 48;
    float pm = trend_gain(p, b, t);
    float k = p.tempcorr[b] * static_cast<float>(static_cast<int16_t>(temp));
    double g = static_cast<double>(pm) * (1.0 - k) * p.slopes[b * kElements + e] / divisors[column];
    return static_cast<float>(g);
}

std::string cal_result_text(int32_t code) {
    switch (code) {
    case -1: return "the calibration file cannot be opened or closed";
    case -2: return "a calibration table or field is missing, of another type or size, or unreadable";
    case -3: return "no calibration entry covers the data time";
    case -4: return "no memory for the entry selection";
    case -5: return "arguments outside their limits";
    default: return "unexpected result";
    }
}

}  // namespace kavu::tool
