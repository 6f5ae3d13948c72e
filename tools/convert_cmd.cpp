// Line-oriented converters: kavu time | sun | geodetic | topo | locate.
//
// Every input line gives one output line: the computed columns, then the
// input's remaining columns unchanged.  A line that cannot be read gives
// "ERROR <reason>" (with --json {"error": ..., "input": ...}) and the command
// exits 1 after the last line.  Blank lines and lines starting with '#' are
// copied unchanged (skipped with --json).
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "angles.h"
#include "commands.h"
#include "common.h"
#include "kavu.h"

namespace kavu::tool {

namespace {

using json = nlohmann::ordered_json;

// A reason why one input line cannot be converted.
struct LineError {
    std::string what;
};

// Gives up the current input line only: run_lines() catches LineError, prints the reason and goes
// on, whereas a Failure from fail() passes through it and ends the command.
[[noreturn]] void line_error(const std::string &what) { throw LineError{what}; }

// One output line in both forms.
struct Row {
    // A reference, so the options must outlive the row; run_lines() makes each row for a single
    // line.
    const ConvertOptions &opt;
    std::vector<std::string> cols;
    json obj = json::object();

    // Each put function adds to both forms, so the order of the calls is the order of the columns
    // and of the JSON keys. A NaN stored in obj is written as null by the JSON library.
    void put(const char *key, double v, const char *fixed) {
        // NaN is tested first because printf may print it with a sign. With opt.full the fixed
        // format is ignored in favour of text that reads back as the same double.
        cols.push_back(std::isnan(v) ? "nan" : opt.full ? exact(v) : strprintf(fixed, v));
        obj[key] = v;
    }
    void put_int(const char *key, long long v) {
        cols.push_back(std::to_string(v));
        obj[key] = v;
    }
    void put_text(const char *key, const std::string &v) {
        cols.push_back(v);
        obj[key] = v;
    }
    // The "-" holds the place of the missing value, so the columns after it keep their positions.
    void put_null(const char *key) {
        cols.push_back("-");
        obj[key] = nullptr;
    }
};

double number(const std::string &token, const char *what) {
    double v = 0.0;
    if (!parse_double(token, v)) line_error(std::string("cannot read '") + token + "' as " + what);
    return v;
}

// Angles on input and output, in the chosen unit.
double angle_in(const ConvertOptions &o, double v) { return o.radians ? v : v * kPi / 180.0; }
double angle_out(const ConvertOptions &o, double v) { return o.radians ? v : v * 180.0 / kPi; }
// Both formats resolve about the same angle: 1e-10 degrees are 1.7e-12 radians.
const char *angle_format(const ConvertOptions &o) { return o.radians ? "%.12f" : "%.10f"; }

// A bad option concerns the whole run, so it fails with Failure and not as the error of one line.
double angle_option(const ConvertOptions &o, const std::string &text, const char *name) {
    double v = 0.0;
    if (!parse_double(text, v)) fail(std::string(name) + ": '" + text + "' is not a number");
    return angle_in(o, v);
}

std::vector<double> angle_list(const ConvertOptions &o, const std::string &text, size_t n, const char *name,
                               const char *form) {
    auto parts = split_on(text, ',');
    // split_on() keeps empty pieces, so "1,,3" passes this count with three and is then refused at
    // its empty number.
    if (parts.size() != n) fail(std::string(name) + ": '" + text + "' is not of the form " + form);
    std::vector<double> out;
    for (const auto &p : parts) {
        double v = 0.0;
        if (!parse_double(p, v)) fail(std::string(name) + ": '" + p + "' is not a number");
        out.push_back(angle_in(o, v));
    }
    return out;
}

// Runs the converter over the input lines.  `convert` reads what it needs
// from the tokens starting at index 0, says how many it used, and fills the
// row; what it did not use is passed through.
int run_lines(const char *command, const ConvertOptions &o,
              const std::function<size_t(const std::vector<std::string> &, Row &)> &convert) {
    size_t total = 0, failed = 0;
    auto one = [&](const std::string &line) {
        auto tokens = split_ws(line);
        // Tokens are never empty, so their first character can be read. The line itself is
        // printed, not its tokens, which keeps the spacing of comments.
        if (tokens.empty() || tokens[0][0] == '#') {
            if (!o.json) std::printf("%s\n", line.c_str());
            return;
        }
        // Blank and comment lines do not enter the total that the closing message gives.
        ++total;
        // A fresh row for each line: when convert throws halfway, the columns it had already
        // filled are dropped with it, and nothing of them is printed.
        Row row{o, {}};
        try {
            size_t used = convert(tokens, row);
            std::string rest;
            // The unused tokens are joined by single blanks, so their text survives but runs of
            // blanks or tabs between them do not.
            for (size_t i = used; i < tokens.size(); ++i) rest += (rest.empty() ? "" : " ") + tokens[i];
            if (o.json) {
                if (!rest.empty()) row.obj["rest"] = rest;
                // Input need not be valid UTF-8. By default dump() throws on such bytes; the
                // replace handler writes a substitute character instead.
                std::printf("%s\n", row.obj.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
            } else {
                std::string out;
                for (const auto &c : row.cols) out += (out.empty() ? "" : " ") + c;
                if (!rest.empty()) out += " " + rest;
                std::printf("%s\n", out.c_str());
            }
        } catch (const LineError &e) {
            ++failed;
            if (o.json) {
                json err = {{"error", e.what}, {"input", line}};
                std::printf("%s\n", err.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
            } else {
                std::printf("ERROR %s\n", e.what.c_str());
            }
        }
    };
    // A failed write ends the run at once, not after the whole input.
    auto written = [] {
        if (std::ferror(stdout)) check_stdout();
    };
    if (!o.lines.empty()) {
        // The comma operator checks the output after every line, inside the loop.
        for (const auto &l : o.lines) one(l), written();
    } else {
        std::string line;
        while (std::getline(std::cin, line)) one(line), written();
    }
    // Comes before the summary, so that lost output ends the command with its own failure and not
    // with a count of bad lines.
    check_stdout();
    if (failed) {
        // Goes to standard error, which keeps standard output at one line for each converted input
        // line.
        std::fprintf(stderr, "kavu %s: %zu of %zu input line%s could not be converted\n", command, failed, total,
                     total == 1 ? "" : "s");
        return 1;
    }
    return 0;
}

// ---- Times ---------------------------------------------------------------

bool digits(const std::string &s, size_t min, size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "YYYY-MM-DD[THH:MM[:SS[.fff]]][Z]" or the ordinal "YYYY-DDD[T...]".
double parse_iso(std::string text) {
    // Kept because text loses its 'Z' below, while messages quote the date as it was typed.
    const std::string original = text;
    // Always throws; the double return type only lets the callers write "return bad(...)".
    auto bad = [&](const std::string &why) -> double { line_error("bad date '" + original + "': " + why); };
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
    std::string date = text, clock;
    auto tpos = text.find_first_of("Tt");
    if (tpos != std::string::npos) {
        date = text.substr(0, tpos);
        clock = text.substr(tpos + 1);
        if (clock.empty()) return bad("no time after 'T'");
    }
    bool negative = !date.empty() && date[0] == '-';
    // The sign has to go before the split, since '-' is also the separator: "-44-03-15" would
    // otherwise begin with an empty piece. It comes back as the factor -1 on the year.
    if (negative || (!date.empty() && date[0] == '+')) date.erase(0, 1);
    auto parts = split_on(date, '-');
    if ((parts.size() != 2 && parts.size() != 3) || !digits(parts[0], 1, 6))
        return bad("expected YYYY-MM-DD or YYYY-DDD");
    int year = std::stoi(parts[0]) * (negative ? -1 : 1);
    if (year == 0) return bad("there is no year 0 (the year before 1 is -1)");
    int month = 0, mday = 0;
    if (parts.size() == 3) {
        if (!digits(parts[1], 1, 2) || !digits(parts[2], 1, 2)) return bad("expected YYYY-MM-DD");
        month = std::stoi(parts[1]);
        mday = std::stoi(parts[2]);
        if (month < 1 || month > 12) return bad("month outside 1..12");
        if (mday < 1 || mday > 31) return bad("day outside 1..31");
    } else {
        // Exactly three digits, so that "2021-6", which could be meant as a month, is not taken
        // for day 6.
        if (!digits(parts[1], 3, 3)) return bad("expected a three-digit day of year");
        int doy = std::stoi(parts[1]);
        if (doy < 1 || doy > daysInYear(year)) return bad("day of year outside 1.." + std::to_string(daysInYear(year)));
        getCalDay(year, doy, &month, &mday);
    }
    // The checks so far bound the day by 31 only. Converting to a day number and back shows
    // whether the date is real: 30 February cannot come back as itself.
    int jdn = julday(year, month, mday);
    int cy = 0, cm = 0, cd = 0;
    caldat(jdn, &cy, &cm, &cd);
    if (cy != year || cm != month || cd != mday) return bad("no such day in the calendar");

    double s = 0.0;
    if (!clock.empty()) {
        auto hms = split_on(clock, ':');
        if (hms.size() < 2 || hms.size() > 3 || !digits(hms[0], 2, 2) || !digits(hms[1], 2, 2))
            return bad("expected the time as HH:MM[:SS[.fff]]");
        int h = std::stoi(hms[0]), mi = std::stoi(hms[1]), sec = 0;
        double frac = 0.0;
        if (hms.size() == 3) {
            std::string ss = hms[2], fs;
            auto dot = ss.find('.');
            if (dot != std::string::npos) {
                fs = ss.substr(dot + 1);
                ss = ss.substr(0, dot);
                // Refuses "12.", a point with nothing behind it.
                if (!digits(fs, 1, 15)) return bad("expected digits after the decimal point");
            }
            if (!digits(ss, 2, 2)) return bad("expected two digits of seconds");
            sec = std::stoi(ss);
            // Up to milliseconds exactly as itojul() forms them.
            if (fs.size() <= 3 && !fs.empty())
                frac = std::stoi(fs) * std::pow(10.0, 3 - static_cast<int>(fs.size())) / 1000.0;
            else if (!fs.empty())
                frac = std::strtod(("0." + fs).c_str(), nullptr);
        }
        // A leap second written as :60 is refused too.
        if (mi > 59 || sec > 59) return bad("minutes or seconds outside 0..59");
        // 24:00:00 is accepted as the end of the day; it gives 86400 s and so the midnight that
        // starts the next day.
        if (h > 24 || (h == 24 && (mi || sec || frac != 0.0))) return bad("hour outside 0..23");
        s = ((h * 60.0 + mi) * 60.0 + sec) + frac;
    }
    // Julian day numbers count from noon, so midnight lies half a day earlier; at 12:00 the 0.5
    // from s cancels the -0.5. The offset is taken from the whole day number before anything else,
    // so the fraction is not rounded at the size of a full Julian date.
    return s / 86400.0 + (jdn - KAVU_RJD_OFFSET) - 0.5;
}

double parse_packed(const std::string &dtext, const std::string &ttext) {
    long long date = 0, time = 0;
    // Leading zeros are dropped harmlessly: "010203" becomes 10203, which splits below into year
    // 1, month 2, day 3.
    if (!parse_int(dtext, date) || date < 0 || date > 991231)
        line_error("bad date '" + dtext + "': expected a packed date YYMMDD");
    // The upper bound is 24:00:00.000 itself, so no later time can pass with hour 24.
    if (!parse_int(ttext, time) || time < 0 || time > 240000000)
        line_error("bad time '" + ttext + "': expected a packed time HHMMSSmmm");
    int yy = static_cast<int>(date / 10000), month = static_cast<int>(date / 100 % 100),
        mday = static_cast<int>(date % 100);
    // Two-digit years from 50 belong to the 1900s, the others to the 2000s: 50 is 1950 and 49 is
    // 2049. The full year serves only the length of the month, as itojul() gets the packed numbers
    // themselves.
    int year = yy >= 50 ? 1900 + yy : 2000 + yy;
    if (month < 1 || month > 12 || mday < 1 || mday > daysInMonth(year, month))
        line_error("bad date '" + dtext + "': no such day");
    // For 235959999 the first term is 2359 % 100 = 59 minutes, the second 235959 % 100 = 59
    // seconds.
    if (time / 100000 % 100 > 59 || time / 1000 % 100 > 59)
        line_error("bad time '" + ttext + "': minutes or seconds outside 0..59");
    return itojul(static_cast<int>(date), static_cast<int>(time));
}

// Reads one instant; returns the tokens used.
size_t read_time(const ConvertOptions &o, const std::vector<std::string> &t, double &rjd) {
    // run_lines() hands over at least one token, so t[0] exists. The last form needs no test of
    // its own because check_time_options() has refused every other name.
    if (o.in == "iso") {
        rjd = parse_iso(t[0]);
        return 1;
    }
    if (o.in == "rjd" || o.in == "jd") {
        rjd = number(t[0], o.in == "rjd" ? "a reduced Julian date" : "a Julian date");
        if (o.in == "jd") rjd -= KAVU_RJD_OFFSET;
        // A billion days is well below the 2147483647 an int can hold, which matters because the
        // day numbers worked out later are ints.
        if (std::fabs(rjd) > 1e9) line_error("bad date '" + t[0] + "': more than 1e9 days from the origin");
        return 1;
    }
    if (o.in == "packed") {
        if (t.size() < 2) line_error("bad date: a packed date needs two columns, YYMMDD HHMMSSmmm");
        rjd = parse_packed(t[0], t[1]);
        return 2;
    }
    // daymsec
    try {
        rjd = rjd_of(parse_day_time(t[0], "bad date", false));
    } catch (const Failure &e) {
        // parse_day_time() throws Failure, which would end the whole run; turned into a LineError
        // it costs only this line.
        line_error(e.what());
    }
    return 1;
}

// Called before run_lines(), so a wrong --in is refused before any input is read.
void check_time_options(const ConvertOptions &o) {
    if (o.in != "iso" && o.in != "rjd" && o.in != "jd" && o.in != "packed" && o.in != "daymsec")
        fail("--in: '" + o.in + "' is not one of iso, rjd, jd, packed, daymsec");
}

double convert_scale(const std::string &from, const std::string &to, double t) {
    char *msg = nullptr;
    std::string spec = from + ":" + to;
    double r = tconv(spec.c_str(), &msg, t);
    // The failure value alone could be a genuine result, so it counts as an error only together
    // with a message.
    if (r == KAVU_FAIL_VALUE && msg) line_error(std::string("tconv: ") + msg);
    return r;
}

}  // namespace

int convert_time(const ConvertOptions &o) {
    check_time_options(o);
    if (o.scale != "utc" && o.scale != "ut1" && o.scale != "tdt")
        fail("--scale: '" + o.scale + "' is not one of utc, ut1, tdt");
    // UTC is kept within 0.9 s of UT1 by its leap seconds; TDT - UTC is about
    // a minute today and was hours in antiquity, never days.
    if (o.ut1_utc && !(std::fabs(*o.ut1_utc) <= 1.0))
        fail("--ut1-utc: " + exact(*o.ut1_utc) + " s is outside -1..1 (UTC stays within 0.9 s of UT1)");
    if (o.tdt_utc && !(std::fabs(*o.tdt_utc) <= 86400.0))
        fail("--tdt-utc: " + exact(*o.tdt_utc) + " s is outside -86400..86400 (a day)");
    char *msg = nullptr;
    // The offsets are handed to the library before the first line is converted, as convert_scale()
    // passes on only the scales and the time.
    if (o.ut1_utc && tcset("ut1-utc", &msg, *o.ut1_utc) != 0) fail(std::string("--ut1-utc: ") + msg);
    if (o.tdt_utc && tcset("tdt-utc", &msg, *o.tdt_utc) != 0) fail(std::string("--tdt-utc: ") + msg);
    return run_lines("time", o, [&](const std::vector<std::string> &t, Row &row) {
        double rjd = 0.0;
        size_t used = read_time(o, t, rjd);
        struct tm tm {};
        jultotm(&tm, rjd);
        int pdate = 0, ptime = 0;
        jultoi(&pdate, &ptime, rjd);
        // struct tm counts years from 1900 and months from 0.
        int year = tm.tm_year + 1900, month = tm.tm_mon + 1;
        row.put_text("date", strprintf("%04d-%02d-%02d", year, month, tm.tm_mday));
        // struct tm has no fraction of a second, so the milliseconds are the last three digits of
        // the packed time.
        row.put_text("time", strprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ptime % 1000));
        row.put_int("doy", getJulianDay(year, month, tm.tm_mday));
        row.put_int("jdn", julday(year, month, tm.tm_mday));
        row.put("rjd", rjd, "%.10f");
        // The same window as in parse_packed(), so a packed date printed here is read back in the
        // right century.
        if (year >= 1950 && year <= 2049) {
            row.put_int("packed_date", pdate);
            row.put_int("packed_time", ptime);
        } else {
            // The packed date holds only 1950-2049.
            row.put_null("packed_date");
            row.put_int("packed_time", ptime);
        }
        // The input is converted to all three scales, its own included, so the columns are the
        // same whatever --scale says.
        double utc = convert_scale(o.scale, "utc", rjd);
        double ut1 = convert_scale(o.scale, "ut1", rjd);
        double tdt = convert_scale(o.scale, "tdt", rjd);
        row.put("utc", utc, "%.10f");
        row.put("ut1", ut1, "%.10f");
        row.put("tdt", tdt, "%.10f");
        // Near day 59000 a double resolves about 7e-12 days or 6e-7 s, so the four decimals of the
        // difference are still meaningful.
        row.put("tdt_utc", (tdt - utc) * 86400.0, "%.4f");
        row.put("ut1_utc", (ut1 - utc) * 86400.0, "%.4f");
        // Set in the JSON object alone, without a text column.
        row.obj["scale"] = o.scale;
        return used;
    });
}

int convert_sun(const ConvertOptions &o) {
    check_time_options(o);
    constexpr double kAu = 149597870660.0;  // m, the solar theory's astronomical unit
    return run_lines("sun", o, [&](const std::vector<std::string> &t, Row &row) {
        double rjd = 0.0;
        size_t used = read_time(o, t, rjd);
        double sun[3] = {0, 0, 0};
        char *msg = nullptr;
        if (sunpos(sun, &msg, rjd) != 0) line_error(std::string("sunpos: ") + (msg ? msg : "failed"));
        double r = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
        row.put("x", sun[0], "%.3f");
        row.put("y", sun[1], "%.3f");
        row.put("z", sun[2], "%.3f");
        row.put("distance", r, "%.3f");
        row.put("distance_au", r / kAu, "%.9f");
        // atan2() is negative for y below 0, hence the call of norm_2pi(). The declination needs
        // no such step, as asin() already stays within a quarter turn of 0.
        row.put("ra", angle_out(o, norm_2pi(std::atan2(sun[1], sun[0]))), angle_format(o));
        row.put("dec", angle_out(o, std::asin(sun[2] / r)), angle_format(o));
        row.obj["rjd"] = rjd;
        return used;
    });
}

namespace {
void put_partials(Row &row, const double p[9]) {
    row.obj["partials"] = json::array();
    // Text output gets nine separate columns, JSON a single array in the same order, with null for
    // NaN and infinities.
    for (int i = 0; i < 9; ++i) {
        row.cols.push_back(std::isnan(p[i]) ? "nan" : row.opt.full ? exact(p[i]) : strprintf("%.9e", p[i]));
        row.obj["partials"].push_back(std::isfinite(p[i]) ? json(p[i]) : json(nullptr));
    }
}

void read_xyz(const std::vector<std::string> &t, double v[3], const char *what) {
    // Also serves latitude, longitude and height; `what` names the columns the caller expects.
    // Further tokens are left for run_lines() to pass through.
    if (t.size() < 3) line_error(std::string("expected ") + what);
    for (int i = 0; i < 3; ++i) v[i] = number(t[i], "a number");
}
}  // namespace

int convert_geodetic(const ConvertOptions &o) {
    if (o.reverse && o.partials) fail("--partials: only for Cartesian to geodetic");
    double gha = angle_option(o, o.gha, "--gha");
    return run_lines("geodetic", o, [&](const std::vector<std::string> &t, Row &row) {
        double in[3];
        if (o.reverse) {
            read_xyz(t, in, "three columns: latitude longitude height");
            double lat = angle_in(o, in[0]), lon = angle_in(o, in[1]), h = in[2];
            // The tiny allowance lets exactly 90 degrees pass even if its conversion to radians
            // rounds up.
            if (std::fabs(lat) > kPi / 2 * (1 + 1e-15)) line_error("latitude outside -90..90 degrees");
            double s = std::sin(lat), c = std::cos(lat);
            // Radius of curvature across the meridian, from the ellipsoid's axis to the surface
            // along the normal. At the equator s is 0 and n is the equatorial radius, so x and y
            // lie n + h from the axis.
            double n = KAVU_EARTH_A / std::sqrt(1.0 - KAVU_EARTH_E2 * s * s);
            // Adding gha turns the longitude from Greenwich into the angle from the x axis; with
            // gha 0 the x axis lies in the Greenwich meridian.
            double lam = lon + gha;
            row.put("x", (n + h) * c * std::cos(lam), "%.4f");
            row.put("y", (n + h) * c * std::sin(lam), "%.4f");
            // 1 - e^2 rounds to the library's own value of it, bit for bit.
            row.put("z", (n * (1.0 - KAVU_EARTH_E2) + h) * s, "%.4f");
            return size_t{3};
        }
        read_xyz(t, in, "three columns: x y z (metres)");
        double geod[3], partials[9];
        // The partials array is filled and printed only on request, so both places test the same
        // option.
        ctogd(in, geod, o.partials ? partials : nullptr, gha);
        row.put("lat", angle_out(o, geod[0]), angle_format(o));
        row.put("lon", angle_out(o, geod[1]), angle_format(o));
        row.put("height", geod[2], "%.4f");
        if (o.partials) put_partials(row, partials);
        return size_t{3};
    });
}

int convert_topo(const ConvertOptions &o) {
    if (o.station.empty()) fail("--station: required (LAT,LON,HEIGHT)");
    auto parts = split_on(o.station, ',');
    if (parts.size() != 3) fail("--station: '" + o.station + "' is not of the form LAT,LON,HEIGHT");
    double station[3];
    for (int i = 0; i < 3; ++i)
        if (!parse_double(parts[i], station[i])) fail("--station: '" + parts[i] + "' is not a number");
    // Only the two angles are converted; the height stays as given.
    station[0] = angle_in(o, station[0]);
    station[1] = angle_in(o, station[1]);
    // As for geodetic --reverse: a latitude beyond a pole is no place.
    if (std::fabs(station[0]) > kPi / 2 * (1 + 1e-15))
        fail("--station: latitude " + parts[0] + " is outside -90..90 degrees" + (o.radians ? " (-pi/2..pi/2)" : ""));
    double gha = angle_option(o, o.gha, "--gha");
    return run_lines("topo", o, [&](const std::vector<std::string> &t, Row &row) {
        double pos[3], topo[3], partials[9];
        read_xyz(t, pos, "three columns: x y z (metres) of the target");
        // The station is the same for every line, so it was parsed and checked once, before the
        // first target is read.
        ctotc(pos, station, topo, o.partials ? partials : nullptr, gha);
        row.put("azimuth", angle_out(o, topo[0]), angle_format(o));
        row.put("elevation", angle_out(o, topo[1]), angle_format(o));
        row.put("range", topo[2], "%.4f");
        if (o.partials) put_partials(row, partials);
        return size_t{3};
    });
}

int convert_locate(const ConvertOptions &o) {
    // Parsed once and shared by all lines; the converter below only reads it.
    std::vector<double> att = angle_list(o, o.attitude, 3, "--attitude", "PITCH,ROLL,YAW");
    double gha = angle_option(o, o.gha, "--gha");
    return run_lines("locate", o, [&](const std::vector<std::string> &t, Row &row) {
        if (t.size() < 8) line_error("expected eight columns: x y z vx vy vz tilt scan");
        // ground starts as NaN, so coordinates that locate() does not set end up as "-" and not as
        // numbers.
        double state[6], look[2], ground[3] = {NAN, NAN, NAN};
        for (int i = 0; i < 6; ++i) state[i] = number(t[i], "a number");
        look[0] = angle_in(o, number(t[6], "an angle"));
        look[1] = angle_in(o, number(t[7], "an angle"));
        int rc = locate(state, att.data(), look, ground);
        double geod[3] = {NAN, NAN, NAN};
        // Without a hit there is no ground point to convert, and geod keeps its NaN.
        if (rc == KAVU_LOCATE_HIT) ctogd(ground, geod, nullptr, gha);
        const char *fmt_m = "%.4f";
        for (int i = 0; i < 3; ++i) {
            static const char *keys[] = {"x", "y", "z"};
            // A hit can still carry coordinates that are not finite, so the return code alone does
            // not decide. Either branch adds exactly one column, which keeps the status in the
            // sixth place.
            if (rc == KAVU_LOCATE_HIT && std::isfinite(ground[i]))
                row.put(keys[i], ground[i], fmt_m);
            else
                row.put_null(keys[i]);
        }
        if (rc == KAVU_LOCATE_HIT && std::isfinite(geod[0]) && std::isfinite(geod[1])) {
            row.put("lat", angle_out(o, geod[0]), angle_format(o));
            row.put("lon", angle_out(o, geod[1]), angle_format(o));
        } else {
            row.put_null("lat");
            row.put_null("lon");
        }
        // A hit whose first coordinate is not finite is called "undefined"; a code that is neither
        // hit nor miss reads "behind".
        const char *status = rc == KAVU_LOCATE_HIT ? (std::isfinite(ground[0]) ? "hit" : "undefined")
            : rc == KAVU_LOCATE_MISS               ? "miss"
                                                   : "behind";
        row.put_text("status", status);
        // The numeric code appears only in JSON; text output has the status word.
        row.obj["result"] = rc;
        // A miss is a valid answer and not a line error, so it does not change the exit status.
        return size_t{8};
    });
}

}  // namespace kavu::tool
