// Conversions between UTC, UT1 and TDT and the two settable offsets.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kavu.h"

namespace {

constexpr double kFail = -1e-20;
// TDT - UTC of the built-in cubic at 2000-01-01 12:00 (68.215 s), seen
// through a conversion.
constexpr double kPolyAtJ2000 = 51545.00078952546;

const char kSpecMsg[] = "conversion spec should be <inp_type>:<out_type>";
const char kInputMsg[] = "input type should be utc | ut1 | tdt";
const char kOutputMsg[] = "output type should be utc | ut1 | tdt";
const char kIdentMsg[] = "identifier should be tdt-utc | ut1-utc";

// A message slot that no library text can equal, to see whether it was written.
char kUntouched[] = "untouched";

// The offsets are process-wide.  Every test starts from the load-time state
// (checked, so that a test which leaves an offset behind is caught by the
// next one run in the same process) and puts it back afterwards.
class TimeScale : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tconv("utc:tdt", nullptr, 51545.0), kPolyAtJ2000);
        ASSERT_EQ(tconv("ut1:tdt", nullptr, 51545.0), kPolyAtJ2000);
    }
    void TearDown() override {
        EXPECT_EQ(tcset("tdt-utc", nullptr, 0.0), 0);
        EXPECT_EQ(tcset("ut1-utc", nullptr, 0.0), 0);
    }
};

struct Case {
    const char *spec;
    double t;
    double expected;
};

void expect_cases(const Case *cases, int n) {
    for (int i = 0; i < n; ++i) {
        char *msg = kUntouched;
        EXPECT_EQ(tconv(cases[i].spec, &msg, cases[i].t), cases[i].expected) << cases[i].spec << " at " << cases[i].t;
        EXPECT_EQ(msg, kUntouched) << cases[i].spec;
    }
}

TEST_F(TimeScale, BuiltInCubicAtLoad) {
    const Case cases[] = {
        {"utc:tdt", 51545.0, 51545.00078952546},                                           // 68.215 s
        {"tdt:utc", 51545.0, 51544.99921047454}, {"utc:tdt", 15020.0, 15020.00040675926},  // T = -1: 35.144 s
        {"ut1:tdt", 15020.0, 15020.00040675926},                                           // UT1 - UTC is 0 at load
        {"utc:ut1", 51545.0, 51545.0},           {"tdt:tdt", 51545.0, 51545.0},
        {"tdt:tdt", 12345.678, 12345.678},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(TimeScale, Ut1OffsetWithCubic) {
    ASSERT_EQ(tcset("ut1-utc", nullptr, 0.5), 0);
    const Case cases[] = {
        {"utc:ut1", 51545.0, 51545.000005787035},
        {"ut1:utc", 51545.0, 51544.999994212965},
        {"ut1:tdt", 51545.0, 51545.000783738426},
        // The cubic's time is the argument as given, in the input scale.
        {"utc:tdt", 51545.0, kPolyAtJ2000},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(TimeScale, TdtOffsetReplacesCubicAtEveryTime) {
    ASSERT_EQ(tcset("tdt-utc", nullptr, 64.184), 0);
    const double offset = 64.184 / 86400.0;
    const Case cases[] = {
        {"utc:tdt", 51545.0, 51545.00074287037},
        {"utc:tdt", 15020.0, 15020.0 + offset},
        {"utc:tdt", 88069.0, 88069.0 + offset},
        {"tdt:utc", 88069.0, 88069.0 - offset},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(TimeScale, ZeroTdtOffsetOfEitherSignRestoresCubic) {
    for (double zero : {0.0, -0.0}) {
        ASSERT_EQ(tcset("tdt-utc", nullptr, 64.184), 0);
        ASSERT_EQ(tcset("tdt-utc", nullptr, zero), 0);
        EXPECT_EQ(tconv("utc:tdt", nullptr, 51545.0), kPolyAtJ2000) << std::signbit(zero);
        EXPECT_EQ(tconv("utc:tdt", nullptr, 15020.0), 15020.00040675926);
    }
}

TEST_F(TimeScale, SameScaleRoundTrips) {
    ASSERT_EQ(tcset("ut1-utc", nullptr, -0.3), 0);
    for (double t : {15020.0, 33282.25, 51545.0, 51544.5, 60000.123456, 88069.0}) {
        // tdt:tdt touches nothing.
        EXPECT_EQ(tconv("tdt:tdt", nullptr, t), t);
        // The others add and remove offsets of the order of a minute; each
        // addition rounds to the spacing of doubles near t, so one unit in
        // the last place of t may remain.
        const double ulp = std::nextafter(t, INFINITY) - t;
        EXPECT_NEAR(tconv("utc:utc", nullptr, t), t, ulp) << t;
        EXPECT_NEAR(tconv("ut1:ut1", nullptr, t), t, ulp) << t;
    }
}

TEST_F(TimeScale, MalformedSpecificationsFail) {
    struct Bad {
        const char *spec;
        const char *msg;
    };
    const Bad cases[] = {
        {"utc-tdt", kSpecMsg},   {"utc:tdt ", kSpecMsg},  // eight characters
        {"utc:td", kSpecMsg},    {"", kSpecMsg},
        {"xyz-abc", kSpecMsg},   // the shape is checked before the types
        {"UTC:TDT", kInputMsg},  // types are lower case only
        {"xyz:abc", kInputMsg},  // both wrong: the input is reported
        {"ut :tdt", kInputMsg},  {"utc:tdx", kOutputMsg},
        {"tdt:UTC", kOutputMsg},
    };
    for (const Bad &c : cases) {
        char *msg = kUntouched;
        EXPECT_EQ(tconv(c.spec, &msg, 51545.0), kFail) << '"' << c.spec << '"';
        EXPECT_STREQ(msg, c.msg) << '"' << c.spec << '"';
        // Without a message slot the result is the same and nothing is written.
        EXPECT_EQ(tconv(c.spec, nullptr, 51545.0), kFail) << '"' << c.spec << '"';
    }
}

TEST_F(TimeScale, FailingSetKeepsBothOffsets) {
    ASSERT_EQ(tcset("tdt-utc", nullptr, 64.184), 0);
    ASSERT_EQ(tcset("ut1-utc", nullptr, 0.5), 0);
    const double tdt = tconv("utc:tdt", nullptr, 51545.0);
    const double ut1 = tconv("utc:ut1", nullptr, 51545.0);
    for (const char *id : {"TDT-UTC", "tdt-utc ", "tdt", "", "ut1-utc\n", "UT1-UTC", "utc-tdt"}) {
        char *msg = kUntouched;
        EXPECT_EQ(tcset(id, &msg, 1000.0), -1) << '"' << id << '"';
        EXPECT_STREQ(msg, kIdentMsg) << '"' << id << '"';
        EXPECT_EQ(tcset(id, nullptr, 1000.0), -1) << '"' << id << '"';
    }
    EXPECT_EQ(tconv("utc:tdt", nullptr, 51545.0), tdt);
    EXPECT_EQ(tconv("utc:ut1", nullptr, 51545.0), ut1);
    EXPECT_EQ(tdt, 51545.00074287037);
    EXPECT_EQ(ut1, 51545.000005787035);
}

TEST_F(TimeScale, SuccessfulSetLeavesMessageAlone) {
    for (const char *id : {"tdt-utc", "ut1-utc"}) {
        char *msg = kUntouched;
        EXPECT_EQ(tcset(id, &msg, 1.0), 0) << id;
        EXPECT_EQ(msg, kUntouched) << id;
    }
}

// Non-finite values are not rejected: a NaN time converts to NaN, and a NaN
// offset is held and makes every conversion that uses it NaN until replaced.
TEST_F(TimeScale, NonFiniteValuesPropagate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const char *spec : {"utc:tdt", "tdt:utc", "ut1:utc", "tdt:tdt"}) {
        char *msg = kUntouched;
        EXPECT_TRUE(std::isnan(tconv(spec, &msg, nan))) << spec;
        EXPECT_EQ(msg, kUntouched) << spec;
    }
    // The cubic of an infinite time is infinite and cancels to NaN; with a
    // fixed offset an infinite time stays infinite.
    EXPECT_TRUE(std::isnan(tconv("utc:tdt", nullptr, INFINITY)));
    EXPECT_EQ(tconv("tdt:tdt", nullptr, -INFINITY), -INFINITY);
    ASSERT_EQ(tcset("tdt-utc", nullptr, 64.184), 0);
    EXPECT_EQ(tconv("utc:tdt", nullptr, INFINITY), INFINITY);

    ASSERT_EQ(tcset("ut1-utc", nullptr, nan), 0);
    EXPECT_TRUE(std::isnan(tconv("utc:ut1", nullptr, 51545.0)));
    EXPECT_EQ(tconv("utc:tdt", nullptr, 51545.0), 51545.00074287037);
}

}  // namespace
