// UTC, UT1 and TDT conversion with the two process-wide offsets.
#include <atomic>
#include <cstring>

#include "kavu.h"

#include "constants.h"

namespace {

// The process-wide offsets, in days.  Only tcset() writes them and only
// tconv() reads them, from any threads.  Each is stored and loaded whole (a
// lock-free atomic; on x86-64 a relaxed load or store is a plain move), so a
// reader never sees half of one value and half of another.  The two are
// independent settings, so no order between them is needed: relaxed.
std::atomic<double> ut1mtc{0.0};  // days, UT1 - UTC; 0 means the two coincide
std::atomic<double> dtmutc{0.0};  // days, TDT - UTC; 0 (either sign) selects the cubic below
static_assert(std::atomic<double>::is_always_lock_free, "the offsets are read without a lock");

// Built-in TDT - UTC cubic, seconds, by powers of Julian centuries from J2000.
constexpr double kDtC0 = 68.215;   // s
constexpr double kDtC1 = 104.011;  // s per century
constexpr double kDtC2 = 26.763;   // s per century^2
constexpr double kDtC3 = -44.177;  // s per century^3

constexpr double kFail = -1e-20;  // failure value of tconv

const char kSpecMsg[] = "conversion spec should be <inp_type>:<out_type>";
const char kInputMsg[] = "input type should be utc | ut1 | tdt";
const char kOutputMsg[] = "output type should be utc | ut1 | tdt";
const char kIdentMsg[] = "identifier should be tdt-utc | ut1-utc";

// The messages are constant texts; the out-parameter is char ** only for the
// C interface, so the const is dropped here and nowhere written through.
void report(char **msg, const char *text) noexcept {
    if (msg != nullptr) {
        *msg = const_cast<char *>(text);
    }
}

bool is_type(const char *p, const char *type) noexcept { return std::strncmp(p, type, 3) == 0; }

}  // namespace

extern "C" {

double tconv(const char *spec, char **msg, double t) noexcept {
    if (std::strlen(spec) != 7 || spec[3] != ':') {
        report(msg, kSpecMsg);
        return kFail;
    }

    // Each offset is read once, so that the whole conversion uses one value
    // of it even while another thread calls tcset().
    const double dt_set = dtmutc.load(std::memory_order_relaxed);
    const double ut1 = ut1mtc.load(std::memory_order_relaxed);

    // TDT - UTC in days; the cubic takes its centuries from t as given, in
    // the input scale, before any adjustment.
    double d;
    if (dt_set != 0.0) {
        d = dt_set;
    } else {
        const double tc = (t - kavu::kJ2000) / kavu::kDaysPerCentury;
        d = (((kDtC3 * tc + kDtC2) * tc + kDtC1) * tc + kDtC0) / kavu::kSecondsPerDay;
    }

    // To TDT.  The grouping is deliberate: offsets are applied one at a time.
    double u;
    if (is_type(spec, "utc")) {
        u = t + d;
    } else if (is_type(spec, "ut1")) {
        u = (t - ut1) + d;
    } else if (is_type(spec, "tdt")) {
        u = t;
    } else {
        report(msg, kInputMsg);
        return kFail;
    }

    // From TDT to the output scale.
    const char *out = spec + 4;
    if (is_type(out, "utc")) {
        return u - d;
    }
    if (is_type(out, "ut1")) {
        return ut1 + (u - d);
    }
    if (is_type(out, "tdt")) {
        return u;
    }
    report(msg, kOutputMsg);
    return kFail;
}

int tcset(const char *identifier, char **msg, double offset) noexcept {
    if (std::strcmp(identifier, "tdt-utc") == 0) {
        dtmutc.store(offset / kavu::kSecondsPerDay, std::memory_order_relaxed);
        return 0;
    }
    if (std::strcmp(identifier, "ut1-utc") == 0) {
        ut1mtc.store(offset / kavu::kSecondsPerDay, std::memory_order_relaxed);
        return 0;
    }
    report(msg, kIdentMsg);
    return -1;
}

}  // extern "C"
