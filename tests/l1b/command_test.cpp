// kavu l1a synth | info, kavu l1b, kavu quicklook and kavu swathmap, run as
// the executable.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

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

// Consecutive granules continue one orbit: --minutes writes granules that
// start where the one before ended, and each holds the ephemeris, attitude
// and times the one long granule of the same span holds.
TEST_F(Commands, ConsecutiveGranulesContinueOneOrbit) {
    Result r = run({"l1a", "synth", path("series"), "--start", "2021-06-21T10:00:00", "--minutes", "0.36", "--lines",
                    "40", "--pixels", "16", "--seed", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 0.36 minutes = 21.6 s = three granules of 40 lines of 180 ms.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path("series")))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names,
              (std::vector<std::string>{"kavu-l1a-20210621T100000.000.hdf", "kavu-l1a-20210621T100007.200.hdf",
                                        "kavu-l1a-20210621T100014.400.hdf"}));
    EXPECT_NE(r.out.find("(3 of 3): 40 scan lines from 2021-06-21T10:00:14.400"), std::string::npos) << r.out;
    const Granule whole = kavu::l1b::read_l1a(synth("whole.hdf", "2021-06-21T10:00:00", 120, 16));
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        const Granule part = kavu::l1b::read_l1a(path("series/" + names[k]));
        const size_t first = 40 * k;
        for (size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(part.msec[i], whole.msec[first + i]);
            for (size_t c = 0; c < 3; ++c) {
                EXPECT_EQ(part.position[3 * i + c], whole.position[3 * (first + i) + c]);
                EXPECT_EQ(part.velocity[3 * i + c], whole.velocity[3 * (first + i) + c]);
                EXPECT_EQ(part.attitude[3 * i + c], whole.attitude[3 * (first + i) + c]);
            }
        }
    }
    // The orbit keeps going: half an orbit (49.4 min) later the spacecraft
    // is on the night side's ascending pass, near the antipode's latitude.
    const Granule later = kavu::l1b::read_l1a(synth("later.hdf", "2021-06-21T10:49:24", 2, 16));
    const Granule now = kavu::l1b::read_l1a(synth("now.hdf", "2021-06-21T10:00:00", 2, 16));
    EXPECT_NEAR(later.position[2], -now.position[2], 0.02 * std::abs(now.position[2]));
    EXPECT_GT(later.velocity[2], 0.0);  // northwards
    EXPECT_LT(now.velocity[2], 0.0);

    r = run({"l1a", "synth", path("bad"), "--minutes", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavu: --minutes: 0 is outside (0, 14400]\n");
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
    // The same file, but for the history: the command records its command
    // line, as run.
    char history[4096] = "", err[512] = "";
    ASSERT_EQ(kavu_l1b_attribute(path("cmd/b.nc").c_str(), "history", history, sizeof history, err, sizeof err),
              KAVU_L1B_OK)
        << err;
    // (Words a shell would split are quoted, as the scratch path may need.)
    auto word = [](const std::string &w) {
        return w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:=@%") ==
                std::string::npos
            ? w
            : kavu_test::sh_quote(w);
    };
    const std::string tail = " l1b " + word(l1a) + " --cal " + word(cal) + " -o " + word(path("cmd/b.nc")) +
        " --quiet (libkavu_l1b " + kavu_l1b_version() + ")";
    const std::string h = history;
    EXPECT_EQ(h.rfind("2023-11-14T22:13:20Z ", 0), 0u) << h;  // SOURCE_DATE_EPOCH, as date_created
    ASSERT_GE(h.size(), tail.size()) << h;
    EXPECT_EQ(h.substr(h.size() - tail.size()), tail);
    kavu_l1b_options options = KAVU_L1B_OPTIONS_INIT;
    options.threads = 5;
    options.history = history;
    ASSERT_EQ(kavu_l1b_process_ex(l1a.c_str(), cal.c_str(), path("lib/b.nc").c_str(), &options, nullptr, err,
                                  sizeof err),
              KAVU_L1B_OK)
        << err;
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
        int status = 1;  // 2 for arguments the command line's parser refuses
    };
    const Case cases[] = {
        {{"l1b", path("text.hdf"), "--cal", cal, "-o", path("o.nc")}, "text.hdf: is not an HDF4 file", "o.nc"},
        {{"l1b", l1a, "--cal", path("text.hdf"), "-o", path("o.nc")}, "text.hdf: not an HDF4 file", "o.nc"},
        {{"l1b", l1a, "--cal", cal, "-o", path("none/o.nc")}, "cannot be written", "none"},
        {{"l1b", l1a, "--cal", cal, "-o", path("o.nc"), "--threads", "-2"}, "--threads", "o.nc"},
        {{"l1a", "info", path("text.hdf")}, "is not an HDF4 file", ""},
        {{"l1a", "info", granules + "/no-scan-lines.hdf"},
         "no-scan-lines.hdf: dataset 'counts' holds no scan lines",
         ""},
        {{"l1b", granules + "/no-scan-lines.hdf", "--cal", cal, "-o", path("o.nc")}, "holds no scan lines", "o.nc"},
        {{"l1a", "info", granules + "/sdstart-double-free.hdf"}, "sdstart-double-free.hdf: is damaged: ", ""},
        {{"l1b", granules + "/sdstart-double-free.hdf", "--cal", cal, "-o", path("o.nc")}, "is damaged: ", "o.nc"},
        {{"l1a", "synth", path("s.hdf"), "--start", "2021-06-31T00:00:00"}, "is not a time", "s.hdf"},
        {{"l1a", "synth", path("s.hdf"), "--pixels", "1045"}, "--pixels", "s.hdf"},
        {{"l1a", "synth", path("s.hdf"), "--start", "9999-12-31T23:58:00"},
         "9999-12-31T23:58:00.000Z: 960 scan lines from this start end at 10000-01-01T00:00:52.620Z, after "
         "9999-12-31T23:59:59.999, the last time of a granule",
         "s.hdf"},
        {{"l1a", "synth", path("s.hdf"), "--seed", "0x10"},
         "--seed: '0x10' is not a non-negative decimal integer",
         "s.hdf",
         2},
        {{"l1a", "synth", path("s.hdf"), "--seed", "-1"},
         "--seed: '-1' is not a non-negative decimal integer",
         "s.hdf",
         2},
        {{"l1a", "synth", path("s.hdf"), "--seed", "18446744073709551616"},
         "--seed: '18446744073709551616' is outside the range of 64-bit integers",
         "s.hdf",
         2},
        {{"l1a", "synth", path("s.hdf"), "--lines", "1e3"}, "--lines: '1e3' is not a decimal integer", "s.hdf", 2},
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
        EXPECT_EQ(r.status, c.status);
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

namespace {

// Every command that writes a file follows the same rules: a FIFO or a
// device at the output is refused and stays; so is one of the command's
// inputs under another name (a hard link); a symbolic link is written
// through to its target and stays a link.
TEST_F(Commands, EveryWriterRefusesInputsAndSpecialFilesAndWritesThroughLinks) {
    const std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 8, 8);
    const std::string l1b = path("b.nc");
    ASSERT_EQ(process(l1a, cal, l1b, 1), KAVU_L1B_OK);
    const std::string counts = path("counts.i16"), desc = path("table.json");
    kavu_test::spit(counts, std::string(8 * 8 * 2 * 3, '\x02'));
    kavu_test::spit(desc, R"({"entries": [{"start": "2020-001-0", "egain": 1.5, "eoffset": 0.25, "mirror": 2.0,
        "t_const": 1.0, "t_linear": 0.0, "t_quadratic": 0.0, "tempcorr": 0.0, "slopes": [1, 2, 3, 4, 5, 6, 7, 8],
        "dcs": 20, "scan_mod": 1}]})");
    const std::string OUT = "\x01";  // replaced by the output under test
    struct Writer {
        std::vector<std::string> args;
        std::string input;  // one of the command's inputs, or empty
    };
    const Writer writers[] = {
        {{"l1b", l1a, "--cal", cal, "-o", OUT, "-q"}, l1a},
        {{"l1a", "synth", OUT, "--lines", "4", "--pixels", "4"}, ""},
        {{"calibrate", "--cal", cal, "--start", "2021-172-36000000", "--pixels", "8", counts, OUT}, counts},
        {{"calibrate", "--cal", cal, "--start", "2021-172-36000000", "--pixels", "8", "--quicklook", OUT, counts,
          path("c.f32")},
         cal},
        {{"caltable", "sample", OUT}, ""},
        {{"caltable", "make", OUT, "--from", desc}, desc},
        {{"caltable", "trend", cal, "--from", "2021-001", "--to", "2021-002", "-o", OUT}, cal},
        {{"quicklook", l1b, "-o", OUT}, l1b},
        {{"swathmap", l1b, "-o", OUT, "--width", "200"}, l1b},
    };
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    std::vector<std::string> special = {path("fifo")};
    if (kavu_test::make_char_device(path("null"), 1, 3)) special.push_back(path("null"));
    auto with = [&](std::vector<std::string> args, const std::string &out) {
        std::replace(args.begin(), args.end(), OUT, out);
        return args;
    };
    auto type_of = [](const std::string &p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    };
    int k = 0;
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.args[0] + " " + w.args[1]);
        for (const std::string &node : special) {
            const Result r = run(with(w.args, node));
            EXPECT_TRUE(FailsCleanly(r));
            // "kavu: cannot write NODE: it is ..." from the command's own
            // writers, "kavu: NODE: is ..." from the processor library's.
            EXPECT_NE(r.err.find(node + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("is not a regular file (a device, FIFO or socket); it is left alone"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(type_of(node), static_cast<mode_t>(S_IFREG));
        }
        if (!w.input.empty()) {
            const std::string alias = path("alias-" + std::to_string(k));
            ASSERT_EQ(link(w.input.c_str(), alias.c_str()), 0);
            const std::string before = kavu_test::slurp(w.input);
            const Result r = run(with(w.args, alias));
            EXPECT_TRUE(FailsCleanly(r));
            EXPECT_NE(r.err.find("is the same file as the input " + w.input), std::string::npos) << r.err;
            EXPECT_EQ(kavu_test::slurp(w.input), before);
        }
        const std::string link = path("link-" + std::to_string(k)), target = "target-" + std::to_string(k);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        const Result r = run(with(w.args, link));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(type_of(link), static_cast<mode_t>(S_IFLNK));
        EXPECT_EQ(type_of(path(target)), static_cast<mode_t>(S_IFREG));
        EXPECT_GT(std::filesystem::file_size(path(target)), 0u);
        ++k;
    }
    // The demo writes its files into a directory: a FIFO there stays too.
    ASSERT_EQ(mkdir(path("demo").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("demo/caltable.hdf").c_str(), 0644), 0);
    const Result r = run({"demo", "--out", path("demo")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("caltable.hdf: it is not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(type_of(path("demo/caltable.hdf")), static_cast<mode_t>(S_IFIFO));
    for (const std::string &name : kavu_test::names_in(dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

}  // namespace

namespace {

// Integers on the command line are decimal, leading zeros or not (C's
// octal reading refused "08" and took "010" for 8).
TEST_F(Commands, IntegersAreDecimalWhateverTheirLeadingZeros) {
    const std::string out = path("s.hdf");
    std::string first;
    for (const char *seed : {"8", "08", "0008", "+8"}) {
        SCOPED_TRACE(seed);
        const Result r = run({"l1a", "synth", out, "--lines", "010", "--pixels", "04", "--seed", seed});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "wrote " + out + ": 10 scan lines x 8 bands x 4 pixels from 2021-06-21T10:00:00.000, seed 8\n");
        if (first.empty()) first = kavu_test::slurp(out);
        EXPECT_EQ(kavu_test::slurp(out), first);
    }
    EXPECT_EQ(run({"l1b", out, "--cal", cal, "-o", path("s.nc"), "--threads", "02", "-q"}).status, 0);
}

// The last scan lines a granule holds end on 9999-12-31: a granule that
// ends there is written and processed.
TEST_F(Commands, AGranuleEndsInTheYear9999AtTheLatest) {
    const Result r =
        run({"l1a", "synth", path("late.hdf"), "--start", "9999-12-31T23:58:00", "--lines", "667", "--pixels", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string message;
    EXPECT_EQ(process(path("late.hdf"), cal, path("late.nc"), 2, &message), KAVU_L1B_OK) << message;
    EXPECT_TRUE(FailsCleanly(
        run({"l1a", "synth", path("later.hdf"), "--start", "9999-12-31T23:58:00", "--lines", "668", "--pixels", "8"})));
}

}  // namespace
