// The sample data and the formats' own entry points: a granule written from
// the caller's arrays (kavu_l1a_write), the time syntax (kavu_l1a_parse_time),
// a product opened once for several reads, and the synthetic granule made by
// libkavu_sample, the same when asked through libkavu_l1b.
#include <dlfcn.h>

#include "kavu_sample.h"
#include "l1b_fixture.h"

namespace {

using namespace l1b_test;

class Sample : public L1bTest {};

// A granule read whole into arrays of its own.
struct Read {
    kavu_l1a_header h{};
    std::vector<int16_t> counts, year, day, detector, temperature;
    std::vector<int32_t> msec;
    std::vector<double> position, velocity, attitude, tilt, scan_angle;
    std::vector<float> wavelength, width, irradiance;
    // Raw pointers into the vectors above, so it is usable only while this object lives and its
    // vectors are not resized. Copying a Read would leave the copy's pointers aimed at the
    // source's vectors.
    kavu_l1a_arrays a{};

    // Reads the file twice: with null arrays first, for the header alone, then again once the
    // vectors have the size the header gives. The checks are EXPECT because ASSERT returns from
    // the function, which a constructor does not allow; after a failed read the constructor
    // carries on.
    explicit Read(const std::string &path) {
        char err[512] = "";
        EXPECT_EQ(kavu_l1a_read(path.c_str(), &h, nullptr, err, sizeof err), KAVU_L1B_OK) << err;
        const size_t l = static_cast<size_t>(h.lines), p = static_cast<size_t>(h.pixels);
        // A line takes 8 * p counts, so 9 lines of 13 pixels give 936 values.
        counts.resize(l * 8 * p);
        for (auto *v : {&year, &day, &detector, &temperature}) v->resize(l);
        msec.resize(l);
        for (auto *v : {&position, &velocity, &attitude}) v->resize(3 * l);
        tilt.resize(l);
        scan_angle.resize(p);
        for (auto *v : {&wavelength, &width, &irradiance}) v->resize(8);
        // Positional initialisation: the order must follow the declaration of kavu_l1a_arrays.
        // Several neighbours share a pointer type, so swapping two of them would still compile.
        a = {h.lines,           h.pixels,           counts.data(),   year.data(),      day.data(),      msec.data(),
             detector.data(),   temperature.data(), position.data(), velocity.data(),  attitude.data(), tilt.data(),
             scan_angle.data(), wavelength.data(),  width.data(),    irradiance.data()};
        EXPECT_EQ(kavu_l1a_read(path.c_str(), &h, &a, err, sizeof err), KAVU_L1B_OK) << err;
    }
};

TEST_F(Sample, AGranuleWrittenFromArraysReadsBackTheSame) {
    const std::string l1a = synth("a.hdf", "2021-12-31T23:59:59.500", 9, 13);
    Read first(l1a);
    char err[512] = "";
    ASSERT_EQ(kavu_l1a_write(path("b.hdf").c_str(), &first.h, &first.a, err, sizeof err), KAVU_L1B_OK) << err;
    Read again(path("b.hdf"));
    // A byte comparison, so it also covers what follows the terminator in the header's text
    // fields; both headers start zeroed, which keeps untouched members equal.
    EXPECT_EQ(std::memcmp(&first.h, &again.h, sizeof first.h), 0);
    EXPECT_EQ(first.counts, again.counts);
    EXPECT_EQ(first.msec, again.msec);
    EXPECT_EQ(first.day, again.day);
    EXPECT_EQ(first.position, again.position);
    EXPECT_EQ(first.scan_angle, again.scan_angle);
    EXPECT_EQ(first.wavelength, again.wavelength);
    EXPECT_EQ(first.width, again.width);
    EXPECT_EQ(first.irradiance, again.irradiance);

    // What is refused, with nothing written.
    const std::vector<std::string> before = listing();
    // Shallow copies: the pointers in a still lead to first's vectors, so first has to outlive
    // them.
    kavu_l1a_header h = first.h;
    kavu_l1a_arrays a = first.a;
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas below cannot capture and work only on the
        // header and arrays passed to them.
        void (*change)(kavu_l1a_header &, kavu_l1a_arrays &);
        const char *says;
    };
    // Each case breaks one thing in an otherwise valid pair, so the message can be tied to it: 12
    // pixels in the arrays against 13 in the header, for instance, or a source field filled to its
    // last byte, leaving no room for a null.
    const Case cases[] = {
        {"no lines", [](kavu_l1a_header &x, kavu_l1a_arrays &) { x.lines = 0; }, "lines 0 outside 1-100000"},
        {"sizes disagree", [](kavu_l1a_header &, kavu_l1a_arrays &y) { y.pixels = 12; },
         "arrays are 9 lines x 12 pixels, the header says 9 x 13"},
        {"an array missing", [](kavu_l1a_header &, kavu_l1a_arrays &y) { y.tilt = nullptr; }, "arrays->tilt is null"},
        {"a text unterminated",
         [](kavu_l1a_header &x, kavu_l1a_arrays &) { std::memset(x.source, 'x', sizeof x.source); },
         "header->source has no terminator"},
    };
    for (const Case &c : cases) {
        // Fresh copies on every pass, or one case's change would still be there when the next is
        // tried.
        kavu_l1a_header hh = h;
        kavu_l1a_arrays aa = a;
        c.change(hh, aa);
        EXPECT_EQ(kavu_l1a_write(path("c.hdf").c_str(), &hh, &aa, err, sizeof err), KAVU_L1B_BAD_ARGS) << c.what;
        EXPECT_NE(std::string(err).find(c.says), std::string::npos) << c.what << ": " << err;
    }
    EXPECT_EQ(kavu_l1a_write(path("c.hdf").c_str(), nullptr, &a, err, sizeof err), KAVU_L1B_BAD_ARGS);
    // Checked once after all the refusals: a c.hdf or a temporary left by any of them would show
    // up as an extra name.
    EXPECT_EQ(listing(), before);
}

// The counts given block by block (the synthesis gives them 1024 lines at a
// time): the same file as the arrays written at once, the blocks asked for in
// order, and a supplier's failure ends the write with nothing left.
TEST_F(Sample, CountsGivenBlockByBlockWriteTheSameFile) {
    // 2100 lines make the synthesis use blocks of 1024, 1024 and 52, while the supplier below is
    // asked for three of 700, so equal files show that the block size leaves no trace.
    const std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 2100, 9);
    const std::string made = kavu_test::slurp(l1a);
    // The counts are in memory before the writes below replace the file they came from.
    Read r(l1a);
    char err[512] = "";
    // (HDF4 records the path a file is written under: every write goes to
    // the same path.)
    ASSERT_EQ(kavu_l1a_write(l1a.c_str(), &r.h, &r.a, err, sizeof err), KAVU_L1B_OK) << err;
    EXPECT_TRUE(kavu_test::slurp(l1a) == made);

    // The state behind the callback. It refers to r.counts without copying them; fail_at is the
    // first line of the block to refuse, and -1 matches none.
    struct Supplier {
        const std::vector<int16_t> &counts;
        int fail_at;
        std::vector<int> asked;
    } supplier{r.counts, -1, {}};
    auto counts = [](void *user, int first, int lines, int16_t *out) {
        auto &s = *static_cast<Supplier *>(user);
        s.asked.push_back(first);
        if (first == s.fail_at) return 42;
        std::copy_n(s.counts.begin() + first * 72, lines * 72, out);
        return 0;
    };
    // With the pointer null, the counts in the file can have come only from the supplier.
    kavu_l1a_arrays no_counts = r.a;
    no_counts.counts = nullptr;
    ASSERT_EQ(kavu_l1a_write_blocks(l1a.c_str(), &r.h, &no_counts, 700, counts, &supplier, err, sizeof err),
              KAVU_L1B_OK)
        << err;
    EXPECT_EQ(supplier.asked, (std::vector<int>{0, 700, 1400}));
    EXPECT_TRUE(kavu_test::slurp(l1a) == made);

    // Fails on the third block, after two were handed over, so the write has begun and there is
    // something to clean up.
    supplier.fail_at = 1400;
    const std::vector<std::string> before = listing();
    EXPECT_EQ(kavu_l1a_write_blocks(path("b.hdf").c_str(), &r.h, &no_counts, 700, counts, &supplier, err, sizeof err),
              KAVU_L1B_BAD_OUTPUT);
    EXPECT_EQ(std::string(err),
              path("b.hdf") + ": the counts of lines 1400-2099 were not given (the supplier returned 42)");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(kavu_l1a_write_blocks(path("b.hdf").c_str(), &r.h, &no_counts, 0, counts, &supplier, err, sizeof err),
              KAVU_L1B_BAD_ARGS);
}

TEST_F(Sample, TimesParseAsEveryFunctionTakesThem) {
    // Day is the day of the year: 21 June 2021 is 151 + 21 = 172, and 31 December of leap year
    // 2020 is 366. A fraction is read as decimal, so .5 is 500 ms and 23:59:59.5 gives 86399500. A
    // space or T and an optional Z are accepted; the canonical form has T, three decimals and Z.
    const struct {
        const char *text;
        int year, day;
        int32_t msec;
        const char *canonical;
    } good[] = {{"2021-06-21T10:00:00", 2021, 172, 36000000, "2021-06-21T10:00:00.000Z"},
                {"2020-12-31 23:59:59.5Z", 2020, 366, 86399500, "2020-12-31T23:59:59.500Z"},
                {"0001-01-01T00:00:00.007", 1, 1, 7, "0001-01-01T00:00:00.007Z"}};
    char err[256] = "";
    for (const auto &c : good) {
        kavu_l1a_header h{};
        ASSERT_EQ(kavu_l1a_parse_time(c.text, &h, err, sizeof err), KAVU_L1B_OK) << c.text << ": " << err;
        EXPECT_EQ(h.start_year, c.year);
        EXPECT_EQ(h.start_day, c.day);
        EXPECT_EQ(h.start_msec, c.msec);
        EXPECT_STREQ(h.start_time, c.canonical);
    }
    // In turn: month 13, 29 February in a common year, no seconds, a wrong separator, four
    // decimals, a five-digit year.
    for (const char *bad : {"2021-13-01T00:00:00", "2021-02-29T00:00:00", "2021-06-21T10:00", "2021-06-21X10:00:00",
                            "2021-06-21T10:00:00.1234", "10000-01-01T00:00:00"}) {
        kavu_l1a_header h{};
        EXPECT_EQ(kavu_l1a_parse_time(bad, &h, err, sizeof err), KAVU_L1B_BAD_ARGS) << bad;
        EXPECT_EQ(std::string(err), std::string(bad) + ": is not a time YYYY-MM-DDThh:mm:ss[.fff] of years 1-9999");
        // The header started zeroed, so a year of 0 shows the refused time did not set it.
        EXPECT_EQ(h.start_year, 0);
    }
}

TEST_F(Sample, AProductOpenedOnceReadsAsThePathCallsDo) {
    const std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 12, 16);
    ASSERT_EQ(process(l1a, cal, path("p.nc")), KAVU_L1B_OK);
    char err[512] = "";
    // The handle stays open while the path calls below open the same file for themselves.
    kavu_l1b_file *f = kavu_l1b_open(path("p.nc").c_str(), err, sizeof err);
    ASSERT_NE(f, nullptr) << err;
    for (const char *variable : {"latitude", "calibrated", "solar_zenith_angle"}) {
        int rank = 0, rank2 = 0;
        size_t dims[3], dims2[3];
        ASSERT_EQ(kavu_l1b_file_shape(f, variable, &rank, dims, err, sizeof err), KAVU_L1B_OK) << err;
        ASSERT_EQ(kavu_l1b_shape(path("p.nc").c_str(), variable, &rank2, dims2, err, sizeof err), KAVU_L1B_OK);
        ASSERT_EQ(rank, rank2);
        const size_t n = dims[0] * dims[1] * dims[2];
        std::vector<float> once(n), each(n);
        ASSERT_EQ(kavu_l1b_file_read(f, variable, once.data(), n, err, sizeof err), KAVU_L1B_OK) << err;
        ASSERT_EQ(kavu_l1b_read(path("p.nc").c_str(), variable, each.data(), n, err, sizeof err), KAVU_L1B_OK);
        // Compares bits rather than values, since a NaN would not equal itself under ==.
        EXPECT_EQ(std::memcmp(once.data(), each.data(), n * sizeof(float)), 0) << variable;
    }
    char text[128] = "", text2[128] = "";
    ASSERT_EQ(kavu_l1b_file_attribute(f, "time_coverage_start", text, sizeof text, err, sizeof err), KAVU_L1B_OK);
    ASSERT_EQ(kavu_l1b_attribute(path("p.nc").c_str(), "time_coverage_start", text2, sizeof text2, err, sizeof err),
              KAVU_L1B_OK);
    EXPECT_STREQ(text, text2);
    float one = 0.0f;
    EXPECT_EQ(kavu_l1b_file_read(f, "no_such", &one, 1, err, sizeof err), KAVU_L1B_BAD_L1B);
    // The call was given only the handle, so the path in the message comes from what the open
    // kept.
    EXPECT_EQ(std::string(err), path("p.nc") + ": has no variable 'no_such'");
    kavu_l1b_close(f);
    // Closing null must be harmless.
    kavu_l1b_close(nullptr);

    EXPECT_EQ(kavu_l1b_open(path("absent.nc").c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), path("absent.nc") + ": no such file");
    EXPECT_EQ(kavu_l1b_open(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "kavu_l1b_open: path is null");
}

TEST_F(Sample, TheProcessorsNameForTheSynthesisGivesTheSampleLibrarysFile) {
    // libkavu_sample's own function, beside the one every program linked
    // against libkavu_l1b calls.
    void *lib = dlopen("libkavu_sample.so.1", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD loads nothing: the handle is null unless the library is already in the process.
    ASSERT_NE(lib, nullptr) << dlerror();
    using Synth = int (*)(const char *, const char *, int, int, uint64_t, char *, size_t);
    // Looking the name up through the handle starts at that library instead of the global search
    // order, which could find the other definition. The cast is unchecked, so Synth must match the
    // real signature.
    const auto direct = reinterpret_cast<Synth>(dlsym(lib, "kavu_l1a_synth"));
    ASSERT_NE(direct, nullptr);
    // Were the addresses equal, the comparison below would set one function against itself.
    ASSERT_NE(direct, &kavu_l1a_synth);
    char err[512] = "";
    // HDF4 records the path a file is written under: both go to one name.
    ASSERT_EQ(direct(path("s.hdf").c_str(), "2021-12-31T23:59:00", 400, 24, 3, err, sizeof err), KAVU_L1B_OK) << err;
    // Taken before the second call overwrites the same path.
    const std::string once = kavu_test::slurp(path("s.hdf"));
    ASSERT_EQ(kavu_l1a_synth(path("s.hdf").c_str(), "2021-12-31T23:59:00", 400, 24, 3, err, sizeof err), KAVU_L1B_OK)
        << err;
    EXPECT_EQ(kavu_test::slurp(path("s.hdf")), once);
    EXPECT_EQ(direct(path("t.hdf").c_str(), "1990-01-01T00:00:00", 4, 4, 1, err, sizeof err), KAVU_L1B_BAD_ARGS);
    EXPECT_STREQ(err, "1990-01-01T00:00:00.000Z: no entry of the sample calibration covers the start");
    // Gives back the reference dlopen took.
    dlclose(lib);
}

}  // namespace
