// Loading a calibration entry from a file path: open, select, read, close.
// Every path closes what it opened, over thousands of loads.
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>

#include "cal_fixture.h"
#include "kavu.h"

namespace {

using namespace caltest;

constexpr float kSentinel = -5555.5f;
constexpr int16_t kYearSentinel = -999;
constexpr int32_t kMsecSentinel = -999999;

struct Loaded {
    int16_t year = kYearSentinel, day = kYearSentinel;
    int32_t msec = kMsecSentinel;
    float eoffset = kSentinel;
    std::array<float, 8> egain, tempcorr, mirror, t_const, t_linear, t_quadratic;
    std::array<float, 768> slopes, dcs;
    std::array<float, 1044> scan_mod;

    Loaded() {
        for (auto *a : {&egain, &tempcorr, &mirror, &t_const, &t_linear, &t_quadratic}) a->fill(kSentinel);
        slopes.fill(kSentinel);
        dcs.fill(kSentinel);
        scan_mod.fill(kSentinel);
    }

    int32_t load(const char *path, int16_t syear, int16_t sday, int16_t eday, int32_t msec) {
        return get_cal_kavu(path, syear, sday, eday, msec, &year, &day, &this->msec, &eoffset, egain.data(),
                            tempcorr.data(), mirror.data(), t_const.data(), t_linear.data(), t_quadratic.data(),
                            slopes.data(), dcs.data(), scan_mod.data());
    }

    bool untouched() const {
        auto all = [](const auto &a) {
            for (float v : a)
                if (v != kSentinel) return false;
            return true;
        };
        return year == kYearSentinel && day == kYearSentinel && msec == kMsecSentinel && eoffset == kSentinel &&
            all(egain) && all(tempcorr) && all(mirror) && all(t_const) && all(t_linear) && all(t_quadratic) &&
            all(slopes) && all(dcs) && all(scan_mod);
    }
};

// Entries 0..3 start on day 1 of 2000..2003 (open-ended), 2003 also with a
// start time of day.
std::vector<ct::Entry> four_entries() {
    auto e = distinct_entries(4);
    e[3].smsec = 3600000;
    return e;
}

void expect_entry(const Loaded &l, const ct::Entry &e, int entry) {
    EXPECT_EQ(l.year, e.syear);
    EXPECT_EQ(l.day, e.sday);
    EXPECT_EQ(l.msec, e.smsec);
    EXPECT_EQ(l.eoffset, value_of(kEoffset, entry, 0));
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(l.egain[b], value_of(kEgain, entry, b));
        EXPECT_EQ(l.mirror[b], value_of(kMirror, entry, b));
        EXPECT_EQ(l.t_const[b], value_of(kTConst, entry, b));
        EXPECT_EQ(l.t_linear[b], value_of(kTLinear, entry, b));
        EXPECT_EQ(l.t_quadratic[b], value_of(kTQuadratic, entry, b));
        EXPECT_EQ(l.tempcorr[b], value_of(kTempcorr, entry, b));
    }
    for (int k = 0; k < 768; ++k) {
        ASSERT_EQ(l.slopes[k], value_of(kSlopes, entry, k)) << k;
        ASSERT_EQ(l.dcs[k], value_of(kDcs, entry, k)) << k;
    }
    for (int k = 0; k < 1044; ++k) ASSERT_EQ(l.scan_mod[k], value_of(kScanMod, entry, k)) << k;
}

TEST(GetCal, LoadsTheCoveringEntry) {
    TempFile file("good");
    const auto entries = four_entries();
    write_or_fail(file.path(), entries);
    struct Case {
        int16_t syear, sday, eday;
        int32_t msec;
        int entry;
    };
    const Case cases[] = {
        {2000, 1, 1, 0, 0},       {2002, 180, 180, 0, 2},
        {2003, 1, 1, 3599999, 2},                              // entry 3 starts an hour into the day
        {2003, 1, 1, 3600000, 3}, {2002, 365, 1, 3600000, 3},  // crosses into 2003, reference 2003 day 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        Loaded l;
        ASSERT_EQ(l.load(file.c_str(), c.syear, c.sday, c.eday, c.msec), 0);
        expect_entry(l, entries[static_cast<std::size_t>(c.entry)], c.entry);
    }
}

// HDF4 signature, then a data-descriptor block header (count, next block)
// and `descriptors` 12-byte descriptors, truncated to `keep` bytes if given.
std::string hdf_bytes(uint16_t count, int32_t next, int descriptors, std::size_t keep = std::string::npos) {
    std::string b = {'\x0e', '\x03', '\x13', '\x01'};
    b += static_cast<char>(count >> 8);
    b += static_cast<char>(count & 0xff);
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((static_cast<uint32_t>(next) >> shift) & 0xff);
    for (int d = 0; d < descriptors; ++d) b += std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
    return keep < b.size() ? b.substr(0, keep) : b;
}

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(GetCal, UnopenableFilesGiveMinusOneAndWriteNothing) {
    struct Bad {
        const char *what;
        std::string bytes;
    };
    // The damaged descriptor chains are files HDF4 itself loses memory on
    // (or, for the loop, never returns from) when asked to open them.
    const Bad cases[] = {
        {"text", "syear,sday\n2000,1\n"},
        {"empty", ""},
        {"signature only", hdf_bytes(1, 0, 1, 4)},
        {"block header cut short", hdf_bytes(1, 0, 1, 7)},
        {"descriptor cut short", hdf_bytes(1, 0, 1, 16)},
        {"block without descriptors", hdf_bytes(0, 0, 0)},
        {"more descriptors than the file holds", hdf_bytes(60000, 0, 1)},
        {"next block beyond the end", hdf_bytes(1, 100000, 1)},
        {"next block at a negative offset", hdf_bytes(1, -5, 1)},
        {"chain looping back to itself", hdf_bytes(1, 4, 1)},
        {"chain looping through the signature", hdf_bytes(1, 1, 1)},
        {"descriptor pointing past the end",
         hdf_bytes(1, 0, 1).replace(10, 12, std::string("\x07\xaa\x00\x02\x00\x00\x00\x16\x00\x00\x00\x08", 12))},
        {"descriptor with a negative length",
         hdf_bytes(1, 0, 1).replace(10, 12, std::string("\x07\xaa\x00\x02\x00\x00\x00\x0a\xff\xff\xff\xfe", 12))},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file("bad");
        write_bytes(file.path(), c.bytes);
        Loaded l;
        EXPECT_EQ(l.load(file.c_str(), 2000, 1, 1, 0), KAVU_CAL_NO_FILE);
        EXPECT_TRUE(l.untouched());
    }
    TempFile dir_holder("dir");
    ASSERT_EQ(mkdir(dir_holder.c_str(), 0700), 0);
    for (const char *path :
         {"/nonexistent-kavu-dir/cal.hdf", dir_holder.c_str(), "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(path ? path : "null");
        Loaded l;
        EXPECT_EQ(l.load(path, 2000, 1, 1, 0), KAVU_CAL_NO_FILE);
        EXPECT_TRUE(l.untouched());
    }
    rmdir(dir_holder.c_str());
}

TEST(GetCal, SoundMinimalChainReachesTheSelection) {
    // One block of one null descriptor is a valid, empty HDF4 file: it opens,
    // and then has no CalTime.
    TempFile file("minimal");
    write_bytes(file.path(), hdf_bytes(1, 0, 1));
    Loaded l;
    EXPECT_EQ(l.load(file.c_str(), 2000, 1, 1, 0), KAVU_CAL_BAD_TABLE);
    EXPECT_TRUE(l.untouched());
}

TEST(GetCal, SelectionFailuresWriteNothing) {
    TempFile file("nocover");
    write_or_fail(file.path(), four_entries());
    Loaded l;
    EXPECT_EQ(l.load(file.c_str(), 1999, 100, 100, 0), KAVU_CAL_NO_ENTRY);
    EXPECT_TRUE(l.untouched());

    // A CalTime whose records were never written, beside full tables: HDF4
    // marks its data as absent, which is a sound file, so -3, not -1.
    TempFile empty("emptycaltime");
    auto all = ct::standard_tables(four_entries());
    ct::truncate_records(*ct::find_table(all, "CalTime"), 0);
    write_or_fail(empty.path(), all);
    EXPECT_EQ(l.load(empty.c_str(), 2001, 1, 1, 0), KAVU_CAL_NO_ENTRY);
    EXPECT_TRUE(l.untouched());

    TempFile nocal("nocaltime");
    auto tables = ct::standard_tables(four_entries());
    ct::remove_table(tables, "CalTime");
    write_or_fail(nocal.path(), tables);
    EXPECT_EQ(l.load(nocal.c_str(), 2001, 1, 1, 0), KAVU_CAL_BAD_TABLE);
    EXPECT_TRUE(l.untouched());
}

TEST(GetCal, ReadFailureKeepsWhatWasRead) {
    TempFile file("noscanmod");
    const auto entries = four_entries();
    auto tables = ct::standard_tables(entries);
    ct::remove_table(tables, "ScanMod");
    write_or_fail(file.path(), tables);
    Loaded l;
    EXPECT_EQ(l.load(file.c_str(), 2001, 10, 10, 0), KAVU_CAL_BAD_TABLE);
    EXPECT_EQ(l.year, 2001);
    EXPECT_EQ(l.day, 1);
    EXPECT_EQ(l.eoffset, value_of(kEoffset, 1, 0));
    EXPECT_EQ(l.dcs[767], value_of(kDcs, 1, 767));
    for (float v : l.scan_mod) ASSERT_EQ(v, kSentinel);
}

TEST(GetCal, ThousandsOfLoadsLeaveNothingOpen) {
    // A mix of successful and failing loads.  HDF4 allows 32 open files, so
    // a file left open by any path would fail the loads within a few dozen
    // rounds; the descriptor count shows the SD interface's separate open
    // is closed too.  (Memory is checked by the sanitizer build.)
    TempFile good("good"), noscan("noscan"), badtype("badtype"), text("text"), cut("cut");
    const auto entries = four_entries();
    write_or_fail(good.path(), entries);
    auto tables = ct::standard_tables(entries);
    ct::remove_table(tables, "ScanMod");
    write_or_fail(noscan.path(), tables);
    tables = ct::standard_tables(entries);
    ct::find_field(tables, "Slopes", "slope4_48")->type = ct::FieldType::Float64;
    write_or_fail(badtype.path(), tables);
    { std::ofstream(text.path()) << "not an HDF file\n"; }
    {
        // A real file cut inside its descriptor block.
        std::ifstream in(good.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write_bytes(cut.path(), bytes.substr(0, 100));
    }

    struct Load {
        const char *path;
        int16_t syear;
        int32_t expected;
    };
    const Load loads[] = {
        {good.c_str(), 2001, 0},  {noscan.c_str(), 2001, -2}, {badtype.c_str(), 2002, -2},
        {text.c_str(), 2001, -1}, {good.c_str(), 1999, -3},   {"/nonexistent-kavu/x.hdf", 2001, -1},
        {cut.c_str(), 2001, -1},
    };
    const int fds_before = open_fd_count();
    for (int round = 0; round < 500; ++round) {
        for (const Load &ld : loads) {
            Loaded l;
            const int32_t r = l.load(ld.path, ld.syear, 20, 20, 0);
            if (r != ld.expected) {
                ADD_FAILURE() << "round " << round << " " << ld.path << ": " << r;
                return;
            }
        }
    }
    EXPECT_EQ(open_fd_count(), fds_before);
    Loaded l;
    ASSERT_EQ(l.load(good.c_str(), 2003, 2, 2, 0), 0);
    expect_entry(l, entries[3], 3);
}

}  // namespace
