#include "caltable_writer.h"

#include <hdf.h>

#include "band_table.h"
#include "calibration/model.h"
#include "safe_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kavu::caltable {
namespace {

Field make_field(std::string name, FieldType type, int order) {
    Field f;
    f.name = std::move(name);
    f.type = type;
    f.order = order;
    return f;
}

FieldType field_type(kavu::FieldKind kind) {
    switch (kind) {
        case kavu::FieldKind::Int16: return FieldType::Int16;
        case kavu::FieldKind::Int32: return FieldType::Int32;
        case kavu::FieldKind::Float32: return FieldType::Float32;
    }
    return FieldType::Float32;
}

// Value k of an entry's slot: a part of its period, or value k of one of
// its parameter arrays.
double slot_value(const Entry &e, kavu::Slot slot, int k) {
    using kavu::Slot;
    switch (slot) {
        case Slot::SYear: return e.syear;
        case Slot::SDay: return e.sday;
        case Slot::SMsec: return e.smsec;
        case Slot::EYear: return e.eyear;
        case Slot::EDay: return e.eday;
        case Slot::EMsec: return e.emsec;
        case Slot::EntryYear: return e.entry_year;
        case Slot::EntryDay: return e.entry_day;
        case Slot::Egain: return e.egain[k];
        case Slot::Eoffset: return e.eoffset;
        case Slot::Mirror: return e.mirror[k];
        case Slot::TConst: return e.t_const[k];
        case Slot::TLinear: return e.t_linear[k];
        case Slot::TQuadratic: return e.t_quadratic[k];
        case Slot::Tempcorr: return e.tempcorr[k];
        case Slot::Slopes: return e.slopes[k];
        case Slot::Dcs: return e.dcs[k];
        case Slot::ScanMod: return e.scan_mod[k];
    }
    return 0.0;
}

Table reversed_table(std::string name, std::vector<Field> fields) {
    std::reverse(fields.begin(), fields.end());
    return Table{std::move(name), std::move(fields)};
}

int32 hdf_type(FieldType t) {
    switch (t) {
        case FieldType::Int16: return DFNT_INT16;
        case FieldType::Int32: return DFNT_INT32;
        case FieldType::Float32: return DFNT_FLOAT32;
        case FieldType::Float64: return DFNT_FLOAT64;
    }
    return DFNT_FLOAT32;
}

std::size_t type_bytes(FieldType t) {
    switch (t) {
        case FieldType::Int16: return 2;
        case FieldType::Int32: return 4;
        case FieldType::Float32: return 4;
        case FieldType::Float64: return 8;
    }
    return 4;
}

// Saturating conversion to an integer type; not-a-number becomes 0.
template <typename I>
I to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// A float32 value of a double, without relying on out-of-range conversion.
float to_float(double v) {
    if (std::isnan(v) || std::isinf(v)) return static_cast<float>(v);
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax) return std::numeric_limits<float>::infinity();
    if (v < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

void put_value(unsigned char *dst, FieldType t, double v) {
    switch (t) {
        case FieldType::Int16: {
            const int16_t x = to_int<int16_t>(v);
            std::memcpy(dst, &x, 2);
            break;
        }
        case FieldType::Int32: {
            const int32_t x = to_int<int32_t>(v);
            std::memcpy(dst, &x, 4);
            break;
        }
        case FieldType::Float32: {
            const float x = to_float(v);
            std::memcpy(dst, &x, 4);
            break;
        }
        case FieldType::Float64: std::memcpy(dst, &v, 8); break;
    }
}

bool fail(std::string *error, const std::string &why) {
    if (error) *error = why;
    return false;
}

// A file that failed is removed: its remaining writes are sent nowhere
// first, so that HDF4's detach and close cannot fail for want of space (a
// close that fails leaves the file open inside HDF4, its records held, for
// good).
void give_up(const std::string &path) { kavu::output::divert_writers(path); }

// Writes one table into the file at path, whose Vdata interface is started.
bool write_table(int32 file_id, const std::string &path, const Table &table, std::string *error) {
    // Shape checks first, so that nothing half-defined reaches the file.
    std::size_t records = 0;
    std::size_t record_bytes = 0;
    std::string list;
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        const Field &f = table.fields[i];
        if (f.name.empty() || f.name.find(',') != std::string::npos)
            return fail(error, "table " + table.name + ": bad field name '" + f.name + "'");
        if (f.order <= 0 || f.order > 65535)
            return fail(error, "table " + table.name + ", field " + f.name + ": bad order");
        if (f.values.size() % static_cast<std::size_t>(f.order) != 0)
            return fail(error,
                        "table " + table.name + ", field " + f.name + ": value count is not a multiple of the order");
        const std::size_t n = f.values.size() / static_cast<std::size_t>(f.order);
        if (i == 0)
            records = n;
        else if (n != records)
            return fail(error, "table " + table.name + ": fields disagree on the record count");
        record_bytes += static_cast<std::size_t>(f.order) * type_bytes(f.type);
        if (i) list += ',';
        list += f.name;
    }
    if (records > static_cast<std::size_t>(std::numeric_limits<int32>::max()))
        return fail(error, "table " + table.name + ": too many records");

    const int32 vdata = VSattach(file_id, -1, "w");
    if (vdata == FAIL) return fail(error, "cannot create Vdata " + table.name);
    bool ok = VSsetname(vdata, table.name.c_str()) != FAIL;
    if (!ok) fail(error, "cannot name Vdata " + table.name);
    for (const Field &f : table.fields) {
        if (!ok) break;
        ok = VSfdefine(vdata, f.name.c_str(), hdf_type(f.type), f.order) != FAIL;
        if (!ok) fail(error, "cannot define field " + f.name + " of " + table.name);
    }
    if (ok && !table.fields.empty()) {
        ok = VSsetfields(vdata, list.c_str()) != FAIL;
        if (!ok) fail(error, "cannot set the fields of " + table.name);
    }
    if (ok && records > 0) {
        std::vector<unsigned char> buf(records * record_bytes);
        unsigned char *p = buf.data();
        for (std::size_t r = 0; r < records; ++r)
            for (const Field &f : table.fields)
                for (int k = 0; k < f.order; ++k) {
                    put_value(p, f.type, f.values[r * static_cast<std::size_t>(f.order) + static_cast<std::size_t>(k)]);
                    p += type_bytes(f.type);
                }
        ok = VSwrite(vdata, buf.data(), static_cast<int32>(records), FULL_INTERLACE) == static_cast<int32>(records);
        if (!ok) fail(error, "cannot write the records of " + table.name);
    }
    if (!ok) give_up(path);
    if (VSdetach(vdata) == FAIL && ok) ok = fail(error, "cannot finish Vdata " + table.name);
    return ok;
}

}  // namespace

std::vector<Table> standard_tables(const std::vector<Entry> &entries) {
    // Every table and field of the library's layout, each list's values
    // taken from the entry arrays its runs name.
    std::vector<Table> tables;
    for (const kavu::TableLayout &layout_table : kavu::kTables) {
        std::vector<Field> fields;
        for (int l = 0; l < layout_table.nlists; ++l) {
            const kavu::FieldList &list = layout_table.lists[l];
            const int nfields = kavu::field_count(list.fields);
            const std::size_t first = fields.size();
            std::string names = list.fields;
            for (std::size_t start = 0;;) {
                const std::size_t comma = names.find(',', start);
                fields.push_back(make_field(names.substr(start, comma - start), field_type(list.kind), list.order));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            // One record of the list, then field f holds its values
            // f * order .. f * order + order - 1.
            std::vector<double> record(static_cast<std::size_t>(kavu::list_values(list)));
            for (const Entry &e : entries) {
                std::size_t at = 0;
                for (int r = 0; r < list.nruns; ++r)
                    for (int k = 0; k < list.runs[r].values; ++k) record[at++] = slot_value(e, list.runs[r].slot, k);
                for (int f = 0; f < nfields; ++f)
                    for (int k = 0; k < list.order; ++k)
                        fields[first + static_cast<std::size_t>(f)].values.push_back(
                            record[static_cast<std::size_t>(f * list.order + k)]);
            }
        }
        tables.push_back(reversed_table(layout_table.name, std::move(fields)));
    }
    return tables;
}

bool write_tables(const std::string &path, const std::vector<Table> &tables, std::string *error) {
    // HDF4 truncates a file that exists (it is not removed first: the file
    // may be a writer's locked temporary, which must stay the same file).
    const int32 file_id = Hopen(path.c_str(), DFACC_CREATE, 0);
    if (file_id == FAIL) return fail(error, "cannot create " + path);
    bool ok = Vstart(file_id) != FAIL;
    if (!ok) fail(error, "cannot start the Vdata interface of " + path);
    for (const Table &t : tables) {
        if (!ok) break;
        ok = write_table(file_id, path, t, error);
    }
    if (!ok) give_up(path);
    if (Vend(file_id) == FAIL && ok) ok = fail(error, "cannot end the Vdata interface of " + path);
    if (Hclose(file_id) == FAIL) {
        if (ok) ok = fail(error, "cannot close " + path);
        give_up(path);
        Hclose(file_id);
    }
    if (!ok) std::remove(path.c_str());
    return ok;
}

bool write_caltable(const std::string &path, const std::vector<Entry> &entries, std::string *error) {
    return write_tables(path, standard_tables(entries), error);
}

Table *find_table(std::vector<Table> &tables, const std::string &name) {
    for (Table &t : tables)
        if (t.name == name) return &t;
    return nullptr;
}

Field *find_field(std::vector<Table> &tables, const std::string &table, const std::string &field) {
    Table *t = find_table(tables, table);
    if (!t) return nullptr;
    for (Field &f : t->fields)
        if (f.name == field) return &f;
    return nullptr;
}

bool remove_table(std::vector<Table> &tables, const std::string &name) {
    const auto it = std::find_if(tables.begin(), tables.end(), [&](const Table &t) { return t.name == name; });
    if (it == tables.end()) return false;
    tables.erase(it);
    return true;
}

bool remove_field(std::vector<Table> &tables, const std::string &table, const std::string &field) {
    Table *t = find_table(tables, table);
    if (!t) return false;
    const auto it = std::find_if(t->fields.begin(), t->fields.end(), [&](const Field &f) { return f.name == field; });
    if (it == t->fields.end()) return false;
    t->fields.erase(it);
    return true;
}

void truncate_records(Table &table, std::size_t records) {
    for (Field &f : table.fields) {
        const std::size_t keep = records * static_cast<std::size_t>(f.order > 0 ? f.order : 0);
        if (f.values.size() > keep) f.values.resize(keep);
    }
}

int select_entry(const std::vector<Entry> &entries, int16_t syear, int16_t sday, int16_t eday, int32_t msec) {
    if (entries.empty()) return -1;
    // Entry derives from Period, so each record's period sits in the entry.
    return covering_entry(&entries.front(), entries.size(), sizeof(Entry), reference_time(syear, sday, eday, msec));
}

std::vector<Entry> sample_entries() {
    struct Period {
        int16_t syear, sday;
        int32_t smsec;
        int16_t eyear, eday;
        int32_t emsec;
        int16_t entry_year, entry_day;
    };
    // Pre-launch characterisation, then on-orbit updates: a bounded first
    // period, open-ended updates that later ones supersede by their higher
    // index, and a bounded reprocessing entry reaching to 2030.
    const Period periods[] = {
        {1997, 182, 0, 1999, 365, 86399999, 1997, 150},       {2000, 1, 0, 0, 0, 0, 1999, 340},
        {2004, 60, 43200000, 2008, 1, 0, 2004, 58},           {2008, 1, 0, 0, 0, 0, 2007, 355},
        {2015, 200, 3600000, 2030, 365, 86399999, 2015, 199},
    };
    std::vector<Entry> entries;
    int n = 0;
    for (const Period &p : periods) {
        Entry e;
        e.syear = p.syear;
        e.sday = p.sday;
        e.smsec = p.smsec;
        e.eyear = p.eyear;
        e.eday = p.eday;
        e.emsec = p.emsec;
        e.entry_year = p.entry_year;
        e.entry_day = p.entry_day;
        const double age = n;  // later entries: slightly degraded optics
        for (int b = 0; b < kBands; ++b) {
            // The band's absolute gain: the 1023 counts above the dark level
            // that the calibration uses hold the radiance of a reflectance of
            // 1.2 under a Sun at the zenith at perihelion (0.9833 au),
            // 1.2 E0 / (pi 0.9833^2) in mW cm-2 um-1 sr-1, for an element of
            // unit slope and a divisor of 3.2 (the divisors are 3.08-3.32).
            const double full = 1.2 * sample::band_table::kIrradiance[b] / (3.141592653589793 * 0.9833 * 0.9833);
            const double gain = full / 1023.0 * 3.2;
            e.egain[b] = static_cast<float>(1.0 + 0.012 * b - 0.003 * age);
            e.mirror[b] = static_cast<float>(0.985 + 0.004 * b - 0.002 * age);
            e.t_const[b] = static_cast<float>(gain * (1.0 - 0.01 * age + 0.002 * b));
            // Trend per minute: about -0.5 % per year, with a slow curvature.
            e.t_linear[b] = static_cast<float>(-gain * (0.8 + 0.05 * b) * 1e-8);
            e.t_quadratic[b] = static_cast<float>(gain * (1.0 + 0.1 * b) * 1e-16);
            e.tempcorr[b] = static_cast<float>((2.0 + 0.25 * b) * 1e-4);
            for (int d = 0; d < kElements; ++d) {
                const int i = b * kElements + d;
                e.slopes[i] = static_cast<float>(1.0 + 0.03 * std::sin(0.37 * d + 0.9 * b + 0.5 * age));
                e.dcs[i] = static_cast<float>(40.0 + 18.0 * std::cos(0.23 * d + 1.3 * b) + 0.5 * age);
            }
        }
        e.eoffset = static_cast<float>(0.5 + 0.05 * age);
        for (int k = 0; k < kScanPositions; ++k)
            e.scan_mod[k] = static_cast<float>(1.0 + 0.01 * std::cos(6.283185307179586 * k / kScanPositions));
        entries.push_back(e);
        ++n;
    }
    return entries;
}

}  // namespace kavu::caltable
