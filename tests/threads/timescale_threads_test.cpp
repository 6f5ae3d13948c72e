// tcset() from one thread while others call tconv(): every conversion uses
// whole offsets, each read once, so its result is one of those the settings
// in force before or after each tcset() give.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavu.h"

namespace {

struct Offsets {
    double tdt_utc, ut1_utc;
};

// Two settings whose conversions differ; a conversion that read one offset
// twice and got both values ("ut1:ut1" uses UT1 - UTC on the way in and on
// the way out) would give a result neither gives.
const Offsets kSettings[] = {{64.184, 0.25}, {69.184, -0.4375}};
const char *const kSpecs[] = {"utc:ut1", "ut1:utc", "ut1:ut1", "ut1:tdt", "tdt:ut1"};
constexpr double kT = 59000.123456789;

void apply(const Offsets &o) {
    tcset("tdt-utc", nullptr, o.tdt_utc);
    tcset("ut1-utc", nullptr, o.ut1_utc);
}

TEST(TimeScaleThreads, ConversionsSeeWholeOffsetsWhileTheyAreSet) {
    // What each conversion gives under each combination of the settings.
    std::vector<std::set<double>> allowed(std::size(kSpecs));
    for (const Offsets &a : kSettings)
        for (const Offsets &b : kSettings) {
            tcset("tdt-utc", nullptr, a.tdt_utc);
            tcset("ut1-utc", nullptr, b.ut1_utc);
            for (std::size_t s = 0; s < std::size(kSpecs); ++s) allowed[s].insert(tconv(kSpecs[s], nullptr, kT));
        }
    // The settings give other results ("ut1:ut1" gives t under both: UT1 -
    // UTC goes out and comes back; only a mixture of two values shows).
    for (std::size_t s = 0; s < std::size(kSpecs); ++s)
        if (std::string(kSpecs[s]) != "ut1:ut1") {
            ASSERT_GE(allowed[s].size(), 2u) << kSpecs[s];
        }

    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) apply(kSettings[i % 2]);
    });
    std::vector<std::vector<double>> stray(4);
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < stray.size(); ++r)
        readers.emplace_back([&, r] {
            for (int i = 0; i < 20000; ++i) {
                const std::size_t s = static_cast<std::size_t>(i) % std::size(kSpecs);
                const double v = tconv(kSpecs[s], nullptr, kT);
                if (!allowed[s].count(v)) stray[r].push_back(v);
            }
        });
    for (std::thread &t : readers) t.join();
    stop = true;
    setter.join();
    for (const auto &v : stray) EXPECT_TRUE(v.empty()) << v.size() << " conversions mixed offsets";
    apply({0.0, 0.0});
}

}  // namespace
