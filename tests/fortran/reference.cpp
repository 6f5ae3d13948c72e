// The C side of the Fortran module's test: the same table of cases as
// cases.f90, called through kavu.h, printed in the same form (every real as
// the hexadecimal of its bits), so that the two outputs are compared line by
// line.
//   reference table DIR   writes DIR/sample.hdf (the demo's five entries)
//   reference cases DIR   prints the cases, reading DIR/sample.hdf
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <hdf.h>

#include "caltable_writer.h"
#include "kavu.h"

namespace {

// The output line being built. start() replaces it, the short helpers append to it and emit()
// prints it, so one case must be emitted before the next is started.
std::string line;

// Copies the bits with memcpy, which avoids the undefined behaviour of reading a double through an
// integer pointer.
double bits_double(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}
// Fixed bits instead of a library NaN, because output is compared as hexadecimal and NaNs with
// different payloads would print differently.
const double NaN = bits_double(0x7FF8000000000000ULL);
const double Inf = bits_double(0x7FF0000000000000ULL);

// Begins a line such as "julday 3:" and drops whatever was in the buffer.
void start(const char *name, int i) { line = std::string(name) + " " + std::to_string(i) + ":"; }
// Prints without clearing; the next start() does that.
void emit() { std::printf("%s\n", line.c_str()); }
void d(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    char buf[24];
    std::snprintf(buf, sizeof buf, " %016" PRIX64, u);
    line += buf;
}
// The float form has 8 digits: 0.25f becomes 3E800000. Floats are not widened to double, so the
// digits show the value as stored.
void f(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    char buf[16];
    std::snprintf(buf, sizeof buf, " %08" PRIX32, u);
    line += buf;
}
// Takes long long so that the int, int16, int32 and size values passed to it print the same way.
void i(long long n) { line += " " + std::to_string(n); }
// A null text prints as a pair of quotes, the same as an empty one, so the output does not tell
// the two apart.
void s(const char *text) { line += std::string(" \"") + (text ? text : "") + "\""; }
void ds(const double *x, int n) {
    for (int k = 0; k < n; ++k) d(x[k]);
}
void fs(const float *x, int n) {
    for (int k = 0; k < n; ++k) f(x[k]);
}

// Adds functions but no data to the C struct, so a pointer to it can be passed where the library
// takes kavu_cal_params, and its arrays can also be passed one at a time.
struct Params : kavu_cal_params {
    void fill() {
        // A sentinel shows which outputs a call left unchanged.
        eoffset = 0.25f;
        // The parts are filled with a value that is exact in binary, so an unwritten float is easy
        // to find in the output as 3E800000.
        for (float *a : {egain, tempcorr, mirror, t_const, t_linear, t_quadratic})
            for (int k = 0; k < 8; ++k) a[k] = 0.25f;
        for (int k = 0; k < 768; ++k) slopes[k] = dcs[k] = 0.25f;
        for (int k = 0; k < 1044; ++k) scan_mod[k] = 0.25f;
    }
    // Prints ten lines, one per part, under the same case number. It calls start() itself, so the
    // caller must emit() its own line first or lose it.
    void print(const char *name, int c) {
        // The length is stored beside each pointer, since the parts range from 1 to 1044 values;
        // the order here is the order of the output lines.
        const struct {
            const char *n;
            const float *a;
            int len;
        } parts[] = {{"eoffset", &eoffset, 1},        {"egain", egain, 8},     {"tempcorr", tempcorr, 8},
                     {"mirror", mirror, 8},           {"t_const", t_const, 8}, {"t_linear", t_linear, 8},
                     {"t_quadratic", t_quadratic, 8}, {"slopes", slopes, 768}, {"dcs", dcs, 768},
                     {"scan_mod", scan_mod, 1044}};
        for (const auto &p : parts) {
            start(name, c);
            line += std::string(" ") + p.n;
            fs(p.a, p.len);
            emit();
        }
    }
};

// Appends the nine fields in a fixed order: index, start, end and entry date. It neither starts
// nor emits a line.
void entry(const kavu_cal_entry &e) {
    i(e.index);
    i(e.start_year);
    i(e.start_day);
    i(e.start_msec);
    i(e.end_year);
    i(e.end_day);
    i(e.end_msec);
    i(e.entry_year);
    i(e.entry_day);
}

// Set before each kavu_cal_check_layout() call, because finding() is not handed a case number.
int layout_case = 0;
// Prints at once and leaves the line buffer alone, so the findings of a call come out before the
// line with its result.
void finding(void *, int kind, const char *text) {
    std::printf("kavu_cal_check_layout %d: %d \"%s\"\n", layout_case, kind, text);
}

// Prints the constants of the header so that a value that differs in the Fortran module shows up
// as a differing line. Integers go through i() and reals through d(), and that choice must match
// the other side.
void constants() {
    start("constants", 1);
    i(KAVU_CAL_OK);
    i(KAVU_CAL_NO_FILE);
    i(KAVU_CAL_BAD_TABLE);
    i(KAVU_CAL_NO_ENTRY);
    i(KAVU_CAL_NO_MEMORY);
    i(KAVU_CAL_BAD_ARGS);
    i(KAVU_LOCATE_HIT);
    i(KAVU_LOCATE_MISS);
    i(KAVU_LOCATE_BEHIND);
    d(KAVU_FAIL_VALUE);
    d(KAVU_EARTH_A);
    d(KAVU_EARTH_E2);
    d(KAVU_EARTH_B);
    i(KAVU_RJD_OFFSET);
    d(KAVU_RJD_J2000);
    i(KAVU_NBANDS);
    i(KAVU_NDETECTORS);
    i(KAVU_SCAN_POSITIONS);
    i(KAVU_VERSION_MAJOR);
    i(KAVU_VERSION_MINOR);
    i(KAVU_VERSION_PATCH);
    i(KAVU_CAL_REPORT_TABLE);
    i(KAVU_CAL_REPORT_WARNING);
    i(KAVU_CAL_REPORT_PROBLEM);
    emit();
    start("constants", 2);
    s(KAVU_CAL_OK_TEXT);
    s(KAVU_CAL_NO_FILE_TEXT);
    s(KAVU_CAL_BAD_TABLE_TEXT);
    s(KAVU_CAL_NO_ENTRY_TEXT);
    s(KAVU_CAL_NO_MEMORY_TEXT);
    s(KAVU_CAL_BAD_ARGS_TEXT);
    s(KAVU_CAL_UNKNOWN_TEXT);
    emit();
    start("kavu_version", 1);
    s(kavu_version());
    emit();
    start("tm size", 1);
    // jultotm() and tmtojul() exchange a struct tm with the caller, so both languages must agree
    // on its size on this platform.
    i(sizeof(struct tm));
    emit();
}

void calendar() {
    // Includes 1900, a century year without a leap day, 2000, which has one, and year zero and
    // negative years.
    const int years[] = {-400, -100, -4, -1, 0, 1, 1900, 2000, 2023, 2024};
    for (int k = 0; k < 10; ++k) {
        start("daysInYear", k + 1);
        i(daysInYear(years[k]));
        emit();
    }

    // Months 0, 13 and -1 lie outside the calendar and show what is returned for them.
    const int ym[][2] = {{2024, 2}, {2023, 2}, {1900, 2}, {2000, 2}, {2023, 0}, {2023, 13}, {2023, -1}, {2023, 12}};
    for (int k = 0; k < 8; ++k) {
        start("daysInMonth", k + 1);
        i(daysInMonth(ym[k][0], ym[k][1]));
        emit();
    }

    // Day 60 is 29 February in 2024 but 1 March in 2023, and day 366 exists in just the first of
    // them. Zero, negative and large days follow.
    const int yd[][2] = {{2024, 60}, {2023, 60}, {2023, 366}, {2024, 366},
                         {2023, 0},  {2023, -5}, {2023, 400}, {2023, 1}};
    for (int k = 0; k < 8; ++k) {
        // Set to -7 first, so that an output the call leaves alone can be seen.
        int month = -7, mday = -7;
        const int r = getCalDay(yd[k][0], yd[k][1], &month, &mday);
        start("getCalDay", k + 1);
        i(r);
        i(month);
        i(mday);
        emit();
    }

    const int ymd[][3] = {{2024, 2, 29}, {2023, 2, 29}, {2023, 12, 31}, {2023, 13, 1}, {2023, 1, 0}, {2024, 12, 31}};
    for (int k = 0; k < 6; ++k) {
        start("getJulianDay", k + 1);
        i(getJulianDay(ymd[k][0], ymd[k][1], ymd[k][2]));
        emit();
    }

    // 4 October 1582 is the last Julian date and 15 October the first Gregorian one, with 10
    // October in the gap between them. 3 June 5874898 has the Julian day number 2147483647, the
    // largest int, so the day after it no longer fits.
    const int dates[][3] = {{2000, 1, 1}, {1582, 10, 15}, {1582, 10, 4}, {1582, 10, 10},  {0, 1, 1},      {-4713, 1, 1},
                            {-1, 12, 31}, {2023, 13, 1},  {2023, 0, 0},  {5874898, 6, 3}, {5874898, 6, 4}};
    for (int k = 0; k < 11; ++k) {
        start("julday", k + 1);
        i(julday(dates[k][0], dates[k][1], dates[k][2]));
        emit();
    }

    // 2299160 and 2299161 are the days on either side of the 1582 change, and the two limits of
    // int test the arithmetic at its ends.
    const int jds[] = {2451545, 2299160, 2299161, 0, -1, -1402, INT_MAX, INT_MIN};
    for (int k = 0; k < 8; ++k) {
        // These have no starting value, so the printout depends on caldat() writing the three of
        // them even for the extreme days.
        int y, m, dd;
        caldat(jds[k], &y, &m, &dd);
        start("caldat", k + 1);
        i(y);
        i(m);
        i(dd);
        emit();
    }

    // A packed date and time: 991231 with 235959999 stands for 31 December of year 99 at
    // 23:59:59.999.
    const int packed[][2] = {{991231, 235959999},  {500101, 0},        {491231, 120000000}, {-1, -1},
                             {1010101, 240000000}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
    for (int k = 0; k < 7; ++k) {
        start("itojul", k + 1);
        d(itojul(packed[k][0], packed[k][1]));
        emit();
    }

    // Besides ordinary times these are a value just below a half day, where rounding may carry
    // over, non-finite values, and two values that reach 2147483647.4 and -2147483648.6 once
    // 2400000 is added, at the ends of the int range.
    const double rjds[] = {51544.5, 0.0, -0.5, -0.75, 51544.9999999999, 60000.123456789,
                           NaN,     Inf, -Inf, 1e300, 2145083647.4,     -2149883648.6};
    for (int k = 0; k < 12; ++k) {
        int date = -7, time = -7;
        jultoi(&date, &time, rjds[k]);
        start("jultoi", k + 1);
        i(date);
        i(time);
        emit();
        struct tm tm;
        // Cleared first, so that members not named below have a known value before 77 marks the
        // printed ones.
        std::memset(&tm, 0, sizeof tm);
        tm.tm_sec = tm.tm_min = tm.tm_hour = tm.tm_mday = tm.tm_mon = tm.tm_year = 77;
        tm.tm_wday = tm.tm_yday = tm.tm_isdst = 77;
        // tm_gmtoff is an extension of the platform's struct tm and not part of standard C; it is
        // printed with the rest.
        tm.tm_gmtoff = 77;
        jultotm(&tm, rjds[k]);
        start("jultotm", k + 1);
        i(tm.tm_sec);
        i(tm.tm_min);
        i(tm.tm_hour);
        i(tm.tm_mday);
        i(tm.tm_mon);
        i(tm.tm_year);
        i(tm.tm_wday);
        i(tm.tm_yday);
        i(tm.tm_isdst);
        i(tm.tm_gmtoff);
        emit();
    }

    // Year, day of the year and milliseconds: the first row is noon on 1 January 2000. Day 288 of
    // 1582 is 15 October when days are counted without the gap. The others go outside the year,
    // outside the day or to the limits of int.
    const int ydm[][3] = {{2000, 1, 43200000},
                          {1582, 288, 0},
                          {2023, 0, 0},
                          {2023, 366, 86400000},
                          {0, 1, 0},
                          {2024, 60, -1},
                          {INT_MAX, INT_MAX, INT_MAX},
                          {INT_MIN, INT_MIN, INT_MIN}};
    for (int k = 0; k < 8; ++k) {
        start("kavu_yday_to_rjd", k + 1);
        d(kavu_yday_to_rjd(ydm[k][0], ydm[k][1], ydm[k][2]));
        emit();
    }

    // sec, min, hour, mday, mon, year (since 1900), wday and yday (ignored).
    const int tms[][8] = {{0, 0, 12, 1, 0, 100, 3, 9},
                          {60, 59, 23, 31, 11, 99, -1, 400},
                          {0, 0, 0, 1, 0, -1900, 0, 0},
                          {-1, 0, 0, 1, 0, 70, 0, 0},
                          {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0}};
    for (int k = 0; k < 5; ++k) {
        struct tm tm;
        // Members that the table does not give, such as tm_isdst, are then zero on each run rather
        // than leftover stack contents.
        std::memset(&tm, 0, sizeof tm);
        tm.tm_sec = tms[k][0];
        tm.tm_min = tms[k][1];
        tm.tm_hour = tms[k][2];
        // Months count from 0 and years from 1900, so the second row is 31 December 1999 at
        // 23:59:60, a leap second.
        tm.tm_mday = tms[k][3];
        tm.tm_mon = tms[k][4];
        tm.tm_year = tms[k][5];
        tm.tm_wday = tms[k][6];
        tm.tm_yday = tms[k][7];
        start("tmtojul", k + 1);
        d(tmtojul(&tm));
        emit();
    }
}

void time_scales() {
    // Six conversions between different scales, two of a scale to itself, and four that are
    // malformed or name an unknown scale. With four times each they make cases 1 to 48.
    const char *specs[] = {"utc:tdt", "tdt:utc", "ut1:utc", "utc:ut1", "ut1:tdt", "tdt:ut1",
                           "utc:utc", "tdt:tdt", "utc-tdt", "abc:tdt", "utc:abc", "utc:tdt:"};
    const double ts[] = {51544.5, 15020.0, NaN, Inf};
    int c = 0;
    for (const char *spec : specs)
        for (double t : ts) {
            // Null before each call, so a message can come only from this call.
            char *msg = nullptr;
            const double r = tconv(spec, &msg, t);
            start("tconv", ++c);
            d(r);
            s(msg);
            emit();
        }
    start("tconv", ++c);
    // The same counter goes on for a good and a bad conversion without a message pointer, cases 49
    // and 50.
    d(tconv("utc:tdt", nullptr, 51544.5));
    emit();
    start("tconv", ++c);
    d(tconv("bad", nullptr, 51544.5));
    emit();

    // Offsets set, used, refused and set back to the built-in ones.
    const struct {
        const char *id;
        double offset;
    } sets[] = {{"ut1-utc", 0.25}, {"tdt-utc", 69.184}, {"bogus", 1.0}, {"ut1-utc", -0.5}};
    // Numbering starts again, since these lines carry another name.
    c = 0;
    for (const auto &set : sets) {
        char *msg = nullptr;
        // The offset stays in force after the call, so the order of the sets matters: the third,
        // with its unknown name, is followed by conversions that show whether the first two are
        // still in use.
        const int r = tcset(set.id, &msg, set.offset);
        start("tcset", ++c);
        i(r);
        s(msg);
        d(tconv("utc:ut1", nullptr, 51544.5));
        d(tconv("utc:tdt", nullptr, 51544.5));
        emit();
    }
    start("tcset", ++c);
    // Sets both offsets to zero before later sections run. The conversion at the end of the line
    // shows which offset is then in force.
    i(tcset("tdt-utc", nullptr, 0.0));
    i(tcset("ut1-utc", nullptr, 0.0));
    i(tcset("nope", nullptr, 0.0));
    d(tconv("utc:tdt", nullptr, 51544.5));
    emit();

    const double tobl[] = {51545.0, 15020.0, 88069.5, NaN, 1e9};
    c = 0;
    for (double t : tobl) {
        // Each time is tried with both outputs, with the first alone and with the second alone,
        // giving three lines. The outputs go back to 1.5 before the second call, so the second and
        // third lines cannot show old results.
        double eps = 1.5, epsdot = 1.5;
        obliq(&eps, &epsdot, t);
        start("obliq", ++c);
        d(eps);
        d(epsdot);
        emit();
        eps = epsdot = 1.5;
        obliq(&eps, nullptr, t);
        start("obliq", ++c);
        d(eps);
        emit();
        obliq(nullptr, &epsdot, t);
        start("obliq", ++c);
        d(epsdot);
        emit();
        // Prints nothing; it exercises the call with neither output wanted.
        obliq(nullptr, nullptr, t);
    }

    // The last value is finite, but its cube, about 2.7e331, is beyond the range of a double.
    const double tg[] = {51545.0, 15020.0, 0.0, -1e6, NaN, Inf, -Inf, 3e110};
    for (int k = 0; k < 8; ++k) {
        start("gmha", k + 1);
        d(gmha(tg[k]));
        d(gmhadot(tg[k]));
        emit();
    }

    const double tsun[] = {51545.0, 15020.0, 60000.5, 9e6, -2.1e7, NaN, Inf};
    for (int k = 0; k < 7; ++k) {
        // 1.5 in each component shows whether a refused time left the vector alone.
        double sun[3] = {1.5, 1.5, 1.5};
        char *msg = nullptr;
        const int r = sunpos(sun, &msg, tsun[k]);
        start("sunpos", k + 1);
        i(r);
        ds(sun, 3);
        s(msg);
        emit();
    }
    {
        double sun[3] = {1.5, 1.5, 1.5};
        const int r = sunpos(sun, nullptr, 51545.0);
        // Continues the numbering after the seven times of the loop, this time with no message
        // pointer.
        start("sunpos", 8);
        i(r);
        ds(sun, 3);
        emit();
    }

    // The second number of a pair sits inside, on the edge of or outside the range 0 to 1; the
    // pairs also include negative and large first numbers and a NaN.
    const double me[][2] = {{1.0, 0.0167},  {0.0, 1.0},      {6.283185307179586, 1.0},
                            {12.49, 0.989}, {-12.49, 0.989}, {1.0, -0.1},
                            {1.0, 1.5},     {NaN, 0.5},      {1e5, 0.1},
                            {3.0, 0.0}};
    for (int k = 0; k < 10; ++k) {
        char *msg = nullptr;
        const double r = eanom(&msg, me[k][0], me[k][1]);
        start("eanom", k + 1);
        d(r);
        s(msg);
        emit();
    }
    start("eanom", 11);
    d(eanom(nullptr, 2.0, 0.5));
    emit();
}

// On the x axis, on the polar axis, two general points, then hard ones: the origin, 1e-200, whose
// square underflows to zero, NaN, infinity, 1e155, whose square overflows, and a point close to
// the centre.
const double positions[10][3] = {{6378136.3, 0.0, 0.0}, {0.0, 0.0, 6356751.600562937},
                                 {4e6, 3e6, 3.5e6},     {-1e6, -6e6, -2e5},
                                 {0.0, 0.0, 0.0},       {1e-200, 0.0, 0.0},
                                 {NaN, 0.0, 0.0},       {Inf, 0.0, 0.0},
                                 {1e155, 0.0, 1.0},     {100.0, 50.0, 10.0}};
// The second station has a first angle of -1.5707, close to minus pi/2.
const double stations[3][3] = {{0.7, -1.2, 150.0}, {-1.5707, 3.0, 0.0}, {0.0, 0.0, 0.0}};
const double ghas[2] = {0.0, 1.75};
// Row k is used together with row k of attitudes. The third position is 1e6 from the centre, well
// inside an Earth radius of about 6.4e6, and the fourth row has zeros in its last three places.
const double states[4][6] = {{7.2e6, 0.0, 0.0, 0.0, 7.5e3, 0.0},
                             {-3e6, 5e6, 4e6, 1e3, -2e3, 6e3},
                             {1e6, 0.0, 0.0, 0.0, 1.0, 0.0},
                             {7.2e6, 0.0, 0.0, 0.0, 0.0, 0.0}};
const double attitudes[4][3] = {{0.0, 0.0, 0.0}, {0.01, -0.02, 0.03}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
// Combined with each of the four states, which makes 24 cases for locate(). locate_n() takes these
// six at once.
const double looks[6][2] = {{0.0, 0.0}, {0.0, 0.5}, {0.3, -0.4}, {0.0, 1.5}, {-0.2, 0.9}, {0.0, -3.0}};

// The partials in the order the Fortran side prints its (3, 3) matrix,
// element (i, j) with i running fastest: C's row-major [3 * i + j].
void partials(const double *p) {
    // The order is p[0], p[3], p[6], then p[1], p[4], p[7], and so on.
    for (int j = 0; j < 3; ++j)
        for (int r = 0; r < 3; ++r) d(p[3 * r + j]);
}

// Runs the single-point functions first and the array functions after them on the same inputs, so
// a difference between the two forms can also be traced within one output.
void geometry() {
    int c = 0;
    for (double gha : ghas)
        for (const auto &pos : positions) {
            // Not given a starting value: the printout relies on ctogd() writing them for NaN and
            // infinite positions as well.
            double geod[3], p[9];
            ctogd(pos, geod, p, gha);
            start("ctogd", ++c);
            ds(geod, 3);
            partials(p);
            emit();
            // The same point without partials. Odd case numbers have them and even ones do not.
            ctogd(pos, geod, nullptr, gha);
            start("ctogd", ++c);
            ds(geod, 3);
            emit();
        }
    c = 0;
    // Three stations by ten positions by two calls make 60 lines.
    for (const auto &station : stations)
        for (const auto &pos : positions) {
            double topo[3], p[9];
            ctotc(pos, station, topo, p, 0.3);
            start("ctotc", ++c);
            ds(topo, 3);
            partials(p);
            emit();
            ctotc(pos, station, topo, nullptr, 0.3);
            start("ctotc", ++c);
            ds(topo, 3);
            emit();
        }
    c = 0;
    for (int k = 0; k < 4; ++k)
        for (const auto &look : looks) {
            // The 1.5 remains visible where locate() returns without writing a ground point.
            double ground[3] = {1.5, 1.5, 1.5};
            const int r = locate(states[k], attitudes[k], look, ground);
            start("locate", ++c);
            i(r);
            ds(ground, 3);
            emit();
        }

    for (int k = 0; k < 2; ++k) {
        double geod[30], p[90];
        // A two-dimensional C array is contiguous, so the address of its first number serves as
        // ten points of three. The results need 10 * 3 = 30 values and the partials 10 * 9 = 90.
        ctogd_n(10, &positions[0][0], geod, p, ghas[k]);
        start("ctogd_n", 2 * k + 1);
        ds(geod, 30);
        // Each point has its own block of nine partials, so they are reordered block by block and
        // not as one large matrix.
        for (int e = 0; e < 10; ++e) partials(p + 9 * e);
        emit();
        ctogd_n(10, &positions[0][0], geod, nullptr, ghas[k]);
        start("ctogd_n", 2 * k + 2);
        ds(geod, 30);
        emit();
    }
    for (int k = 0; k < 3; ++k) {
        double topo[30], p[90];
        ctotc_n(10, &positions[0][0], stations[k], topo, p, 0.3);
        start("ctotc_n", 2 * k + 1);
        ds(topo, 30);
        for (int e = 0; e < 10; ++e) partials(p + 9 * e);
        emit();
        ctotc_n(10, &positions[0][0], stations[k], topo, nullptr, 0.3);
        start("ctotc_n", 2 * k + 2);
        ds(topo, 30);
        emit();
    }
    double sites[30];
    // Turns the ten positions into geodetic ones to serve as stations below, including those from
    // the origin, NaN and infinity. The partials are not needed for that.
    ctogd_n(10, &positions[0][0], sites, nullptr, 0.0);
    for (int k = 0; k < 3; ++k) {
        double topo[30], p[90];
        // One position seen from ten stations, the reverse of ctotc_n(), which takes ten positions
        // and one station.
        ctotc_stations_n(10, positions[k], sites, topo, p, 0.3);
        start("ctotc_stations_n", 2 * k + 1);
        ds(topo, 30);
        for (int e = 0; e < 10; ++e) partials(p + 9 * e);
        emit();
        ctotc_stations_n(10, positions[k], sites, topo, nullptr, 0.3);
        start("ctotc_stations_n", 2 * k + 2);
        ds(topo, 30);
        emit();
    }
    for (int k = 0; k < 4; ++k) {
        double ground[18];
        int status[6];
        // Filled before each call, so a ground point that was not written still shows 1.5 beside
        // its status.
        for (double &g : ground) g = 1.5;
        locate_n(6, states[k], attitudes[k], &looks[0][0], ground, status);
        start("locate_n", k + 1);
        // The six statuses come first and the ground points after them, unlike the locate() lines,
        // which pair them.
        for (int e = 0; e < 6; ++e) i(status[e]);
        ds(ground, 18);
        emit();
    }
}

// Works through the calibration calls against the files in `dir` and returns the exit code: 1 if
// HDF4 cannot open the table or no session can be made, otherwise 0. The failures of the cases
// themselves are output, not errors.
int calibration(const std::string &dir) {
    const std::string table = dir + "/sample.hdf";
    // A good table, a name that does not exist, a directory, a text file and an empty path.
    const std::string paths[] = {table, dir + "/nope.hdf", dir, dir + "/not-hdf.txt", ""};
    int c = 0;
    for (const std::string &path : paths) {
        char *msg = nullptr;
        const int32_t r = kavu_cal_check_file(path.c_str(), &msg);
        start("kavu_cal_check_file", ++c);
        i(r);
        s(msg);
        emit();
        start("kavu_cal_check_file", ++c);
        // The second line for a path has the code without a message, to show that the message
        // pointer may be null.
        i(kavu_cal_check_file(path.c_str(), nullptr));
        emit();
    }

    // syear, sday, eday, msec of the data.
    const int times[][4] = {{2001, 100, 100, 3600000}, {1998, 200, 200, 0}, {2004, 60, 61, 100},
                            {2007, 365, 1, 500},       {1990, 1, 1, 0},     {2016, 1, 1, 43200000}};
    Params p;
    c = 0;
    for (const auto &t : times) {
        int16_t cy = -7, cd = -7;
        int32_t cm = -7;
        // p is shared by the cases, so without this a failing call would print the parameters of
        // the one before.
        p.fill();
        const int32_t r =
            get_cal_kavu(table.c_str(), t[0], t[1], t[2], t[3], &cy, &cd, &cm, &p.eoffset, p.egain, p.tempcorr,
                         p.mirror, p.t_const, p.t_linear, p.t_quadratic, p.slopes, p.dcs, p.scan_mod);
        start("get_cal_kavu", ++c);
        i(r);
        i(cy);
        i(cd);
        i(cm);
        emit();
        // Must follow emit(), because print() starts lines of its own.
        p.print("get_cal_kavu", c);
    }
    {
        int16_t cy = -7, cd = -7;
        int32_t cm = -7;
        p.fill();
        const int32_t r =
            get_cal_kavu((dir + "/nope.hdf").c_str(), 2001, 1, 1, 0, &cy, &cd, &cm, &p.eoffset, p.egain, p.tempcorr,
                         p.mirror, p.t_const, p.t_linear, p.t_quadratic, p.slopes, p.dcs, p.scan_mod);
        start("get_cal_kavu", ++c);
        i(r);
        i(cy);
        i(cd);
        i(cm);
        // One gain is printed here instead of the full parameters, as a sample of whether the
        // outputs were touched.
        f(p.egain[0]);
        emit();
    }

    // Held from the first direct HDF4 call to Hclose(), so that other users of the lock stay out
    // of HDF4 while this identifier is in use. The calls that take a path are made outside it.
    kavu_hdf4_lock();
    const int32_t file = Hopen(table.c_str(), DFACC_READ, 0);
    // The Vdata interface has to be started on the file before tables can be looked up in it.
    if (file < 0 || Vinitialize(file) < 0) {
        std::fprintf(stderr, "reference: HDF4 cannot open %s\n", table.c_str());
        return 1;
    }
    c = 0;
    for (const auto &t : times) {
        int16_t cy = -7, cd = -7;
        int32_t cm = -7;
        // The same times as for get_cal_kavu() above, now on a file that the caller has opened.
        const int32_t r = get_index_kavu(file, t[0], t[1], t[2], t[3], &cy, &cd, &cm);
        start("get_index_kavu", ++c);
        i(r);
        i(cy);
        i(cd);
        i(cm);
        emit();
    }
    // The sample has five entries, so index 5 is one past the last and shows the failure with its
    // outputs.
    for (int32_t entry = 0; entry <= 5; ++entry) {
        p.fill();
        const int32_t r = read_parm_data_kavu(file, -1, entry, &p.eoffset, p.egain, p.tempcorr, p.mirror, p.t_const,
                                              p.t_linear, p.t_quadratic, p.slopes, p.dcs, p.scan_mod);
        start("read_parm_data_kavu", entry + 1);
        i(r);
        emit();
        p.print("read_parm_data_kavu", entry + 1);
    }
    // The Vdata interface must be ended before the file is closed.
    Vfinish(file);
    Hclose(file);
    kavu_hdf4_unlock();

    // One granule's lines: counts(npix, 8) for the first pixel 1, and the
    // same counts from pixel 3 of a row two longer.
    int16_t counts[8 * 16 + 2];
    // Spreads the counts from below zero to above 1023: k = 0 gives -20, k = 29 gives 1053 and k =
    // 30 wraps round to -10.
    for (int k = 0; k < 8 * 16 + 2; ++k) counts[k] = static_cast<int16_t>((k * 37) % 1100 - 20);
    // det, spix, npix, temp, msec
    const int lines[][5] = {{0, 1, 16, 25, 3600000}, {47, 1, 16, -3, 3600500}, {95, 3, 16, 70000, 3601000},
                            {96, 1, 16, 25, 0},      {-1, 1, 16, 25, 0},       {10, 1, 0, 25, 0},
                            {10, 1, -1, 25, 0},      {10, 32767, 3, 25, 0}};
    // Kept for the whole loop, so later lines can use what an earlier one loaded, and freed after
    // the reset cases.
    kavu_cal_session *session = kavu_cal_session_new();
    if (session == nullptr) return 1;
    c = 0;
    for (const auto &l : lines) {
        // Each line is calibrated without a session argument, with the session and with a null
        // session, so line n counted from 0 has cases 3n + 1 to 3n + 3.
        for (int way = 0; way < 3; ++way) {
            float out[8 * 16 + 2];
            // The full array is printed, two values more than the 8 * 16 a line has, so a write
            // past the end of the result would show as a changed 0.25.
            for (float &o : out) o = 0.25f;
            int32_t r;
            if (way == 0) {
                r = calibrate_l1a_kavu(table.c_str(), 2001, 100, 3500000, 100, l[4], 9, l[1], l[2], l[0], 9, 9, l[3],
                                       counts, out);
            } else if (way == 1) {
                r = kavu_cal_session_calibrate(session, table.c_str(), 2001, 100, 3500000, 100, l[4], 9, l[1], l[2],
                                               l[0], 9, 9, l[3], counts, out);
            } else {
                r = kavu_cal_session_calibrate(nullptr, table.c_str(), 2001, 100, 3500000, 100, l[4], 9, l[1], l[2],
                                               l[0], 9, 9, l[3], counts, out);
            }
            start("calibrate", ++c);
            i(r);
            fs(out, 8 * 16 + 2);
            emit();
        }
    }
    // After the resets each cache loads again, here from a table that is
    // not there, and then from the right one.
    kavu_cal_reset();
    // The call without a session and the session keep separate caches, so both are reset.
    kavu_cal_session_reset(session);
    // The absent file must come first: its result shows that the reset really dropped the loaded
    // table, and the second path that loading works again after a failure.
    for (const std::string &path : {dir + "/nope.hdf", table}) {
        float out[16] = {};
        const int32_t r1 =
            calibrate_l1a_kavu(path.c_str(), 2001, 100, 3500000, 100, 3600000, 0, 1, 1, 5, 0, 0, 25, counts, out);
        // One pixel in eight bands is 8 values, so the session's result goes in the second half of
        // out.
        const int32_t r2 = kavu_cal_session_calibrate(session, path.c_str(), 2001, 100, 3500000, 100, 3600000, 0, 1, 1,
                                                      5, 0, 0, 25, counts, out + 8);
        start("calibrate reset", ++c);
        i(r1);
        i(r2);
        fs(out, 16);
        emit();
    }
    kavu_cal_session_free(session);
    // Prints nothing; it shows that freeing a null session is accepted.
    kavu_cal_session_free(nullptr);

    // Known codes, then a positive one and the two limits of int32, for which some text has to
    // come back too.
    const int32_t codes[] = {0, -1, -2, -3, -4, -5, -6, 1, INT32_MAX, INT32_MIN};
    c = 0;
    for (int32_t code : codes) {
        start("kavu_cal_strerror", ++c);
        s(kavu_cal_strerror(code));
        emit();
    }

    c = 0;
    for (const auto &t : times) {
        // -7 in each field shows what a failed selection left alone.
        kavu_cal_entry e = {-7, -7, -7, -7, -7, -7, -7, -7, -7};
        p.fill();
        int32_t r = kavu_cal_select_entry(table.c_str(), t[0], t[1], t[2], t[3], &e, &p);
        start("kavu_cal_select_entry", ++c);
        i(r);
        entry(e);
        emit();
        p.print("kavu_cal_select_entry", c);
        e = {-7, -7, -7, -7, -7, -7, -7, -7, -7};
        // The same time without parameters, after resetting the entry so that it cannot still hold
        // the first result. Odd cases have parameters and even ones do not.
        r = kavu_cal_select_entry(table.c_str(), t[0], t[1], t[2], t[3], &e, nullptr);
        start("kavu_cal_select_entry", ++c);
        i(r);
        entry(e);
        emit();
    }
    {
        kavu_cal_entry e = {-7, -7, -7, -7, -7, -7, -7, -7, -7};
        const int32_t r = kavu_cal_select_entry((dir + "/nope.hdf").c_str(), 2001, 1, 1, 0, &e, nullptr);
        start("kavu_cal_select_entry", ++c);
        i(r);
        entry(e);
        emit();
    }

    // first, count
    const int32_t ranges[][2] = {{0, 7}, {2, 2}, {4, 3}, {5, 1}, {-1, 2}, {0, 0}};
    c = 0;
    for (const std::string &path : {table, dir + "/nope.hdf"})
        for (const auto &range : ranges) {
            // Seven is the largest count in ranges; a longer range needs a larger array.
            kavu_cal_entry es[7];
            for (kavu_cal_entry &e : es) e = {-7, -7, -7, -7, -7, -7, -7, -7, -7};
            int32_t total = -7;
            const int32_t r = kavu_cal_read_entries(path.c_str(), range[0], range[1], es, &total);
            start("kavu_cal_read_entries", ++c);
            i(r);
            i(total);
            // Prints as many entries as were asked for, not as many as were read, so slots left
            // unwritten appear as -7.
            for (int k = 0; k < range[1]; ++k) entry(es[k]);
            emit();
        }

    const int32_t indices[] = {0, 4, 5, -1};
    c = 0;
    // missing_dcs.hdf lacks the field dc3_40, so it fails at the DCs table and the printed
    // parameters show what the call leaves behind.
    for (const std::string &path : {table, dir + "/nope.hdf", dir + "/missing_dcs.hdf"})
        for (int32_t index : indices) {
            p.fill();
            const int32_t r = kavu_cal_read_params(path.c_str(), index, &p);
            start("kavu_cal_read_params", ++c);
            i(r);
            emit();
            p.print("kavu_cal_read_params", c);
        }

    c = 0;
    for (const std::string &path : {table, dir + "/missing_dcs.hdf", dir + "/nope.hdf"}) {
        // Must be set before the call, since finding() runs during it.
        layout_case = ++c;
        const int32_t r = kavu_cal_check_layout(path.c_str(), finding, nullptr);
        start("kavu_cal_check_layout", c);
        i(r);
        emit();
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: reference table|cases DIR\n");
        return 2;
    }
    const std::string dir = argv[2];
    if (std::strcmp(argv[1], "table") == 0) {
        std::string error;
        namespace ct = kavu::caltable;
        const std::vector<ct::Entry> entries = ct::sample_entries();
        std::vector<ct::Table> broken = ct::standard_tables(entries);
        // The order matters: the sample is written, then one field is taken out of the copy, then
        // the damaged copy is written. The first step that fails skips the others.
        if (!ct::write_caltable(dir + "/sample.hdf", entries, &error) || !ct::remove_field(broken, "DCs", "dc3_40") ||
            !ct::write_tables(dir + "/missing_dcs.hdf", broken, &error)) {
            // remove_field() has no error text to give, so an empty error means that it was the
            // step that failed.
            std::fprintf(stderr, "reference: %s\n", error.empty() ? "no field dc3_40" : error.c_str());
            return 1;
        }
        return 0;
    }
    // The outputs are compared line by line, so the sections must run in the same order as on the
    // Fortran side.
    constants();
    calendar();
    time_scales();
    geometry();
    // The last section is the one that can fail, so its result becomes the exit code.
    return calibration(dir);
}
