// kavu_l1a_read and kavu_l1a_field: a granule read into the caller's arrays
// through the processor's reader, and the layout described.
#include <cmath>
#include <cstring>

#include "l1b_fixture.h"

namespace {

using namespace l1b_test;
using kavu::l1b::read_l1a;
using kavu::l1b::write_l1a;

// Checks the C calls that hand a granule to a caller against the library's own C++ reader,
// read_l1a, and against the processor. A caller first reads the header alone, sizes its arrays
// from it, then calls again to fill them; Buffers plays that caller. Failed reads must return the
// processor's own message and leave header and arrays as they were, which is shown by markers set
// beforehand. The last test compares the field descriptions with the table of datasets, entry by
// entry.
class L1aRead : public L1bTest {};

// Arrays sized for a granule, and the struct pointing at them.
struct Buffers {
    std::vector<int16_t> counts, year, day, detector, temperature;
    std::vector<int32_t> msec;
    std::vector<double> position, velocity, attitude, tilt, scan_angle;
    std::vector<float> wavelength, width, irradiance;
    // These pointers lead into the vectors above, so a copied Buffers would still point at the
    // original's storage, and resizing a vector would leave its pointer stale.
    kavu_l1a_arrays arrays{};

    Buffers(int lines, int pixels) {
        // Widening before the products below keeps lines x 8 x pixels from overflowing int.
        const size_t l = static_cast<size_t>(lines), p = static_cast<size_t>(pixels);
        // 0x5555 is 21845, far above the largest valid count of 4095, so an element that still
        // holds it was not written.
        counts.assign(l * 8 * p, 0x5555);
        year.assign(l, 0);
        day.assign(l, 0);
        msec.assign(l, 0);
        detector.assign(l, 0);
        temperature.assign(l, 0);
        position.assign(l * 3, 0.0);
        velocity.assign(l * 3, 0.0);
        attitude.assign(l * 3, 0.0);
        tilt.assign(l, 0.0);
        scan_angle.assign(p, 0.0);
        wavelength.assign(8, 0.0f);
        width.assign(8, 0.0f);
        irradiance.assign(8, 0.0f);
        // The pointers are taken only after the vectors have their final size. The order must
        // follow the members of kavu_l1a_arrays: swapping neighbours of one type, such as year and
        // day, would still compile.
        arrays = {lines,
                  pixels,
                  counts.data(),
                  year.data(),
                  day.data(),
                  msec.data(),
                  detector.data(),
                  temperature.data(),
                  position.data(),
                  velocity.data(),
                  attitude.data(),
                  tilt.data(),
                  scan_angle.data(),
                  wavelength.data(),
                  width.data(),
                  irradiance.data()};
    }
};

TEST_F(L1aRead, GivesWhatTheProcessorReads) {
    // A granule across New Year: the lines carry their own dates.
    const std::string l1a = synth("a.hdf", "2021-12-31T23:59:59.500", 9, 13);
    kavu_l1a_header h{};
    char err[512] = "";
    // With no arrays given, the call fills just the header, whose sizes are needed to make the
    // arrays.
    ASSERT_EQ(kavu_l1a_read(l1a.c_str(), &h, nullptr, err, sizeof err), KAVU_L1B_OK) << err;
    EXPECT_EQ(h.lines, 9);
    EXPECT_EQ(h.pixels, 13);
    EXPECT_EQ(h.start_year, 2021);
    EXPECT_EQ(h.start_day, 365);
    // 23:59:59.500 is half a second short of the day's 86400000 ms.
    EXPECT_EQ(h.start_msec, 86399500);
    EXPECT_EQ(h.spix, 1);
    EXPECT_STREQ(h.start_time, "2021-12-31T23:59:59.500Z");
    EXPECT_STREQ(h.instrument, "KAVU");

    Buffers b(h.lines, h.pixels);
    ASSERT_EQ(kavu_l1a_read(l1a.c_str(), &h, &b.arrays, err, sizeof err), KAVU_L1B_OK) << err;
    // The C++ reader serves as the reference, so the comparisons need no expected values of their
    // own.
    const kavu::l1b::Granule g = read_l1a(l1a);
    EXPECT_EQ(b.counts, g.counts);
    EXPECT_EQ(b.year, g.year);
    EXPECT_EQ(b.day, g.day);
    EXPECT_EQ(b.msec, g.msec);
    EXPECT_EQ(b.detector, g.detector);
    EXPECT_EQ(b.temperature, g.temperature);
    EXPECT_EQ(b.position, g.position);
    EXPECT_EQ(b.velocity, g.velocity);
    EXPECT_EQ(b.attitude, g.attitude);
    EXPECT_EQ(b.tilt, g.tilt);
    EXPECT_EQ(b.scan_angle, g.scan_angle);
    EXPECT_EQ(b.wavelength, g.wavelength);
    EXPECT_EQ(b.width, g.band_width);
    EXPECT_EQ(b.irradiance, g.band_irradiance);
    EXPECT_EQ(b.year.back(), 2022);  // the lines after midnight carry the new year
    EXPECT_EQ(b.day.back(), 1);

    // A null array is left out; the others are still read.
    Buffers partial(h.lines, h.pixels);
    partial.arrays.counts = nullptr;
    partial.arrays.sc_attitude = nullptr;
    ASSERT_EQ(kavu_l1a_read(l1a.c_str(), &h, &partial.arrays, err, sizeof err), KAVU_L1B_OK) << err;
    // The counts keep their marker, so the omitted array's own storage was left alone.
    EXPECT_EQ(partial.counts, std::vector<int16_t>(partial.counts.size(), 0x5555));
    EXPECT_EQ(partial.msec, g.msec);
}

TEST_F(L1aRead, RefusesWhatTheProcessorRefusesAndWritesNothing) {
    const std::string good = synth("good.hdf", "2021-06-21T10:00:00", 6, 5);
    kavu::l1b::Granule g = read_l1a(good);
    // 96 is the first value past the accepted range 0-95, so the file is readable but its content
    // is refused.
    g.detector[3] = 96;
    write_l1a(path("det.hdf"), g);
    kavu_test::spit(path("text.hdf"), "not HDF\n");
    // The cases are a bad value, a file of another format, a missing file and a directory.
    for (const std::string &bad : {path("det.hdf"), path("text.hdf"), path("absent.hdf"), dir}) {
        SCOPED_TRACE(bad);
        std::string processor;
        // The processor runs first to supply the message that the read call must match word for
        // word.
        ASSERT_NE(process(bad, cal, path("out.nc"), 1, &processor), KAVU_L1B_OK);
        kavu_l1a_header h{};
        // A line count of -7 cannot come from a file, so finding it afterwards shows the header
        // was not touched.
        h.lines = -7;
        Buffers b(6, 5);
        char err[512] = "";
        EXPECT_EQ(kavu_l1a_read(bad.c_str(), &h, &b.arrays, err, sizeof err), KAVU_L1B_BAD_L1A);
        EXPECT_EQ(std::string(err), processor);
        EXPECT_EQ(h.lines, -7);
        EXPECT_EQ(b.counts, std::vector<int16_t>(b.counts.size(), 0x5555));
    }
    // Arrays made for another size: refused before anything is written.
    kavu_l1a_header h{};
    // The file has 5 pixels per line and these arrays 4. Filling them would run past their end, so
    // the sizes must be compared before any copying. The file is sound, hence BAD_ARGS and not
    // BAD_L1A.
    Buffers b(6, 4);
    char err[512] = "";
    EXPECT_EQ(kavu_l1a_read(good.c_str(), &h, &b.arrays, err, sizeof err), KAVU_L1B_BAD_ARGS);
    EXPECT_EQ(std::string(err), good + ": holds 6 lines x 5 pixels, the arrays are for 6 x 4");
    EXPECT_EQ(h.lines, 0);
    EXPECT_EQ(b.counts, std::vector<int16_t>(b.counts.size(), 0x5555));
    // A path and a header are required; a null third argument is allowed and means header only.
    EXPECT_EQ(kavu_l1a_read(nullptr, &h, nullptr, err, sizeof err), KAVU_L1B_BAD_ARGS);
    EXPECT_EQ(kavu_l1a_read(good.c_str(), nullptr, nullptr, err, sizeof err), KAVU_L1B_BAD_ARGS);
}

TEST_F(L1aRead, FieldsDescribeTheLayoutTheWriterUses) {
    const auto &specs = kavu::l1b::l1a_datasets();
    kavu_l1a_field_info info{};
    // The index passed to kavu_l1a_field is the position in the writer's table, so both must keep
    // the same order.
    for (size_t i = 0; i < specs.size(); ++i) {
        ASSERT_EQ(kavu_l1a_field(static_cast<int>(i), &info), KAVU_L1B_OK);
        EXPECT_STREQ(info.name, specs[i].name);
        EXPECT_STREQ(info.units, specs[i].units);
        EXPECT_STREQ(info.long_name, specs[i].long_name);
    }
    ASSERT_EQ(kavu_l1a_field(0, &info), KAVU_L1B_OK);
    EXPECT_STREQ(info.type, "int16");
    EXPECT_STREQ(info.dims, "line band pixel");
    EXPECT_EQ(info.has_range, 1);
    EXPECT_EQ(info.valid_max, 4095.0);
    // Index 6 is fixed here, so a dataset inserted ahead of sc_position would break these checks.
    ASSERT_EQ(kavu_l1a_field(6, &info), KAVU_L1B_OK);
    EXPECT_STREQ(info.name, "sc_position");
    EXPECT_STREQ(info.dims, "line xyz");
    EXPECT_EQ(info.has_range, 0);
    // The first index past the end is refused like a negative one, so a caller can step through
    // the fields until the call fails.
    EXPECT_EQ(kavu_l1a_field(static_cast<int>(specs.size()), &info), KAVU_L1B_BAD_ARGS);
    EXPECT_EQ(kavu_l1a_field(-1, &info), KAVU_L1B_BAD_ARGS);
    EXPECT_EQ(kavu_l1a_field(0, nullptr), KAVU_L1B_BAD_ARGS);
}

}  // namespace
