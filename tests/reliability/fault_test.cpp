// Injected faults: scratch memory that cannot be obtained at each of the
// selection's requests, a calibration file that disappears, loses its read
// permission or is replaced by a broken table between granules.  Each fault
// must give its documented code with nothing written and everything
// released, and the next good call must recover completely.
// HDF4 and GoogleTest both define FAIL; the tests use HDF4's.
#define GTEST_DONT_DEFINE_FAIL 1
#include <hdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/scratch.h"
#include "fixtures.h"
#include "heap_count.h"
#include "kavu.h"
#include "reliability_util.h"

namespace {

using reliability::CalOutputs;
using reliability::TempPath;

// Scratch allocator that refuses its n-th request (counted from 1) and
// serves the others from malloc, counting them.
int g_requests = 0;
int g_refuse_at = 0;

void *refusing_alloc(std::size_t bytes) {
    ++g_requests;
    if (g_requests == g_refuse_at) return nullptr;
    return std::malloc(bytes);
}

// Installs the refusing allocator for one scope and restores the library's
// own on exit, whatever the test does.
class RefuseScratch {
  public:
    explicit RefuseScratch(int at) {
        g_requests = 0;
        g_refuse_at = at;
        previous_ = kavu::set_scratch_allocator(refusing_alloc);
    }
    ~RefuseScratch() { kavu::set_scratch_allocator(previous_); }
    RefuseScratch(const RefuseScratch &) = delete;
    RefuseScratch &operator=(const RefuseScratch &) = delete;

  private:
    kavu::ScratchAllocFn previous_;
};

int32_t load(const char *path, CalOutputs &o) {
    return get_cal_kavu(path, 2010, 100, 100, 1000, &o.cal_year, &o.cal_day, &o.cal_msec, &o.eoffset, o.egain,
                        o.tempcorr, o.mirror, o.t_const, o.t_linear, o.t_quadratic, o.slopes, o.dcs, o.scan_mod);
}

// One scan line of 4 pixels for detector 20.
struct Line {
    int16_t counts[32];
    float out[32];
    Line() {
        for (int i = 0; i < 32; ++i) counts[i] = static_cast<int16_t>(100 + 13 * i);
        reset();
    }
    void reset() {
        for (float &v : out) v = reliability::sentinel();
    }
    bool untouched() const {
        for (float v : out)
            if (!reliability::is_sentinel(v)) return false;
        return true;
    }
    int32_t run(const char *path, int16_t syear, int16_t sday, int32_t smsec) {
        return calibrate_l1a_kavu(path, syear, sday, smsec, sday, smsec + 5000, 0, 1, 4, 20, 0, 0, 25, counts, out);
    }
};

TEST(ScratchFault, RefusedAtEachRequestGivesMinus4WithEverythingReleased) {
    TempPath file("scratch");
    ASSERT_TRUE(reliability::write_good(file.str(), 1.0f));

    // How many scratch requests one selection makes (one per CalTime field).
    int requests = 0;
    {
        RefuseScratch none(0);
        CalOutputs o;
        ASSERT_EQ(load(file.c_str(), o), 0);
        requests = g_requests;
    }
    ASSERT_GE(requests, 1);

    const int fds = reliability::open_fd_count();
    for (int at = 1; at <= requests; ++at) {
        SCOPED_TRACE(at);
        RefuseScratch refuse(at);
        // The selection on an open file: -4, outputs untouched, and CalTime
        // detached again (the file would not close otherwise).
        const int32 id = Hopen(file.c_str(), DFACC_READ, 0);
        ASSERT_GE(id, 0);
        ASSERT_NE(Vinitialize(id), FAIL);
        int16_t y = reliability::kSentinel16, d = reliability::kSentinel16;
        int32_t m = reliability::kSentinel32;
        g_requests = 0;
        EXPECT_EQ(get_index_kavu(id, 2010, 100, 100, 1000, &y, &d, &m), KAVU_CAL_NO_MEMORY);
        EXPECT_EQ(y, reliability::kSentinel16);
        EXPECT_EQ(d, reliability::kSentinel16);
        EXPECT_EQ(m, reliability::kSentinel32);
        EXPECT_NE(Vfinish(id), FAIL);
        EXPECT_NE(Hclose(id), FAIL);

        // The whole load: -4 with nothing written and the file closed.
        CalOutputs o;
        g_requests = 0;
        EXPECT_EQ(load(file.c_str(), o), KAVU_CAL_NO_MEMORY);
        EXPECT_EQ(o.written_prefix(), 0);
        EXPECT_EQ(reliability::open_fd_count(), fds);
    }
}

TEST(ScratchFault, RepeatedRefusalsLeaveTheHeapFlat) {
    TempPath file("scratch-heap");
    ASSERT_TRUE(reliability::write_good(file.str(), 1.0f));
    // Warm-up: HDF4 sets up its process-wide tables at its first open and
    // keeps them; a few rounds at every refusal point settle them.
    for (int i = 0; i < 12; ++i) {
        RefuseScratch refuse(1 + i % 6);
        CalOutputs o;
        load(file.c_str(), o);
    }
    const heap_count before = heap_count_now();
    for (int i = 0; i < 600; ++i) {
        RefuseScratch refuse(1 + i % 6);
        CalOutputs o;
        ASSERT_EQ(load(file.c_str(), o), KAVU_CAL_NO_MEMORY);
    }
    // Every block the library, HDF4 and the scratch allocator took is back:
    // a scratch array kept on any refusal path would leave 100 or more.
    EXPECT_EQ(reliability::heap_moved(before, heap_count_now()), "");
}

TEST(ScratchFault, CalibrationRetriesAfterARefusalAndRecovers) {
    TempPath file("scratch-retry");
    ASSERT_TRUE(reliability::write_good(file.str(), 1.0f));
    Line reference;
    ASSERT_EQ(reference.run(file.c_str(), 2012, 40, 600), 0);

    Line line;
    {
        RefuseScratch refuse(2);
        ASSERT_EQ(line.run(file.c_str(), 2012, 40, 700), KAVU_CAL_NO_MEMORY);
        EXPECT_TRUE(line.untouched());
        // The same granule again: the failed load is retried, not calibrated
        // from.
        g_requests = 0;
        ASSERT_EQ(line.run(file.c_str(), 2012, 40, 700), KAVU_CAL_NO_MEMORY);
        EXPECT_TRUE(line.untouched());
    }
    ASSERT_EQ(line.run(file.c_str(), 2012, 40, 700), 0);
    EXPECT_FALSE(line.untouched());
    line.reset();
    ASSERT_EQ(line.run(file.c_str(), 2012, 40, 600), 0);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(line.out[i], reference.out[i]) << i;
}

// The file between granules: renamed away, unlinked, replaced by each broken
// table, then restored.  Every failure writes nothing; the granule after the
// restore calibrates exactly as before the fault.
class FileFault : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(reliability::write_good(file_.str(), 1.0f));
        ASSERT_EQ(reference_.run(file_.c_str(), 2005, 10, 0), 0);
        fds_ = reliability::open_fd_count();
    }

    // Calibrates a new granule (so the cache must reload) and then the
    // reference granule, and checks both against the good table.
    void expect_recovered(int16_t sday) {
        Line line;
        ASSERT_EQ(line.run(file_.c_str(), 2006, sday, 0), 0);
        EXPECT_FALSE(line.untouched());
        line.reset();
        ASSERT_EQ(line.run(file_.c_str(), 2005, 10, 0), 0);
        for (int i = 0; i < 32; ++i) EXPECT_EQ(line.out[i], reference_.out[i]) << i;
        EXPECT_EQ(reliability::open_fd_count(), fds_);
    }

    TempPath file_{"file-fault"};
    TempPath away_{"file-fault-away"};
    Line reference_;
    int fds_ = 0;
};

TEST_F(FileFault, RenamedAwayBetweenGranulesGivesMinus1ThenRecovers) {
    ASSERT_EQ(std::rename(file_.c_str(), away_.c_str()), 0);
    Line line;
    EXPECT_EQ(line.run(file_.c_str(), 2006, 1, 0), KAVU_CAL_NO_FILE);
    EXPECT_TRUE(line.untouched());
    // The same granule is retried on the next call, not served from the
    // cache.
    EXPECT_EQ(line.run(file_.c_str(), 2006, 1, 0), KAVU_CAL_NO_FILE);
    EXPECT_TRUE(line.untouched());
    EXPECT_EQ(reliability::open_fd_count(), fds_);
    ASSERT_EQ(std::rename(away_.c_str(), file_.c_str()), 0);
    expect_recovered(1);
}

TEST_F(FileFault, UnlinkedBetweenGranulesGivesMinus1ThenRecovers) {
    ASSERT_EQ(unlink(file_.c_str()), 0);
    Line line;
    EXPECT_EQ(line.run(file_.c_str(), 2006, 2, 0), KAVU_CAL_NO_FILE);
    EXPECT_TRUE(line.untouched());
    ASSERT_TRUE(reliability::write_good(file_.str(), 1.0f));
    expect_recovered(2);
}

TEST_F(FileFault, ReadPermissionLostBetweenGranulesGivesMinus1ThenRecovers) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from reading";
    ASSERT_EQ(chmod(file_.c_str(), 0), 0);
    Line line;
    EXPECT_EQ(line.run(file_.c_str(), 2006, 3, 0), KAVU_CAL_NO_FILE);
    EXPECT_TRUE(line.untouched());
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    expect_recovered(3);
}

TEST_F(FileFault, ReplacedByEachBrokenTableThenRestored) {
    int16_t sday = 10;
    for (const reliability::BrokenTable &broken : reliability::broken_tables()) {
        SCOPED_TRACE(broken.name);
        ASSERT_TRUE(broken.write(file_.str()));
        ++sday;
        Line line;
        EXPECT_EQ(line.run(file_.c_str(), 2006, sday, 0), broken.code);
        EXPECT_TRUE(line.untouched());
        CalOutputs o;
        const int32_t r = load(file_.c_str(), o);
        EXPECT_EQ(r, broken.code);
        EXPECT_EQ(reliability::check_get_cal(r, o), "");
        EXPECT_EQ(reliability::open_fd_count(), fds_);
        ASSERT_TRUE(reliability::write_good(file_.str(), 1.0f));
        expect_recovered(sday);
    }
}

// A good table whose first Vdata header is described one byte shorter than
// it is, so that HDF4 fails while starting the Vdata interface.
bool write_with_short_vdata_header(const std::string &path) {
    if (!reliability::write_good(path, 1.0f)) return false;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), {});
    // The first descriptor block: a 6-byte header after the 4-byte
    // signature, then 12-byte descriptors (tag, ref, offset, length).
    if (b.size() < 10) return false;
    const unsigned n = (unsigned{b[4]} << 8) | b[5];
    for (unsigned i = 0; i < n; ++i) {
        const std::size_t dd = 10 + 12 * static_cast<std::size_t>(i);
        if (dd + 12 > b.size()) return false;
        if (((unsigned{b[dd]} << 8) | b[dd + 1]) != DFTAG_VH) continue;
        const std::size_t low = dd + 11;  // last byte of the big-endian length
        if (b[low] == 0) return false;
        --b[low];
        f.seekp(static_cast<std::streamoff>(low));
        f.put(static_cast<char>(b[low]));
        return static_cast<bool>(f.flush());
    }
    return false;
}

// HDF4 leaves an access record attached when its Vdata interface fails to
// start on such a file, so the file cannot be closed: its descriptor stays
// open, and every later open of the same path is handed the stale file.
// The library must neither leak the descriptor nor keep failing once the
// path holds a good table again.
TEST_F(FileFault, DamagedVdataHeaderDoesNotPoisonThePath) {
    ASSERT_TRUE(write_with_short_vdata_header(file_.str()));
    Line line;
    const int32_t r = line.run(file_.c_str(), 2006, 77, 0);
    EXPECT_TRUE(r == -1 || r == -2) << r;
    EXPECT_TRUE(line.untouched());
    EXPECT_EQ(reliability::open_fd_count(), fds_) << "the damaged file was left open";
    // A good table put in its place, written under another name first (as
    // an operator would install it).
    ASSERT_TRUE(reliability::write_good(away_.str(), 1.0f));
    ASSERT_EQ(std::rename(away_.c_str(), file_.c_str()), 0);
    expect_recovered(77);
}

}  // namespace
