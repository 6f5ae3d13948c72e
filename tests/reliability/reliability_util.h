// Shared helpers of the reliability tests: unique temporary paths, counts of
// open descriptors and of resident pages, and calibration output sets filled
// with a sentinel so that every value a call writes can be told from every
// value it leaves alone.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "scratch_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define KAVU_REL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVU_REL_ASAN 1
#endif
#endif

namespace reliability {

// A path unique to this process and tag, removed on destruction.
class TempPath {
  public:
    explicit TempPath(const std::string &tag) : path_(kavu_test::scratch_path("kavu-rel-" + tag + ".hdf")) {
        std::remove(path_.c_str());
    }
    ~TempPath() { std::remove(path_.c_str()); }
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    const std::string &str() const { return path_; }
    const char *c_str() const { return path_.c_str(); }

  private:
    std::string path_;
};

// Number of open file descriptors of this process.
inline int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the directory stream itself
}

// Resident set size in pages, from /proc/self/statm.
inline long resident_pages() {
    long size = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident;
}

// A quiet NaN with a payload no file or computation produces.
inline float sentinel() {
    const uint32_t bits = 0x7fc0beefu;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline bool is_sentinel(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == 0x7fc0beefu;
}

constexpr int16_t kSentinel16 = 0x5a5a;
constexpr int32_t kSentinel32 = 0x5a5a5a5a;

// Every output of get_cal_kavu, in the order the readers fill them.
struct CalOutputs {
    int16_t cal_year, cal_day;
    int32_t cal_msec;
    float eoffset;
    float egain[8], tempcorr[8], mirror[8], t_const[8], t_linear[8], t_quadratic[8];
    float slopes[768], dcs[768], scan_mod[1044];

    CalOutputs() { reset(); }

    void reset() {
        cal_year = cal_day = kSentinel16;
        cal_msec = kSentinel32;
        eoffset = sentinel();
        for (Group g = kEntryTime + 1; g < kGroups; ++g) {
            std::size_t n = 0;
            float *p = group(g, &n);
            for (std::size_t i = 0; i < n; ++i) p[i] = sentinel();
        }
    }

    // The groups in the order the readers write them: the entry time (by
    // the selection), then one group per parameter table read.  Longterm is
    // read three times, so it makes three groups.
    using Group = int;
    enum : int {
        kEntryTime,
        kElectronics,
        kMirror,
        kTConst,
        kTLinear,
        kTQuadratic,
        kTempCorr,
        kSlopes,
        kDcs,
        kScanMod,
        kGroups
    };

    float *group(Group g, std::size_t *n) {
        switch (g) {
            case kMirror: *n = 8; return mirror;
            case kTConst: *n = 8; return t_const;
            case kTLinear: *n = 8; return t_linear;
            case kTQuadratic: *n = 8; return t_quadratic;
            case kTempCorr: *n = 8; return tempcorr;
            case kSlopes: *n = 768; return slopes;
            case kDcs: *n = 768; return dcs;
            case kScanMod: *n = 1044; return scan_mod;
            default: *n = 8; return egain;
        }
    }

    // 1 when every value of the group was written, 0 when none was, -1 when
    // only some were (which no contract allows).
    int written(Group g) {
        if (g == kEntryTime) {
            const int w = (cal_year != kSentinel16) + (cal_day != kSentinel16) + (cal_msec != kSentinel32);
            return w == 3 ? 1 : w == 0 ? 0 : -1;
        }
        std::size_t n = 0;
        const float *p = group(g, &n);
        std::size_t w = 0;
        for (std::size_t i = 0; i < n; ++i) w += !is_sentinel(p[i]);
        if (g == kElectronics) w += !is_sentinel(eoffset), n += 1;
        return w == n ? 1 : w == 0 ? 0 : -1;
    }

    // Number of leading groups written, or -1 when the written groups are
    // not a prefix of the reading order (a later group written while an
    // earlier one was not, or a group written in part).
    int written_prefix() {
        int prefix = 0;
        bool gap = false;
        for (Group g = 0; g < kGroups; ++g) {
            const int w = written(g);
            if (w < 0) return -1;
            if (w == 1) {
                if (gap) return -1;
                ++prefix;
            } else {
                gap = true;
            }
        }
        return prefix;
    }
};

// Whether a get_cal_kavu() result and the outputs it left agree with the
// contract: 0 writes everything; -1 (cannot open) and the selection's
// failures -2, -3, -4 write nothing; a -2 of the parameter reading writes
// the entry time and the groups before the failing table.  Since -1 also
// covers a failed close after a complete load, and -2 comes from either
// stage, the check accepts every prefix that one of the causes allows.
// Returns an empty string when the contract holds, else what is wrong.
inline std::string check_get_cal(int32_t result, CalOutputs &o) {
    const int prefix = o.written_prefix();
    if (prefix < 0) return "outputs written out of order or in part";
    switch (result) {
        case 0: return prefix == CalOutputs::kGroups ? "" : "success without every output written";
        case -1: return prefix == 0 || prefix == CalOutputs::kGroups ? "" : "-1 with a partial load written";
        case -2: return prefix < CalOutputs::kGroups ? "" : "-2 with every output written";
        case -3:
        case -4: return prefix == 0 ? "" : "selection failure with outputs written";
        default: return "result " + std::to_string(result) + " is not a documented code";
    }
}

}  // namespace reliability
