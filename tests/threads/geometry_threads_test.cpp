// The geometry's array forms from many threads at once.  They keep no state
// but the kernel set chosen on the first call of the process; here that
// first call is made by eight threads together, and every thread's results
// are the scalar functions' bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "kavu.h"

namespace {

TEST(GeometryThreads, ArrayFormsCalledFirstFromEightThreadsGiveTheScalarBits) {
    constexpr int kThreads = 8;
    constexpr int kPoints = 1500;
    std::vector<double> pos(3 * kPoints), look(2 * kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const double lat = std::asin(-1.0 + 2.0 * (i + 0.5) / kPoints);
        const double lon = 2.399963 * i;  // the golden angle: spread in longitude
        const double r = 6.4e6 + 4e7 * ((i * 7919) % kPoints) / kPoints;
        pos[3 * i] = r * std::cos(lat) * std::cos(lon);
        pos[3 * i + 1] = r * std::cos(lat) * std::sin(lon);
        pos[3 * i + 2] = r * std::sin(lat);
        look[2 * i] = 0.01 * (i % 11);
        look[2 * i + 1] = -1.3 + 2.6 * (i + 0.5) / kPoints;  // beyond both horizons
    }
    const double station[3] = {0.7, -1.2, 300.0};
    const double state[6] = {7083136.3, 0, 0, 0, 7500, 0};
    const double attitude[3] = {0.01, 0.02, 0.03};

    // The reference from the scalar functions, so that no array form runs
    // before the threads start.
    std::vector<double> geod(3 * kPoints), partials(9 * kPoints), topo(3 * kPoints), ground(3 * kPoints, -1.0);
    std::vector<int> status(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        ctogd(&pos[3 * i], &geod[3 * i], &partials[9 * i], 0.25);
        ctotc(&pos[3 * i], station, &topo[3 * i], nullptr, 0.25);
        status[i] = locate(state, attitude, &look[2 * i], &ground[3 * i]);
    }

    std::latch start(kThreads);
    std::vector<int> differ(kThreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<double> g(3 * kPoints), p(9 * kPoints), tc(3 * kPoints), gr(3 * kPoints);
            std::vector<int> st(kPoints);
            start.arrive_and_wait();
            for (int round = 0; round < 20; ++round) {
                std::fill(gr.begin(), gr.end(), -1.0);
                ctogd_n(kPoints, pos.data(), g.data(), p.data(), 0.25);
                ctotc_n(kPoints, pos.data(), station, tc.data(), nullptr, 0.25);
                locate_n(kPoints, state, attitude, look.data(), gr.data(), st.data());
                differ[t] += std::memcmp(g.data(), geod.data(), g.size() * sizeof(double)) != 0 ||
                    std::memcmp(p.data(), partials.data(), p.size() * sizeof(double)) != 0 ||
                    std::memcmp(tc.data(), topo.data(), tc.size() * sizeof(double)) != 0 ||
                    std::memcmp(gr.data(), ground.data(), gr.size() * sizeof(double)) != 0 || st != status;
            }
        });
    }
    for (std::thread &th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(differ[t], 0) << "thread " << t;
    int hits = 0, misses = 0;
    for (int s : status) (s == KAVU_LOCATE_HIT ? hits : misses)++;
    EXPECT_GT(hits, 0);
    EXPECT_GT(misses, 0);
}

}  // namespace
