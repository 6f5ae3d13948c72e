// Calendar and time: julday / caldat against ERFA's eraCal2jd / eraJd2cal,
// tmtojul / jultotm against glibc's timegm / gmtime_r.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <erfa.h>

#include "bench.h"
#include "kavu.h"

namespace kavu_bench {
namespace {

// One pass of a timed loop makes this many calls, and setup_time passes the same number to
// add_case as the calls per iteration.
constexpr size_t kDates = 4096;
// Reduced Julian date of 1970 January 1, 0:00, the origin of time_t.
constexpr double kUnixEpochRjd = 40587.5;

struct Date {
    int y, m, d;
};
// Inputs shared by the checks and the timed cases, whose lambdas capture nothing. Entries with the
// same index belong together: g_dates[i] and g_jdn[i] are one day; g_tms[i], g_times[i] and
// g_rjd[i] are one second.
std::vector<Date> g_dates;
std::vector<int> g_jdn;
std::vector<struct tm> g_tms;
std::vector<time_t> g_times;
std::vector<double> g_rjd;
// Output slots for both the jultotm and the gmtime_r case, so the two write to the same memory.
std::vector<struct tm> g_tm_out;

// 1900 and 2100, the ends of the tested range, are common years, while 2000 is a leap year.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int month_days(int y, int m) {
    static const int len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, since it indexes the table directly.
    return m == 2 && leap(y) ? 29 : len[m - 1];
}

void make_inputs() {
    g_dates.resize(kDates);
    g_jdn.resize(kDates);
    for (auto &dt : g_dates) {
        // The remainder is 0 to 200, so both 1900 and 2100 can occur. Year and month are drawn
        // before the day because they set its upper limit.
        dt.y = 1900 + static_cast<int>(next_random() % 201);
        dt.m = 1 + static_cast<int>(next_random() % 12);
        dt.d = 1 + static_cast<int>(next_random() % month_days(dt.y, dt.m));
    }
    // Day numbers from ERFA, so that caldat's inputs do not depend on julday.
    for (size_t i = 0; i < kDates; ++i) {
        double djm0, djm;
        eraCal2jd(g_dates[i].y, g_dates[i].m, g_dates[i].d, &djm0, &djm);
        // djm is the Modified Julian Date at midnight, and the day number is that of the following
        // noon. For 2000 January 1, djm is 51544 and the result 2451545.
        g_jdn[i] = static_cast<int>(djm) + 2400001;
    }
    // Instants 1900-2100, whole seconds; the reduced Julian dates are a
    // quarter second later so that rounding to the millisecond and
    // truncation to the second give the same second as time_t.
    g_tms.resize(kDates);
    g_times.resize(kDates);
    g_rjd.resize(kDates);
    g_tm_out.resize(kDates);
    // 1900 January 1 and 2100 January 1, both 0:00 UTC, in seconds from 1970.
    const double lo = -2208988800.0, hi = 4102444800.0;
    for (size_t i = 0; i < kDates; ++i) {
        // Times before 1970 are negative, and floor takes them down to the whole second where a
        // bare cast would go towards zero: -1.5 becomes -2, not -1.
        const time_t t = static_cast<time_t>(std::floor(uniform(lo, hi)));
        g_times[i] = t;
        gmtime_r(&t, &g_tms[i]);
        g_rjd[i] = (static_cast<double>(t) + 0.25) / 86400.0 + kUnixEpochRjd;
    }
}

void checks() {
    int bad_jd = 0, bad_cal = 0;
    for (size_t i = 0; i < kDates; ++i) {
        const Date &dt = g_dates[i];
        if (julday(dt.y, dt.m, dt.d) != g_jdn[i]) ++bad_jd;
        int y = 0, m = 0, d = 0, ey, em, ed;
        double fd;
        caldat(g_jdn[i], &y, &m, &d);
        // A whole Julian Date is noon, so it falls well inside the civil day that caldat should
        // name; the day fraction fd is not compared.
        eraJd2cal(static_cast<double>(g_jdn[i]), 0.0, &ey, &em, &ed, &fd);
        if (y != ey || m != em || d != ed) ++bad_cal;
    }
    add_check("julday vs eraCal2jd: " + std::to_string(bad_jd) + " of " + std::to_string(kDates) +
                  " dates 1900-2100 differ",
              bad_jd == 0);
    add_check("caldat vs eraJd2cal: " + std::to_string(bad_cal) + " of " + std::to_string(kDates) +
                  " day numbers differ",
              bad_cal == 0);

    double worst = 0.0;
    int bad_tm = 0;
    for (size_t i = 0; i < kDates; ++i) {
        // A copy, because timegm may rewrite the struct it is given and g_tms is needed again
        // below and in the timed cases.
        struct tm in = g_tms[i];
        const double k = tmtojul(&in);
        const double g = static_cast<double>(timegm(&in)) / 86400.0 + kUnixEpochRjd;
        worst = std::isnan(k) ? NAN : std::fmax(worst, std::fabs(k - g) * 86400.0);
        struct tm out = {};
        jultotm(&out, g_rjd[i]);
        const struct tm &ref = g_tms[i];
        // Only date and clock fields count; weekday, day of year and the daylight-saving flag are
        // not compared.
        if (out.tm_sec != ref.tm_sec || out.tm_min != ref.tm_min || out.tm_hour != ref.tm_hour ||
            out.tm_mday != ref.tm_mday || out.tm_mon != ref.tm_mon || out.tm_year != ref.tm_year) {
            ++bad_tm;
        }
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "tmtojul vs timegm: largest difference %.2e s (rounding of a day fraction)", worst);
    // Near 88000 days a double moves in steps of about 1.5e-11 day, or 1.3 microseconds, so this
    // limit allows for rounding but still catches an error of one millisecond.
    add_check(buf, worst < 1e-4);
    add_check("jultotm vs gmtime_r: " + std::to_string(bad_tm) + " of " + std::to_string(kDates) + " instants differ",
              bad_tm == 0);
}

}  // namespace

// The inputs must exist before the checks and the cases read them. A failed check does not stop
// the cases from being registered.
void setup_time() {
    make_inputs();
    checks();
    const double n = static_cast<double>(kDates);

    add_case("kavu/julday", n, [](benchmark::State &state) {
        for (auto _ : state) {
            long sum = 0;
            for (const Date &d : g_dates) sum += julday(d.y, d.m, d.d);
            // Using the sum keeps the compiler from dropping the calls as dead code.
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("erfa/eraCal2jd", n, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (const Date &d : g_dates) {
                double djm0, djm;
                eraCal2jd(d.y, d.m, d.d, &djm0, &djm);
                // Only djm varies with the date; djm0 is the constant 2400000.5.
                sum += djm;
            }
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("kavu/caldat", n, [](benchmark::State &state) {
        for (auto _ : state) {
            long sum = 0;
            for (int jd : g_jdn) {
                int y, m, d;
                caldat(jd, &y, &m, &d);
                // Adding all three outputs makes each of them count as used.
                sum += y + m + d;
            }
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("erfa/eraJd2cal", n, [](benchmark::State &state) {
        for (auto _ : state) {
            long sum = 0;
            for (int jd : g_jdn) {
                int y, m, d;
                double fd;
                eraJd2cal(static_cast<double>(jd), 0.0, &y, &m, &d, &fd);
                sum += y + m + d;
            }
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("kavu/tmtojul", n, [](benchmark::State &state) {
        for (auto _ : state) {
            double sum = 0;
            for (const struct tm &t : g_tms) sum += tmtojul(&t);
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("glibc/timegm", n, [](benchmark::State &state) {
        // timegm normalises its argument in place; the inputs are already
        // normal, so they stay the same from one pass to the next.
        for (auto _ : state) {
            long sum = 0;
            for (struct tm &t : g_tms) sum += timegm(&t);
            benchmark::DoNotOptimize(sum);
        }
    });
    add_case("kavu/jultotm", n, [](benchmark::State &state) {
        for (auto _ : state) {
            for (size_t i = 0; i < kDates; ++i) jultotm(&g_tm_out[i], g_rjd[i]);
            // The results go to memory and are not summed, so this makes the compiler treat the
            // stored structs as read.
            benchmark::ClobberMemory();
        }
    });
    add_case("glibc/gmtime_r", n, [](benchmark::State &state) {
        for (auto _ : state) {
            for (size_t i = 0; i < kDates; ++i) gmtime_r(&g_times[i], &g_tm_out[i]);
            benchmark::ClobberMemory();
        }
    });

    const char *sec = "Calendar and time";
    // The case names here must match those given to add_case above. Only the two calendar rows
    // carry a goal.
    add_row({sec, "julday (1900-2100)", "kavu/julday", "ERFA eraCal2jd", {"erfa/eraCal2jd"}, Goal::MaxRatio, 1.0});
    add_row({sec, "caldat (1900-2100)", "kavu/caldat", "ERFA eraJd2cal", {"erfa/eraJd2cal"}, Goal::MaxRatio, 1.0});
    add_row({sec, "tmtojul", "kavu/tmtojul", "glibc timegm", {"glibc/timegm"}});
    add_row({sec, "jultotm", "kavu/jultotm", "glibc gmtime_r", {"glibc/gmtime_r"}});
}

}  // namespace kavu_bench
