// kavu calibrate: a raw granule of int16 counts into float32 calibrated values.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "calfile.h"
#include "commands.h"
#include "kavu.h"
#include "quicklook.h"

namespace kavu::tool {

namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;

int16_t load_le16(const char *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (!kLittle) v = static_cast<uint16_t>((v >> 8) | (v << 8));
    return static_cast<int16_t>(v);
}

void store_le32(char *p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    if constexpr (!kLittle) v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    std::memcpy(p, &v, 4);
}

}  // namespace

int calibrate(const CalibrateOptions &o) {
    DayTime start = parse_day_time(o.start, "--start", false);
    if (o.pixels < 1 || o.pixels > 32767) fail("--pixels: " + std::to_string(o.pixels) + " is outside 1..32767");
    if (o.spix < 1 || o.spix - 1 + o.pixels - 1 > 32767)
        fail("--spix: the pixel positions " + std::to_string(o.spix) + ".." + std::to_string(o.spix + o.pixels - 1) +
             " leave 1..32768");
    if (o.temp < std::numeric_limits<int16_t>::min() || o.temp > std::numeric_limits<int16_t>::max())
        fail("--temp: " + std::to_string(o.temp) + " is outside the 16-bit range -32768..32767");
    if (!(o.line_ms > 0.0) || !std::isfinite(o.line_ms) || o.line_ms > 86400000.0)
        fail("--line-ms: must be a positive number of milliseconds up to a day");
    int bands[3] = {5, 4, 2};
    if (!o.quicklook.empty()) parse_bands(o.bands, bands);

    const int npix = static_cast<int>(o.pixels);
    const size_t line_bytes = static_cast<size_t>(kBands) * npix * 2;
    std::vector<char> raw = read_file(o.in);
    if (raw.empty() || raw.size() % line_bytes != 0)
        fail(o.in + ": " + std::to_string(raw.size()) + " bytes is not a whole number of scan lines of 8 bands x " +
             std::to_string(npix) + " int16 counts (" + std::to_string(line_bytes) + " bytes per line)");
    const size_t lines = raw.size() / line_bytes;
    if (lines > 0x7fffffff) fail(o.in + ": too many scan lines");

    // Line times: milliseconds of day from the granule start, wrapping at
    // midnight; the end day is that of the last line unless given.
    auto line_time = [&](size_t i) {
        long long t = start.msec + std::llround(static_cast<double>(i) * o.line_ms);
        return t;
    };
    long long last_t = line_time(lines - 1);
    DayTime last = from_day_number(day_number(start.year, start.day) + last_t / 86400000LL,
                                   static_cast<int32_t>(last_t % 86400000LL));
    if (last_t / 86400000LL > 1) fail("the granule would span more than two days; check --line-ms");
    int eday = o.end_day.value_or(last.day);
    if (eday < 1 || eday > 366) fail("--end-day: " + std::to_string(eday) + " is outside 1..366");

    // Provenance: the entry the library will choose for the first line.
    int32_t first_msec = static_cast<int32_t>(line_time(0) % 86400000LL);
    std::string provenance;
    {
        HdfFile file(o.cal);
        std::vector<EntryTime> entries = read_entry_times(file, o.cal);
        int16_t cy = 0, cd = 0;
        int32_t cm = 0;
        int32_t index = get_index_kavu(file.id(), static_cast<int16_t>(start.year), static_cast<int16_t>(start.day),
                                       static_cast<int16_t>(eday), first_msec, &cy, &cd, &cm);
        if (index < 0) fail(o.cal + ": " + cal_result_text(index) + " (data start " + format_day_time(start) + ")");
        const EntryTime &e = entries.at(static_cast<size_t>(index));
        provenance = strprintf("calibration entry %d of %s: %s .. %s", index, o.cal.c_str(), start_text(e).c_str(),
                               end_text(e).c_str());
    }

    const size_t offset = static_cast<size_t>(o.spix - 1);
    std::vector<int16_t> counts(offset + static_cast<size_t>(kBands) * npix);
    std::vector<float> out(counts.size());
    std::vector<float> granule(lines * kBands * npix);
    for (size_t i = 0; i < lines; ++i) {
        const char *rec = raw.data() + i * line_bytes;
        for (int k = 0; k < kBands * npix; ++k) counts[offset + k] = load_le16(rec + 2 * k);
        int32_t msec = static_cast<int32_t>(line_time(i) % 86400000LL);
        int det = static_cast<int>(i % kElements);
        int32_t rc = calibrate_l1a_kavu(o.cal.c_str(), static_cast<int16_t>(start.year),
                                        static_cast<int16_t>(start.day), start.msec, static_cast<int16_t>(eday), msec,
                                        0, static_cast<int32_t>(o.spix), npix, det, 0, 0,
                                        static_cast<int32_t>(o.temp), counts.data(), out.data());
        if (rc != 0)
            fail(strprintf("line %zu: calibrate_l1a_kavu returns %d (%s)", i, rc, cal_result_text(rc).c_str()));
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(offset), out.end(),
                  granule.begin() + static_cast<std::ptrdiff_t>(i * kBands * npix));
    }

    std::vector<char> bytes(granule.size() * 4);
    for (size_t k = 0; k < granule.size(); ++k) store_le32(bytes.data() + 4 * k, granule[k]);
    write_file_atomic(o.out, bytes.data(), bytes.size());
    if (!o.quicklook.empty()) {
        int reduce = npix >= 1000 ? 2 : 1;
        write_png(o.quicklook, composite(granule.data(), static_cast<int>(lines), npix, bands, reduce));
    }

    std::printf("%s\n", provenance.c_str());
    std::printf("calibrated %zu scan lines of 8 bands x %d pixels from %s, start %s, end day %d\n", lines, npix,
                o.in.c_str(), format_day_time(start).c_str(), eday);
    std::printf("  band        min         mean          max\n");
    for (int b = 0; b < kBands; ++b) {
        double lo = INFINITY, hi = -INFINITY, sum = 0.0;
        for (size_t i = 0; i < lines; ++i)
            for (int j = 0; j < npix; ++j) {
                double v = granule[(i * kBands + b) * npix + j];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                sum += v;
            }
        std::printf("  %4d %10.4f %12.4f %12.4f\n", b, lo, sum / static_cast<double>(lines * npix), hi);
    }
    std::printf("wrote %s (float32, little-endian, same layout)\n", o.out.c_str());
    if (!o.quicklook.empty()) std::printf("wrote %s\n", o.quicklook.c_str());
    return 0;
}

}  // namespace kavu::tool
