// The calibration table writer: shapes it refuses, and the sample set the
// demo uses being a readable, plausible file.
#include <sys/stat.h>

#include <cmath>

#include "cal_fixture.h"
#include "kavu.h"

namespace {

using namespace caltest;

bool exists(const std::string &path) {
    // A failing stat() of whatever kind counts as the file not being there.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// `values` is the total number of values, not of records, so a shape that does not fit can be
// built: order 4 with 6 values is one and a half records.
ct::Field field(const char *name, int order, std::size_t values) {
    ct::Field f;
    f.name = name;
    f.order = order;
    f.values.assign(values, 1.0);
    return f;
}

TEST(CaltableWriter, RefusesInconsistentTablesAndLeavesNoFile) {
    struct Bad {
        const char *what;
        ct::Table table;
    };
    // Each table breaks a single rule, so a refusal points at that rule.
    const Bad cases[] = {
        {"fields disagree on the record count", {"T", {field("a", 1, 3), field("b", 1, 2)}}},
        {"values not a multiple of the order", {"T", {field("a", 4, 6)}}},
        {"order zero", {"T", {field("a", 0, 0)}}},
        {"empty field name", {"T", {field("", 1, 1)}}},
        {"comma in a field name", {"T", {field("a,b", 1, 1)}}},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file("bad");
        std::string error;
        // A good table comes first, so the refusal has to hold for a later table too, and nothing
        // of the first may remain on disk.
        EXPECT_FALSE(ct::write_tables(file.path(), {ct::Table{"Good", {field("x", 2, 4)}}, c.table}, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(exists(file.path()));
    }
}

TEST(CaltableWriter, SampleEntriesCoverTheirYearsAndLookPlausible) {
    const auto entries = ct::sample_entries();
    // The sample must contain an open-ended and a bounded entry; the two flags collect that over
    // the loop.
    ASSERT_GE(entries.size(), 3u);
    bool open_ended = false, bounded = false;
    for (const ct::Entry &e : entries) {
        (e.eyear == 0 ? open_ended : bounded) = true;
        for (int b = 0; b < 8; ++b) {
            EXPECT_NEAR(e.egain[b], 1.0f, 0.2f);
            EXPECT_NEAR(e.mirror[b], 1.0f, 0.1f);
        }
        for (int k = 0; k < 768; ++k) {
            EXPECT_NEAR(e.slopes[k], 1.0f, 0.1f);
            EXPECT_GE(e.dcs[k], 20.0f);
            EXPECT_LE(e.dcs[k], 60.0f);
        }
    }
    EXPECT_TRUE(open_ended);
    EXPECT_TRUE(bounded);

    TempFile file("sample");
    write_or_fail(file.path(), entries);
    // Every year from 1998 to 2030 finds an entry, and calibrates to finite
    // values between 0 and 1023 times a gain near 1/3.
    std::vector<int16_t> counts(8 * 1044);
    // Counts run from 0 to 1099 and so go past 1023, the largest count that the bounds below allow
    // for.
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<int16_t>(i % 1100);
    std::vector<float> out(counts.size());
    for (int16_t year = 1998; year <= 2030; ++year) {
        SCOPED_TRACE(year);
        // Start and end day are both 150, so the time of day cannot move the reference to another
        // day.
        ASSERT_EQ(calibrate_l1a_kavu(file.c_str(), year, 150, 0, 150, 40000000, 0, 1, 1044, 17, 0, 0, 25, counts.data(),
                                     out.data()),
                  0);
        for (float v : out) {
            // Checked first, because a NaN would fail the comparisons without saying why.
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_GE(v, 0.0f);
            ASSERT_LT(v, 1023.0f * 0.5f);
        }
    }
}

}  // namespace
