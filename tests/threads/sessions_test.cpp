// Calibration from many threads at once, explicit sessions, their reset, and
// the HDF4 lock.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "calibration/cal_fixture.h"
#include "reliability/heap_count.h"
#include "threads/thread_fixture.h"

namespace {

using namespace threadtest;
using caltest::TempFile;
namespace ct = kavu::caltable;

std::vector<ct::Entry> scaled_entries(float slope_factor) {
    std::vector<ct::Entry> entries = ct::sample_entries();
    for (ct::Entry &e : entries)
        for (float &s : e.slopes) s *= slope_factor;
    return entries;
}

// Every line of every thread's plan calibrated serially through one session.
std::vector<std::vector<LineResult>> serial(const std::vector<Granule> &granules,
                                            const std::vector<std::vector<LineSpec>> &plans) {
    kavu_cal_session *s = kavu_cal_session_new();
    std::vector<std::vector<LineResult>> results;
    for (const auto &plan : plans) {
        results.emplace_back();
        for (const LineSpec &l : plan) results.back().push_back(run_line(granules, l, s));
    }
    kavu_cal_session_free(s);
    return results;
}

// Runs each plan on its own thread, all released together; threads whose
// use_session entry is set calibrate through a session of their own, the
// others through their default cache.
std::vector<std::vector<LineResult>> threaded(const std::vector<Granule> &granules,
                                              const std::vector<std::vector<LineSpec>> &plans,
                                              const std::vector<bool> &use_session) {
    std::vector<std::vector<LineResult>> results(plans.size());
    std::atomic<int> waiting{static_cast<int>(plans.size())};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < plans.size(); ++t)
        threads.emplace_back([&, t] {
            kavu_cal_session *s = use_session[t] ? kavu_cal_session_new() : nullptr;
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (const LineSpec &l : plans[t]) results[t].push_back(run_line(granules, l, s));
            kavu_cal_session_free(s);
        });
    for (std::thread &th : threads) th.join();
    return results;
}

void expect_same(const std::vector<std::vector<LineResult>> &got, const std::vector<std::vector<LineResult>> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < got.size(); ++t) {
        ASSERT_EQ(got[t].size(), want[t].size());
        for (std::size_t i = 0; i < got[t].size(); ++i)
            EXPECT_TRUE(got[t][i] == want[t][i])
                << "thread " << t << " line " << i << ": code " << got[t][i].code << ", serial " << want[t][i].code;
    }
}

TEST(CalibrationThreads, EightThreadsOneTableGiveTheSerialBits) {
    TempFile file("one-table");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    const std::vector<Granule> granules{{file.path()}};
    // The same granule on every thread, each with counts of its own.
    std::vector<std::vector<LineSpec>> plans;
    for (uint32_t t = 0; t < 8; ++t) plans.push_back(line_plan(120, 120, {0}, 1000 * t));
    const auto want = serial(granules, plans);
    for (const auto &r : want[0]) ASSERT_EQ(r.code, 0);
    expect_same(threaded(granules, plans, std::vector<bool>(8, false)), want);
}

TEST(CalibrationThreads, GranuleChangesOnEveryThreadGiveTheSerialBits) {
    TempFile a("table-a"), b("table-b");
    caltest::write_or_fail(a.path(), ct::sample_entries());
    caltest::write_or_fail(b.path(), scaled_entries(1.5f));
    // Three granules over two tables (two of them differ only in the start
    // time, and so select other entries); every thread changes granule every
    // few lines, half through sessions, half through their default cache.
    std::vector<Granule> granules{{a.path()}, {b.path()}, {a.path(), 2006, 40, 500, 40}};
    std::vector<std::vector<LineSpec>> plans;
    for (int t = 0; t < 8; ++t) {
        std::vector<int> order{t % 3, (t + 1) % 3, (t + 2) % 3};
        plans.push_back(line_plan(90, 3 + t % 4, order, 5000u * static_cast<uint32_t>(t)));
    }
    const auto want = serial(granules, plans);
    std::vector<bool> use_session;
    for (int t = 0; t < 8; ++t) use_session.push_back(t % 2 == 1);
    expect_same(threaded(granules, plans, use_session), want);
}

TEST(CalibrationSessions, SameResultsAndCodesAsTheDefaultCache) {
    TempFile file("same");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    const std::vector<Granule> granules{{file.path()}, {"/nonexistent/kavu-cal.hdf"}, {file.path(), 1990, 1, 0, 1}};
    kavu_cal_session *s = kavu_cal_session_new();
    ASSERT_NE(s, nullptr);
    // Success, a missing file (-1), no entry covering 1990 (-3), then the
    // arguments refused before anything is touched (-5).
    std::vector<LineSpec> plan = line_plan(6, 2, {0, 1, 2}, 7);
    LineSpec bad_det = plan[0], bad_npix = plan[0], bad_range = plan[0];
    bad_det.det = 96;
    bad_npix.npix = -1;
    bad_range.spix = 32000;
    bad_range.npix = 770;
    for (const LineSpec &l : {bad_det, bad_npix, bad_range}) plan.push_back(l);
    const int32_t expected[] = {0, 0, -1, -1, -3, -3, -5, -5, -5};
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(i);
        const LineResult by_session = run_line(granules, plan[i], s);
        EXPECT_EQ(by_session.code, expected[i]);
        EXPECT_TRUE(by_session == run_line(granules, plan[i], nullptr));
    }
    kavu_cal_session_free(s);

    // A null session is refused like bad arguments, with nothing written.
    LineSpec l = line_plan(1, 1, {0}, 1)[0];
    const std::vector<int16_t> counts = counts_of(l);
    std::vector<float> out(l.values(), kUnwritten);
    EXPECT_EQ(kavu_cal_session_calibrate(nullptr, file.c_str(), 2021, 172, 36000000, 172, l.msec, 0, l.spix, l.npix,
                                         l.det, 0, 0, l.temp, counts.data(), out.data()),
              KAVU_CAL_BAD_ARGS);
    for (float v : out) ASSERT_EQ(v, kUnwritten);
    kavu_cal_session_free(nullptr);
    kavu_cal_session_reset(nullptr);
}

// The cache compares the path, not the file: a table rewritten at the same
// path is served from the cache until the cache is reset.  Two sessions and
// the default cache each hold their own set, so calls through one never
// reload another.
TEST(CalibrationSessions, EachHoldsItsOwnSetUntilReset) {
    TempFile file("rewritten");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    const std::vector<Granule> granules{{file.path()}, {file.path(), 2006, 40, 500, 40}};
    const LineSpec l0 = line_plan(1, 1, {0}, 11)[0];
    LineSpec l1 = l0;
    l1.granule = 1;

    kavu_cal_session *a = kavu_cal_session_new(), *b = kavu_cal_session_new();
    const LineResult a_old = run_line(granules, l0, a), b_old = run_line(granules, l1, b);
    const LineResult d_old = run_line(granules, l1, nullptr);
    ASSERT_EQ(a_old.code, 0);
    ASSERT_EQ(b_old.code, 0);
    ASSERT_TRUE(d_old == b_old);

    caltest::write_or_fail(file.path(), scaled_entries(2.0f));
    // Interleaved, each still on its first set.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(run_line(granules, l0, a) == a_old);
        EXPECT_TRUE(run_line(granules, l1, b) == b_old);
        EXPECT_TRUE(run_line(granules, l1, nullptr) == d_old);
    }
    kavu_cal_session_reset(a);
    const LineResult a_new = run_line(granules, l0, a);
    ASSERT_EQ(a_new.code, 0);
    EXPECT_FALSE(a_new == a_old);
    EXPECT_TRUE(run_line(granules, l1, b) == b_old);
    EXPECT_TRUE(run_line(granules, l1, nullptr) == d_old);

    kavu_cal_reset();
    const LineResult d_new = run_line(granules, l1, nullptr);
    EXPECT_FALSE(d_new == d_old);
    EXPECT_TRUE(run_line(granules, l1, b) == b_old);
    kavu_cal_session_reset(b);
    EXPECT_TRUE(run_line(granules, l1, b) == d_new);
    kavu_cal_session_free(a);
    kavu_cal_session_free(b);

    // Another thread's default cache is its own, and resetting a thread that
    // never calibrated does nothing.
    std::thread([] { kavu_cal_reset(); }).join();
}

TEST(CalibrationThreads, DefaultCacheIsReleasedAtThreadExit) {
    TempFile file("thread-exit");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    const std::vector<Granule> granules{{file.path()}};
    const LineSpec l = line_plan(1, 1, {0}, 3)[0];
    auto one_thread = [&] { std::thread([&] { ASSERT_EQ(run_line(granules, l, nullptr).code, 0); }).join(); };
    // Warm-up: HDF4 keeps the tables of its first open.
    for (int i = 0; i < 3; ++i) one_thread();
    const heap_count before = heap_count_now();
    // A cache left behind by each thread would be a block of some 15 KB.
    for (int i = 0; i < 20; ++i) one_thread();
    EXPECT_EQ(reliability::heap_moved(before, heap_count_now()), "");
}

// Waits for a result another thread produces; a result that does not come
// within a minute means the thread is blocked (a deadlock, not slowness).
template <typename T>
bool arrives(std::future<T> &f) {
    return f.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

TEST(Hdf4Lock, RecursiveAndNotTakenForACachedLine) {
    TempFile file("lock");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    const std::vector<Granule> granules{{file.path()}};
    const LineSpec l = line_plan(1, 1, {0}, 5)[0];

    // A thread holding the lock (twice) may call the library's readers.
    kavu_hdf4_lock();
    kavu_hdf4_lock();
    kavu_cal_session *s = kavu_cal_session_new();
    const LineResult want = run_line(granules, l, s);
    ASSERT_EQ(want.code, 0);

    // While it holds the lock, another thread calibrates from the session's
    // loaded cache (the session is handed over for the time).
    std::future<LineResult> cached = std::async(std::launch::async, [&] { return run_line(granules, l, s); });
    const bool cached_arrived = arrives(cached);
    kavu_hdf4_unlock();
    EXPECT_TRUE(cached_arrived) << "a cached line waited for the HDF4 lock";
    EXPECT_TRUE(cached.get() == want);

    // Released as many times as taken, the lock lets another thread reload.
    kavu_hdf4_unlock();
    kavu_cal_session_reset(s);
    std::future<LineResult> reloaded = std::async(std::launch::async, [&] { return run_line(granules, l, s); });
    ASSERT_TRUE(arrives(reloaded)) << "the HDF4 lock was still held";
    EXPECT_TRUE(reloaded.get() == want);
    kavu_cal_session_free(s);
}

}  // namespace
