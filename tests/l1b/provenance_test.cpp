// kavu_l1b_process_ex: the product kavu_l1b_process writes, the history the
// caller gives, and what the run computed handed back (the inputs' and the
// product's digests, its size, every calibration entry used).
#include <cstdlib>

#include "files.h"
#include "l1b_fixture.h"

namespace {

using namespace l1b_test;
using kavu::l1b::sha256_file;

class Provenance : public L1bTest {};

TEST_F(Provenance, TheRunHandsBackWhatTheProductRecords) {
    // Two entries that meet at midnight: a granule across it uses both.
    auto entries = kavu::caltable::sample_entries();
    entries.resize(2);
    entries[0].syear = 2021, entries[0].sday = 1, entries[0].smsec = 0;
    entries[0].eyear = entries[0].eday = 0, entries[0].emsec = 0;
    entries[1] = entries[0];
    entries[1].sday = 173;
    entries[1].entry_year = 2021, entries[1].entry_day = 170;
    ASSERT_TRUE(kavu::caltable::write_caltable(path("two.hdf"), entries));
    const std::string l1a = synth("a.hdf", "2021-06-21T23:59:58", 30, 16);

    // The same inputs and date give the same bytes either way.
    ASSERT_EQ(setenv("SOURCE_DATE_EPOCH", "1624300000", 1), 0);
    ASSERT_EQ(process(l1a, path("two.hdf"), path("p.nc")), KAVU_L1B_OK);
    const std::string legacy = kavu_test::slurp(path("p.nc"));
    kavu_l1b_result res{};
    res.size = sizeof res;
    char err[512] = "";
    ASSERT_EQ(kavu_l1b_process_ex(l1a.c_str(), path("two.hdf").c_str(), path("p.nc").c_str(), nullptr, &res, err,
                                  sizeof err),
              KAVU_L1B_OK)
        << err;
    const std::string bytes = kavu_test::slurp(path("p.nc"));
    EXPECT_EQ(bytes, legacy);

    EXPECT_EQ(std::string(res.l1a_sha256), sha256_file(l1a, 0));
    EXPECT_EQ(std::string(res.cal_sha256), sha256_file(path("two.hdf"), 0));
    EXPECT_EQ(std::string(res.out_sha256), sha256_file(path("p.nc"), 0));
    EXPECT_EQ(res.out_size, bytes.size());
    char text[256] = "";
    ASSERT_EQ(kavu_l1b_attribute(path("p.nc").c_str(), "input_l1a_sha256", text, sizeof text, err, sizeof err), 0);
    EXPECT_STREQ(text, res.l1a_sha256);
    ASSERT_EQ(res.entries, 2);
    const kavu_l1b_entry_used want[2] = {{0, 2021, 1, 0, 0, 0, 0, entries[0].entry_year, entries[0].entry_day},
                                         {1, 2021, 173, 0, 0, 0, 0, 2021, 170}};
    for (int k = 0; k < 2; ++k) EXPECT_EQ(std::memcmp(&res.entry[k], &want[k], sizeof want[k]), 0) << k;

    // The caller's history line, as given.
    const kavu_l1b_options opt = {sizeof opt, 1, "2021-06-22T00:00:00Z campaign 7: kavu-reprocess"};
    ASSERT_EQ(kavu_l1b_process_ex(l1a.c_str(), path("two.hdf").c_str(), path("h.nc").c_str(), &opt, nullptr, err,
                                  sizeof err),
              KAVU_L1B_OK)
        << err;
    ASSERT_EQ(kavu_l1b_attribute(path("h.nc").c_str(), "history", text, sizeof text, err, sizeof err), 0);
    EXPECT_STREQ(text, opt.history);
    unsetenv("SOURCE_DATE_EPOCH");
}

TEST_F(Provenance, AnOlderCallersStructsAreReadAndWrittenOnlyAsFarAsTheyGo) {
    const std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 12, 16);
    char err[512] = "";
    // A caller built when the result ended after the digests: the rest of
    // its storage is never touched.
    struct {
        kavu_l1b_result r;
        char after[8];
    } older;
    std::memset(&older, 0x5a, sizeof older);
    older.r.size = offsetof(kavu_l1b_result, out_size);
    ASSERT_EQ(kavu_l1b_process_ex(l1a.c_str(), cal.c_str(), path("p.nc").c_str(), nullptr, &older.r, err, sizeof err),
              KAVU_L1B_OK)
        << err;
    EXPECT_EQ(std::string(older.r.out_sha256), sha256_file(path("p.nc"), 0));
    const unsigned char *rest = reinterpret_cast<const unsigned char *>(&older.r) + older.r.size;
    for (size_t k = 0; k < sizeof older - older.r.size; ++k) ASSERT_EQ(rest[k], 0x5a) << k;

    // Options that end before the history: the processor's own line.
    kavu_l1b_options opt = {offsetof(kavu_l1b_options, history), 2, "ignored"};
    ASSERT_EQ(kavu_l1b_process_ex(l1a.c_str(), cal.c_str(), path("q.nc").c_str(), &opt, nullptr, err, sizeof err),
              KAVU_L1B_OK);
    char text[256] = "";
    ASSERT_EQ(kavu_l1b_attribute(path("q.nc").c_str(), "history", text, sizeof text, err, sizeof err), 0);
    EXPECT_NE(std::string(text).find(" kavu l1b a.hdf --cal cal.hdf -o q.nc (libkavu_l1b "), std::string::npos) << text;

    // Sizes too small for their first fields, and a failed run: nothing
    // written to the result.
    opt.size = 1;
    EXPECT_EQ(kavu_l1b_process_ex(l1a.c_str(), cal.c_str(), path("r.nc").c_str(), &opt, nullptr, err, sizeof err),
              KAVU_L1B_BAD_ARGS);
    kavu_l1b_result res;
    std::memset(&res, 0x5a, sizeof res);
    res.size = sizeof res;
    const kavu_l1b_result before = res;
    EXPECT_EQ(kavu_l1b_process_ex(l1a.c_str(), path("absent.hdf").c_str(), path("r.nc").c_str(), nullptr, &res, err,
                                  sizeof err),
              KAVU_L1B_BAD_CAL);
    EXPECT_EQ(std::memcmp(&res, &before, sizeof res), 0);
    EXPECT_FALSE(std::filesystem::exists(path("r.nc")));
}

}  // namespace
