// kavu calibrate and kavu demo, run as the executable; their outputs are
// decoded here and compared with the library called in this process.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "caltable_writer.h"
#include "kavu.h"
#include "png_decode.h"
#include "tool_runner.h"

namespace {

using kavu_test::FailsCleanly;
using kavu_test::Result;
namespace ct = kavu::caltable;

using kavu_test::decode_png;
using kavu_test::Png;

std::vector<float> read_floats(const std::string &file) {
    std::string bytes = kavu_test::slurp(file);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);  // little-endian host
    return v;
}

class Calibrate : public kavu_test::ToolTest {
  protected:
    static constexpr int kPix = 50, kLines = 3;
    std::string cal, counts;
    std::vector<int16_t> values;

    void SetUp() override {
        ToolTest::SetUp();
        // One open-ended entry with a trend, temperature term and per-element
        // slopes and dark counts, so every term of the calibration matters.
        ct::Entry e;
        e.syear = 2020, e.sday = 100, e.smsec = 500;
        for (int b = 0; b < 8; ++b) {
            e.t_const[b] = 1.0f + b * 0.01f;
            e.t_linear[b] = 1e-3f;
            e.t_quadratic[b] = 1e-7f;
            e.mirror[b] = 0.9f;
            e.tempcorr[b] = 0.002f;
            for (int k = 0; k < 96; ++k) {
                e.slopes[b * 96 + k] = 1.0f + k * 0.001f;
                e.dcs[b * 96 + k] = 30.0f + k * 0.25f;
            }
        }
        std::string error;
        cal = path("cal.hdf");
        ASSERT_TRUE(ct::write_caltable(cal, {e}, &error)) << error;
        // Counts from below the dark count to above the clamp.
        for (int i = 0; i < kLines * 8 * kPix; ++i) values.push_back(static_cast<int16_t>((i * 37) % 1200 - 20));
        counts = path("counts.i16");
        kavu_test::spit(counts, std::string(reinterpret_cast<const char *>(values.data()), values.size() * 2));
    }

    // What the library gives for line i, called directly.
    std::vector<float> expected_line(int i, int spix) {
        std::vector<int16_t> in(spix - 1 + 8 * kPix);
        std::memcpy(in.data() + spix - 1, values.data() + i * 8 * kPix, 8 * kPix * 2);
        std::vector<float> out(in.size());
        int32_t rc = calibrate_l1a_kavu(cal.c_str(), 2020, 100, 1000, 100, 1000 + 500 * i, 0, spix, kPix, i, 0, 0, 7,
                                        in.data(), out.data());
        EXPECT_EQ(rc, 0);
        return std::vector<float>(out.begin() + spix - 1, out.end());
    }
};

TEST_F(Calibrate, OutputEqualsTheLibraryLineByLine) {
    for (int spix : {1, 7}) {
        Result r = run({"calibrate", "--cal", cal, "--start", "2020-100-1000", "--pixels", std::to_string(kPix),
                        "--spix", std::to_string(spix), "--temp", "7", "--line-ms", "500", "--quicklook", path("q.png"),
                        counts, path("out.f32")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("calibration entry 0 of " + cal +
                             ": 2020-100-500 (2020-04-09 00:00:00.500) .. "
                             "open-ended"),
                  std::string::npos)
            << r.out;
        std::vector<float> got = read_floats(path("out.f32"));
        ASSERT_EQ(got.size(), values.size());
        for (int i = 0; i < kLines; ++i) {
            std::vector<float> want = expected_line(i, spix);
            EXPECT_EQ(std::memcmp(got.data() + i * 8 * kPix, want.data(), want.size() * 4), 0) << "line " << i;
        }
        Png png = decode_png(path("q.png"));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, static_cast<unsigned>(kPix));
        EXPECT_EQ(png.height, static_cast<unsigned>(kLines));
    }
}

TEST_F(Calibrate, BadInputIsRefusedAndWritesNothing) {
    kavu_test::spit(path("odd.i16"), std::string(8 * kPix * 2 + 2, '\0'));
    kavu_test::spit(path("empty.i16"), "");
    kavu_test::spit(path("text.hdf"), "not HDF\n");
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::string pix = std::to_string(kPix);
    const Case cases[] = {
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, path("odd.i16")},
         "802 bytes is not a whole number of scan lines of 8 bands x 50 int16 counts (800 bytes per line)"},
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, path("empty.i16")}, "0 bytes is not a whole number"},
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, path("none.i16")}, "none.i16: no such file\n"},
        {{"--cal", path("none.hdf"), "--start", "2020-100-0", "--pixels", pix, counts}, "none.hdf: no such file"},
        {{"--cal", path("text.hdf"), "--start", "2020-100-0", "--pixels", pix, counts}, "not an HDF4 file"},
        {{"--cal", cal, "--start", "2020-100", "--pixels", pix, counts}, "--start: '2020-100' is not of the form"},
        {{"--cal", cal, "--start", "2021-366-0", "--pixels", pix, counts}, "--start: day 366 is outside 1..365"},
        {{"--cal", cal, "--start", "2020-099-0", "--pixels", pix, counts}, "no calibration entry covers"},
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", "0", counts}, "--pixels: 0 is outside"},
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, "--spix", "32760", counts}, "--spix"},
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, "--temp", "40000", counts}, "--temp"},
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, "--line-ms", "0", counts}, "--line-ms"},
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, "--quicklook", path("q.png"), "--bands", "1,2,9",
          counts},
         "--bands"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"calibrate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(path("out.f32"));
        Result r = run(args);
        EXPECT_TRUE(FailsCleanly(r)) << c.reason;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.f32"))) << c.reason;
    }
}

TEST_F(Calibrate, TheDemoRunsAndItsOutputsHold) {
    Result r = run({"demo", "--out", path("demo")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *part : {"calibration entry  4, valid", "calibrated values", "corners", "solar zenith",
                             "960 scan lines x 8 bands x 1044 pixels", "sha256", "quicklook.png", "swathmap.png",
                             // The shell lines name the executable as it was run,
                             // quoted when its path holds a space.
                             " l1b "})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    for (const char *file : {"caltable.hdf", "granule-l1a.hdf", "granule-l1b.nc"})
        EXPECT_TRUE(std::filesystem::exists(path("demo/") + file)) << file;

    Png png = decode_png(path("demo/quicklook.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 522u);
    EXPECT_EQ(png.height, 480u);
    unsigned char lo = 255, hi = 0;
    for (unsigned char v : png.rgb) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_GT(hi - lo, 150);  // sea, land and cloud, not a blank image
    Png map = decode_png(path("demo/swathmap.png"));
    ASSERT_TRUE(map.ok);
    EXPECT_EQ(map.width, 900u);

    // The shell's own commands on the demo's granule give the demo's product.
    r = run({"l1b", path("demo/granule-l1a.hdf"), "--cal", path("demo/caltable.hdf"), "-o", path("again.nc"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"quicklook", path("again.nc"), "-o", path("again.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kavu_test::slurp(path("again.png")), kavu_test::slurp(path("demo/quicklook.png")));
}

// The lines the demo prints as "the same from the shell" run as printed in a
// shell (the command's path included, which is not on PATH; quoted where it
// holds a space) and remake the same files.
TEST_F(Calibrate, TheDemosShellLinesRunAsPrinted) {
    Result r = run({"demo", "--out", path("demo out")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string before = kavu_test::slurp(path("demo out/swathmap.png"));
    const size_t at = r.out.find("the same from the shell:\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream lines(r.out.substr(at));
    std::string line;
    std::getline(lines, line);
    int ran = 0;
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find(" kavu "), std::string::npos);  // the executable as it was run, not a bare name
        const std::string command = line.substr(2) + " > " + kavu_test::sh_quote(path("shell.log")) + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << kavu_test::slurp(path("shell.log"));
        ++ran;
    }
    EXPECT_EQ(ran, 5);
    EXPECT_EQ(kavu_test::slurp(path("demo out/swathmap.png")), before);
}

TEST_F(Calibrate, TheDemoFailsCleanlyWhenItCannotWrite) {
    kavu_test::spit(path("file"), "x");
    Result r = run({"demo", "--out", path("file") + "/sub"});
    EXPECT_TRUE(FailsCleanly(r));
}

}  // namespace

namespace {

std::vector<std::string> split_csv(const std::string &line) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    return cells;
}

// Two entries: one for 2021 days 100-101, one open-ended from the last day
// of 2021.  Neutral parameters except a long-term trend of 1e-4 per minute,
// so that the elapsed time shows in every value.
class Crossing : public kavu_test::ToolTest {
  protected:
    std::string cal, counts;

    void SetUp() override {
        ToolTest::SetUp();
        ct::Entry days, year_end;
        days.syear = 2021, days.sday = 100, days.eyear = 2021, days.eday = 101, days.emsec = 86399999;
        year_end.syear = 2021, year_end.sday = 365;
        for (ct::Entry *e : {&days, &year_end})
            for (int b = 0; b < 8; ++b) {
                e->t_const[b] = 1.0f;
                e->t_linear[b] = 1e-4f;
                e->mirror[b] = 1.0f;
                for (int k = 0; k < 96; ++k) e->slopes[b * 96 + k] = 1.0f;
            }
        cal = path("cal.hdf");
        std::string error;
        ASSERT_TRUE(ct::write_caltable(cal, {days, year_end}, &error)) << error;
        // Four lines of 8 bands x 2 pixels, every count 1000.
        std::vector<int16_t> c(4 * 8 * 2, 1000);
        counts = path("counts.i16");
        kavu_test::spit(counts, std::string(reinterpret_cast<const char *>(c.data()), c.size() * 2));
    }
};

// Lines 1 s before midnight, then every 500 ms: lines 2 and 3 lie on the
// next day.  Their values continue the trend (t = 1440.0 and 1440.0083
// minutes since the entry's start) instead of jumping back a day.
TEST_F(Crossing, LinesAfterMidnightAndNewYearCarryTheNextDay) {
    // 1000 counts times the gain, bands 0 (divisor 3.17076) and 5 (3.0843)
    // of detector elements 0-3; computed in the stated precisions.
    const float band0[4] = {360.7962646484375f, 360.7965393066406f, 360.79681396484375f, 360.7970886230469f};
    const float band5[4] = {370.91021728515625f, 370.9104919433594f, 370.9107666015625f, 370.9110412597656f};
    struct Case {
        std::string start, next_day;
        int entry;
    };
    for (const Case &c : {Case{"2021-100-86399000", "2021-101", 0}, Case{"2021-365-86399000", "2022-001", 1}}) {
        Result r = run({"calibrate", "--cal", cal, "--start", c.start, "--pixels", "2", "--line-ms", "500", counts,
                        path("out.f32")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<float> out = read_floats(path("out.f32"));
        ASSERT_EQ(out.size(), 4u * 8 * 2);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i * 16 + 0], band0[i]) << c.start << " line " << i;
            EXPECT_EQ(out[i * 16 + 1], band0[i]);
            EXPECT_EQ(out[i * 16 + 5 * 2], band5[i]) << c.start << " line " << i;
        }
        // Each day's entry is reported, and the granule ends on the next day.
        EXPECT_NE(r.out.find("from line 2 (" + c.next_day + "): calibration entry " + std::to_string(c.entry)),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(", end day " + std::to_string(std::stoi(c.next_day.substr(5)))), std::string::npos)
            << r.out;

        // caltable trend gives the same gains at the same times.
        const std::string day0 = c.start.substr(0, 9);  // "YEAR-DAY-"
        for (int i = 0; i < 4; ++i) {
            const std::string when =
                i < 2 ? day0 + std::to_string(86399000 + 500 * i) : c.next_day + "-" + std::to_string(500 * (i - 2));
            Result t = run({"caltable", "trend", cal, "--from", when, "--to", when, "--det", std::to_string(i)});
            ASSERT_EQ(t.status, 0) << t.err;
            auto rows = t.lines();
            ASSERT_EQ(rows.size(), 2u);
            auto cells = split_csv(rows[1]);
            ASSERT_EQ(cells.size(), 14u) << rows[1];
            EXPECT_EQ(cells[4], std::to_string(c.entry));
            EXPECT_EQ(1000.0f * std::stof(cells[6]), band0[i]) << when;
            EXPECT_EQ(1000.0f * std::stof(cells[6 + 5]), band5[i]) << when;
        }
    }
}

TEST_F(Crossing, EndDayIsARealDayOfTheGranule) {
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        // Before the start: not taken as the next year.
        {{"--start", "2021-100-0", "--end-day", "99"}, "--end-day: 2021-099 lies before the start 2021-100"},
        {{"--start", "2021-365-86399000", "--line-ms", "500", "--end-day", "1"},
         "--end-day: 2021-001 lies before the start 2021-365; data that cross into the next year give their end "
         "as YEAR-DAY, e.g. --end-day 2022-001"},
        {{"--start", "2021-100-0", "--end-day", "366"}, "--end-day: day 366 is outside 1..365 of 2021"},
        // The lines run past midnight: the end cannot be the start day.
        {{"--start", "2021-100-86399000", "--line-ms", "500", "--end-day", "100"},
         "--end-day: 2021-100 lies before the day of the last line, 2021-101"},
        {{"--start", "2021-100-0", "--end-day", "102"}, "lies more than a day after the start"},
    };
    for (const auto &[args, reason] : refused) {
        std::vector<std::string> a = {"calibrate", "--cal", cal, "--pixels", "2", counts, path("out.f32")};
        a.insert(a.end(), args.begin(), args.end());
        Result r = run(a);
        EXPECT_TRUE(FailsCleanly(r)) << reason;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.f32")));
    }
    // The year-crossing end as YEAR-DAY, and an end on the day after a
    // granule that stays within its day.
    Result r = run({"calibrate", "--cal", cal, "--start", "2021-365-86399000", "--line-ms", "500", "--end-day",
                    "2022-001", "--pixels", "2", counts, path("out.f32")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"calibrate", "--cal", cal, "--start", "2021-100-0", "--end-day", "101", "--pixels", "2", counts,
             path("out.f32")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", end day 101"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Names of the files in the test directory that are not its inputs.
std::vector<std::string> outputs_in(const std::string &dir, const std::vector<std::string> &inputs) {
    std::vector<std::string> out;
    // (The runner's own files start ".std" and ".child-"; temporaries are
    // ".NAME.tmp-N".)
    for (const std::string &name : kavu_test::names_in(dir))
        if (name.rfind(".std", 0) != 0 && name.rfind(".child-", 0) != 0 &&
            std::find(inputs.begin(), inputs.end(), name) == inputs.end())
            out.push_back(name);
    return out;
}

TEST_F(Calibrate, EveryOutputIsCheckedBeforeTheWorkAndAFailedRunLeavesNone) {
    kavu_test::spit(path("file"), "x");
    const std::string pix = std::to_string(kPix);
    const std::pair<std::string, std::string> quicklooks[] = {
        {"/nonexistent/q.png", "cannot write /nonexistent/q.png: there is no directory /nonexistent"},
        {dir, "cannot write " + dir + ": it is a directory"},
        {path("file") + "/q.png", "cannot write " + path("file") + "/q.png: " + path("file") + " is not a directory"},
        {path("out.f32"), "--quicklook: the same path as OUT"},
    };
    for (const auto &[quicklook, reason] : quicklooks) {
        Result r = run({"calibrate", "--cal", cal, "--start", "2020-100-1000", "--pixels", pix, "--quicklook",
                        quicklook, counts, path("out.f32")});
        EXPECT_TRUE(FailsCleanly(r)) << quicklook;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(outputs_in(dir, {"cal.hdf", "counts.i16", "file"}), std::vector<std::string>{}) << quicklook;
    }
    // An existing OUT survives a failed run unchanged.
    kavu_test::spit(path("out.f32"), "previous");
    Result r = run({"calibrate", "--cal", cal, "--start", "2020-100-1000", "--pixels", pix, "--quicklook",
                    "/nonexistent/q.png", counts, path("out.f32")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_EQ(kavu_test::slurp(path("out.f32")), "previous");
    EXPECT_EQ(outputs_in(dir, {"cal.hdf", "counts.i16", "file", "out.f32"}), std::vector<std::string>{});
    // A FIFO (and a device, where one can be made) is refused and left as
    // it is: a rename over it would replace it with a file.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    std::vector<std::string> nodes = {path("fifo")};
    if (kavu_test::make_char_device(path("null"), 1, 3)) nodes.push_back(path("null"));
    for (const std::string &node : nodes) {
        r = run({"calibrate", "--cal", cal, "--start", "2020-100-1000", "--pixels", pix, counts, node});
        EXPECT_TRUE(FailsCleanly(r));
        EXPECT_NE(r.err.find("cannot write " + node + ": it is not a regular file"), std::string::npos) << r.err;
        struct stat st {};
        EXPECT_TRUE(lstat(node.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << node;
    }
}

TEST_F(Calibrate, InterruptedRunLeavesNoFileBehind) {
    // 2000 full lines: long enough to be caught while writing.
    const int lines = 2000, pixels = 1044;
    kavu_test::fill_file(path("big.i16"), static_cast<size_t>(lines) * 8 * pixels * 2, '\x01');
    for (int sig : {SIGINT, SIGTERM}) {
        kavu_test::Child child({"calibrate", "--cal", cal, "--start", "2020-100-1000", "--pixels",
                                std::to_string(pixels), "--quicklook", path("q.png"), path("big.i16"), path("out.f32")},
                               dir);
        bool seen = false;
        while (!seen && child.running()) {
            const auto names = outputs_in(dir, {"cal.hdf", "counts.i16", "big.i16"});
            seen = std::count_if(names.begin(), names.end(), [](const std::string &n) {
                       return n.find(".tmp-") != std::string::npos;
                   }) == 2;  // both temporaries
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(seen) << "the granule was calibrated before its temporary files could be seen";
        child.signal(sig);
        Result r = child.wait();
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(outputs_in(dir, {"cal.hdf", "counts.i16", "big.i16"}), std::vector<std::string>{}) << sig;
    }
}

// The granule is streamed: a granule 200 times longer needs no more memory
// worth speaking of (holding it whole took five times its size).
TEST_F(Calibrate, MemoryDoesNotGrowWithTheGranule) {
#ifdef KAVU_SANITIZE
    GTEST_SKIP() << "the sanitizers' own memory hides the command's";
#endif
    const int pixels = 1044;
    long rss[2] = {0, 0};
    const int lines[2] = {10, 2000};  // 167 kB and 33 MB of counts
    for (int k = 0; k < 2; ++k) {
        kavu_test::fill_file(path("in.i16"), static_cast<size_t>(lines[k]) * 8 * pixels * 2, '\x01');
        kavu_test::Child child({"calibrate", "--cal", cal, "--start", "2020-100-1000", "--pixels",
                                std::to_string(pixels), path("in.i16"), path("out.f32")},
                               dir);
        Result r = child.wait();
        ASSERT_EQ(r.status, 0) << r.err;
        rss[k] = r.max_rss_kb;
    }
    EXPECT_LT(rss[1] - rss[0], 8 * 1024) << "peak " << rss[0] << " kB for 10 lines, " << rss[1] << " kB for 2000";
}

TEST_F(Calibrate, FullStandardOutputFails) {
    KAVU_NEED_FULL_DEVICE(full, dir);
    Result r = run({"calibrate", "--cal", cal, "--start", "2020-100-1000", "--pixels", std::to_string(kPix), counts,
                    path("out.f32")},
                   "", full);
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos) << r.err;
    r = run({"demo", "--out", path("demo")}, "", full);
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos) << r.err;
}

}  // namespace
