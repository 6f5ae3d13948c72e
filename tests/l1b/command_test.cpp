// kavu l1a synth | info, kavu l1b, kavu quicklook and kavu swathmap, run as
// the executable.
#include <sys/stat.h>

#include <algorithm>

#include "l1b_fixture.h"
#include "tools/png_decode.h"

namespace {

using namespace l1b_test;
using kavu_test::FailsCleanly;
using kavu_test::Result;

using kavu_test::decode_png;
using kavu_test::Png;

class Commands : public L1bTest {};

TEST_F(Commands, FromGranuleToPictures) {
    Result r = run({"l1a", "synth", path("a.hdf"), "--lines", "40", "--pixels", "64", "--seed", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"l1a", "info", path("a.hdf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("40 scan lines x 8 bands x 64 pixels"), std::string::npos) << r.out;
    r = run({"l1b", path("a.hdf"), "--cal", cal, "-o", path("b.nc"), "--threads", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *part : {"calibrated values", "corners", "solar zenith", "calibration entry  4"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;

    r = run({"quicklook", path("b.nc"), "-o", path("ql.png"), "--bands", "5,4,2"});
    ASSERT_EQ(r.status, 0) << r.err;
    Png ql = decode_png(path("ql.png"));
    ASSERT_TRUE(ql.ok);
    EXPECT_EQ(ql.width, 32u);
    EXPECT_EQ(ql.height, 20u);

    r = run({"swathmap", path("b.nc"), "-o", path("sw.png"), "--width", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
    Png sw = decode_png(path("sw.png"));
    ASSERT_TRUE(sw.ok);
    EXPECT_EQ(sw.width, 600u);
    // The swath is drawn in the ramp's colours, not left blank: count the
    // strongly coloured pixels.
    size_t coloured = 0;
    for (size_t k = 0; k + 2 < sw.rgb.size(); k += 3) {
        int lo = std::min({sw.rgb[k], sw.rgb[k + 1], sw.rgb[k + 2]});
        int hi = std::max({sw.rgb[k], sw.rgb[k + 1], sw.rgb[k + 2]});
        coloured += hi - lo > 60;
    }
    EXPECT_GT(coloured, static_cast<size_t>(sw.width) * sw.height / 100);  // a thin swath of 40 lines
}

// --version names the command's version and what the loader gave it: the
// libraries' own versions, each with the file it came from.
TEST_F(Commands, VersionNamesTheCommandAndTheLoadedLibraries) {
    Result r = run({"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 5u) << r.out;
    const std::string mine = std::to_string(KAVU_VERSION_MAJOR) + "." + std::to_string(KAVU_VERSION_MINOR) + "." +
                             std::to_string(KAVU_VERSION_PATCH);
    EXPECT_EQ(lines[0], "kavu         " + mine);
    EXPECT_EQ(lines[1].rfind(std::string("libkavu      ") + kavu_version() + "  /", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("libkavu.so"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind(std::string("libkavu_l1b  ") + kavu_l1b_version() + "  /", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("HDF4         4.", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("NetCDF       4.", 0), 0u) << lines[4];
}

TEST_F(Commands, TheCommandWritesTheLibrarysFile) {
    FixedDate date;  // inherited by the command
    std::string l1a = synth("a.hdf");
    mkdir(path("cmd").c_str(), 0755);
    mkdir(path("lib").c_str(), 0755);
    Result r = run({"l1b", l1a, "--cal", cal, "-o", path("cmd/b.nc"), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(process(l1a, cal, path("lib/b.nc"), 5), KAVU_L1B_OK);
    EXPECT_EQ(kavu_test::slurp(path("cmd/b.nc")), kavu_test::slurp(path("lib/b.nc")));
}

TEST_F(Commands, BadInputFailsWithOneLineAndNoOutput) {
    std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 8, 8);
    kavu_test::spit(path("text.hdf"), "not HDF\n");
    kavu_test::spit(path("not.nc"), "not NetCDF\n");
    const std::string granules = std::string(KAVU_FIXTURES) + "/damaged-granules";
    struct Case {
        std::vector<std::string> args;
        std::string fault, output;
    };
    const Case cases[] = {
        {{"l1b", path("text.hdf"), "--cal", cal, "-o", path("o.nc")}, "text.hdf: is not an HDF4 file", "o.nc"},
        {{"l1b", l1a, "--cal", path("text.hdf"), "-o", path("o.nc")}, "text.hdf: not an HDF4 file", "o.nc"},
        {{"l1b", l1a, "--cal", cal, "-o", path("none/o.nc")}, "cannot be written", "none"},
        {{"l1b", l1a, "--cal", cal, "-o", path("o.nc"), "--threads", "-2"}, "--threads", "o.nc"},
        {{"l1a", "info", path("text.hdf")}, "is not an HDF4 file", ""},
        {{"l1a", "info", granules + "/no-scan-lines.hdf"}, "no-scan-lines.hdf: dataset 'counts' holds no scan lines", ""},
        {{"l1b", granules + "/no-scan-lines.hdf", "--cal", cal, "-o", path("o.nc")}, "holds no scan lines", "o.nc"},
        {{"l1a", "info", granules + "/sdstart-double-free.hdf"}, "sdstart-double-free.hdf: is damaged: ", ""},
        {{"l1b", granules + "/sdstart-double-free.hdf", "--cal", cal, "-o", path("o.nc")}, "is damaged: ", "o.nc"},
        {{"l1a", "synth", path("s.hdf"), "--start", "2021-06-31T00:00:00"}, "is not a time", "s.hdf"},
        {{"l1a", "synth", path("s.hdf"), "--pixels", "1045"}, "--pixels", "s.hdf"},
        {{"quicklook", path("not.nc"), "-o", path("q.png")}, "not.nc: is not a NetCDF file\n", "q.png"},
        // A granule where a product is meant: said in the command's words,
        // not NetCDF's.
        {{"quicklook", path("a.hdf"), "-o", path("q.png")},
         "a.hdf: is an HDF4 file, not a NetCDF-4 product (a Level-1A granule? kavu l1b makes a product of it)\n",
         "q.png"},
        {{"quicklook", path("a.hdf"), "-o", path("q.png"), "--bands", "5,4,9"}, "--bands", "q.png"},
        {{"swathmap", path("absent.nc"), "-o", path("s.png")}, "absent.nc: no such file\n", "s.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(FailsCleanly(r));
        EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
        if (!c.output.empty()) {
            EXPECT_FALSE(std::filesystem::exists(path(c.output)));
        }
    }
    // The listing of a damaged granule goes to stdout, its first fault to
    // stderr.
    kavu::l1b::Granule g = kavu::l1b::read_l1a(l1a);
    g.detector[2] = 99;
    kavu::l1b::write_l1a(path("bad.hdf"), g);
    Result r = run({"l1a", "info", path("bad.hdf")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.out.find("1 fault:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("line 2 holds 99"), std::string::npos) << r.err;
}

}  // namespace
