#include "calfile.h"

#include <cmath>
#include <map>

#include <hdf.h>

#include "kavu.h"

namespace kavu::tool {

namespace {

using caltable::FieldSpec;
using caltable::FieldType;
using caltable::TableSpec;

int32 hdf_type(FieldType t) {
    switch (t) {
    case FieldType::Int16: return DFNT_INT16;
    case FieldType::Int32: return DFNT_INT32;
    case FieldType::Float32: return DFNT_FLOAT32;
    case FieldType::Float64: return DFNT_FLOAT64;
    }
    return -1;
}

std::string hdf_type_name(int32 type) {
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

const TableSpec &caltime_spec() { return caltable::layout().front(); }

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

// How often each field name occurs in the Vdata's definitions.
std::map<std::string, int> name_counts(int32 vs) {
    std::map<std::string, int> counts;
    const int32 n = VFnfields(vs);
    for (int32 i = 0; i < n; ++i)
        if (const char *name = VFfieldname(vs, i)) ++counts[name];
    return counts;
}

// Reads one single-valued integer field of all n records (type checked
// first, so the buffer always fits).
bool read_int_field(int32 vs, const FieldSpec &f, int32 n, std::vector<int32_t> &out) {
    int32 type = 0, order = 0;
    if (!field_info(vs, f.name, type, order) || type != hdf_type(f.type) || order != 1) return false;
    out.assign(static_cast<size_t>(n), 0);
    if (n == 0) return true;
    if (VSsetfields(vs, f.name.c_str()) == FAIL || VSseek(vs, 0) == FAIL) return false;
    if (f.type == FieldType::Int16) {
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

bool valid_time(int year, int day, int32_t ms) {
    return year >= 1 && day >= 1 && day <= daysInYear(year) && ms >= 0 && ms <= 86399999;
}

std::string entry_check(const EntryTime &e, size_t i) {
    std::string who = "entry " + std::to_string(i) + ": ";
    if (!valid_time(e.syear, e.sday, e.smsec))
        return who + strprintf("start %d-%d-%d is not a valid time", e.syear, e.sday, e.smsec);
    if (e.open_ended()) return {};
    if (!valid_time(e.eyear, e.eday, e.emsec))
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
    if (!valid_time(e.syear, e.sday, e.smsec)) return strprintf("%d-%03d-%d (invalid)", e.syear, e.sday, e.smsec);
    return format_day_time({e.syear, e.sday, e.smsec});
}

std::string end_text(const EntryTime &e) {
    if (e.open_ended()) return "open-ended";
    if (!valid_time(e.eyear, e.eday, e.emsec)) return strprintf("%d-%03d-%d (invalid)", e.eyear, e.eday, e.emsec);
    return format_day_time({e.eyear, e.eday, e.emsec});
}

HdfFile::HdfFile(const std::string &path) {
    // HDF4 crashes, hangs or leaks on some damaged files, and waits for ever
    // on a FIFO: the library's check sees the file first.
    char *fault = nullptr;
    if (kavu_cal_check_file(path.c_str(), &fault) != KAVU_CAL_OK)
        fail(path + ": " + (fault ? fault : "cannot be opened"));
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
    const TableSpec &spec = caltime_spec();
    Vdata vs(file.id(), spec.name);
    if (!vs.ok()) fail(path + ": table " + spec.name + " is missing or cannot be attached");
    int32 n = VSelts(vs.id);
    if (n < 0) fail(path + ": the record count of " + spec.name + " cannot be obtained");
    std::vector<std::vector<int32_t>> columns(spec.fields.size());
    for (size_t f = 0; f < spec.fields.size(); ++f) {
        const FieldSpec &field = spec.fields[f];
        if (read_int_field(vs.id, field, n, columns[f])) continue;
        // The entry's date takes no part in the selection; the list shows 0
        // when it is unusable.
        if (!field.read_by_library) {
            columns[f].assign(static_cast<size_t>(n), 0);
            continue;
        }
        fail(path + ": " + spec.name + " field " + field.name + " is missing, not " + caltable::type_name(field.type) +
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
    for (const TableSpec &table : caltable::layout()) {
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
        if (&table == &caltime_spec()) {
            caltime_records = n;
            if (n == 0) report.problems.push_back("table CalTime has no records: no data time can be calibrated");
        } else if (caltime_records >= 0 && n != caltime_records) {
            report.problems.push_back(strprintf("table %s has %d records, CalTime has %d", table.name.c_str(), n,
                                                caltime_records));
            layout_ok = false;
        }
        const std::map<std::string, int> counts = name_counts(vs.id);
        for (const FieldSpec &field : table.fields) {
            int32 type = 0, order = 0;
            auto &sink = field.read_by_library ? report.problems : report.warnings;
            const std::string suffix = field.read_by_library ? "" : " (the library does not read it)";
            if (!field_info(vs.id, field.name, type, order)) {
                sink.push_back("table " + table.name + ": field " + field.name + " is missing" + suffix);
                if (field.read_by_library) layout_ok = false;
                continue;
            }
            // HDF4 finds a field by the first definition of its name, so a
            // second one is never read.
            const auto count = counts.find(field.name);
            if (count != counts.end() && count->second > 1) {
                sink.push_back(strprintf("table %s: field %s is defined %d times; only the first is read%s",
                                         table.name.c_str(), field.name.c_str(), count->second, suffix.c_str()));
                if (field.read_by_library) layout_ok = false;
            }
            if (type != hdf_type(field.type)) {
                sink.push_back("table " + table.name + ": field " + field.name + " is " + hdf_type_name(type) +
                               ", expected " + caltable::type_name(field.type) + suffix);
                if (field.read_by_library) layout_ok = false;
            }
            if (order != field.order) {
                sink.push_back(strprintf("table %s: field %s holds %d value%s per record, expected %d%s",
                                         table.name.c_str(), field.name.c_str(), order, order == 1 ? "" : "s",
                                         field.order, suffix.c_str()));
                if (field.read_by_library) layout_ok = false;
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
            if (rc != KAVU_CAL_OK) {
                report.problems.push_back(strprintf("entry %zu: read_parm_data_kavu returns %d (%s)", i, rc,
                                                    kavu_cal_strerror(rc)));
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
    if (rc != KAVU_CAL_OK)
        fail(strprintf("the parameters of entry %d cannot be read: read_parm_data_kavu returns %d (%s)", index, rc,
                       kavu_cal_strerror(rc)));
}

std::string reference_rule_text(caltable::ReferenceRule rule) {
    switch (rule) {
    case caltable::ReferenceRule::SameDay: return "the data start and end on the same day";
    case caltable::ReferenceRule::Afternoon: return "the line lies at or after 12:00, so the start day counts";
    case caltable::ReferenceRule::EndDay: return "the line lies before 12:00, so the end day counts";
    case caltable::ReferenceRule::EndDayNewYear:
        return "the line lies before 12:00 and the data cross into a new year, so the end day counts";
    }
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
    case Coverage::SameYearEnded: return "ended before the reference time";
    case Coverage::StartsLaterYear: return "starts in a later year";
    }
    return "?";
}

std::string cal_failure(const std::string &file, int32_t code, const std::string &data_time) {
    // The selection's failure is the one users meet most, and the command
    // names the time it looked for.
    if (code == KAVU_CAL_NO_ENTRY && !data_time.empty())
        return file + ": no calibration entry covers the data time " + data_time;
    return file + ": " + kavu_cal_strerror(code);
}

}  // namespace kavu::tool
