// A long run of the calibration as a processing program drives it: granule
// after granule, alternating between two good tables and every kind of
// broken one.  Live heap blocks and bytes (counted at every allocation and
// release, see heap_count.h) and open descriptors must stay flat, every
// failure must write nothing, and every good granule must calibrate bit for
// bit as it did the first time, however many failures came in between.
//
// The normal build calibrates 1,000,000 scan lines over 4,000 granule
// changes; the sanitizer build (KAVU_SOAK_REDUCED) 200,000 lines over 2,000
// changes, since every line and every open there costs several times more.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "heap_count.h"
#include "kavu.h"
#include "reliability_util.h"

namespace {

using reliability::TempPath;

#ifdef KAVU_SOAK_REDUCED
constexpr int kGoodGranules = 1000;
constexpr int kLinesPerGranule = 200;
#else
constexpr int kGoodGranules = 2000;
constexpr int kLinesPerGranule = 500;
#endif
constexpr int kLinesPerBrokenGranule = 2;
constexpr int kPixels = 16;
// Distinct good granules; the soak cycles through them, so each comes back
// many times.
constexpr int kGoodConfigs = 50;

struct Granule {
    int table;  // 0 or 1
    int16_t syear, sday;
    int32_t smsec;
};

Granule good_granule(int k) {
    return {k % 2, static_cast<int16_t>(2000 + (k * 7) % 29), static_cast<int16_t>(1 + (k * 37) % 365),
            (k * 1234567) % 86400000};
}

TEST(Soak, MillionScanLinesOverThousandsOfGranuleChangesStayFlat) {
    TempPath good_a("soak-good-a"), good_b("soak-good-b");
    ASSERT_TRUE(reliability::write_good(good_a.str(), 1.0f));
    ASSERT_TRUE(reliability::write_good(good_b.str(), 1.25f));
    const std::string good[2] = {good_a.str(), good_b.str()};

    // One file per kind of broken table, written once.
    const std::vector<reliability::BrokenTable> &kinds = reliability::broken_tables();
    std::vector<std::string> broken;
    std::vector<std::unique_ptr<TempPath>> broken_files;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        broken_files.push_back(std::make_unique<TempPath>("soak-broken-" + std::to_string(i)));
        ASSERT_TRUE(kinds[i].write(broken_files.back()->str())) << kinds[i].name;
        broken.push_back(broken_files.back()->str());
    }

    std::vector<int16_t> counts(8 * kPixels);
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<int16_t>((i * 97) % 1200);
    std::vector<float> out(8 * kPixels);
    // First line of each good configuration, as calibrated the first time.
    std::vector<std::vector<float>> first_line(kGoodConfigs);

    long lines = 0, failed_calls = 0, granule_changes = 0;
    heap_count heap_warm{0, 0};
    int fds_warm = 0;
    long rss_warm = 0;
    for (int g = 0; g < kGoodGranules; ++g) {
        // A good granule.
        const int config = g % kGoodConfigs;
        const Granule gr = good_granule(config);
        const char *path = good[gr.table].c_str();
        ++granule_changes;
        for (int line = 0; line < kLinesPerGranule; ++line) {
            const int32_t msec = gr.smsec + line * 1500;
            const int32_t det = line % 96;
            const int32_t r = calibrate_l1a_kavu(path, gr.syear, gr.sday, gr.smsec, gr.sday, msec, 0, 1, kPixels, det,
                                                 0, 0, 20 + line % 7, counts.data(), out.data());
            if (r != 0) {
                ASSERT_EQ(r, 0) << "granule " << g << " line " << line;
            }
            ++lines;
            if (line == 0) {
                if (first_line[config].empty()) {
                    first_line[config] = out;
                } else if (std::memcmp(first_line[config].data(), out.data(), out.size() * sizeof(float)) != 0) {
                    ASSERT_TRUE(false) << "granule " << g << " calibrates differently from its first time";
                }
            }
        }

        // A broken granule: every call retries the load and fails.
        const std::size_t kind = static_cast<std::size_t>(g) % kinds.size();
        ++granule_changes;
        for (int line = 0; line < kLinesPerBrokenGranule; ++line) {
            for (float &v : out) v = reliability::sentinel();
            const int32_t r = calibrate_l1a_kavu(broken[kind].c_str(), 2010, static_cast<int16_t>(1 + g % 300), 0,
                                                 static_cast<int16_t>(1 + g % 300), line, 0, 1, kPixels, 5, 0, 0, 0,
                                                 counts.data(), out.data());
            // The exact code of each kind is the fault tests' business; here
            // any documented failure will do.
            if (r >= 0 || r < -4) {
                ASSERT_TRUE(false) << kinds[kind].name << ": result " << r;
            }
            for (float v : out)
                if (!reliability::is_sentinel(v)) {
                    ASSERT_TRUE(false) << kinds[kind].name << ": a failed call wrote output";
                }
            ++failed_calls;
        }

        // Baseline once every good configuration and every broken kind has
        // been seen (HDF4 keeps the tables of its first open for the life of
        // the process).
        if (g == kGoodConfigs + 49) {
            heap_warm = heap_count_now();
            fds_warm = reliability::open_fd_count();
            rss_warm = reliability::resident_pages();
        }
    }
    const heap_count heap_end = heap_count_now();
    const int fds_end = reliability::open_fd_count();
    const long rss_end = reliability::resident_pages();

    RecordProperty("scan_lines", std::to_string(lines));
    RecordProperty("failed_calls", std::to_string(failed_calls));
    RecordProperty("granule_changes", std::to_string(granule_changes));
    RecordProperty("heap_blocks_warm", std::to_string(heap_warm.blocks));
    RecordProperty("heap_blocks_end", std::to_string(heap_end.blocks));
    RecordProperty("heap_bytes_warm", std::to_string(heap_warm.bytes));
    RecordProperty("heap_bytes_end", std::to_string(heap_end.bytes));
    RecordProperty("rss_pages_warm", std::to_string(rss_warm));
    RecordProperty("rss_pages_end", std::to_string(rss_end));
    std::printf(
        "soak: %ld scan lines, %ld failed calls, %ld granule changes; live heap %lld -> %lld "
        "blocks, %lld -> %lld bytes; descriptors %d -> %d, resident %ld -> %ld pages\n",
        lines, failed_calls, granule_changes, heap_warm.blocks, heap_end.blocks, heap_warm.bytes, heap_end.bytes,
        fds_warm, fds_end, rss_warm, rss_end);

    EXPECT_EQ(lines, static_cast<long>(kGoodGranules) * kLinesPerGranule);
    EXPECT_EQ(fds_end, fds_warm);
    // A block kept per granule would leave at least one for each good
    // granule after the baseline: 1,900 (900 under the sanitizers).
    EXPECT_EQ(reliability::heap_moved(heap_warm, heap_end), "");
#ifndef KAVU_REL_ASAN
    // Resident memory moves by some pages as the allocator's arena and the
    // stack settle; this bound catches a leak outside malloc (mappings,
    // say) of a byte per line.  (Under AddressSanitizer freed memory waits
    // in a quarantine of hundreds of megabytes, so resident size grows by
    // design there; the live-heap count above is exact in both builds.)
    EXPECT_LE(rss_end, rss_warm + 256);
#endif
}

}  // namespace
