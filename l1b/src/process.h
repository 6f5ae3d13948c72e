// The processing of a granule: calibration of every scan line, location of
// every pixel, the solar and sensor angles and the quality flags, all from
// libkavu's functions, on a pool of threads.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "l1a.h"

namespace kavu::l1b {

// Quality flags of a pixel (the variable quality_flags).
constexpr uint32_t kFlagMissesEarth = 1u << 0;    // locate: the line of sight misses the ellipsoid
constexpr uint32_t kFlagBehindSensor = 1u << 1;   // locate: the nearer intersection lies behind the sensor
constexpr uint32_t kFlagNoFrame = 1u << 2;        // locate: no orbital frame (zero velocity, velocity along the nadir)
constexpr uint32_t kFlagNoCalibration = 1u << 3;  // a band has no count (fill or outside 0-4095)
constexpr int kFlagDarkShift = 8;                 // bit 8 + b: band b at or below the dark level
constexpr int kFlagClampShift = 16;               // bit 16 + b: band b at the upper clamp (1023 above dark)

constexpr float kFill = -999.0f;  // _FillValue of every float variable

// A calibration entry lines were calibrated with.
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

// What the product records besides the per-pixel values: all of it is
// known once the granule is read and the calibration entry chosen, before
// any line is processed.
struct ProductInfo {
    int lines = 0, pixels = 0;
    DayTime start;  // the granule start
    int32_t spix = 1;
    std::vector<long long> time_ms;          // [line], ms since the start day's midnight
    std::vector<int16_t> detector;           // [line]
    std::vector<float> wavelength;           // [band]
    std::vector<float> band_width;           // [band], nm; the fill value where the granule states none
    std::vector<float> band_irradiance;      // [band], mW cm-2 um-1; likewise
    std::vector<double> position, velocity;  // [line][3], the granule's ephemeris
    // The calibration entries the lines were calibrated with, each once, in
    // the order of the first line of each; and each line's entry (its
    // record in the table's CalTime).
    std::vector<CalEntry> entries;
    std::vector<int32_t> line_entry;  // [line]
    DayTime first_time, last_time;    // earliest and latest line
    // Sun-Earth distance, au, at the middle of [first_time, last_time]:
    // |sunpos(tdt)| / kAstronomicalUnit.
    double earth_sun_distance = 0.0;
};

// The astronomical unit, m (IAU 2012 Resolution B2).
constexpr double kAstronomicalUnit = 149597870700.0;

// The Sun-Earth distance (au) at the time halfway from first to last (the
// half of the span in whole milliseconds, rounded down): |sunpos(tdt)| /
// kAstronomicalUnit with tdt = tconv("utc:tdt") of the UTC time; NaN when
// sunpos fails.
double earth_sun_distance(const DayTime &first, const DayTime &last);

// The per-pixel values of the lines [first, first + lines) of a granule.
struct Block {
    int first = 0, lines = 0, pixels = 0;
    Buffer<float> calibrated;                     // [line][band][pixel]
    Buffer<float> latitude, longitude;            // [line][pixel], degrees
    Buffer<float> solar_zenith, solar_azimuth;    // [line][pixel], degrees
    Buffer<float> sensor_zenith, sensor_azimuth;  // [line][pixel], degrees
    Buffer<uint32_t> flags;                       // [line][pixel]
    Buffer<uint32_t> count_flags;                 // [line][pixel], merged into flags
    // [line][4]: least and greatest latitude and longitude of the line's
    // located pixels (+inf, -inf when none is).
    std::vector<float> bounds;

    // Sizes every array for lines [first, first + lines); the values are
    // left for the processing to write.
    void resize(int first, int lines, int pixels);
};

// A whole granule's product in memory.
struct Product {
    ProductInfo info;
    Block values;
};

// The failure of a run of work spread over threads: of all the failures
// recorded, the one of the lowest key (the earliest scan line, say) is kept,
// whatever the timing.
class Failure {
  public:
    void record(long long key, std::exception_ptr e);
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Throws the kept failure, if any.
    void rethrow() const;

  private:
    mutable std::mutex mutex_;
    std::atomic<bool> failed_{false};
    long long key_ = 0;
    std::exception_ptr error_;
};

// Worker threads that run a sequence of phases together: every worker runs
// phase k (given its index) before any starts phase k + 1.  With one worker
// the phases run on the calling thread, at start().
class WorkerPool {
  public:
    using Phase = std::function<void(int worker)>;
    // threads <= 0: one per online processor.  Fault KAVU_L1B_NO_MEMORY when
    // the threads cannot be started.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    int size() const { return size_; }
    // Starts the phases; the caller may do other work until wait().  An
    // exception a phase lets out is recorded in `failure` with the greatest
    // key.  One sequence at a time.
    void start(std::vector<Phase> phases, Failure &failure);
    // Returns when the started phases are done (at once if none are).
    void wait();
    void run(std::vector<Phase> phases, Failure &failure) {
        start(std::move(phases), failure);
        wait();
    }

  private:
    void loop(int worker);
    int size_ = 1;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<Phase> phases_;
    Failure *failure_ = nullptr;
    std::unique_ptr<std::barrier<>> barrier_;
    unsigned long generation_ = 0;
    int running_ = 0;
    bool stop_ = false;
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

// The calibration and location of a granule, block of lines by block of
// lines, on a pool of workers.  Each of the first few workers keeps a
// calibration session of its own for the whole granule.  g holds the
// granule's per-line data (its counts are not used: each block's come with
// it) and must outlive the processor.  Throws Fault (KAVU_L1B_BAD_CAL
// naming cal_path, with the calibration's code and meaning) when the
// calibration entry cannot be read.
class Processor {
  public:
    Processor(const Granule &g, const std::string &cal_path, WorkerPool &pool);
    ~Processor();
    Processor(const Processor &) = delete;
    Processor &operator=(const Processor &) = delete;

    const ProductInfo &info() const { return info_; }

    // The phases that fill `block` (sized for its lines) from its counts
    // ([line][band][pixel] of the block's lines, kept alive until the phases
    // are done).  A failure goes to `failure`, keyed by scan line (a session
    // that cannot be made before every line).  With `fetch`, the counts are
    // not there yet: the workers call fetch(first, lines) for the granule's
    // lines [first, first + lines) before they read them, from several
    // threads at once.
    using Fetch = std::function<void(int first, int lines)>;
    std::vector<WorkerPool::Phase> phases(const int16_t *counts, Block &block, Failure &failure,
                                          const Fetch &fetch = {});

  private:
    struct Worker;
    const Granule &g_;
    std::string cal_path_;
    WorkerPool &pool_;
    ProductInfo info_;
    int16_t eday_ = 0;
    // The calibration keys of the granule: each date its lines carry (with
    // the start's milliseconds), loaded with the arguments of the first
    // line of that date, so that every session calibrates a line with the
    // entry a serial run chooses for it; the dark levels of the key's entry
    // for the flags.
    struct Key {
        LineCalArgs first;
        std::vector<float> dcs;
    };
    std::vector<Key> keys_;
    std::vector<int32_t> key_entries_;  // per key, its entry
    std::vector<uint16_t> line_key_;    // [line]
    std::vector<std::unique_ptr<Worker>> workers_;
    // The queues of the block being processed.
    std::atomic<int> next_cal_{0}, next_geo_{0};
};

// Calibrates and locates the whole granule in memory (its counts included)
// on `threads` workers (<= 0: one per processor).
Product process(const Granule &g, const std::string &cal_path, int threads);

}  // namespace kavu::l1b
