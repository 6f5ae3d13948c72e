#include "common.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "kavu.h"

namespace kavu::tool {

void fail(const std::string &message) { throw Failure(message); }

bool parse_double(std::string_view text, double &out) {
    if (text.empty()) return false;
    // from_chars does not take a leading '+'; accept it as people write it.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
}

bool parse_int(std::string_view text, long long &out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

std::vector<std::string> split_ws(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string> split_on(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

static bool all_digits(const std::string &s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

DayTime parse_day_time(const std::string &text, const std::string &what, bool msec_optional) {
    const std::string form = msec_optional ? "YEAR-DAY[-MSEC]" : "YEAR-DAY-MSEC";
    auto parts = split_on(text, '-');
    if (parts.size() != 3 && !(msec_optional && parts.size() == 2))
        fail(what + ": '" + text + "' is not of the form " + form);
    for (const auto &p : parts)
        if (!all_digits(p)) fail(what + ": '" + text + "' is not of the form " + form);
    DayTime t;
    t.year = std::stoi(parts[0]);
    t.day = std::stoi(parts[1]);
    long long ms = parts.size() == 3 ? std::stoll(parts[2]) : 0;
    if (t.year < 1 || t.year > 32767) fail(what + ": year " + parts[0] + " is outside 1..32767");
    if (t.day < 1 || t.day > daysInYear(t.year))
        fail(what + ": day " + parts[1] + " is outside 1.." + std::to_string(daysInYear(t.year)) +
             " of " + std::to_string(t.year));
    if (ms > 86399999) fail(what + ": milliseconds " + parts[2] + " exceed 86399999");
    t.msec = static_cast<int32_t>(ms);
    return t;
}

std::string calendar_text(int year, int day, int32_t msec) {
    int month = 0, mday = 0;
    getCalDay(year, day, &month, &mday);
    int32_t s = msec / 1000;
    return strprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, mday, s / 3600, s / 60 % 60,
                     s % 60, msec % 1000);
}

std::string format_day_time(const DayTime &t) {
    return strprintf("%d-%03d-%d (%s)", t.year, t.day, t.msec,
                     calendar_text(t.year, t.day, t.msec).c_str());
}

long long day_number(int year, int day) {
    return static_cast<long long>(julday(year, 1, 1)) + day - 1;
}

DayTime from_day_number(long long number, int32_t msec) {
    int y = 0, m = 0, d = 0;
    caldat(static_cast<int>(number), &y, &m, &d);
    return DayTime{y, getJulianDay(y, m, d), msec};
}

double rjd_of(const DayTime &t) {
    // The order of itojul(): seconds of day over 86400 plus the day number.
    double s = t.msec / 1000 + (t.msec % 1000) / 1000.0;
    return s / 86400.0 + (static_cast<int>(day_number(t.year, t.day)) - 2400000) - 0.5;
}

std::string strprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, ap);
    va_end(ap);
    return out;
}

std::string exact(double value) {
    if (std::isnan(value)) return "nan";
    char buf[64];
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value || std::isnan(value)) break;
    }
    return buf;
}

std::vector<char> read_file(const std::string &path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) fail("cannot read " + path + ": it is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path + ": " + std::strerror(errno));
    std::vector<char> data;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) fail("cannot read " + path + ": not a regular file");
    in.seekg(0, std::ios::beg);
    data.resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(data.data(), size)) fail("cannot read " + path);
    return data;
}

void write_file_atomic(const std::string &path, const void *data, size_t size) {
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot write " + path + ": " + std::strerror(errno));
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
        out.flush();
        if (!out) {
            std::remove(tmp.c_str());
            fail("cannot write " + path + ": " + std::strerror(errno));
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        std::remove(tmp.c_str());
        fail("cannot write " + path + ": " + std::strerror(err));
    }
}

void make_directories(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) fail("cannot create directory " + path + ": " + ec.message());
    if (!std::filesystem::is_directory(path, ec)) fail(path + " is not a directory");
}

}  // namespace kavu::tool
