// The file formats: the Level-1A writer's file read back field by field,
// the listing of kavu_l1a_info, the product's readers, SHA-256 and the
// time texts.
#include <hdf5.h>
#include <zlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "files.h"
#include "l1b.h"
#include "process.h"
#include "l1b_fixture.h"

namespace {

using namespace l1b_test;
using kavu::l1b::DayTime;

// Each file test writes a file into the fixture's scratch directory and then examines it by
// another route. Granules built by hand or by synth go through write_l1a and come back through
// inspect_l1a or the C listing call. Products go through the processor and come back through the C
// readers, the NetCDF library or raw HDF5 chunk reads. The file tests depend on the fixture's
// SetUp, which creates the calibration table before a test body runs. The buffer, digest and
// time-text tests need no files, so they stand outside the fixture.
class Formats : public L1bTest {};

TEST_F(Formats, TheLevel1aFileReadsBackFieldByField) {
    Granule g;
    g.resize(5, 3);
    g.title = "test granule";
    g.instrument = "KAVU";
    g.source = "";
    g.start = DayTime{2024, 60, 43200000};
    g.spix = 7;
    // For k = 0 the unsigned subtraction wraps and the cast brings it to -1, so the granule holds
    // a count below the 0-4095 range that must still be read without a fault. The other values
    // climb in steps of 37 and wrap once: k = 110 gives 4069, k = 111 gives 9.
    for (size_t k = 0; k < g.counts.size(); ++k) g.counts[k] = static_cast<int16_t>(k * 37 % 4097 - 1);
    for (int i = 0; i < 5; ++i) {
        g.year[i] = 2024;
        g.day[i] = 60;
        g.msec[i] = 43200000 + 180 * i;
        // Detectors run 95 down to 91, starting at the top of the accepted range 0-95.
        g.detector[i] = static_cast<int16_t>(95 - i);
        g.temperature[i] = static_cast<int16_t>(-300 + 1000 * i);
        g.tilt[i] = 0.25 - 0.1 * i;
        for (int k = 0; k < 3; ++k) {
            // Thirds have no exact binary form, so a pass through float or short decimal text
            // would change them and fail the exact comparison below.
            g.position[3 * i + k] = 7.0e6 * (k + 1) / 3.0 + i;
            // The 1e-9 steps beside 7500 fit in a double but vanish in a float, whose spacing
            // there is about 5e-4.
            g.velocity[3 * i + k] = -7.5e3 * (k - 1) + 1e-9 * i;
            g.attitude[3 * i + k] = 1e-4 * (i - k);
        }
    }
    g.scan_angle = {-0.9, 0.0, 0.123456789012345};
    // The fractional last wavelength, like the last width, would show a table stored as whole
    // numbers.
    g.wavelength = {412, 443, 490, 510, 555, 670, 765, 865.5f};
    g.band_width = {20, 20, 20, 20, 20, 20, 40, 40.25f};
    g.band_irradiance = {166.56f, 186.48f, 193.9f, 188.71f, 185.37f, 152.31f, 122.39f, 97.47f};
    kavu::l1b::write_l1a(path("g.hdf"), g);

    kavu::l1b::L1aReport rep = kavu::l1b::inspect_l1a(path("g.hdf"));
    // The message calls front() on the list of faults, which is valid only because gtest evaluates
    // the streamed part after a failure, when the list is not empty.
    EXPECT_TRUE(rep.faults.empty()) << rep.faults.front();
    const Granule &r = rep.granule;
    EXPECT_EQ(r.lines, 5);
    EXPECT_EQ(r.pixels, 3);
    EXPECT_EQ(r.title, g.title);
    EXPECT_EQ(r.instrument, g.instrument);
    EXPECT_EQ(r.source, "");
    EXPECT_EQ(r.start.year, 2024);
    EXPECT_EQ(r.start.day, 60);
    EXPECT_EQ(r.start.msec, 43200000);
    EXPECT_EQ(r.spix, 7);
    EXPECT_EQ(r.counts, g.counts);
    EXPECT_EQ(r.year, g.year);
    EXPECT_EQ(r.day, g.day);
    EXPECT_EQ(r.msec, g.msec);
    EXPECT_EQ(r.detector, g.detector);
    EXPECT_EQ(r.temperature, g.temperature);
    EXPECT_EQ(r.position, g.position);  // doubles compared exactly
    EXPECT_EQ(r.velocity, g.velocity);
    EXPECT_EQ(r.attitude, g.attitude);
    EXPECT_EQ(r.tilt, g.tilt);
    EXPECT_EQ(r.scan_angle, g.scan_angle);
    EXPECT_EQ(r.wavelength, g.wavelength);
    EXPECT_EQ(r.band_width, g.band_width);
    EXPECT_EQ(r.band_irradiance, g.band_irradiance);
}

TEST_F(Formats, TheSameSynthesisGivesTheSameBytes) {
    std::string first = kavu_test::slurp(synth("a.hdf", "2021-06-21T10:00:00", 20, 16, 9));
    // Writing to the same name again replaces the first file, so its bytes have to be held in
    // memory before this second run.
    EXPECT_EQ(kavu_test::slurp(synth("a.hdf", "2021-06-21T10:00:00", 20, 16, 9)), first);
    EXPECT_NE(kavu_test::slurp(synth("a.hdf", "2021-06-21T10:00:00", 20, 16, 10)), first);  // another seed
    // The calibration table comes from the fixture's SetUp; the listing is sorted, so the order
    // here matters.
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.hdf", "cal.hdf"}));                   // no temporaries
}

TEST_F(Formats, InfoListsTheContentsAndEveryFault) {
    std::string good = synth("a.hdf", "2021-06-21T10:00:00", 10, 8);
    std::vector<char> text(KAVU_L1B_TEXT_MAX);
    char err[512] = "";
    ASSERT_EQ(kavu_l1a_info(good.c_str(), text.data(), text.size(), err, sizeof err), KAVU_L1B_OK);
    std::string t = text.data();
    for (const char *part :
         {"10 scan lines x 8 bands x 8 pixels", "2021-06-21T10:00:00.000Z .. 2021-06-21T10:00:01.620Z", "elements 0-9",
          "counts           int16    [line=10, band=8, pixel=8]", "valid_range = 0 4095",
          "sc_position      float64  [line=10, xyz=3]", "start_day = 172", "no faults"})
        EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;

    // Two faults at once are both listed; the first is the error.
    kavu::l1b::Granule g = kavu::l1b::read_l1a(good);
    // The writer has to store these bad values without refusing them, since the test relies on it
    // to produce the faulty file.
    g.detector[3] = 200;
    g.position[0] = NAN;
    kavu::l1b::write_l1a(path("bad.hdf"), g);
    // The listing is filled in even though the call returns an error code, so a caller can still
    // print what the file holds.
    ASSERT_EQ(kavu_l1a_info(path("bad.hdf").c_str(), text.data(), text.size(), err, sizeof err), KAVU_L1B_BAD_L1A);
    t = text.data();
    EXPECT_NE(t.find("2 faults:"), std::string::npos) << t;
    EXPECT_NE(t.find("line 3 holds 200"), std::string::npos) << t;
    EXPECT_NE(t.find("'sc_position': line 0"), std::string::npos) << t;
    // The error text carries the detector fault and not the position fault, although the latter is
    // on an earlier line: the order goes by dataset, not by scan line.
    EXPECT_EQ(std::string(err), path("bad.hdf") + ": dataset 'detector': line 3 holds 200, outside 0-95");
}

TEST_F(Formats, TheProductsReadersGiveItsValuesAndAttributes) {
    std::string l1a = synth("a.hdf");
    ASSERT_EQ(process(l1a, cal, path("b.nc")), KAVU_L1B_OK);
    char err[512] = "";
    int rank = 0;
    size_t dims[3];
    ASSERT_EQ(kavu_l1b_shape(path("b.nc").c_str(), "calibrated", &rank, dims, err, sizeof err), KAVU_L1B_OK);
    EXPECT_EQ(rank, 3);
    // The product puts the band first, then line and pixel, whereas the Level-1A counts are
    // ordered line, band, pixel.
    EXPECT_EQ(dims[0], 8u);
    EXPECT_EQ(dims[1], static_cast<size_t>(kLines));
    EXPECT_EQ(dims[2], static_cast<size_t>(kPixels));
    std::vector<float> v(dims[0] * dims[1] * dims[2]);
    ASSERT_EQ(kavu_l1b_read(path("b.nc").c_str(), "calibrated", v.data(), v.size(), err, sizeof err), KAVU_L1B_OK);
    Nc nc(path("b.nc"));
    auto direct = nc.values<float>("calibrated");
    // Comparing bit patterns lets NaN values match, which a comparison of floats would report as
    // different.
    for (size_t k = 0; k < v.size(); ++k) ASSERT_EQ(bits(v[k]), bits(direct[k]));
    // A capacity one element short is the caller's mistake, so the code is BAD_ARGS; an unknown
    // variable name, below, is charged to the file as BAD_L1B.
    EXPECT_EQ(kavu_l1b_read(path("b.nc").c_str(), "calibrated", v.data(), v.size() - 1, err, sizeof err),
              KAVU_L1B_BAD_ARGS);
    EXPECT_EQ(kavu_l1b_read(path("b.nc").c_str(), "nothing", v.data(), 1, err, sizeof err), KAVU_L1B_BAD_L1B);
    EXPECT_EQ(std::string(err), path("b.nc") + ": has no variable 'nothing'");

    char text[256];
    ASSERT_EQ(kavu_l1b_attribute(path("b.nc").c_str(), "time_coverage_start", text, sizeof text, err, sizeof err),
              KAVU_L1B_OK);
    EXPECT_STREQ(text, "2021-06-21T10:00:00.000Z");
    ASSERT_EQ(kavu_l1b_attribute(path("b.nc").c_str(), "calibration_entry", text, sizeof text, err, sizeof err),
              KAVU_L1B_OK);
    EXPECT_STREQ(text, "4");
    // A Level-1A file is not a product, so asking it for an attribute gives BAD_L1B even though
    // the file itself is sound.
    EXPECT_EQ(kavu_l1b_attribute(l1a.c_str(), "title", text, sizeof text, err, sizeof err), KAVU_L1B_BAD_L1B);

    std::vector<char> summary(KAVU_L1B_TEXT_MAX);
    ASSERT_EQ(kavu_l1b_summary(path("b.nc").c_str(), summary.data(), summary.size(), err, sizeof err), KAVU_L1B_OK);
    for (const char *part : {"40 scan lines x 8 bands x 64 pixels", "calibration entry  4", "solar zenith", "sha256 ",
                             "deflate and shuffle"})
        EXPECT_NE(std::string(summary.data()).find(part), std::string::npos) << part;
}

// Every chunk of a large variable as HDF5 stores it: its offset in the
// variable and filter mask, and its bytes after the filters inflated with
// zlib (the decoder HDF5's deflate filter uses), that is, the shuffled
// values.
std::vector<std::string> stored_chunks(const std::string &file, const char *variable) {
    std::vector<std::string> out;
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, variable, H5P_DEFAULT);
    hid_t space = H5Dget_space(d);
    hsize_t n = 0;
    H5Dget_num_chunks(d, space, &n);
    for (hsize_t k = 0; k < n; ++k) {
        // The offsets start at zero and have room for three dimensions, so a variable of lower
        // rank prints 0 in the places it lacks; one of higher rank would overrun the array.
        hsize_t offset[3] = {}, size = 0;
        unsigned mask = 0;
        haddr_t address = 0;
        H5Dget_chunk_info(d, space, k, offset, &mask, &address, &size);
        // The stored size differs from chunk to chunk after compression, so the chunk's info must
        // be fetched before its buffer can be made.
        std::string bytes(size, '\0');
        uint32_t filters = 0;
        // This call returns the chunk as stored, without running the filters. A bit set in the
        // mask it reports means that filter was skipped for the chunk; 0 means all were applied.
        H5Dread_chunk(d, H5P_DEFAULT, offset, &filters, bytes.data());
        std::string plain(1 << 20, '\0');
        // zlib takes the buffer's capacity here and replaces it with the inflated length, which
        // the resize below uses. A chunk that inflates to more than 1 MiB would fail the Z_OK
        // check, so larger chunks need a larger buffer.
        uLongf plain_size = plain.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(plain.data()), &plain_size,
                             reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()),
                  Z_OK);
        plain.resize(plain_size);
        // Offset and mask go into the same string as the data, so one comparison of two lists also
        // catches a misplaced chunk or a skipped filter.
        out.push_back(std::to_string(offset[0]) + "," + std::to_string(offset[1]) + "," + std::to_string(offset[2]) +
                      " mask " + std::to_string(filters) + ": " + plain);
    }
    H5Sclose(space);
    H5Dclose(d);
    H5Fclose(f);
    return out;
}

// The chunks compressed on the worker threads and stored directly are
// standard zlib streams of the bytes HDF5's own filter pipeline compresses
// through NetCDF's writes (shuffled values, the last chunk of lines, which
// is not full, padded as HDF5 pads it), at the same offsets, with every
// filter applied.
TEST_F(Formats, DirectChunksHoldTheFilterPipelinesBytes) {
    kavu::l1b::Granule g = kavu::l1b::read_l1a(synth("a.hdf", "2021-06-21T10:00:00", 130, 40));
    // Scan angles are held per pixel, not per line, so this one change affects the first pixel of
    // all 130 lines.
    g.scan_angle[0] = -1.3;  // fill values in the angles and flags
    kavu::l1b::Product p = kavu::l1b::process(g, cal, 3);
    kavu::l1b::Provenance prov;
    prov.date_created = "2023-11-14T22:13:20Z";
    mkdir(path("direct").c_str(), 0755);
    mkdir(path("pipeline").c_str(), 0755);
    // Both files are written from the same product and provenance, so the way of writing is what
    // differs: four threads with direct chunks here, the filter pipeline below.
    kavu::l1b::write_l1b(path("direct/b.nc"), p, prov, 4);
    kavu::l1b::write_l1b(path("pipeline/b.nc"), p, prov, 1, true);
    for (const char *v : {"latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle", "sensor_zenith_angle",
                          "sensor_azimuth_angle", "calibrated", "quality_flags"}) {
        SCOPED_TRACE(v);
        std::vector<std::string> direct = stored_chunks(path("direct/b.nc"), v);
        // The 130 lines span two chunks, the second partly filled. The calibrated values have
        // these two for each of 8 bands, hence 16.
        EXPECT_EQ(direct.size(), std::string(v) == "calibrated" ? 16u : 2u);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the binary chunks.
        EXPECT_TRUE(direct == stored_chunks(path("pipeline/b.nc"), v));
    }
}

// Known digests through both the portable rounds and the processor's SHA
// instructions (where it has them), and the two ways agreeing on every
// length around the block and padding boundaries.
// The product's per-pixel arrays: a megabyte or more comes in huge pages,
// each array at its own offset into its first page, 64-byte aligned; they
// copy, grow and free like any vector (ASan checks the frees).
TEST(Buffers, LargeArraysAreAlignedAndStaggered) {
    using kavu::l1b::Buffer;
    std::vector<Buffer<float>> arrays(8);
    std::vector<uintptr_t> offsets;
    for (size_t k = 0; k < arrays.size(); ++k) {
        arrays[k].resize(size_t{1} << 20);  // 4 MB
        const auto address = reinterpret_cast<uintptr_t>(arrays[k].data());
        EXPECT_EQ(address % 64, 0u);
        // This is the array's place within a 2 MB huge page; equal remainders would make arrays
        // compete for the same cache sets.
        offsets.push_back(address % (uintptr_t{2} << 20));
        // Each array is filled with its own index, which the copy of arrays[3] relies on below.
        std::fill(arrays[k].begin(), arrays[k].end(), static_cast<float>(k));
    }
    // std::unique drops only neighbouring duplicates, so the offsets must be sorted first; it
    // returns end() when nothing was dropped.
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(std::unique(offsets.begin(), offsets.end()), offsets.end()) << "two arrays share a colour";

    Buffer<float> copy = arrays[3];
    EXPECT_EQ(copy, arrays[3]);
    // Growing from 1M to 3M elements must keep the old ones at 3 and give the new ones 9; the next
    // two checks look at the last of each.
    copy.resize(size_t{3} << 20, 9.0f);
    EXPECT_EQ(copy[(size_t{1} << 20) - 1], 3.0f);
    EXPECT_EQ(copy.back(), 9.0f);
    Buffer<uint32_t> small(100, 7u);  // below a megabyte: the ordinary allocator
    EXPECT_EQ(small.back(), 7u);
}

TEST(Sha256, KnownDigestsEitherWay) {
    using kavu::l1b::sha256_hex;
    // The padding adds at least 9 bytes (a marker byte and an 8-byte length), and 56 + 9 = 65
    // exceeds the 64-byte block, so a second block is needed.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 56 bytes
    // A million bytes are exactly 15625 blocks of 64, so the padding fills a block of its own.
    const std::string million(1000000, 'a');
    for (bool cpu : {false, true}) {
        SCOPED_TRACE(cpu ? "SHA instructions" : "portable");
        EXPECT_EQ(sha256_hex("", 0, cpu), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        EXPECT_EQ(sha256_hex("abc", 3, cpu), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(sha256_hex(two_blocks.data(), two_blocks.size(), cpu),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
        EXPECT_EQ(sha256_hex(million.data(), million.size(), cpu),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    }
    std::string bytes(300, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 131 + 7);
    // Lengths 0 to 300 cross the points where padding spills over: 55 bytes still fit one block,
    // 56 need two, and the same happens at 119 and 120.
    for (size_t n = 0; n <= bytes.size(); ++n)
        ASSERT_EQ(sha256_hex(bytes.data(), n, true), sha256_hex(bytes.data(), n, false)) << n;
}

TEST(TimeText, IsoTimesParseAndPrint) {
    struct Case {
        const char *text;
        bool ok;
        int year, day;
        int32_t msec;
    };
    // Milliseconds count from midnight: 10:00:00.5 is 36000500. Days count from 1, so 31 December
    // of the leap year 2020 is 366. The refused texts have a 29 February in a common year, hour
    // 24, no seconds, four fraction digits, and a trailing space.
    for (const Case &c :
         {Case{"2021-06-21T10:00:00", true, 2021, 172, 36000000},
          Case{"2021-06-21 10:00:00.5Z", true, 2021, 172, 36000500},
          Case{"2020-12-31T23:59:59.999", true, 2020, 366, 86399999}, Case{"0001-01-01T00:00:00", true, 1, 1, 0},
          Case{"2021-02-29T00:00:00", false, 0, 0, 0}, Case{"2021-06-21T24:00:00", false, 0, 0, 0},
          Case{"2021-06-21T10:00", false, 0, 0, 0}, Case{"2021-06-21T10:00:00.1234", false, 0, 0, 0},
          Case{"2021-06-21T10:00:00 ", false, 0, 0, 0}}) {
        SCOPED_TRACE(c.text);
        DayTime t;
        ASSERT_EQ(kavu::l1b::parse_iso(c.text, t), c.ok);
        // A refused text promises nothing about t, so the zeros in those cases are placeholders
        // and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(t.year, c.year);
        EXPECT_EQ(t.day, c.day);
        EXPECT_EQ(t.msec, c.msec);
    }
    EXPECT_EQ(kavu::l1b::iso_text(DayTime{2022, 1, 160}), "2022-01-01T00:00:00.160Z");
}

}  // namespace
