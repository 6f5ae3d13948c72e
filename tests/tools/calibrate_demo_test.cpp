// kavu calibrate and kavu demo, run as the executable; their outputs are
// decoded here and compared with the library called in this process.
#include <cmath>
#include <cstring>

#include <png.h>

#include "caltable_writer.h"
#include "kavu.h"
#include "tool_runner.h"

namespace {

using kavu_test::FailsCleanly;
using kavu_test::Result;
namespace ct = kavu::caltable;

struct Png {
    bool ok = false;
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Png decode_png(const std::string &file) {
    Png p;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return p;
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) {
        png_image_free(&img);
        return p;
    }
    p.ok = true;
    p.width = img.width;
    p.height = img.height;
    return p;
}

std::vector<float> read_floats(const std::string &file) {
    std::string bytes = kavu_test::slurp(file);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);  // little-endian host
    return v;
}

std::vector<std::string> split_csv(const std::string &line) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    return cells;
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
                        "--spix", std::to_string(spix), "--temp", "7", "--line-ms", "500", "--quicklook",
                        path("q.png"), counts, path("out.f32")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("calibration entry 0 of " + cal + ": 2020-100-500 (2020-04-09 00:00:00.500) .. "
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
        {{"--cal", cal, "--start", "2020-100-0", "--pixels", pix, path("none.i16")}, "cannot open"},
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
    EXPECT_EQ(r.err, "");  // no progress line: stderr is not a terminal
    for (const char *part : {"entry chosen", "valid", "calibrated values", "corners", "solar zenith",
                             "lines per second", "quicklook.png", "lines.csv"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;

    const int lines = 960, pixels = 1044;
    Png png = decode_png(path("demo/quicklook.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 522u);
    EXPECT_EQ(png.height, 480u);
    unsigned char lo = 255, hi = 0;
    for (unsigned char v : png.rgb) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_GT(hi - lo, 150);  // sea, land and cloud, not a blank image

    std::istringstream in(kavu_test::slurp(path("demo/lines.csv")));
    std::string header;
    std::getline(in, header);
    auto names = split_csv(header);
    ASSERT_EQ(names.size(), 12u + 24u);
    EXPECT_EQ(names[0], "line");
    int row = 0;
    for (std::string l; std::getline(in, l); ++row) {
        auto cells = split_csv(l);
        ASSERT_EQ(cells.size(), names.size()) << l;
        EXPECT_EQ(std::stoi(cells[0]), row);
        EXPECT_EQ(std::stoi(cells[1]), row % 96);
        for (const auto &c : cells) EXPECT_TRUE(std::isfinite(std::stod(c))) << l;
        double sza_min = std::stod(cells[10]), sza_max = std::stod(cells[11]);
        EXPECT_LE(0.0, sza_min);
        EXPECT_LE(sza_min, sza_max);
        EXPECT_LT(sza_max, 90.0);  // a daytime granule
        for (int b = 0; b < 8; ++b) {
            double mean = std::stod(cells[12 + b]), max = std::stod(cells[20 + b]), gain = std::stod(cells[28 + b]);
            EXPECT_GT(gain, 0.0);
            EXPECT_LE(0.0, mean);
            EXPECT_LE(mean, max);
            // The clamp: no value above 1023 counts times the gain (the
            // printed values carry 9 digits).
            EXPECT_LE(max, 1023.0 * gain * (1 + 1e-8)) << "line " << row << " band " << b;
        }
    }
    EXPECT_EQ(row, lines);

    // The raw granule calibrated from the shell gives the demo's values.
    EXPECT_EQ(std::filesystem::file_size(path("demo/counts.i16")), static_cast<uintmax_t>(lines) * 8 * pixels * 2);
    r = run({"calibrate", "--cal", path("demo/caltable.hdf"), "--start", "2021-172-36000000", "--pixels", "1044",
             "--line-ms", "180", "--temp", "25", path("demo/counts.i16"), path("again.f32")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kavu_test::slurp(path("again.f32")), kavu_test::slurp(path("demo/calibrated.f32")));
}

TEST_F(Calibrate, TheDemoFailsCleanlyWhenItCannotWrite) {
    kavu_test::spit(path("file"), "x");
    Result r = run({"demo", "--out", path("file") + "/sub"});
    EXPECT_TRUE(FailsCleanly(r));
}

}  // namespace
