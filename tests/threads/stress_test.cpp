// Sixteen threads calibrating at once over four tables, two of them broken,
// with granule changes every few lines, sessions and default caches mixed,
// cache resets, the program's own HDF4 calls under the library's lock, and
// one thread setting the time-scale offsets while the others convert.  Every
// line must give the code and bits of the same line calibrated serially.
// Run under ThreadSanitizer in CI.
#include "kavu.hpp"

#include <hdf.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "calibration/cal_fixture.h"
#include "threads/thread_fixture.h"

namespace {

using namespace threadtest;
using caltest::TempFile;
namespace ct = kavu::caltable;

constexpr int kThreads = 16;
constexpr int kLinesPerThread = 48;

// The program's own use of HDF4 (a processor reading its granule): open a
// table, look a Vdata up, close it, all under the library's lock.
bool own_hdf4_read(const std::string &path) {
    const kavu::Hdf4Lock hold;
    const int32 f = Hopen(path.c_str(), DFACC_READ, 0);
    if (f == FAIL) return false;
    bool ok = Vinitialize(f) != FAIL && VSfind(f, "CalTime") > 0;
    ok = Vfinish(f) != FAIL && ok;
    return Hclose(f) != FAIL && ok;
}

struct Conversion {
    const char *spec;
    std::set<double> allowed;
};
constexpr double kT = 59381.4;
const double kTdtUtc[2] = {69.184, 64.5};
const double kUt1Utc[2] = {-0.1875, 0.3125};

TEST(CalibrationStress, SixteenThreadsMatchTheSerialBits) {
    TempFile good_a("good-a"), good_b("good-b"), no_slopes("no-slopes"), not_hdf("not-hdf");
    caltest::write_or_fail(good_a.path(), ct::sample_entries());
    std::vector<ct::Entry> b_entries = ct::sample_entries();
    for (ct::Entry &e : b_entries)
        for (float &d : e.dcs) d += 3.25f;
    caltest::write_or_fail(good_b.path(), b_entries);
    std::vector<ct::Table> broken = ct::standard_tables(ct::sample_entries());
    ASSERT_TRUE(ct::remove_table(broken, "Slopes"));
    caltest::write_or_fail(no_slopes.path(), broken);
    if (std::FILE *f = std::fopen(not_hdf.c_str(), "wb")) {
        std::fputs("not a calibration table\n", f);
        std::fclose(f);
    }

    // Granules: good ones over both good tables and several start times
    // (other entries), one no entry covers (-3), one of each broken table.
    const std::vector<Granule> granules{
        {good_a.path()},
        {good_b.path()},
        {good_a.path(), 2006, 40, 500, 40},
        {good_b.path(), 2016, 366, 86000000, 1},
        {good_a.path(), 1990, 1, 0, 1},
        {no_slopes.path()},
        {not_hdf.path()},
    };
    const int32_t granule_code[] = {0, 0, 0, 0, KAVU_CAL_NO_ENTRY, KAVU_CAL_BAD_TABLE, KAVU_CAL_NO_FILE};

    std::vector<std::vector<LineSpec>> plans;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> order;
        for (int k = 0; k < 7; ++k) order.push_back((t + 3 * k) % 7);
        plans.push_back(line_plan(kLinesPerThread, 2 + t % 4, order, 10000u * static_cast<uint32_t>(t)));
    }

    // The serial result of every line, through one session.
    std::vector<std::vector<LineResult>> want(plans.size());
    {
        kavu::CalSession s;
        for (std::size_t t = 0; t < plans.size(); ++t)
            for (const LineSpec &l : plans[t]) {
                want[t].push_back(run_line(granules, l, s.get()));
                ASSERT_EQ(want[t].back().code, granule_code[l.granule]);
            }
    }

    // What tconv may give while the offsets change: any pair of settings.
    std::vector<Conversion> conversions{{"utc:ut1", {}}, {"ut1:utc", {}}, {"ut1:ut1", {}}, {"tdt:ut1", {}}};
    for (double dt : kTdtUtc)
        for (double ut1 : kUt1Utc) {
            tcset("tdt-utc", nullptr, dt);
            tcset("ut1-utc", nullptr, ut1);
            for (Conversion &c : conversions) c.allowed.insert(tconv(c.spec, nullptr, kT));
        }

    std::vector<std::vector<LineResult>> got(plans.size());
    std::vector<int> stray_conversions(plans.size(), 0), failed_own_reads(plans.size(), 0);
    std::atomic<int> waiting{kThreads};
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            tcset("tdt-utc", nullptr, kTdtUtc[i % 2]);
            tcset("ut1-utc", nullptr, kUt1Utc[(i / 2) % 2]);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            const std::size_t ti = static_cast<std::size_t>(t);
            // Even threads calibrate through a session, odd ones through
            // their default cache.
            kavu::CalSession session;
            const bool use_session = t % 2 == 0;
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (std::size_t i = 0; i < plans[ti].size(); ++i) {
                const LineSpec &l = plans[ti][i];
                if (use_session) {
                    const Granule &g = granules[static_cast<std::size_t>(l.granule)];
                    const std::vector<int16_t> counts = counts_of(l);
                    LineResult r;
                    r.out.assign(l.values(), kUnwritten);
                    r.code = kavu::code(session.calibrate(g.path.c_str(), g.syear, g.sday, g.smsec, g.eday, l.msec,
                                                          l.spix, l.npix, l.det, l.temp,
                                                          std::span<const int16_t>(counts), std::span<float>(r.out)));
                    got[ti].push_back(std::move(r));
                } else {
                    got[ti].push_back(run_line(granules, l, nullptr));
                }
                // Now and then: forget the cache (the next line reloads), and
                // read a table with HDF4 directly as a processor would.
                if (i % 11 == 5) use_session ? session.reset() : kavu_cal_reset();
                if (i % 7 == ti % 7 && !own_hdf4_read(good_a.path())) ++failed_own_reads[ti];
                const Conversion &c = conversions[i % conversions.size()];
                if (!c.allowed.count(tconv(c.spec, nullptr, kT))) ++stray_conversions[ti];
            }
        });
    for (std::thread &w : workers) w.join();
    stop = true;
    setter.join();
    tcset("tdt-utc", nullptr, 0.0);
    tcset("ut1-utc", nullptr, 0.0);

    for (std::size_t t = 0; t < plans.size(); ++t) {
        EXPECT_EQ(stray_conversions[t], 0) << "thread " << t;
        EXPECT_EQ(failed_own_reads[t], 0) << "thread " << t;
        ASSERT_EQ(got[t].size(), want[t].size());
        for (std::size_t i = 0; i < got[t].size(); ++i)
            EXPECT_TRUE(got[t][i] == want[t][i])
                << "thread " << t << " line " << i << " (granule " << plans[t][i].granule << "): code "
                << got[t][i].code << ", serial " << want[t][i].code;
    }
}

}  // namespace
