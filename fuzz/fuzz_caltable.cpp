// Structured fuzz target of the calibration readers.  The input bytes choose
// the shape of a calibration table file: which tables exist and under which
// names, each field's presence, name, type and values per field, the record
// count of each table, CalTime periods (open-ended, reversed, at the ends of
// their types) and parameter values (NaN and infinities included).  The
// calibration table writer turns that shape into a real HDF4 file, and the
// readers run on it for a few data times.
//
// Invariants, each checked after every call (a breach aborts, which
// libFuzzer records with its input):
//  - the result is one of the documented codes;
//  - on a failure nothing is written beyond what the function's contract
//    allows (outputs start as a sentinel NaN no file produces);
//  - no file descriptor is left open, and the file is closable again
//    afterwards (no HDF4 file or Vdata left attached);
//  - the sanitizers stay silent.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/lsan_interface.h>
#include <hdf.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "caltable_writer.h"
#include "kavu.h"
#include "reliability_util.h"

namespace {

namespace ct = kavu::caltable;
using reliability::CalOutputs;

[[noreturn]] void breach(const char *what, long value) {
    std::fprintf(stderr, "contract breach: %s (%ld)\n", what, value);
    std::abort();
}

// The table file, in a directory of this process's own.
const std::string &scratch_path() {
    static const std::string path = kavu_test::scratch_path("caltable.hdf");
    return path;
}

// Integers: mostly ordinary values, often the edges of their types.
template <typename T>
T pick_int(FuzzedDataProvider &in, T ordinary_lo, T ordinary_hi) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return std::numeric_limits<T>::min();
        case 1: return std::numeric_limits<T>::max();
        case 2: return 0;
        case 3: return static_cast<T>(-1);
        case 4: return in.ConsumeIntegral<T>();
        default: return in.ConsumeIntegralInRange<T>(ordinary_lo, ordinary_hi);
    }
}

double pick_value(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: return std::nan("");
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return std::numeric_limits<float>::max();
        case 4: return std::numeric_limits<float>::denorm_min();
        case 5: return -0.0;
        case 6: return in.ConsumeFloatingPoint<double>();
        default: return in.ConsumeFloatingPointInRange<double>(-4.0, 4.0);
    }
}

std::string mutate_name(FuzzedDataProvider &in, const std::string &name) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return name + "x";
        case 1: return name.empty() ? "a" : name.substr(0, name.size() - 1);
        case 2: {
            std::string s = in.ConsumeRandomLengthString(24);
            for (char &c : s)
                if (c == ',' || c == '\0') c = '_';
            return s.empty() ? "f" : s;
        }
        default: {
            std::string s = name;
            if (!s.empty()) s[in.ConsumeIntegralInRange<std::size_t>(0, s.size() - 1)] ^= 0x20;
            return s;
        }
    }
}

std::vector<ct::Table> shape_from(FuzzedDataProvider &in) {
    // Entries: their periods and their values.
    const int n = in.ConsumeIntegralInRange<int>(0, 4);
    std::vector<ct::Entry> entries(static_cast<std::size_t>(n));
    for (ct::Entry &e : entries) {
        e.syear = pick_int<int16_t>(in, 1995, 2035);
        e.sday = pick_int<int16_t>(in, 1, 366);
        e.smsec = pick_int<int32_t>(in, 0, 86399999);
        // Open-ended, bounded, or reversed.
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: e.eyear = 0; break;
            case 1: e.eyear = static_cast<int16_t>(e.syear + in.ConsumeIntegralInRange<int>(0, 5)); break;
            default: e.eyear = pick_int<int16_t>(in, 1990, 2040); break;
        }
        e.eday = pick_int<int16_t>(in, 1, 366);
        e.emsec = pick_int<int32_t>(in, 0, 86399999);
        const double v = pick_value(in);
        const float f = static_cast<float>(std::isfinite(v) && std::fabs(v) > 3e38 ? 3e38 : v);
        for (int b = 0; b < 8; ++b) {
            e.t_const[b] = e.mirror[b] = e.egain[b] = 1.0f;
            e.tempcorr[b] = f;
            e.t_linear[b] = b == 0 ? f : 0.0f;
        }
        for (float &s : e.slopes) s = 1.0f;
        for (float &d : e.dcs) d = f;
    }
    std::vector<ct::Table> tables = ct::standard_tables(entries);

    // Table-level changes: drop, rename, or change the record count.
    for (std::size_t t = 0; t < tables.size();) {
        const int action = in.ConsumeIntegralInRange<int>(0, 15);
        if (action == 0) {
            tables.erase(tables.begin() + static_cast<long>(t));
            continue;
        }
        if (action == 1) tables[t].name = mutate_name(in, tables[t].name);
        if (action == 2) ct::truncate_records(tables[t], in.ConsumeIntegralInRange<std::size_t>(0, 4));
        if (action == 3) {  // more records than CalTime: repeat the first
            for (ct::Field &f : tables[t].fields) {
                const std::size_t order = static_cast<std::size_t>(f.order);
                if (f.values.size() >= order)
                    f.values.insert(f.values.end(), f.values.begin(), f.values.begin() + static_cast<long>(order));
            }
        }
        ++t;
    }

    // Field-level changes.
    const int changes = in.ConsumeIntegralInRange<int>(0, 10);
    for (int k = 0; k < changes && !tables.empty(); ++k) {
        ct::Table &t = tables[in.ConsumeIntegralInRange<std::size_t>(0, tables.size() - 1)];
        if (t.fields.empty()) continue;
        const std::size_t fi = in.ConsumeIntegralInRange<std::size_t>(0, t.fields.size() - 1);
        ct::Field &f = t.fields[fi];
        const std::size_t records = f.values.size() / static_cast<std::size_t>(f.order);
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: t.fields.erase(t.fields.begin() + static_cast<long>(fi)); break;
            case 1: f.type = static_cast<ct::FieldType>(in.ConsumeIntegralInRange<int>(0, 3)); break;
            case 2: {
                f.order = in.ConsumeIntegralInRange<int>(1, 16);
                f.values.assign(records * static_cast<std::size_t>(f.order), 1.0);
                break;
            }
            case 3: f.name = mutate_name(in, f.name); break;
            case 4:
                for (double &v : f.values) v = pick_value(in);
                break;
            default:
                if (!f.values.empty())
                    f.values[in.ConsumeIntegralInRange<std::size_t>(0, f.values.size() - 1)] = pick_value(in);
                break;
        }
    }
    return tables;
}

int32_t get_cal(const char *path, int16_t syear, int16_t sday, int16_t eday, int32_t msec, CalOutputs &o) {
    return get_cal_kavu(path, syear, sday, eday, msec, &o.cal_year, &o.cal_day, &o.cal_msec, &o.eoffset, o.egain,
                        o.tempcorr, o.mirror, o.t_const, o.t_linear, o.t_quadratic, o.slopes, o.dcs, o.scan_mod);
}

// read_parm_data_kavu and get_index_kavu on a file opened by hand.
void check_readers(const char *path, int32_t entry, int16_t syear, int16_t sday, int16_t eday, int32_t msec) {
    const int32 id = Hopen(path, DFACC_READ, 0);
    if (id == FAIL) return;
    if (Vinitialize(id) == FAIL) {
        Hclose(id);
        return;
    }
    CalOutputs o;
    const int32_t r = read_parm_data_kavu(id, -1, entry, &o.eoffset, o.egain, o.tempcorr, o.mirror, o.t_const,
                                          o.t_linear, o.t_quadratic, o.slopes, o.dcs, o.scan_mod);
    if (r != 0 && r != -2) breach("read_parm_data_kavu code", r);
    // Its outputs are a prefix of the reading order (the entry time is not
    // among them): all of them on success, fewer on failure.
    o.cal_year = 1;
    o.cal_day = 1;
    o.cal_msec = 1;
    const int prefix = o.written_prefix();
    if (prefix < 1) breach("read_parm_data_kavu wrote out of order", prefix);
    if ((r == 0) != (prefix == CalOutputs::kGroups)) breach("read_parm_data_kavu outputs against its code", r);

    int16_t y = reliability::kSentinel16, d = reliability::kSentinel16;
    int32_t m = reliability::kSentinel32;
    const int32_t i = get_index_kavu(id, syear, sday, eday, msec, &y, &d, &m);
    if (i < -4 || i == -1) breach("get_index_kavu code", i);
    if (i < 0 && (y != reliability::kSentinel16 || d != reliability::kSentinel16 || m != reliability::kSentinel32))
        breach("get_index_kavu wrote on failure", i);
    // Every Vdata was detached again, so the file closes.
    if (Vfinish(id) == FAIL) breach("Vfinish after the readers", 0);
    if (Hclose(id) == FAIL) breach("Hclose after the readers: a Vdata left attached", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::vector<ct::Table> tables = shape_from(in);
    const std::string &path = scratch_path();
    // The writer is the fixture, not the code under test: HDF4 loses a few
    // bytes inside VSfdefine on some shapes it refuses, which is no fault of
    // the readers, so allocations made while writing are not leak-checked.
    __lsan_disable();
    const bool written = ct::write_tables(path, tables);
    __lsan_enable();
    if (!written) return 0;  // a shape HDF4 cannot write
    const int fds = reliability::open_fd_count();

    const int times = in.ConsumeIntegralInRange<int>(1, 3);
    for (int k = 0; k < times; ++k) {
        const int16_t syear = pick_int<int16_t>(in, 1995, 2035);
        const int16_t sday = pick_int<int16_t>(in, 1, 366);
        const int16_t eday = in.ConsumeBool() ? sday : pick_int<int16_t>(in, 1, 366);
        const int32_t msec = pick_int<int32_t>(in, 0, 86399999);
        const int32_t smsec = pick_int<int32_t>(in, 0, 86399999);

        CalOutputs o;
        const int32_t r = get_cal(path.c_str(), syear, sday, eday, msec, o);
        const std::string why = reliability::check_get_cal(r, o);
        if (!why.empty()) breach(why.c_str(), r);
        if (reliability::open_fd_count() != fds) breach("get_cal_kavu left a descriptor open", r);

        // The cache is process-wide: a failed load first, so that this file
        // is the one calibrated from.
        int16_t counts[8 * 5];
        for (int i = 0; i < 40; ++i) counts[i] = static_cast<int16_t>(in.ConsumeIntegralInRange<int>(-50, 1100));
        float out[8 * 5];
        for (float &v : out) v = reliability::sentinel();
        if (calibrate_l1a_kavu("", 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, counts, out) != -1)
            breach("calibrate_l1a_kavu of an empty path", 0);
        const int32_t det = in.ConsumeIntegralInRange<int32_t>(0, 95);
        const int32_t temp = in.ConsumeIntegral<int32_t>();
        const int32_t c =
            calibrate_l1a_kavu(path.c_str(), syear, sday, smsec, eday, msec, 0, 1, 5, det, 0, 0, temp, counts, out);
        if (c > 0 || c < -4) breach("calibrate_l1a_kavu code", c);
        for (float v : out)
            if (reliability::is_sentinel(v) != (c != 0)) breach("calibrate_l1a_kavu output against its code", c);
        if (reliability::open_fd_count() != fds) breach("calibrate_l1a_kavu left a descriptor open", c);

        check_readers(path.c_str(), pick_int<int32_t>(in, 0, 5), syear, sday, eday, msec);
        if (reliability::open_fd_count() != fds) breach("the readers left a descriptor open", 0);
    }
    std::remove(path.c_str());
    return 0;
}
