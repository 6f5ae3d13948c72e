// kavu caltable make | sample | list | select | trend, run as the executable;
// files written by it are read back through the library in this process.
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "caltable_writer.h"
#include "kavu.h"
#include "tool_runner.h"

namespace {

using kavu_test::FailsCleanly;
using kavu_test::Result;
using nlohmann::json;
namespace ct = kavu::caltable;

// A description with per-band constants everywhere.
json simple_entry(const std::string &start, const json &end) {
    // A scalar stands for all 8 bands, while the slopes list gives band b the slope b + 1 for its
    // 96 detector elements; later tests rely on both. Values such as 1.5, 0.25 and 2.0 are exact
    // in single precision, so they can be compared with == after the round trip through the file.
    json e = {{"start", start},     {"egain", 1.5},    {"eoffset", 0.25},
              {"mirror", 2.0},      {"t_const", 1.0},  {"t_linear", 0.0},
              {"t_quadratic", 0.0}, {"tempcorr", 0.0}, {"slopes", {1, 2, 3, 4, 5, 6, 7, 8}},
              {"dcs", 20},          {"scan_mod", 1}};
    // Leaving "end" out is what makes an entry open-ended, so a null end must not be written as a
    // member.
    if (!end.is_null()) e["end"] = end;
    return e;
}

// Start time at 0 ms of a day, with the day of year padded to three digits: 2003 and 7 give
// "2003-007-0".
std::string strprintf_day(int year, int day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%03d-0", year, day);
    return buf;
}

// The outputs of one get_cal_kavu() call. Per-element arrays are flat, with band b and element e
// at b * 96 + e (8 x 96 = 768). All start at zero, so the other members mean something only once
// rc has been checked to be 0.
struct Loaded {
    int32_t rc = 0;
    int16_t year = 0, day = 0;
    int32_t msec = 0;
    float eoffset = 0, egain[8] = {}, tempcorr[8] = {}, mirror[8] = {}, t_const[8] = {}, t_linear[8] = {},
          t_quadratic[8] = {}, slopes[768] = {}, dcs[768] = {}, scan_mod[1044] = {};
};

// Looks up the entry that the library picks for a data time and returns its parameters. Seven of
// the pointers passed are per-band or per-element float arrays of one type, so two of them swapped
// would still compile: keep their order equal to that of the library's parameters. The day is
// passed twice.
Loaded load(const std::string &file, int16_t year, int16_t day, int32_t msec) {
    Loaded l;
    l.rc = get_cal_kavu(file.c_str(), year, day, day, msec, &l.year, &l.day, &l.msec, &l.eoffset, l.egain, l.tempcorr,
                        l.mirror, l.t_const, l.t_linear, l.t_quadratic, l.slopes, l.dcs, l.scan_mod);
    return l;
}

// Fixture for the caltable subcommands. make() reuses the names desc.json and cal.hdf in the test
// directory, so a second call in the same test replaces the table made by the first.
class Caltable : public kavu_test::ToolTest {
  protected:
    // Writes the description and makes the table; returns the table's path.
    std::string make(const json &description) {
        kavu_test::spit(path("desc.json"), description.dump(1));
        Result r = run({"caltable", "make", path("cal.hdf"), "--from", path("desc.json")});
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns a string. The path is therefore returned even when the
        // command failed, and the caller's later checks fail too.
        EXPECT_EQ(r.status, 0) << r.err;
        return path("cal.hdf");
    }
};

// Makes a table in which one entry uses the short forms of the description and the other the long
// ones, then reads each back through the library at a date inside it and compares value by value.
// The last part checks how list prints the same table.
TEST_F(Caltable, MakeWritesWhatTheDescriptionSays) {
    // Entry 0: per-band constants, bounded.  Entry 1: full per-element
    // arrays (8 x 96 slopes, 768 flat dark counts, 1044 scan values),
    // open-ended, with its own entry date.
    json e1 = simple_entry("2021-001-0", nullptr);
    json slopes = json::array(), dcs = json::array(), sm = json::array();
    for (int b = 0; b < 8; ++b) {
        json band = json::array();
        // Each of the 768 slopes is distinct, since e / 1000 stays below 0.096: band 3, element 42
        // holds 3.042. A swapped index or a shifted block would therefore show in the comparison
        // below.
        for (int e = 0; e < 96; ++e) band.push_back(b + e / 1000.0);
        slopes.push_back(band);
    }
    // The flat form uses the library's own order: index 100 is band 1, element 4 and holds 60.0.
    for (int i = 0; i < 768; ++i) dcs.push_back(10.0 + i * 0.5);
    for (int k = 0; k < 1044; ++k) sm.push_back(1.0 - k * 1e-4);
    e1["slopes"] = slopes;
    e1["dcs"] = dcs;
    e1["scan_mod"] = sm;
    e1["t_linear"] = {1e-6, 2e-6, 3e-6, 4e-6, 5e-6, 6e-6, 7e-6, 8e-6};
    // The entry date lies in the year before the entry's start, which tells the two apart: the
    // lookup below must give 2021, and list must show 2020-350.
    e1["entry_date"] = {{"year", 2020}, {"day", 350}};
    json d = {{"comment", "two entries"},
              {"entries", {simple_entry("2020-001-0", {{"year", 2020}, {"day", 366}, {"msec", 86399999}}), e1}}};
    std::string file = make(d);

    // Day 100 of 2020 falls inside entry 0, which runs to the last millisecond of day 366 of that
    // leap year, and before entry 1 begins.
    Loaded a = load(file, 2020, 100, 0);
    ASSERT_EQ(a.rc, 0);
    // The year and day that come back are those of the entry's start, 2020-001, not the day 100
    // that was asked for.
    EXPECT_EQ(a.year, 2020);
    EXPECT_EQ(a.day, 1);
    EXPECT_EQ(a.eoffset, 0.25f);
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(a.egain[b], 1.5f);
        EXPECT_EQ(a.mirror[b], 2.0f);
        for (int e = 0; e < 96; ++e) {
            // One number per band has to be spread over all 96 elements of that band.
            EXPECT_EQ(a.slopes[b * 96 + e], static_cast<float>(b + 1));
            EXPECT_EQ(a.dcs[b * 96 + e], 20.0f);
        }
    }
    // The last of the 1044 values shows that a scalar fills the array to its end.
    EXPECT_EQ(a.scan_mod[1043], 1.0f);

    Loaded b = load(file, 2021, 50, 0);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.year, 2021);
    for (int band = 0; band < 8; ++band) {
        // The expected value is computed in double and then narrowed to float, as the
        // description's JSON numbers are doubles stored in single precision. The cast also absorbs
        // a last-bit difference between, say, 3 * 1e-6 and the literal 3e-6.
        EXPECT_EQ(b.t_linear[band], static_cast<float>((band + 1) * 1e-6));
        for (int e = 0; e < 96; ++e) EXPECT_EQ(b.slopes[band * 96 + e], static_cast<float>(band + e / 1000.0));
    }
    for (int i = 0; i < 768; ++i) EXPECT_EQ(b.dcs[i], static_cast<float>(10.0 + i * 0.5));
    for (int k = 0; k < 1044; ++k) EXPECT_EQ(b.scan_mod[k], static_cast<float>(1.0 - k * 1e-4));

    Result r = run({"caltable", "list", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 calibration entries"), std::string::npos);
    // 86399999 is the last millisecond of a day (24 x 3600 x 1000 - 1), so the calendar form must
    // stay on 31 December and not round up into 2021.
    EXPECT_NE(r.out.find("2020-366-86399999 (2020-12-31 23:59:59.999)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("open-ended"), std::string::npos);
    EXPECT_NE(r.out.find("2020-350"), std::string::npos);
    EXPECT_NE(r.out.find("check: every table present"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(Caltable, BadDescriptionsAreRefusedWithTheReason) {
    // Starts each time from a fresh description that is valid, so the one change made to it is the
    // only reason for a refusal.
    auto with = [](const std::function<void(json &)> &change) {
        json d = {{"entries", {simple_entry("2020-001-0", nullptr)}}};
        change(d);
        return d.dump();
    };
    // The reason is a part of the expected error text, not the whole of it. The text is a string
    // because some cases cannot be built as a json value: a truncated document, or an object that
    // names a member twice.
    struct Case {
        std::string text, reason;
    };
    // Several cases sit just past a limit. 1e39 fits a double but exceeds the largest float, about
    // 3.4e38; 86400000 ms is one more than a day's last millisecond; and day 366 of 2019 fails
    // because that year has 365 days, although 366 is within the general range 1..366.
    const Case cases[] = {
        {"{\"entries\": [", "malformed JSON: parse error at line 1"},
        {"[]", "must be an object with an array \"entries\""},
        {"{\"entries\": []}", "\"entries\" is empty"},
        {with([](json &d) { d["entries"][0].erase("slopes"); }), "entry 0: lacks \"slopes\""},
        {with([](json &d) { d["entries"][0]["slope"] = 1; }), "entry 0: unknown member \"slope\""},
        {with([](json &d) { d["other"] = 1; }), "unknown member \"other\""},
        {with([](json &d) {
             d["entries"][0]["slopes"] = {1, 2, 3};
         }),
         "\"slopes\" must be a number, 8 numbers"},
        {with([](json &d) {
             d["entries"][0]["mirror"] = {1, 2};
         }),
         "\"mirror\" must be a number or an array of 8"},
        {with([](json &d) { d["entries"][0]["scan_mod"] = {1}; }), "\"scan_mod\" must be a number or an array of 1044"},
        {with([](json &d) { d["entries"][0]["dcs"] = "20"; }), "\"dcs\" must be a number"},
        {with([](json &d) { d["entries"][0]["egain"] = {1, 1, 1, 1, 1, 1, 1, "x"}; }), "\"egain\" must hold numbers"},
        {with([](json &d) { d["entries"][0]["eoffset"] = 1e39; }), "outside single precision"},
        {with([](json &d) { d["entries"][0]["start"] = "2020-400-0"; }), "day 400 is outside 1..366"},
        {with([](json &d) { d["entries"][0]["start"] = "2020-1"; }), "is not of the form YEAR-DAY-MSEC"},
        {with([](json &d) {
             // The object form of a time needs all three members; a missing msec is not taken as
             // 0.
             d["entries"][0]["start"] = {{"year", 2020}, {"day", 1}};
         }),
         "lacks \"msec\""},
        {with([](json &d) { d["entries"][0]["end"] = "2019-001-0"; }), "\"end\" lies before \"start\""},
        {with([](json &d) { d["entries"][0]["end"] = "2021-001-86400000"; }), "exceed 86399999"},
        // The entry's date is a date, not a time.
        {with([](json &d) { d["entries"][0]["entry_date"] = "2019-350-0"; }),
         "entry 0: \"entry_date\" must be a date \"YEAR-DAY\" or an object {\"year\", \"day\"}"},
        {with([](json &d) {
             d["entries"][0]["entry_date"] = {{"year", 2019}, {"day", 350}, {"msec", 0}};
         }),
         "\"entry_date\" must be a date"},
        {with([](json &d) { d["entries"][0]["entry_date"] = "2019"; }), "\"entry_date\" must be a date"},
        {with([](json &d) { d["entries"][0]["entry_date"] = "2019-366"; }), "day 366 is outside 1..365"},
        // A member named twice would silently keep the last.
        {"{\"entries\": [], \"entries\": []}", "desc-bad.json: duplicate member \"entries\""},
        {R"({"entries": [{"start": "2020-001-0", "egain": 1, "egain": 2}]})",
         "desc-bad.json: entry 0: duplicate member \"egain\""},
        {R"({"entries": [{"start": {"year": 2020, "day": 1, "msec": 0, "day": 2}}]})",
         "desc-bad.json: entry 0: \"start\": duplicate member \"day\""},
    };
    for (const auto &c : cases) {
        // The file name must stay desc-bad.json, as the duplicate-member cases expect it in their
        // messages.
        kavu_test::spit(path("desc-bad.json"), c.text);
        Result r = run({"caltable", "make", path("out.hdf"), "--from", path("desc-bad.json")});
        EXPECT_TRUE(FailsCleanly(r)) << c.text;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.text << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.hdf"))) << c.text;
        for (const std::string &name : kavu_test::names_in(dir)) EXPECT_NE(name.rfind("out.hdf", 0), 0u) << name;
    }
    Result r = run({"caltable", "make", path("out.hdf"), "--from", path("missing.json")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find(path("missing.json") + ": no such file\n"), std::string::npos) << r.err;
}

// The expected count comes from ct::sample_entries(), so the test follows a change to the sample.
// Exit status 0 from list matters as much, because list fails on a table in which it finds a
// problem.
TEST_F(Caltable, SampleIsAWellFormedTable) {
    Result r = run({"caltable", "sample", path("sample.hdf")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"caltable", "list", path("sample.hdf")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::to_string(ct::sample_entries().size()) + " calibration entries"), std::string::npos);
    EXPECT_NE(r.out.find("open-ended"), std::string::npos);
}

// Each case builds correct tables for two entries, spoils one thing, writes the file and expects
// list to name that fault. The tables are written directly with ct::write_tables(), since caltable
// make refuses descriptions such as one whose end lies before its start.
TEST_F(Caltable, ListNamesEveryProblem) {
    ct::Entry e0, e1;
    e0.syear = 2020, e0.sday = 1, e0.eyear = 2020, e0.eday = 200;
    // No end is set here, which leaves e1 open-ended, while e0 ends on day 200 of 2020.
    e1.syear = 2021, e1.sday = 1;
    for (float &s : e0.slopes) s = 1.0f;
    for (float &s : e1.slopes) s = 1.0f;
    // The explicit return type matters: without it the lambda would return a copy, and a case's
    // change would not reach the tables.
    auto field = [](std::vector<ct::Table> &t, const std::string &table, const std::string &name) -> ct::Field & {
        for (auto &tab : t)
            if (tab.name == table)
                for (auto &f : tab.fields)
                    if (f.name == name) return f;
        // Throws when the name is not found, so that a renamed field fails the test at once and
        // does not leave the table unspoiled.
        throw std::runtime_error("no field " + name);
    };
    auto drop_table = [](std::vector<ct::Table> &t, const std::string &name) {
        std::erase_if(t, [&](const ct::Table &x) { return x.name == name; });
    };
    struct Case {
        std::string what;
        std::function<void(std::vector<ct::Table> &)> change;
        std::string problem;
    };
    // A field's values lie record after record, order values each, so index 0 belongs to entry 0.
    // In the "not finite" case, index 8 + 3 of slope7_88 is value 3 of entry 1; list must report
    // it by its place in the library's flat array, 7 * 96 + 88 + 3 = 763.
    const std::vector<Case> cases = {
        {"missing table", [&](auto &t) { drop_table(t, "ScanMod"); }, "problem: table ScanMod is missing"},
        {"short table",
         [&](auto &t) {
             // Dropping order values from the end removes exactly one record: with order 8 and two
             // entries, 16 values become 8. All fields of the table have to shrink alike to keep
             // its record count consistent.
             for (auto &tab : t)
                 if (tab.name == "Slopes")
                     for (auto &f : tab.fields) f.values.resize(f.values.size() - f.order);
         },
         "problem: table Slopes has 1 records, CalTime has 2"},
        {"wrong type", [&](auto &t) { field(t, "Mirror", "mirror3").type = ct::FieldType::Float64; },
         "problem: table Mirror: field mirror3 is float64, expected float32"},
        {"wrong int type", [&](auto &t) { field(t, "CalTime", "smsec").type = ct::FieldType::Int16; },
         "problem: table CalTime: field smsec is int16, expected int32"},
        {"wrong order",
         [&](auto &t) {
             // The values shrink together with the order, so the field still holds two whole
             // records and only its width is wrong.
             auto &f = field(t, "DCs", "dc2_16");
             f.order = 4;
             f.values.resize(2 * 4);
         },
         "problem: table DCs: field dc2_16 holds 4 values per record, expected 8"},
        {"missing field",
         [&](auto &t) {
             for (auto &tab : t)
                 if (tab.name == "Longterm")
                     std::erase_if(tab.fields, [](const ct::Field &f) { return f.name == "t_quadratic5"; });
         },
         "problem: table Longterm: field t_quadratic5 is missing"},
        {"end before start", [&](auto &t) { field(t, "CalTime", "eday").values[0] = 0; },
         "problem: entry 0: end 2020-0-0 is not a valid time"},
        {"covers nothing", [&](auto &t) { field(t, "CalTime", "eyear").values[0] = 2019; },
         "problem: entry 0: ends before it starts, so it covers nothing"},
        {"not finite", [&](auto &t) { field(t, "Slopes", "slope7_88").values[8 + 3] = NAN; },
         "problem: entry 1: slopes[763] is nan"},
        // HDF4 finds a field by its first definition: a second one of the
        // same name is never read.
        {"field defined twice",
         [&](auto &t) {
             // The reference passed to push_back() points into the vector that grows; the standard
             // requires this to work. The outer loop is unaffected, since it walks the tables and
             // not their fields.
             for (auto &tab : t)
                 if (tab.name == "CalTime") tab.fields.push_back(field(t, "CalTime", "sday"));
         },
         "problem: table CalTime: field sday is defined 2 times; only the first is read"},
    };
    for (const auto &c : cases) {
        // Built anew for each case, so the changes do not add up.
        std::vector<ct::Table> tables = ct::standard_tables({e0, e1});
        c.change(tables);
        std::string error;
        // Must stop the test on failure: otherwise list could read the t.hdf left by the previous
        // case.
        ASSERT_TRUE(ct::write_tables(path("t.hdf"), tables, &error)) << c.what << ": " << error;
        Result r = run({"caltable", "list", path("t.hdf")});
        EXPECT_TRUE(FailsCleanly(r)) << c.what;
        // The problems themselves go to standard output as part of the listing; standard error
        // carries only the closing summary that refers back to them.
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.err.find("found (listed above)"), std::string::npos) << r.err;
    }

    // An empty CalTime, a text file, a missing file.
    std::vector<ct::Table> empty = ct::standard_tables({});
    // This file is readable HDF4, so its fault is a listed problem on standard output. The text
    // file and the missing file below cannot be listed at all, and their reasons appear on
    // standard error.
    ASSERT_TRUE(ct::write_tables(path("empty.hdf"), empty));
    Result r = run({"caltable", "list", path("empty.hdf")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.out.find("problem: table CalTime has no records"), std::string::npos) << r.out;
    kavu_test::spit(path("text.hdf"), "not an HDF file\n");
    r = run({"caltable", "list", path("text.hdf")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("not an HDF4 file"), std::string::npos) << r.err;
    r = run({"caltable", "list", path("none.hdf")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find(path("none.hdf") + ": no such file"), std::string::npos) << r.err;
}

TEST_F(Caltable, SelectExplainsTheLibrarysChoice) {
    // The entries overlap on purpose. Entry 0 is open-ended and spans everything from 2020-001 on,
    // so the other two show when a bounded entry is preferred to it.
    json d = {{"entries",
               {simple_entry("2020-001-0", nullptr), simple_entry("2020-100-0", "2020-200-0"),
                simple_entry("2021-300-0", "2022-010-0")}}};
    std::string file = make(d);
    struct Case {
        std::vector<std::string> args;
        int entry;
        std::string says;
    };
    // On 2020-150 both entries 0 and 1 cover the data, and the bounded one is expected. By
    // 2020-250 entry 1 has ended, and by 2022-050 entry 2 has too (on 2022-010), so entry 0 is
    // left. 3600000 ms is 01:00, which puts the reference time on the end day and not on the start
    // day.
    const Case cases[] = {
        {{"--start", "2020-150"}, 1, "covers: bounded, starts on or before the reference day"},
        {{"--start", "2020-250-5000"}, 0, "open-ended and started at or before the reference time"},
        // Starts on day 300 and ends in a later year: covers all of 2021.
        {{"--start", "2021-020"}, 2, "ends in a later year (covers that whole year)"},
        // Before noon on the end day, across the new year: 2022-001 counts.
        {{"--start", "2021-365", "--end-day", "2022-001", "--msec", "3600000"}, 2, "reference time: 2022-001-3600000"},
        {{"--start", "2021-364", "--end-day", "365", "--msec", "3600000"}, 2, "reference time: 2021-365-3600000"},
        {{"--start", "2022-050"}, 0, "ended before the reference time"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"caltable", "select", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("get_index_kavu: entry " + std::to_string(c.entry)), std::string::npos)
            << c.args[1] << "\n"
            << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[1] << "\n" << r.out;
        EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    }
    // This day lies before the earliest start, 2020-001, so not even the open-ended entry applies.
    Result r = run({"caltable", "select", file, "--start", "2019-100"});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("no calibration entry covers the data time"), std::string::npos) << r.err;
    r = run({"caltable", "select", file, "--start", "2019-400"});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("--start: day 400"), std::string::npos) << r.err;
    r = run({"caltable", "select", path("none.hdf"), "--start", "2019-100"});
    EXPECT_TRUE(FailsCleanly(r));

    // The end is a real day, on the start's date or the day after; an end
    // in the next year is written with its year.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--start", "2021-100", "--end-day", "99"}, "--end-day: 2021-099 lies before the start 2021-100"},
        {{"--start", "2021-365", "--end-day", "1"},
         "--end-day: 2021-001 lies before the start 2021-365; data that cross into the next year give their end "
         "as YEAR-DAY, e.g. --end-day 2022-001"},
        {{"--start", "2021-100", "--end-day", "366"}, "--end-day: day 366 is outside 1..365 of 2021"},
        {{"--start", "2021-100", "--end-day", "0"}, "--end-day: day 0 is outside 1..365 of 2021"},
        {{"--start", "2021-100", "--end-day", "102"}, "lies more than a day after the start 2021-100"},
        {{"--start", "2021-365", "--end-day", "2022-002"}, "lies more than a day after the start"},
        {{"--start", "2021-100", "--end-day", "x"}, "--end-day: 'x' is not a day of year DAY or a date YEAR-DAY"},
    };
    for (const auto &[args, reason] : refused) {
        // The arguments under test follow the file. args[3], shown on failure, is the --end-day
        // value, so each case has to keep its two options in this order.
        std::vector<std::string> a = {"caltable", "select", file};
        a.insert(a.end(), args.begin(), args.end());
        r = run(a);
        EXPECT_TRUE(FailsCleanly(r)) << args[3];
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    }
}

TEST_F(Caltable, TrendFollowsTheLongTermPolynomial) {
    json e = simple_entry("2020-001-0", nullptr);
    // Band b gets the linear rate (b + 1) * 1e-4 per minute, which makes the eight gain columns
    // differ; the quadratic term is the same for all bands.
    e["t_linear"] = {1e-4, 2e-4, 3e-4, 4e-4, 5e-4, 6e-4, 7e-4, 8e-4};
    e["t_quadratic"] = -1e-9;
    e["tempcorr"] = 0.001;
    std::string file = make({{"entries", {e}}});
    // The range starts 12 hours before the entry does, so the first row has no calibration to
    // report.
    Result r = run({"caltable", "trend", file, "--from", "2019-365-43200000", "--to", "2020-003", "--step", "0.5", "-o",
                    path("trend.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(kavu_test::slurp(path("trend.csv")));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u + 6u);  // 2019-365 12:00 to 2020-003 0:00 every 12 hours
    EXPECT_EQ(lines[0], "year,day,msec,rjd,entry,minutes,gain0,gain1,gain2,gain3,gain4,gain5,gain6,gain7");
    // A time without an entry gives -1 and nine empty cells: the minutes and eight gains. The row
    // is noon of 2019-12-31, Julian date 2458849.0, and rjd is that less 2400000. It is compared
    // as a whole line, and the loop below starts after it.
    EXPECT_EQ(lines[1], "2019,365,43200000,58849.000000000,-1,,,,,,,,,");
    for (size_t k = 2; k < lines.size(); ++k) {
        std::vector<std::string> cells;
        std::stringstream ss(lines[k]);
        for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
        ASSERT_EQ(cells.size(), 14u) << lines[k];
        EXPECT_EQ(cells[4], "0");
        double t = (k - 2) * 720.0;
        EXPECT_EQ(std::stod(cells[5]), t);
        for (int b = 0; b < 8; ++b) {
            float tl = static_cast<float>((b + 1) * 1e-4), tq = static_cast<float>(-1e-9);
            // For band 0 at 720 minutes: 0.072 + 1 - 0.0005184 = 1.0714816, times the mirror
            // factor 2 gives about 2.14296. The polynomial is summed in double and narrowed to
            // float before the multiplication; another order of steps could change the last bit.
            // tempcorr takes no part here.
            float expected = static_cast<float>(tl * t + 1.0f + tq * t * t) * 2.0f;
            // Exact equality also requires the CSV to print enough digits to restore a float, for
            // which nine significant ones suffice.
            EXPECT_EQ(std::stof(cells[6 + b]), expected) << lines[k];
        }
    }
    // With --det the element gain: slope b+1; det 0 (element 95) of band 0
    // divides by 3.17076.
    r = run({"caltable", "trend", file, "--from", "2020-001", "--to", "2020-001", "--det", "0", "--temp", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = r.lines();
    ASSERT_EQ(out.size(), 2u);
    float k = 0.001f * 10.0f;
    // At the entry's start the trend term is 1, so the gain is mirror x temperature term x slope /
    // divisor: 2 x (1 - 0.01) x 1 / 3.17076, about 0.6245. The mix of float and double operands is
    // deliberate, since the result is compared exactly.
    float g0 = static_cast<float>(static_cast<double>(2.0f) * (1.0 - k) * 1.0f / 3.17076f);
    std::vector<std::string> cells;
    std::stringstream ss(out[1]);
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    ASSERT_EQ(cells.size(), 14u);
    EXPECT_EQ(std::stof(cells[6]), g0);

    // A step of zero or less would not advance from --from towards --to, and "x" is not a number.
    for (auto step : {"0", "-1", "x"}) {
        r = run({"caltable", "trend", file, "--from", "2020-001", "--to", "2020-002", "--step", step});
        EXPECT_TRUE(FailsCleanly(r)) << step;
    }
    r = run({"caltable", "trend", file, "--from", "2020-002", "--to", "2020-001"});
    EXPECT_TRUE(FailsCleanly(r));
}

}  // namespace

namespace {

// Path of a stored table among the test fixtures; KAVU_FIXTURES must be defined as a string by the
// build.
std::string fixture(const std::string &name) { return std::string(KAVU_FIXTURES) + "/damaged-tables/" + name; }

// Damaged tables that HDF4 alone does not survive, a FIFO (whose open waits
// for a writer) and a directory: every command refuses each at once with
// the file and its fault, and writes nothing.
TEST_F(Caltable, DamagedOrSpecialTablesAreRefusedByEverySubcommand) {
    ASSERT_EQ(mkfifo(path("fifo.hdf").c_str(), 0644), 0);
    std::filesystem::create_directory(path("dir.hdf"));
    // One whole scan line of 8 bands x 4 pixels x 2 bytes, which matches --pixels 4 below. The
    // counts are thus acceptable to calibrate, and only the table can cause the refusal.
    kavu_test::spit(path("counts.i16"), std::string(8 * 4 * 2, '\0'));
    const std::pair<std::string, std::string> tables[] = {
        {fixture("field-offset-1305.hdf"), "damaged: a Vdata header does not parse"},
        {fixture("version-length-18.hdf"), "damaged: a data descriptor points outside the file"},
        {path("fifo.hdf"), "not a regular file (a FIFO, device or socket)"},
        {path("dir.hdf"), "is a directory"},
    };
    for (const auto &[table, fault] : tables) {
        const std::vector<std::vector<std::string>> commands = {
            {"caltable", "list", table},
            {"caltable", "select", table, "--start", "2020-100"},
            {"caltable", "trend", table, "--from", "2020-100", "--to", "2020-101", "-o", path("trend.csv")},
            {"calibrate", "--cal", table, "--start", "2020-100-0", "--pixels", "4", path("counts.i16"),
             path("out.f32")},
        };
        for (const auto &command : commands) {
            Result r = run(command);
            EXPECT_TRUE(FailsCleanly(r)) << command[1] << " " << table;
            // The path and the fault are sought as one string, so the message has to tie the fault
            // to the table that has it.
            EXPECT_NE(r.err.find(table + ": " + fault), std::string::npos) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(path("trend.csv")));
        EXPECT_FALSE(std::filesystem::exists(path("out.f32")));
    }
    // The valid table beside them passes.
    EXPECT_EQ(run({"caltable", "list", fixture("valid.hdf")}).status, 0);
}

// Keeps the bytes of a good table and checks that they survive a refused description and an
// interrupted run. Only then does a complete run replace them. In between, targets that are not
// regular files are refused.
TEST_F(Caltable, MakeAndSampleReplaceTheTableOnlyWhenComplete) {
    const std::string out = make({{"entries", {simple_entry("2020-001-0", nullptr)}}});
    const std::string old = kavu_test::slurp(out);
    // Counts temporary files that belong to cal.hdf, by the prefix ".cal.hdf.tmp-". It depends on
    // the name that make() gives the table.
    auto leftovers = [&] {
        size_t n = 0;
        for (const std::string &name : kavu_test::names_in(dir)) n += name.rfind(".cal.hdf.tmp-", 0) == 0;
        return n;
    };

    // A refused description and an unwritable path leave the table alone.
    kavu_test::spit(path("bad.json"), "{\"entries\": [");
    EXPECT_TRUE(FailsCleanly(run({"caltable", "make", out, "--from", path("bad.json")})));
    EXPECT_EQ(kavu_test::slurp(out), old);
    Result r = run({"caltable", "sample", path("no/dir/s.hdf")});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("cannot write " + path("no/dir/s.hdf") + ": there is no directory " + path("no/dir")),
              std::string::npos)
        << r.err;
    r = run({"caltable", "sample", dir});
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("cannot write " + dir + ": it is a directory"), std::string::npos) << r.err;
    // A FIFO or device is never replaced by a file.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    std::vector<std::string> nodes = {path("fifo")};
    // Creating a device node usually needs privileges, so this target is tried only where the call
    // succeeds; the FIFO is tested in any case.
    if (kavu_test::make_char_device(path("null"), 1, 3)) nodes.push_back(path("null"));
    for (const std::string &node : nodes) {
        r = run({"caltable", "sample", node});
        EXPECT_TRUE(FailsCleanly(r));
        EXPECT_NE(r.err.find("cannot write " + node + ": it is not a regular file"), std::string::npos) << r.err;
        struct stat st {};
        // lstat() looks at the node itself and does not follow a link, so this shows that the FIFO
        // or device is still there and was not replaced.
        EXPECT_TRUE(lstat(node.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << node;
    }

    // Interrupted while a large table is written: the old table stays, the
    // temporary file goes.
    json big = {{"entries", json::array()}};
    // 3000 distinct starts on valid days: i = 299 gives 2000-300, i = 300 gives 2001-001 and the
    // last gives 2009-300. The number is there to make writing last long enough for the polling
    // below to catch it.
    for (int i = 0; i < 3000; ++i)
        big["entries"].push_back(simple_entry(strprintf_day(2000 + i / 300, 1 + i % 300), nullptr));
    kavu_test::spit(path("big.json"), big.dump());
    kavu_test::Child child({"caltable", "make", out, "--from", path("big.json")}, dir);
    bool seen = false;
    // Polls until the temporary file appears or the command ends. The signal must not be sent
    // sooner: an interruption before the file exists would leave nothing to remove, and the
    // cleanup would go untested.
    while (!seen && child.running()) {
        seen = leftovers() > 0;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(seen) << "the table was written before its temporary file could be seen";
    child.signal(SIGTERM);
    r = child.wait();
    // 128 + SIGTERM is 143, the status a shell reports for a command ended by that signal.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(kavu_test::slurp(out), old);
    EXPECT_EQ(leftovers(), 0u);

    // Uninterrupted, it replaces the table whole.
    r = run({"caltable", "sample", out});
    // The target now exists and is a regular file, so this run shows that replacing is allowed;
    // list then confirms that the new table is complete.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_EQ(run({"caltable", "list", out}).status, 0);
}

// Output that cannot be written is a failure, not a silent success.
TEST_F(Caltable, FullStandardOutputFails) {
    KAVU_NEED_FULL_DEVICE(full, dir);
    const std::string file = fixture("valid.hdf");
    // One command for each kind of output: the three caltable reports, a time conversion and the
    // help text. All have to notice the failed write, even where the text is short enough to stay
    // in a buffer until the program ends.
    const std::vector<std::vector<std::string>> commands = {
        {"caltable", "list", file},
        {"caltable", "select", file, "--start", "2020-100"},
        {"caltable", "trend", file, "--from", "2020-001", "--to", "2020-300"},
        {"time", "2000-01-01T12:00"},
        {"--help"},
    };
    for (const auto &command : commands) {
        // The third argument of run() names where standard output goes, here the full device.
        Result r = run(command, "", full);
        EXPECT_TRUE(FailsCleanly(r)) << command[0] << " " << command[1];
        EXPECT_NE(r.err.find("kavu: cannot write standard output: No space left on device"), std::string::npos)
            << r.err;
    }
    // With -o the CSV goes to its file; a device there is refused.
    Result r = run({"caltable", "trend", file, "--from", "2020-001", "--to", "2020-300", "-o", full});
    // The same path given to -o fails for another reason: the target is refused as not being a
    // regular file, so the message differs from the one about lack of space.
    EXPECT_TRUE(FailsCleanly(r));
    EXPECT_NE(r.err.find("it is not a regular file"), std::string::npos) << r.err;
}

}  // namespace
