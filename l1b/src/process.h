// The processing of a granule: calibration of every scan line, location of
// every pixel, the solar and sensor angles and the quality flags, all from
// libkavu's functions, on a pool of threads.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "l1a.h"

namespace kavu::l1b {

// Quality flags of a pixel (the variable quality_flags).
constexpr uint32_t kFlagMissesEarth = 1u << 0;     // locate: the line of sight misses the ellipsoid
constexpr uint32_t kFlagBehindSensor = 1u << 1;    // locate: the nearer intersection lies behind the sensor
constexpr uint32_t kFlagNoFrame = 1u << 2;         // locate: no orbital frame (zero velocity, velocity along the nadir)
constexpr uint32_t kFlagNoCalibration = 1u << 3;   // a band has no count (fill or outside 0-4095)
constexpr int kFlagDarkShift = 8;                  // bit 8 + b: band b at or below the dark level
constexpr int kFlagClampShift = 16;                // bit 16 + b: band b at the upper clamp (1023 above dark)

constexpr float kFill = -999.0f;  // _FillValue of every float variable

// The calibration entry the granule was calibrated with.
struct CalEntry {
    int32_t index = -1;
    DayTime start, end;  // validity period
    bool open_ended = false;
    int entry_year = 0, entry_day = 0;  // date of the entry itself
};

// An array whose elements are left uninitialised when it is sized: the
// workers write every element of the product, each in its own lines, so the
// pages are first touched on the threads that fill them rather than zeroed
// up front on one.
template <typename T>
struct DefaultInit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInit<U>;
    };
    DefaultInit() = default;
    template <typename U>
    DefaultInit(const DefaultInit<U> &) {}
    template <typename U>
    bool operator==(const DefaultInit<U> &) const noexcept {
        return true;
    }
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
    // Arrays of a megabyte or more (every per-pixel array of a granule) are
    // asked for in transparent huge pages: a granule's 60 MB are then a few
    // dozen page faults instead of some 16,000, which the kernel would
    // otherwise serve to all the workers at once.  Each array starts at a
    // different offset into its first huge page ("colour"): arrays that all
    // began on a 2 MB boundary would have their element i in the same cache
    // sets, and a line's eight outputs would evict each other.
    T *allocate(std::size_t n) {
        if (n <= kHugeBytes / sizeof(T)) return std::allocator<T>::allocate(n);
        if (n > (std::size_t{1} << 40) / sizeof(T)) throw std::bad_alloc();
        static std::atomic<unsigned> next_colour{0};
        const std::size_t colour = next_colour.fetch_add(1, std::memory_order_relaxed) % 16;
        const std::size_t offset = kHeader + colour * (4096 + 64);
        const std::size_t bytes = (offset + n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
        char *base = static_cast<char *>(std::aligned_alloc(kHugePage, bytes));
        if (base == nullptr) throw std::bad_alloc();
        madvise(base, bytes, MADV_HUGEPAGE);  // advice only: without it the pages are small
        char *data = base + offset;
        std::memcpy(data - sizeof base, &base, sizeof base);
        return reinterpret_cast<T *>(data);
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (n <= kHugeBytes / sizeof(T)) return std::allocator<T>::deallocate(p, n);
        char *base;
        std::memcpy(&base, reinterpret_cast<char *>(p) - sizeof base, sizeof base);
        std::free(base);
    }

private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20, kHugeBytes = std::size_t{1} << 20;
    static constexpr std::size_t kHeader = 64;  // keeps the data 64-byte aligned and holds the base
};
template <typename T>
using Buffer = std::vector<T, DefaultInit<T>>;

// Everything the product holds.
struct Product {
    int lines = 0, pixels = 0;
    DayTime start;       // the granule start
    int32_t spix = 1;
    Buffer<float> calibrated;                              // [line][band][pixel]
    Buffer<float> latitude, longitude;                     // [line][pixel], degrees
    Buffer<float> solar_zenith, solar_azimuth;             // [line][pixel], degrees
    Buffer<float> sensor_zenith, sensor_azimuth;           // [line][pixel], degrees
    Buffer<uint32_t> flags;                                // [line][pixel]
    std::vector<long long> time_ms;                        // [line], ms since the start day's midnight
    std::vector<int16_t> detector;                         // [line]
    std::vector<float> wavelength;                         // [band]
    CalEntry entry;
    DayTime first_time, last_time;                         // earliest and latest line
};

// Radians to degrees in single precision: the one conversion of every angle
// and coordinate of the product.
inline float degrees(double radians) { return static_cast<float>(radians * (180.0 / 3.141592653589793)); }
// pi / 2, for zenith = 90 degrees - elevation.
constexpr double kHalfPi = 1.5707963267948966;

// Reduced Julian date (UTC) of a line time: kavu_yday_to_rjd().
double line_rjd(const DayTime &t);

// The arguments calibrate_l1a_kavu() takes for one line of a granule.
struct LineCalArgs {
    int16_t syear, sday;
    int32_t smsec;
    int16_t eday;
    int32_t msec;  // counted from the granule start day's midnight
    int32_t spix, npix, det, temp;
};
// eday: day of year of the granule's latest line.
LineCalArgs line_cal_args(const Granule &g, int line, int16_t eday);
int16_t granule_end_day(const Granule &g);

// Calibrates and locates the granule.  threads <= 0: one per processor.
// Throws Fault (KAVU_L1B_BAD_CAL naming cal_path, with the calibration's code
// and meaning) when the calibration fails.
Product process(const Granule &g, const std::string &cal_path, int threads);

}  // namespace kavu::l1b
