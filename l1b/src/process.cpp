#include "process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "fault.h"
#include "kavu.h"
#include "text.h"

namespace kavu::l1b {

double line_rjd(const DayTime &t) { return kavu_yday_to_rjd(t.year, t.day, t.msec); }

int16_t granule_end_day(const Granule &g) {
    long long latest = -1;
    int16_t day = static_cast<int16_t>(g.start.day);
    for (int i = 0; i < g.lines; ++i) {
        long long after = ms_between(g.start, DayTime{g.year[i], g.day[i], g.msec[i]});
        if (after > latest) {
            latest = after;
            day = g.day[i];
        }
    }
    return day;
}

LineCalArgs line_cal_args(const Granule &g, int line, int16_t eday) {
    LineCalArgs a;
    // Each line carries its own date: a line after midnight gives the next
    // day (and the next year after its last day), so the calibration entry
    // is chosen for the line's own date, as the kavu calibrate command does,
    // and the elapsed time counts from that date.  The start's milliseconds
    // stay part of the granule's key.
    a.syear = static_cast<int16_t>(g.year[line]);
    a.sday = static_cast<int16_t>(g.day[line]);
    a.smsec = g.start.msec;
    a.eday = eday;
    a.msec = g.msec[line];
    a.spix = g.spix;
    a.npix = g.pixels;
    a.det = g.detector[line];
    a.temp = g.temperature[line];
    return a;
}

namespace {

Fault cal_fault(const std::string &cal_path, int32_t code) {
    // A file the library cannot open: the file check says what is wrong
    // with it, in its words ("not an HDF4 file (no HDF4 signature)").
    char *msg = nullptr;
    if (code == KAVU_CAL_NO_FILE && kavu_cal_check_file(cal_path.c_str(), &msg) != KAVU_CAL_OK && msg)
        return Fault(KAVU_L1B_BAD_CAL, cal_path, msg);
    return Fault(KAVU_L1B_BAD_CAL, cal_path,
                 strprintf("calibration failed with %d (%s)", static_cast<int>(code), kavu_cal_strerror(code)));
}

// The parameter set the granule is calibrated with (for the dark levels of
// the flags) and the entry's index and validity period (for the record).
struct CalibrationRecord {
    CalEntry entry;
    std::vector<float> dcs = std::vector<float>(static_cast<size_t>(kBands) * kDetectors);
};

CalibrationRecord read_calibration(const std::string &cal_path, const LineCalArgs &a) {
    CalibrationRecord rec;
    // The entry the calibration selects for these arguments, whole, and its
    // parameter set (the library checks the file before HDF4 opens it).
    kavu_cal_entry e;
    auto params = std::make_unique<kavu_cal_params>();
    const int32_t rc = kavu_cal_select_entry(cal_path.c_str(), a.syear, a.sday, a.eday, a.msec, &e, params.get());
    if (rc != KAVU_CAL_OK) throw cal_fault(cal_path, rc);
    rec.entry.index = e.index;
    rec.entry.start = DayTime{e.start_year, e.start_day, e.start_msec};
    rec.entry.end = DayTime{e.end_year, e.end_day, e.end_msec};
    rec.entry.open_ended = e.end_year == 0;
    rec.entry.entry_year = e.entry_year;
    rec.entry.entry_day = e.entry_day;
    rec.dcs.assign(params->dcs, params->dcs + static_cast<size_t>(kBands) * kDetectors);
    return rec;
}

// The calibration of one thread: its own session, loaded once with the
// first line's arguments so that every thread calibrates with the entry a
// serial run chooses.
class LineCalibrator {
  public:
    LineCalibrator(const std::string &cal_path, const LineCalArgs &first, int npix)
        : cal_(cal_path), session_(kavu_cal_session_new()) {
        if (!session_) throw Fault(KAVU_L1B_NO_MEMORY, cal_path, "no memory for a calibration session");
        int16_t none = 0;
        float nothing = 0.0f;
        int32_t rc = call(first, 0, &none, &nothing);
        if (rc != 0) {
            kavu_cal_session_free(session_);
            throw cal_fault(cal_path, rc);
        }
        const size_t n = static_cast<size_t>(kBands) * static_cast<size_t>(npix) + static_cast<size_t>(first.spix) - 1;
        if (first.spix > 1) {
            in_.assign(n, 0);
            out_.assign(n, 0.0f);
        }
    }
    ~LineCalibrator() { kavu_cal_session_free(session_); }
    LineCalibrator(const LineCalibrator &) = delete;
    LineCalibrator &operator=(const LineCalibrator &) = delete;

    // Loads the parameter set of a line's key with the arguments given (a
    // call without pixels), so that the lines of that key that follow keep
    // it.
    void load(const LineCalArgs &a) {
        int16_t none = 0;
        float nothing = 0.0f;
        if (int32_t rc = call(a, 0, &none, &nothing); rc != 0) throw cal_fault(cal_, rc);
    }

    // counts and out: the line's 8 band rows of npix values.
    void line(const LineCalArgs &a, const int16_t *counts, float *out) {
        int32_t rc;
        if (a.spix <= 1) {
            rc = call(a, a.npix, counts, out);
        } else {
            // The library addresses pixel position j of band b at b * npix + j
            // with j from spix - 1: the rows go to that offset.
            const size_t off = static_cast<size_t>(a.spix) - 1;
            std::copy(counts, counts + static_cast<size_t>(kBands) * a.npix, in_.begin() + static_cast<long>(off));
            rc = call(a, a.npix, in_.data(), out_.data());
            std::copy(out_.begin() + static_cast<long>(off),
                      out_.begin() + static_cast<long>(off + static_cast<size_t>(kBands) * a.npix), out);
        }
        if (rc != 0) throw cal_fault(cal_, rc);
    }

  private:
    int32_t call(const LineCalArgs &a, int32_t npix, const int16_t *counts, float *out) {
        return kavu_cal_session_calibrate(session_, cal_.c_str(), a.syear, a.sday, a.smsec, a.eday, a.msec, 0, a.spix,
                                          npix, a.det, 0, 0, a.temp, counts, out);
    }

    std::string cal_;
    kavu_cal_session *session_;
    std::vector<int16_t> in_;
    std::vector<float> out_;
};

// Scratch arrays of one thread's scan lines.
struct LineScratch {
    std::vector<double> look, ground, geod, sun_topo, sensor_topo;
    std::vector<int> status;
    explicit LineScratch(size_t pixels)
        : look(2 * pixels),
          ground(3 * pixels),
          geod(3 * pixels),
          sun_topo(3 * pixels),
          sensor_topo(3 * pixels),
          status(pixels) {}
};

// The geometry of one line, written straight into the product: the pixels
// located on the ellipsoid in one call (locate_n), their geodetic
// coordinates in another (ctogd_n), then the Sun and the spacecraft seen
// from every ground point (ctotc_stations_n, a call each).
void locate_line(const Granule &g, int i, Block &p, LineScratch &s) {
    const size_t np = static_cast<size_t>(g.pixels), row = static_cast<size_t>(i - p.first) * np;
    const DayTime t{g.year[i], g.day[i], g.msec[i]};
    const double rjd = line_rjd(t);
    const double ut1 = tconv("utc:ut1", nullptr, rjd);
    const double tdt = tconv("utc:tdt", nullptr, rjd);
    const double gha = gmha(ut1);
    double sun[3] = {0.0, 0.0, 0.0};
    const bool have_sun = sunpos(sun, nullptr, tdt) == 0;

    double state[6];
    const double *pos = &g.position[static_cast<size_t>(i) * 3];
    std::copy(pos, pos + 3, state);
    std::copy(&g.velocity[static_cast<size_t>(i) * 3], &g.velocity[static_cast<size_t>(i) * 3] + 3, state + 3);
    const double *attitude = &g.attitude[static_cast<size_t>(i) * 3];

    for (size_t j = 0; j < np; ++j) {
        s.look[2 * j] = g.tilt[static_cast<size_t>(i)];
        s.look[2 * j + 1] = g.scan_angle[j];
    }
    // Misses leave their ground points alone: NaN there, which ctogd_n
    // carries through harmlessly.
    std::fill(s.ground.begin(), s.ground.end(), NAN);
    locate_n(static_cast<int64_t>(np), state, attitude, s.look.data(), s.ground.data(), s.status.data());
    ctogd_n(static_cast<int64_t>(np), s.ground.data(), s.geod.data(), nullptr, 0.0);
    // The Sun's vector is in the mean-of-date celestial frame: the hour
    // angle turns the stations into it.  (The pixels not located give NaN
    // here, and are not read.)
    if (have_sun) ctotc_stations_n(static_cast<int64_t>(np), sun, s.geod.data(), s.sun_topo.data(), nullptr, gha);
    ctotc_stations_n(static_cast<int64_t>(np), pos, s.geod.data(), s.sensor_topo.data(), nullptr, 0.0);

    for (size_t j = 0; j < np; ++j) {
        const size_t k = row + j;
        const double *ground = &s.ground[3 * j];
        const int rc = s.status[j];
        uint32_t flag = 0;
        if (rc == KAVU_LOCATE_MISS)
            flag = kFlagMissesEarth;
        else if (rc == KAVU_LOCATE_BEHIND)
            flag = kFlagBehindSensor;
        else if (!std::isfinite(ground[0]) || !std::isfinite(ground[1]) || !std::isfinite(ground[2]))
            flag = kFlagNoFrame;
        if (flag) {
            p.flags[k] |= flag;
            p.latitude[k] = p.longitude[k] = kFill;
            p.solar_zenith[k] = p.solar_azimuth[k] = p.sensor_zenith[k] = p.sensor_azimuth[k] = kFill;
            continue;
        }
        const double *geod = &s.geod[3 * j];
        p.latitude[k] = degrees(geod[0]);
        p.longitude[k] = degrees(geod[1]);
        if (have_sun) {
            const double *topo = &s.sun_topo[3 * j];
            p.solar_zenith[k] = degrees(kHalfPi - topo[1]);
            p.solar_azimuth[k] = degrees(topo[0]);
        } else {
            p.solar_zenith[k] = p.solar_azimuth[k] = kFill;
        }
        const double *topo = &s.sensor_topo[3 * j];
        p.sensor_zenith[k] = degrees(kHalfPi - topo[1]);
        p.sensor_azimuth[k] = degrees(topo[0]);
    }
}

// Fill values and flags (into flags, the line's row) of the calibrated
// values of one line: counts and out are the line's 8 band rows.
void flag_counts(const int16_t *counts, int detector, size_t np, const std::vector<float> &dcs, float *out,
                 uint32_t *flags) {
    const int e = kDetectors - 1 - detector;
    for (int b = 0; b < kBands; ++b) {
        const float dc = dcs[static_cast<size_t>(b) * kDetectors + e];
        const uint32_t dark = 1u << (kFlagDarkShift + b), clamp = 1u << (kFlagClampShift + b);
        const int16_t *row = counts + static_cast<size_t>(b) * np;
        float *values = out + static_cast<size_t>(b) * np;
        // Without branches, so that the loop runs on vectors.
        for (size_t j = 0; j < np; ++j) {
            const int16_t c = row[j];
            const bool none = c < 0 || c > kCountMax;
            // The calibration's own clamp: count - dark level in single
            // precision, limited to 0-1023.
            const float x = static_cast<float>(c) - dc;
            flags[j] |= none ? kFlagNoCalibration : (x <= 0.0f ? dark : 0u) | (x >= 1023.0f ? clamp : 0u);
            values[j] = none ? kFill : values[j];
        }
    }
}

// The least and greatest latitude and longitude of a line's located pixels.
void line_bounds(const float *lat, const float *lon, size_t np, float *bounds) {
    float lat_lo = INFINITY, lat_hi = -INFINITY, lon_lo = INFINITY, lon_hi = -INFINITY;
    for (size_t j = 0; j < np; ++j) {
        if (lat[j] == kFill) continue;
        lat_lo = std::min(lat_lo, lat[j]);
        lat_hi = std::max(lat_hi, lat[j]);
        lon_lo = std::min(lon_lo, lon[j]);
        lon_hi = std::max(lon_hi, lon[j]);
    }
    bounds[0] = lat_lo;
    bounds[1] = lat_hi;
    bounds[2] = lon_lo;
    bounds[3] = lon_hi;
}

}  // namespace

void Block::resize(int first_, int lines_, int pixels_) {
    first = first_;
    lines = lines_;
    pixels = pixels_;
    const size_t n = static_cast<size_t>(lines_) * static_cast<size_t>(pixels_);
    calibrated.resize(n * kBands);
    for (auto *v : {&latitude, &longitude, &solar_zenith, &solar_azimuth, &sensor_zenith, &sensor_azimuth})
        v->resize(n);
    flags.resize(n);
    count_flags.resize(n);
    bounds.resize(static_cast<size_t>(lines_) * 4);
}

// ---- Failures and the pool ---------------------------------------------------

void Failure::record(long long key, std::exception_ptr e) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!error_ || key < key_) {
        error_ = std::move(e);
        key_ = key;
    }
    failed_.store(true, std::memory_order_relaxed);
}

void Failure::rethrow() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_) std::rethrow_exception(error_);
}

WorkerPool::WorkerPool(int threads) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    size_ = threads;
    if (size_ == 1) return;
    barrier_ = std::make_unique<std::barrier<>>(size_);
    try {
        threads_.reserve(static_cast<size_t>(size_));
        for (int t = 0; t < size_; ++t) threads_.emplace_back(&WorkerPool::loop, this, t);
    } catch (const std::system_error &) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto &th : threads_) th.join();
        throw Fault(KAVU_L1B_NO_MEMORY, "kavu_l1b_process", "cannot start the worker threads");
    }
}

WorkerPool::~WorkerPool() {
    if (threads_.empty()) return;
    wait();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto &th : threads_) th.join();
}

void WorkerPool::start(std::vector<Phase> phases, Failure &failure) {
    if (size_ == 1) {
        for (const Phase &phase : phases) {
            try {
                phase(0);
            } catch (...) {
                failure.record(std::numeric_limits<long long>::max(), std::current_exception());
            }
        }
        return;
    }
    wait();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        phases_ = std::move(phases);
        failure_ = &failure;
        running_ = size_;
        ++generation_;
    }
    wake_.notify_all();
}

void WorkerPool::wait() {
    if (size_ == 1) return;
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [&] { return running_ == 0; });
}

void WorkerPool::loop(int worker) {
    unsigned long seen = 0;
    for (;;) {
        const std::vector<Phase> *phases;
        Failure *failure;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait(hold, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            phases = &phases_;
            failure = failure_;
        }
        for (const Phase &phase : *phases) {
            try {
                phase(worker);
            } catch (...) {
                failure->record(std::numeric_limits<long long>::max(), std::current_exception());
            }
            barrier_->arrive_and_wait();
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (--running_ == 0) done_.notify_all();
        }
    }
}

// ---- The processor -------------------------------------------------------------

// What one worker keeps from block to block: its scratch, and (for the first
// few) its calibration session.
struct Processor::Worker {
    explicit Worker(size_t pixels) : scratch(pixels) {}
    LineScratch scratch;
    std::unique_ptr<LineCalibrator> calibrator;
    size_t key = 0;  // the key the session holds
};

namespace {
// Calibration sessions load under the HDF4 lock and take about a
// millisecond, one thread after another: only the first few workers make
// one, and they take calibration work before geometry work while the others
// start on the geometry at once.
constexpr int kGeometryBlock = 4, kCalibrationBlock = 16, kCalibrators = 4;
}  // namespace

double earth_sun_distance(const DayTime &first, const DayTime &last) {
    const long long half = ms_between(first, last) / 2;
    const long long ms = first.msec + half;
    const DayTime mid =
        from_day_number(day_number(first.year, first.day) + ms / kMsPerDay, static_cast<int32_t>(ms % kMsPerDay));
    double sun[3];
    if (sunpos(sun, nullptr, tconv("utc:tdt", nullptr, line_rjd(mid))) != 0) return NAN;
    return std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]) / kAstronomicalUnit;
}

Processor::Processor(const Granule &g, const std::string &cal_path, WorkerPool &pool)
    : g_(g), cal_path_(cal_path), pool_(pool) {
    ProductInfo &p = info_;
    p.lines = g.lines;
    p.pixels = g.pixels;
    p.start = g.start;
    p.spix = g.spix;
    const size_t nl = static_cast<size_t>(g.lines);
    p.time_ms.resize(nl);
    p.detector = g.detector;
    p.wavelength = g.wavelength;
    p.band_width = g.band_width;
    p.band_irradiance = g.band_irradiance;
    for (float *v : {p.band_width.data(), p.band_irradiance.data()})
        for (int b = 0; b < kBands; ++b)
            if (std::isnan(v[b])) v[b] = kFill;
    p.position = g.position;
    p.velocity = g.velocity;
    long long first = -1, last = -1;
    for (size_t i = 0; i < nl; ++i) {
        const DayTime t{g.year[i], g.day[i], g.msec[i]};
        p.time_ms[i] = ms_between(DayTime{g.start.year, g.start.day, 0}, t);
        if (first < 0 || p.time_ms[i] < p.time_ms[static_cast<size_t>(first)]) first = static_cast<long long>(i);
        if (last < 0 || p.time_ms[i] > p.time_ms[static_cast<size_t>(last)]) last = static_cast<long long>(i);
    }
    if (nl > 0) {
        p.first_time = DayTime{g.year[static_cast<size_t>(first)], g.day[static_cast<size_t>(first)],
                               g.msec[static_cast<size_t>(first)]};
        p.last_time = DayTime{g.year[static_cast<size_t>(last)], g.day[static_cast<size_t>(last)],
                              g.msec[static_cast<size_t>(last)]};
        p.earth_sun_distance = earth_sun_distance(p.first_time, p.last_time);
    }
    eday_ = granule_end_day(g);
    // Each line's key (its date: the start's milliseconds are every key's),
    // in the order the lines first give them, and the entry each selects.
    line_key_.resize(nl);
    p.line_entry.resize(nl);
    std::vector<std::pair<int, int>> dates;
    for (size_t i = 0; i < nl; ++i) {
        const std::pair<int, int> date{g.year[i], g.day[i]};
        size_t k = std::find(dates.begin(), dates.end(), date) - dates.begin();
        if (k == dates.size()) {
            dates.push_back(date);
            CalibrationRecord cal = read_calibration(cal_path, line_cal_args(g, static_cast<int>(i), eday_));
            keys_.push_back({line_cal_args(g, static_cast<int>(i), eday_), std::move(cal.dcs)});
            bool known = false;
            for (const CalEntry &e : p.entries) known = known || e.index == cal.entry.index;
            if (!known) p.entries.push_back(cal.entry);
            key_entries_.push_back(cal.entry.index);
        }
        line_key_[i] = static_cast<uint16_t>(k);
        p.line_entry[i] = key_entries_[k];
    }
    workers_.resize(static_cast<size_t>(pool.size()));
    for (auto &w : workers_) w = std::make_unique<Worker>(static_cast<size_t>(g.pixels));
}

Processor::~Processor() = default;

std::vector<WorkerPool::Phase> Processor::phases(const int16_t *counts, Block &b, Failure &failure,
                                                 const Fetch &fetch) {
    const int first = b.first, end = b.first + b.lines;
    const size_t np = static_cast<size_t>(g_.pixels);
    const int calibrators = std::min(pool_.size(), kCalibrators);
    next_cal_.store(first);
    next_geo_.store(first);
    // Two queues of small blocks of lines: the calibration (with the count
    // flags and fill values) and the geometry.  The calibration flags go to
    // an array of their own (a line's two parts may run on two threads at
    // the same time), merged in the second phase.
    auto compute = [this, counts, &b, &failure, first, end, np, calibrators, fetch](int index) {
        Worker &w = *workers_[static_cast<size_t>(index)];
        long long current = -1;
        try {
            if (index < calibrators) {
                if (!w.calibrator) {
                    w.calibrator = std::make_unique<LineCalibrator>(cal_path_, keys_[0].first, g_.pixels);
                    w.key = 0;
                }
                for (int begin; (begin = next_cal_.fetch_add(kCalibrationBlock)) < end;) {
                    const int stop = std::min(begin + kCalibrationBlock, end);
                    if (fetch) {
                        current = begin;
                        fetch(begin, stop - begin);
                    }
                    for (int i = begin; i < stop; ++i) {
                        current = i;
                        const size_t row = static_cast<size_t>(i - first) * np, off = row * kBands;
                        const int16_t *line_counts = counts + off;
                        float *out = b.calibrated.data() + off;
                        const size_t key = line_key_[static_cast<size_t>(i)];
                        if (key != w.key) {
                            w.calibrator->load(keys_[key].first);
                            w.key = key;
                        }
                        w.calibrator->line(line_cal_args(g_, i, eday_), line_counts, out);
                        uint32_t *flags = b.count_flags.data() + row;
                        std::fill_n(flags, np, 0u);
                        flag_counts(line_counts, g_.detector[static_cast<size_t>(i)], np, keys_[key].dcs, out, flags);
                    }
                }
            }
            for (int begin; (begin = next_geo_.fetch_add(kGeometryBlock)) < end;) {
                for (int i = begin; i < std::min(begin + kGeometryBlock, end); ++i) {
                    current = i;
                    const size_t row = static_cast<size_t>(i - first) * np;
                    std::fill_n(b.flags.begin() + static_cast<long>(row), np, 0u);
                    locate_line(g_, i, b, w.scratch);
                    line_bounds(b.latitude.data() + row, b.longitude.data() + row, np,
                                b.bounds.data() + static_cast<size_t>(i - first) * 4);
                }
            }
        } catch (...) {
            failure.record(current, std::current_exception());
            next_cal_.store(end);
            next_geo_.store(end);
        }
    };
    // Each worker merges every size-th line's flags.
    auto merge = [this, &b, &failure, np](int index) {
        if (failure.failed()) return;
        for (size_t i = static_cast<size_t>(index); i < static_cast<size_t>(b.lines);
             i += static_cast<size_t>(pool_.size()))
            for (size_t k = i * np; k < (i + 1) * np; ++k) b.flags[k] |= b.count_flags[k];
    };
    return {compute, merge};
}

Product process(const Granule &g, const std::string &cal_path, int threads) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    WorkerPool pool(std::max(1, std::min(threads, g.lines)));
    Processor processor(g, cal_path, pool);
    Product p;
    p.info = processor.info();
    p.values.resize(0, g.lines, g.pixels);
    Failure failure;
    pool.run(processor.phases(g.counts.data(), p.values, failure), failure);
    failure.rethrow();
    return p;
}

}  // namespace kavu::l1b
