// Calibration from many threads: the cost of a cached line through the
// thread's default cache and through an explicit session, the throughput of
// cached lines from 1, 2, 4, 8 and all hardware threads at once (each its
// own line, its own default cache), and reloads when 16 threads change
// granule together (every reload serialised by the HDF4 lock).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "caltable_writer.h"
#include "floors.h"
#include "kavu.h"

namespace kavu_bench {
namespace {

namespace ct = kavu::caltable;

constexpr int kPixels = KAVU_SCAN_POSITIONS;
constexpr std::size_t kLine = static_cast<std::size_t>(KAVU_NBANDS) * kPixels;
constexpr int kLinesPerBatch = 8192;  // cached lines per thread per iteration (about 7 ms)
constexpr int kReloadsPerThread = 4;  // reloads per thread per iteration
constexpr int kReloadThreads = 16;
constexpr int32_t kTemp = 21;

// Two granules of the sample table, covered by different entries.
struct Granule {
    int16_t syear, sday;
    int32_t smsec;
    int16_t eday;
};
constexpr Granule kGranules[2] = {{2021, 172, 36000000, 172}, {2010, 100, 36000000, 100}};

// A fixed set of threads that run one function together, once per call of
// run(), and keep their default caches from one call to the next.
class Pool {
  public:
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    int size() const { return static_cast<int>(threads_.size()); }
    void run(const std::function<void(int)> &fn) {
        std::unique_lock<std::mutex> lock(m_);
        fn_ = &fn;
        busy_ = size();
        ++generation_;
        wake_.notify_all();
        done_.wait(lock, [this] { return busy_ == 0; });
    }

  private:
    void work(int index) {
        unsigned long seen = 0;
        for (;;) {
            const std::function<void(int)> *fn;
            {
                std::unique_lock<std::mutex> lock(m_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (quit_) return;
                fn = fn_;
            }
            (*fn)(index);
            std::lock_guard<std::mutex> lock(m_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable wake_, done_;
    const std::function<void(int)> *fn_ = nullptr;
    unsigned long generation_ = 0;
    int busy_ = 0;
    bool quit_ = false;
};

// One line's counts and output per thread, each on its own pages.
struct LineBuffers {
    std::vector<int16_t> counts = std::vector<int16_t>(kLine);
    std::vector<float> out = std::vector<float>(kLine);
    explicit LineBuffers(unsigned seed) {
        uint32_t x = seed * 2654435761u + 1u;
        for (int16_t &c : counts) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<int16_t>(20 + x % 1000);
        }
    }
};

struct State {
    std::string path;
    bool ok = false;
    std::string error;
    std::vector<std::unique_ptr<LineBuffers>> lines;  // one per hardware thread
};
State *g = nullptr;

int32_t calibrate_default(const Granule &gr, int32_t msec, int det, LineBuffers &b) {
    return calibrate_l1a_kavu(g->path.c_str(), gr.syear, gr.sday, gr.smsec, gr.eday, msec, 0, 1, kPixels, det, 0, 0,
                              kTemp, b.counts.data(), b.out.data());
}

int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

std::vector<int> thread_counts() {
    std::vector<int> counts{1, 2, 4, 8};
    if (hardware_threads() > 8) counts.push_back(hardware_threads());
    return counts;
}

// Runs n * kLinesPerBatch calls of line(i, buffers) per iteration on n
// threads, each with its own buffers.  The lines are handed out in chunks
// of kChunk from one counter, as a processor's queue of scan lines would: a
// thread the machine runs more slowly takes fewer chunks, so the time is
// that of the work itself and not of the slowest thread.  A first round is
// untimed, so that every default cache is loaded.  Returns whether every
// call succeeded.
constexpr int kChunk = 64;

bool run_threads(benchmark::State &state, int n, bool (*line)(int, LineBuffers &)) {
    Pool pool(n);
    std::atomic<int> failed{0};
    std::atomic<int> next{0};
    const int total = n * kLinesPerBatch;
    const std::function<void(int)> batch = [&](int t) {
        LineBuffers &b = *g->lines[static_cast<std::size_t>(t)];
        int bad = 0;
        for (int first = next.fetch_add(kChunk); first < total; first = next.fetch_add(kChunk)) {
            for (int i = first; i < first + kChunk && i < total; ++i) {
                bad += !line(i, b);
                benchmark::ClobberMemory();
            }
        }
        failed.fetch_add(bad);
    };
    next = 0;
    pool.run(batch);
    for (auto _ : state) {
        next = 0;
        pool.run(batch);
    }
    return failed.load() == 0;
}

void register_cases() {
    // One cached line on the calling thread: through its default cache (a
    // thread-local lookup) and through a session (none).
    add_case("kavu/line/default", 1, [](benchmark::State &state) {
        if (!g->ok) state.SkipWithError(g->error.c_str());
        LineBuffers &b = *g->lines[0];
        int det = 0;
        int32_t msec = 43200000;
        if (g->ok && calibrate_default(kGranules[0], msec, 0, b) != 0) state.SkipWithError("calibration failed");
        for (auto _ : state) {
            calibrate_default(kGranules[0], msec, det, b);
            benchmark::ClobberMemory();
            det = det == 95 ? 0 : det + 1;
            ++msec;
        }
    });
    add_case("kavu/line/session", 1, [](benchmark::State &state) {
        if (!g->ok) state.SkipWithError(g->error.c_str());
        kavu_cal_session *s = kavu_cal_session_new();
        LineBuffers &b = *g->lines[0];
        const Granule &gr = kGranules[0];
        int det = 0;
        int32_t msec = 43200000;
        auto line = [&] {
            return kavu_cal_session_calibrate(s, g->path.c_str(), gr.syear, gr.sday, gr.smsec, gr.eday, msec, 0, 1,
                                              kPixels, det, 0, 0, kTemp, b.counts.data(), b.out.data());
        };
        if (g->ok && line() != 0) state.SkipWithError("calibration failed");
        for (auto _ : state) {
            line();
            benchmark::ClobberMemory();
            det = det == 95 ? 0 : det + 1;
            ++msec;
        }
        kavu_cal_session_free(s);
    });

    // Cached lines from n threads at once, and the int16-to-float
    // conversion of the same lines from as many threads (how far this
    // machine lets n threads scale a job that stays in each core's cache).
    // The time per call is wall time per line of all threads together.
    for (int n : thread_counts()) {
        add_case("kavu/threads/" + std::to_string(n), static_cast<double>(n) * kLinesPerBatch,
                 [n](benchmark::State &state) {
                     if (!g->ok) state.SkipWithError(g->error.c_str());
                     const bool ok = g->ok && run_threads(state, n, [](int i, LineBuffers &b) {
                                         return calibrate_default(kGranules[0], 43200000 + i, i % 96, b) == 0;
                                     });
                     if (g->ok && !ok) state.SkipWithError("calibration failed");
                 });
        add_case("floor/threads/" + std::to_string(n), static_cast<double>(n) * kLinesPerBatch,
                 [n](benchmark::State &state) {
                     run_threads(state, n, [](int, LineBuffers &b) {
                         conversion_floor(b.counts.data(), b.out.data(), kLine);
                         return true;
                     });
                 });
    }

    // Reloads: each call changes granule, so each reloads.  One thread
    // alone, then 16 at once; time per call is wall time per reload of all
    // threads together.
    for (int n : {1, kReloadThreads}) {
        add_case("kavu/reload/" + std::to_string(n), static_cast<double>(n) * kReloadsPerThread,
                 [n](benchmark::State &state) {
                     if (!g->ok) state.SkipWithError(g->error.c_str());
                     Pool pool(n);
                     int failed = 0;
                     std::mutex failed_m;
                     const std::function<void(int)> batch = [&](int t) {
                         LineBuffers &b = *g->lines[static_cast<std::size_t>(t) % g->lines.size()];
                         int bad = 0;
                         for (int i = 0; i < kReloadsPerThread; ++i)
                             bad += calibrate_default(kGranules[(t + i) % 2], 43200000, i, b) != 0;
                         std::lock_guard<std::mutex> lock(failed_m);
                         failed += bad;
                     };
                     for (auto _ : state) pool.run(batch);
                     if (failed > 0) state.SkipWithError("calibration failed");
                 });
    }
}

void add_rows() {
    const char *line = "Calibration from threads (one call = one scan line, 8 bands x 1044 pixels)";
    add_row({line,
             "calibrate_l1a_kavu, line in cache",
             "kavu/line/default",
             "kavu_cal_session_calibrate, same",
             {"kavu/line/session"}});
    const char *tp = "Cached lines from n threads at once (ns per line, all threads together; peer: 1 thread)";
    for (int n : thread_counts()) {
        if (n == 1) continue;
        Row row{tp,
                "calibrate_l1a_kavu, " + std::to_string(n) + " threads",
                "kavu/threads/" + std::to_string(n),
                "calibrate_l1a_kavu, 1 thread",
                {"kavu/threads/1"}};
        if (n == hardware_threads() && n >= 15) {
            row.goal = Goal::MinSpeedup;
            row.goal_value = 10.0;
        }
        add_row(row);
    }
    add_derived([](const Lookup &look) {
        std::string text = "machine scaling: the int16->float conversion from n threads runs";
        for (int n : thread_counts()) {
            if (n == 1) continue;
            const auto one = look("floor/threads/1"), many = look("floor/threads/" + std::to_string(n));
            if (!one || !many || !one->error.empty() || !many->error.empty()) return text + " (not measured)";
            char buf[64];
            std::snprintf(buf, sizeof buf, " %.1fx (%d)", one->median / many->median, n);
            text += buf;
        }
        text += " as fast as from one thread";
        const int all = thread_counts().back();
        const auto k1 = look("kavu/threads/1"), kn = look("kavu/threads/" + std::to_string(all));
        const auto f1 = look("floor/threads/1"), fn = look("floor/threads/" + std::to_string(all));
        if (k1 && kn && f1 && fn && k1->error.empty() && kn->error.empty()) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "; calibrate_l1a_kavu from %d threads scales %.0f%% as well", all,
                          100.0 * (k1->median / kn->median) / (f1->median / fn->median));
            text += buf;
        }
        return text;
    });
    const char *rl = "Reloads, every call a granule change (ns per reload, all threads together)";
    add_row({rl, "16 threads reloading at once", "kavu/reload/16", "one thread reloading alone", {"kavu/reload/1"}});
    add_derived([](const Lookup &look) {
        const auto one = look("kavu/reload/1"), many = look("kavu/reload/16");
        if (!one || !many || !one->error.empty() || !many->error.empty())
            return std::string("reload under contention: not measured");
        char buf[300];
        std::snprintf(buf, sizeof buf,
                      "reload under contention: 16 threads changing granule together reload %.2fx as fast "
                      "in all as one thread alone (the HDF4 lock lets one reload at a time); each waits "
                      "about %.0f us for its reload, against %.0f us alone",
                      one->median / many->median, many->median * kReloadThreads / 1000.0, one->median / 1000.0);
        return std::string(buf);
    });
}

}  // namespace

bool setup_threads(const std::string &workdir) {
    g = new State;
    g->path = workdir + "/caltable_threads.hdf";
    for (int t = 0; t < std::max(hardware_threads(), kReloadThreads); ++t)
        g->lines.push_back(std::make_unique<LineBuffers>(static_cast<unsigned>(t)));
    g->ok = ct::write_caltable(g->path, ct::sample_entries(), &g->error);
    if (!g->ok) {
        if (g->error.empty()) g->error = "writer failed";
        add_check("threads: the table file could not be written (" + g->error + ")", false);
    } else {
        // A line of every granule gives the same bits from another thread.
        std::vector<float> here(kLine), there(kLine);
        bool same = true;
        for (const Granule &gr : kGranules) {
            LineBuffers &b = *g->lines[0];
            same = same && calibrate_default(gr, 43200000, 7, b) == 0;
            here = b.out;
            std::thread([&] { same = same && calibrate_default(gr, 43200000, 7, b) == 0; }).join();
            same = same && std::memcmp(here.data(), b.out.data(), kLine * sizeof(float)) == 0;
        }
        add_check("calibrate_l1a_kavu on another thread: the same bits as on this one", same);
    }
    register_cases();
    add_rows();
    return g->ok;
}

void teardown_threads() {
    delete g;
    g = nullptr;
}

}  // namespace kavu_bench
