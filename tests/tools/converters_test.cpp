// The line-oriented converters, run as the kavu executable.  Numbers are
// taken from the --json output (which prints every double exactly) and
// compared with the library called in this process.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kavu.h"
#include "tool_runner.h"

namespace {

using kavu_test::FailsCleanly;
using kavu_test::Result;
using nlohmann::json;

// Runs the converter subcommands with arguments or standard input and checks exit status, stdout
// and stderr. For numbers, a test takes the fields of the JSON output, repeats the conversion
// through the library in the test's own process and mostly demands exact equality, so the
// arguments given to the tool must parse to the same doubles as those given to the library. The
// json_lines helper turns output of several lines into one value per line. The library's time
// offsets are state of the process, so a test that sets them here has to set them back.
class Converters : public kavu_test::ToolTest {
  protected:
    // Parsing throws on a line that is not JSON, so a plain-text error or a blank line in --json
    // output fails the test instead of being skipped.
    std::vector<json> json_lines(const Result &r) {
        std::vector<json> out;
        for (const auto &l : r.lines()) out.push_back(json::parse(l));
        return out;
    }
};

constexpr double kDeg = 3.141592653589793 / 180.0;

TEST_F(Converters, EverySubcommandHasHelp) {
    // The first element names its vector type because the compiler cannot deduce an element type
    // from nested braces alone; the later lists then convert to it.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                          {"caltable", "--help"},
                                          {"caltable", "make", "--help"},
                                          {"caltable", "sample", "--help"},
                                          {"caltable", "list", "--help"},
                                          {"caltable", "select", "--help"},
                                          {"caltable", "trend", "--help"},
                                          {"calibrate", "--help"},
                                          {"time", "--help"},
                                          {"sun", "--help"},
                                          {"geodetic", "--help"},
                                          {"topo", "--help"},
                                          {"locate", "--help"},
                                          {"demo", "--help"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        // The usage text is looked for on stdout, since asking for help is not an error.
        EXPECT_NE(r.out.find("Usage: kavu"), std::string::npos) << r.out;
    }
}

TEST_F(Converters, UsageErrorsGiveOneLineOnStderr) {
    // A quoted group such as "7000000 0 0" is a single argument and stands for one input line with
    // three columns. The empty first list runs the tool with no arguments at all.
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"nonsense"},
                                          {"time", "--bogus"},
                                          {"topo", "7000000 0 0"},
                                          {"caltable"},
                                          {"caltable", "make", "out.hdf"},
                                          {"calibrate", "in", "out"},
                                          {"time", "--in", "stardate", "1"},
                                          {"time", "--scale", "tai", "2000-01-01"},
                                          {"geodetic", "--reverse", "--partials", "0 0 0"},
                                          {"locate", "--attitude", "1,2", "1 2 3 4 5 6 7 8"},
                                          {"topo", "--station", "a,b,c", "1 2 3"}}) {
        Result r = run(args);
        // args[0] does not exist for the empty list, so the label is chosen before indexing.
        EXPECT_TRUE(FailsCleanly(r)) << (args.empty() ? "(no arguments)" : args[0]);
        // A refused command line must leave stdout empty, even where valid data follows the bad
        // option, so a program reading the output gets no partial result.
        EXPECT_EQ(r.out, "");
    }
}

// Options that would make every line meaningless are refused with the reason,
// as geodetic --reverse refuses a latitude beyond a pole.
TEST_F(Converters, ImpossibleStationsAndOffsetsAreRefused) {
    // Each reason is searched for as a substring of stderr, so it may stop short of the full
    // message. The radians case does so after "outside"; its 1.6 is just past a quarter turn,
    // about 1.5708.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"topo", "--station", "91,7,0", "1 2 3"}, "--station: latitude 91 is outside -90..90 degrees"},
        {{"topo", "--station", "-90.5,7,0", "1 2 3"}, "--station: latitude -90.5 is outside -90..90 degrees"},
        {{"topo", "--radians", "--station", "1.6,0,0", "1 2 3"}, "--station: latitude 1.6 is outside"},
        {{"time", "--ut1-utc", "1e300", "2000-01-01"}, "--ut1-utc: 1e+300 s is outside -1..1"},
        {{"time", "--ut1-utc", "-1.5", "2000-01-01"}, "--ut1-utc: -1.5 s is outside -1..1"},
        {{"time", "--tdt-utc", "1e300", "2000-01-01"}, "--tdt-utc: 1e+300 s is outside -86400..86400"},
    };
    for (const auto &[args, reason] : cases) {
        Result r = run(args);
        EXPECT_TRUE(FailsCleanly(r)) << reason;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The poles themselves and offsets at their limits pass.
    EXPECT_EQ(run({"topo", "--station", "90,7,0", "1 2 3"}).status, 0);
    EXPECT_EQ(run({"topo", "--station", "-90,0,0", "1 2 3"}).status, 0);
    EXPECT_EQ(run({"time", "--ut1-utc", "-0.9", "--tdt-utc", "69.184", "2000-01-01"}).status, 0);
}

TEST_F(Converters, TimeFormsAgreeWithTheLibrary) {
    // Each input form of one instant, and the instant the library gives.
    struct Case {
        std::vector<std::string> args;
        // The UTC instant as a Julian date less 2400000: JD 2451545.0 gives 51545.0. Days start at
        // noon in this count, so midnight on 1858-11-17 is 0.5.
        double rjd;
    };
    // Packed input is a yymmdd date and an hhmmssmmm time written as integers, so leading zeros
    // vanish: 101 is 2000-01-01 and 120000000 is 12:00:00.000. In the daymsec form 43200000 is
    // milliseconds of the day, or 12 hours, and 2000-001 is a year with a day of the year.
    const Case cases[] = {
        {{"--in", "iso", "2000-01-01T12:00:00"}, 51545.0},
        {{"--in", "iso", "2000-001T12:00"}, 51545.0},
        {{"--in", "rjd", "51545"}, 51545.0},
        {{"--in", "jd", "2451545.0"}, 51545.0},
        {{"--in", "packed", "101 120000000"}, itojul(101, 120000000)},
        {{"--in", "daymsec", "2000-1-43200000"}, 51545.0},
        {{"--in", "iso", "2023-02-24T14:57:46.667"}, itojul(230224, 145746667)},
        {{"--in", "iso", "1858-11-17"}, 0.5},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"time", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << c.args.back() << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["rjd"].get<double>(), c.rjd) << c.args.back();
        // Exact equality needs the same offsets in both processes, so this relies on none having
        // been changed here.
        EXPECT_EQ(j["tdt"].get<double>(), tconv("utc:tdt", nullptr, c.rjd)) << c.args.back();
        EXPECT_EQ(j["utc"].get<double>(), c.rjd);
        int pd = 0, pt = 0;
        // The expected packed time comes from the library, so its rounding to whole milliseconds
        // is the same on both sides.
        jultoi(&pd, &pt, c.rjd);
        EXPECT_EQ(j["packed_time"].get<int>(), pt);
    }
    // The text form: every column of 2000-01-01 12:00 UTC.
    Result r = run({"time", "2000-01-01T12:00:00Z"});
    // The columns agree with each other: TDT is ahead of UTC by 68.2150 s, which is 0.0007895255
    // of a day, hence 51545.0007895255.
    EXPECT_EQ(r.out,
              "2000-01-01 12:00:00.000 1 2451545 51545.0000000000 101 120000000 51545.0000000000 "
              "51545.0000000000 51545.0007895255 68.2150 0.0000\n");
}

TEST_F(Converters, TimeScalesAndOffsets) {
    // With --scale tdt the input 51545 is itself TDT, so UTC comes out 64.184 s earlier, near
    // 51544.99925713, and UT1 half a second after UTC.
    Result r =
        run({"time", "--json", "--in", "rjd", "--scale", "tdt", "--ut1-utc", "0.5", "--tdt-utc", "64.184", "51545"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    // The offsets are set in the tool's process; the same conversions here.
    ASSERT_EQ(tcset("ut1-utc", nullptr, 0.5), 0);
    ASSERT_EQ(tcset("tdt-utc", nullptr, 64.184), 0);
    EXPECT_EQ(j["utc"].get<double>(), tconv("tdt:utc", nullptr, 51545.0));
    EXPECT_EQ(j["ut1"].get<double>(), tconv("tdt:ut1", nullptr, 51545.0));
    EXPECT_EQ(j["tdt"].get<double>(), 51545.0);
    // Differences of reduced Julian dates near 5e4 days carry about 1e-6 s
    // of rounding.
    EXPECT_NEAR(j["tdt_utc"].get<double>(), 64.184, 2e-6);
    EXPECT_NEAR(j["ut1_utc"].get<double>(), 0.5, 2e-6);
    // The offsets outlive the test within this process and would shift later tconv calls.
    tcset("ut1-utc", nullptr, 0.0);
    tcset("tdt-utc", nullptr, 0.0);
}

TEST_F(Converters, BadLinesGiveErrorLinesAndExitOne) {
    // Good and bad lines mixed, from stdin, with a comment and a blank line
    // copied through and trailing columns passed on.
    Result r = run({"time"},
                   "# header\n2000-01-01 station-7 ok\n\n2000-02-30\n2001-366\n1999-12-31T24:00:01\n0000-01-01\n"
                   "garbage\n2000-13-01\n1999-12-31T23:59:59.5\n");
    EXPECT_EQ(r.status, 1);
    auto lines = r.lines();
    // Output keeps one line for each input line, in order, so index i here is also the index in
    // the input; 3 to 8 are the bad ones.
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[0], "# header");
    // 23 characters cover the date, a space and the time to the millisecond.
    EXPECT_EQ(lines[1].substr(0, 23), "2000-01-01 00:00:00.000");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 13), " station-7 ok");
    EXPECT_EQ(lines[2], "");
    for (int i = 3; i <= 8; ++i) EXPECT_EQ(lines[i].rfind("ERROR bad date", 0), 0u) << lines[i];
    EXPECT_EQ(lines[9].substr(0, 23), "1999-12-31 23:59:59.500");
    // The count is of data lines: ten lines less the comment and the blank make 8. The errors
    // themselves go to stdout in place of results, and stderr gets just this summary.
    EXPECT_EQ(r.err, "kavu time: 6 of 8 input lines could not be converted\n");

    // The same with --json: every output line is JSON, errors included.
    r = run({"time", "--json", "2000-02-30", "2000-01-01 x y"});
    EXPECT_EQ(r.status, 1);
    auto js = json_lines(r);
    ASSERT_EQ(js.size(), 2u);
    EXPECT_EQ(js[0]["input"], "2000-02-30");
    EXPECT_NE(js[0]["error"].get<std::string>().find("bad date"), std::string::npos);
    // Whatever follows the date in its argument is returned as "rest".
    EXPECT_EQ(js[1]["rest"], "x y");
}

TEST_F(Converters, PackedDatesAreCheckedAndOutsideTheirCenturyNull) {
    // The first has day 32, the second hour 60, and the third lacks the time column.
    Result r = run({"time", "--in", "packed", "991232 0", "991231 606000000", "991231"});
    EXPECT_EQ(r.status, 1);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto &l : lines) EXPECT_EQ(l.rfind("ERROR bad", 0), 0u) << l;
    r = run({"time", "--json", "1900-01-01"});
    ASSERT_EQ(r.status, 0);
    // Two year digits would make 1900-01-01 the same number as 2000-01-01, namely 101, so the
    // field is null while the line still succeeds.
    EXPECT_TRUE(json::parse(r.out)["packed_date"].is_null());
}

TEST_F(Converters, SunMatchesSunposAndReportsItsFailure) {
    // The middle date makes sunpos fail. The line after it must still be converted, and the exit
    // status must still be 1.
    Result r = run({"sun", "--json", "--radians", "--in", "rjd", "51545", "9000000", "51624 tail"});
    EXPECT_EQ(r.status, 1);
    auto js = json_lines(r);
    ASSERT_EQ(js.size(), 3u);
    double sun[3];
    ASSERT_EQ(sunpos(sun, nullptr, 51545.0), 0);
    EXPECT_EQ(js[0]["x"].get<double>(), sun[0]);
    EXPECT_EQ(js[0]["y"].get<double>(), sun[1]);
    EXPECT_EQ(js[0]["z"].get<double>(), sun[2]);
    double r0 = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    // Exact equality holds only while the tool's arithmetic rounds as this expression does;
    // summing the squares in another order could change the last bit.
    EXPECT_EQ(js[0]["distance"].get<double>(), r0);
    EXPECT_EQ(js[0]["dec"].get<double>(), std::asin(sun[2] / r0));
    EXPECT_EQ(js[1]["error"], "sunpos: eanom - non-elliptic orbit");
    EXPECT_EQ(js[2]["rest"], "tail");
    // Degrees by default: about 281.288 and -23.034 at 2000-01-01 12:00.
    r = run({"sun", "--json", "2000-01-01T12:00"});
    json j = json::parse(r.out);
    // Right ascension is expected as a positive angle, 281.288 and not -78.712.
    EXPECT_NEAR(j["ra"].get<double>(), 281.288, 1e-3);  // rounded reference values
    EXPECT_NEAR(j["dec"].get<double>(), -23.034, 1e-3);
}

TEST_F(Converters, GeodeticBothWaysAndPartials) {
    // The points cover both ends of the x axis, where longitude is 0 or half a turn before --gha
    // is applied, a general position, and the polar axis, where longitude is undefined.
    const double points[][3] = {{7000000.0, 0.0, 0.0},
                                {-7000000.0, 0.0, 0.0},
                                {4000000.0, -3000000.0, 4500000.0},
                                {0.0, 0.0, -7000000.0}};
    std::vector<std::string> args = {"geodetic", "--json", "--radians", "--partials", "--gha", "0.25"};
    // dump() writes a double with enough digits to read back unchanged, which the exact
    // comparisons below depend on.
    for (const auto &p : points) args.push_back(json(p[0]).dump() + " " + json(p[1]).dump() + " " + json(p[2]).dump());
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto js = json_lines(r);
    ASSERT_EQ(js.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        double geod[3], partials[9];
        ctogd(points[i], geod, partials, 0.25);
        EXPECT_EQ(js[i]["lat"].get<double>(), geod[0]);
        EXPECT_EQ(js[i]["lon"].get<double>(), geod[1]);
        EXPECT_EQ(js[i]["height"].get<double>(), geod[2]);
        ASSERT_EQ(js[i]["partials"].size(), 9u);
        for (int k = 0; k < 9; ++k) {
            // JSON has no NaN, so the tool's null stands for it. Calling get<double>() on null
            // would throw, and NaN never equals itself.
            if (std::isnan(partials[k]))
                EXPECT_TRUE(js[i]["partials"][k].is_null());  // on the polar axis
            else
                EXPECT_EQ(js[i]["partials"][k].get<double>(), partials[k]);
        }
    }
    // Text output in degrees, then back to Cartesian.
    r = run({"geodetic", "--full", "4000000 -3000000 4500000 p1"});
    ASSERT_EQ(r.status, 0);
    // The first three columns are the converted values; the fourth is the trailing input column,
    // passed through.
    std::istringstream in(r.out);
    std::string lat, lon, h, tag;
    in >> lat >> lon >> h >> tag;
    EXPECT_EQ(tag, "p1");
    // The printed text is handed back without parsing it here. At this point's radius of about
    // 6.7e6 m, 1e-6 m is roughly 1e-11 degrees, so the text must carry the angles at least that
    // finely.
    r = run({"geodetic", "--reverse", "--json", lat + " " + lon + " " + h});
    json back = json::parse(r.out);
    // Degrees and the forward iteration round at the level of 1e-9 m.
    EXPECT_NEAR(back["x"].get<double>(), 4000000.0, 1e-6);
    EXPECT_NEAR(back["y"].get<double>(), -3000000.0, 1e-6);
    EXPECT_NEAR(back["z"].get<double>(), 4500000.0, 1e-6);

    // Too few columns, a column that is not a number, and a number beyond the range of a double.
    r = run({"geodetic", "1 2", "1 2 x", "1e999 0 0"});
    EXPECT_EQ(r.status, 1);
    for (const auto &l : r.lines()) EXPECT_EQ(l.rfind("ERROR ", 0), 0u) << l;
}

TEST_F(Converters, TopoMatchesCtotc) {
    // Latitude and longitude in radians and height in metres, the same values as in the --station
    // option below.
    const double station[3] = {0.7, -1.2, 350.0};
    const double target[3] = {2500000.0, -4500000.0, 4200000.0};
    Result r = run({"topo", "--json", "--radians", "--partials", "--station", "0.7,-1.2,350", "--gha", "1.5",
                    "2500000 -4500000 4200000"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    double topo[3], partials[9];
    ctotc(target, station, topo, partials, 1.5);
    EXPECT_EQ(j["azimuth"].get<double>(), topo[0]);
    EXPECT_EQ(j["elevation"].get<double>(), topo[1]);
    EXPECT_EQ(j["range"].get<double>(), topo[2]);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(j["partials"][k].get<double>(), partials[k]);
    // Station on the equator at longitude 0: a target 1000 m east.
    r = run({"topo", "--station", "0,0,0", "6378136.3 1000 0"});
    EXPECT_EQ(r.out, "90.0000000000 0.0000000000 1000.0000\n");
}

TEST_F(Converters, LocateHitsMissesAndBehind) {
    // Sensor 705 km above the equator at longitude 0, moving east.
    Result r = run({"locate", "--json", "--radians", "7083136.3 0 0 0 7500 0 0 0.5", "7083136.3 0 0 0 7500 0 0 1.2",
                    "6000000 0 0 0 7500 0 0 0", "7083136.3 0 0 0 0 0 0 0"});
    // A look that finds no ground is a result and not an input error, so the exit status stays 0.
    ASSERT_EQ(r.status, 0) << r.err;
    auto js = json_lines(r);
    ASSERT_EQ(js.size(), 4u);
    const double state[6] = {7083136.3, 0, 0, 0, 7500, 0}, att[3] = {0, 0, 0}, look[2] = {0, 0.5};
    double ground[3];
    ASSERT_EQ(locate(state, att, look, ground), 0);
    EXPECT_EQ(js[0]["status"], "hit");
    EXPECT_EQ(js[0]["x"].get<double>(), ground[0]);
    EXPECT_EQ(js[0]["y"].get<double>(), ground[1]);
    EXPECT_EQ(js[0]["z"].get<double>(), ground[2]);
    double geod[3];
    ctogd(ground, geod, nullptr, 0.0);
    EXPECT_EQ(js[0]["lat"].get<double>(), geod[0]);
    EXPECT_EQ(js[1]["status"], "miss");
    // Coordinates are null without a hit, so a reader should test the status before using them.
    EXPECT_TRUE(js[1]["x"].is_null());
    EXPECT_EQ(js[2]["status"], "behind");
    EXPECT_EQ(js[2]["result"], 2);
    EXPECT_EQ(js[3]["status"], "undefined");  // zero velocity: no orbital frame

    // Attitude from the option; degrees by default.
    r = run({"locate", "--attitude", "0,28.64788975654116,0", "7083136.3 0 0 0 7500 0 0 0"});
    ASSERT_EQ(r.status, 0);
    std::istringstream in(r.out);
    double x = 0, y = 0, z = 0;
    in >> x >> y >> z;
    EXPECT_NEAR(x, ground[0], 1e-3);  // 0.5 rad given in degrees: rounding of the text
    EXPECT_NEAR(z, ground[2], 1e-3);

    // Seven columns make a bad input line, not a usage error: the message takes the result's place
    // on stdout and the status is 1.
    r = run({"locate", "1 2 3 4 5 6 7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("ERROR expected eight columns", 0), 0u);
}

}  // namespace
