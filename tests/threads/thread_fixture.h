// Shared pieces of the threading tests: scan lines whose counts depend only
// on their number, granules over a few tables, and the serial calibration
// every threaded result is compared with bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kavu.h"

namespace threadtest {

constexpr int kBands = KAVU_NBANDS;

// A granule: the table and the start time that key the cache.
struct Granule {
    std::string path;
    int16_t syear = 2021, sday = 172;
    int32_t smsec = 36000000;
    int16_t eday = 172;
};

// One scan line of a granule.  Its counts are a function of `seed` alone,
// so any thread can make them again.
struct LineSpec {
    int granule = 0;
    int32_t msec = 0, spix = 1, npix = 0, det = 0, temp = 0;
    uint32_t seed = 0;

    std::size_t values() const {
        return static_cast<std::size_t>(kBands) * static_cast<std::size_t>(npix < 0 ? 0 : npix) +
            static_cast<std::size_t>(spix < 1 ? 0 : spix - 1);
    }
};

// Counts from -200 to 1300: below the dark counts, in range, and above
// the clamp at 1023 after the dark count.
inline std::vector<int16_t> counts_of(const LineSpec &l) {
    std::vector<int16_t> c(l.values());
    uint32_t x = l.seed * 2654435761u + 12345u;
    for (int16_t &v : c) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<int16_t>(static_cast<int32_t>(x % 1501u) - 200);
    }
    return c;
}

// The result of one line: the code, and the output bits (a sentinel where
// nothing was written).
struct LineResult {
    int32_t code = 1;
    std::vector<float> out;

    bool operator==(const LineResult &o) const {
        return code == o.code && out.size() == o.out.size() &&
            (out.empty() || std::memcmp(out.data(), o.out.data(), out.size() * sizeof(float)) == 0);
    }
};

constexpr float kUnwritten = -7777.25f;

// Calibrates one line through `session`, or through the thread's default
// cache when session is null.
inline LineResult run_line(const std::vector<Granule> &granules, const LineSpec &l, kavu_cal_session *session) {
    const Granule &g = granules[static_cast<std::size_t>(l.granule)];
    const std::vector<int16_t> counts = counts_of(l);
    LineResult r;
    r.out.assign(l.values(), kUnwritten);
    if (session)
        r.code = kavu_cal_session_calibrate(session, g.path.c_str(), g.syear, g.sday, g.smsec, g.eday, l.msec, 0,
                                            l.spix, l.npix, l.det, 0, 0, l.temp, counts.data(), r.out.data());
    else
        r.code = calibrate_l1a_kavu(g.path.c_str(), g.syear, g.sday, g.smsec, g.eday, l.msec, 0, l.spix, l.npix, l.det,
                                    0, 0, l.temp, counts.data(), r.out.data());
    return r;
}

// Lines of a granule sequence: `per_granule` lines of each granule in turn,
// then the next, `count` lines in all, with details (detector, pixel range,
// temperature) that vary from line to line.
inline std::vector<LineSpec> line_plan(int count, int per_granule, const std::vector<int> &order, uint32_t seed_base) {
    std::vector<LineSpec> plan;
    for (int i = 0; i < count; ++i) {
        LineSpec l;
        l.granule = order[static_cast<std::size_t>(i / per_granule) % order.size()];
        l.msec = 36000000 + 180 * i;
        l.det = (i * 37) % KAVU_NDETECTORS;
        l.spix = 1 + (i % 3) * 5;
        l.npix = i % 7 == 3 ? 17 : KAVU_SCAN_POSITIONS - (i % 3) * 5;
        l.temp = 20 + i % 11;
        l.seed = seed_base + static_cast<uint32_t>(i);
        plan.push_back(l);
    }
    return plan;
}

}  // namespace threadtest
