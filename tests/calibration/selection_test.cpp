// Choosing the calibration entry: the reference time, the coverage rules for
// open-ended and bounded entries, the highest index winning, and the failure
// codes with their untouched outputs.
#include <cstring>
#include <string>

#include "cal_fixture.h"
#include "kavu.h"

namespace {

using namespace caltest;

// One CalTime record; y1 == 0 is open-ended.
struct Period {
    // Start and end are each a year, a day of the year and milliseconds of that day, in the widths
    // the CalTime fields are stored in.
    int16_t y0, d0;
    int32_t m0;
    int16_t y1, d1;
    int32_t m1;
};

constexpr Period open_from(int16_t y, int16_t d, int32_t m) { return {y, d, m, 0, 0, 0}; }
// The end is not checked against the start, since some cases need an entry that ends before it
// starts.
constexpr Period bounded(int16_t y0, int16_t d0, int32_t m0, int16_t y1, int16_t d1, int32_t m1) {
    return {y0, d0, m0, y1, d1, m1};
}
// Covers exactly day d of year y (a bounded entry within one year).
constexpr Period day_only(int16_t y, int16_t d) { return {y, d, 0, y, d, 86399999}; }

// A file's CalTime table alone (get_index_kavu reads nothing else), fields
// stored in the reverse of the order the library reads them.
std::vector<ct::Table> caltime_only(const std::vector<Period> &periods) {
    // Builds one field by asking `get` for a value per period. With no periods the field exists
    // but has no values, which gives a table with fields and zero records.
    auto field = [&](const char *name, ct::FieldType type, auto get) {
        ct::Field f;
        f.name = name;
        f.type = type;
        // A double holds any int16 or int32 exactly, so nothing is lost on the way to the writer.
        for (const Period &p : periods) f.values.push_back(static_cast<double>(get(p)));
        return f;
    };
    using T = ct::FieldType;
    ct::Table t{"CalTime", {}};
    // The entry date is the same in each record and differs between day and year, so run() can
    // expect 1111 and 222 and would notice the two being swapped.
    t.fields.push_back(field("entry_day", T::Int16, [](const Period &) { return 222; }));
    t.fields.push_back(field("entry_year", T::Int16, [](const Period &) { return 1111; }));
    t.fields.push_back(field("emsec", T::Int32, [](const Period &p) { return p.m1; }));
    t.fields.push_back(field("eday", T::Int16, [](const Period &p) { return p.d1; }));
    t.fields.push_back(field("eyear", T::Int16, [](const Period &p) { return p.y1; }));
    t.fields.push_back(field("smsec", T::Int32, [](const Period &p) { return p.m0; }));
    t.fields.push_back(field("sday", T::Int16, [](const Period &p) { return p.d0; }));
    t.fields.push_back(field("syear", T::Int16, [](const Period &p) { return p.y0; }));
    return {t};
}

// The end day has no year of its own. A smaller eday than sday means that the data ran into the
// next year, as the last cases of ReferenceTimeRules show.
struct Query {
    int16_t syear, sday, eday;
    int32_t msec;
};

// No expected entry starts in year -999 or on a negative day, so finding these values after a call
// means that the output was not written.
constexpr int16_t kYearSentinel = -999;
constexpr int32_t kMsecSentinel = -999999;

struct Selected {
    int32_t result;
    int16_t year = kYearSentinel, day = kYearSentinel;
    int32_t msec = kMsecSentinel;
};

// Opens, selects and closes in that order. The close result goes back through `closed`, because
// closing fails while a Vdata is still attached.
Selected select(const std::string &path, const Query &q, bool *closed) {
    OpenHdf hdf(path);
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded and
    // the call goes ahead.
    EXPECT_TRUE(hdf.ok());
    // The braces set result to zero, while the other members take their sentinels.
    Selected s{};
    s.result = get_index_kavu(hdf.id(), q.syear, q.sday, q.eday, q.msec, &s.year, &s.day, &s.msec);
    *closed = hdf.close();
    return s;
}

// `expected` is either the index of the chosen period or one of the negative KAVU_CAL codes; run()
// tells them apart by the sign.
struct Case {
    const char *what;
    std::vector<Period> periods;
    Query query;
    int32_t expected;
};

// Checks each case twice, through get_index_kavu() on an open file and through
// kavu_cal_select_entry() by path, so the two ways of selecting cannot drift apart.
void run(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file("caltime");
        write_or_fail(file.path(), caltime_only(c.periods));
        bool closed = false;
        const Selected s = select(file.path(), c.query, &closed);
        EXPECT_TRUE(closed) << "CalTime left attached";
        // A mismatch returns from run(), so the later cases of the same list are not tried.
        ASSERT_EQ(s.result, c.expected);
        if (c.expected >= 0) {
            // Periods are written in list order, so the index from the file is also the index into
            // the list. The outputs must be the entry's start, not the reference time.
            const Period &p = c.periods[static_cast<std::size_t>(c.expected)];
            EXPECT_EQ(s.year, p.y0);
            EXPECT_EQ(s.day, p.d0);
            EXPECT_EQ(s.msec, p.m0);
        } else {
            EXPECT_EQ(s.year, kYearSentinel);
            EXPECT_EQ(s.day, kYearSentinel);
            EXPECT_EQ(s.msec, kMsecSentinel);
        }
        // The same choice by path, with the chosen record whole.
        kavu_cal_entry e{-7, 1, 1, 1, 1, 1, 1, 1, 1};
        const int32_t rc =
            kavu_cal_select_entry(file.c_str(), c.query.syear, c.query.sday, c.query.eday, c.query.msec, &e, nullptr);
        if (c.expected >= 0) {
            ASSERT_EQ(rc, KAVU_CAL_OK);
            const Period &p = c.periods[static_cast<std::size_t>(c.expected)];
            // Listed in the struct's order: index, start, end, then the constant entry date that
            // caltime_only() wrote.
            const kavu_cal_entry want{c.expected, p.y0, p.d0, p.m0, p.y1, p.d1, p.m1, 1111, 222};
            // Compares the nine fields at once, including the end and entry date, which
            // get_index_kavu() does not return.
            EXPECT_EQ(std::memcmp(&e, &want, sizeof e), 0);
        } else {
            EXPECT_EQ(rc, c.expected);
            // The entry was set up with index -7, so this shows that a failed selection left it
            // alone.
            EXPECT_EQ(e.index, -7);
        }
    }
}

// Queries with eday == sday take the reference time as given.
constexpr Query at(int16_t y, int16_t d, int32_t m) { return {y, d, d, m}; }

TEST(GetIndex, OpenEndedEntries) {
    const Period from2000 = open_from(2000, 1, 0);
    // The start is inclusive: an entry from 5000 ms covers 5000 and not 4999. Among covering
    // entries the index decides, not the start: in the last case entry 2 from 1995 beats entry 0
    // from 2000.
    run({
        {"starts after the reference time", {from2000}, at(1999, 365, 0), KAVU_CAL_NO_ENTRY},
        {"starts exactly at the reference time", {from2000}, at(2000, 1, 0), 0},
        {"started years before", {from2000}, at(2031, 200, 5), 0},
        {"same day, start milliseconds not yet reached",
         {open_from(2000, 100, 5000)},
         at(2000, 100, 4999),
         KAVU_CAL_NO_ENTRY},
        {"same day, start milliseconds reached", {open_from(2000, 100, 5000)}, at(2000, 100, 5000), 0},
        {"later entry starts after the reference", {from2000, open_from(2000, 200, 0)}, at(2000, 100, 0), 0},
        {"both cover: the higher index wins", {from2000, open_from(2000, 50, 0)}, at(2000, 100, 0), 1},
        {"three cover: the highest index wins",
         {from2000, open_from(1990, 1, 0), open_from(1995, 1, 0)},
         at(2000, 100, 0),
         2},
    });
}

TEST(GetIndex, BoundedEntries) {
    // The end is inclusive, so an end at 1000 ms covers 1000 and not 1001. Two rules differ from a
    // plain interval test: an entry from day 300 of 2000 into 2001 covers day 200 of 2000, and one
    // starting at 40,000,000 ms on day 50 covers 1,000 ms on that day.
    run({
        // Reference year after the start year: only the end is compared.
        {"ends in a later year", {bounded(1999, 1, 0, 2001, 1, 0)}, at(2000, 365, 0), 0},
        {"ends later the same year", {bounded(1999, 1, 0, 2000, 101, 0)}, at(2000, 100, 86399999), 0},
        {"ends at exactly the reference milliseconds", {bounded(1999, 1, 0, 2000, 100, 1000)}, at(2000, 100, 1000), 0},
        {"ended a millisecond before", {bounded(1999, 1, 0, 2000, 100, 1000)}, at(2000, 100, 1001), KAVU_CAL_NO_ENTRY},
        {"ended the day before", {bounded(1999, 1, 0, 2000, 99, 86399999)}, at(2000, 100, 0), KAVU_CAL_NO_ENTRY},
        {"ended the year before", {bounded(1998, 1, 0, 1999, 365, 86399999)}, at(2000, 1, 0), KAVU_CAL_NO_ENTRY},
        // Reference year equal to the start year.
        {"starts later in the year, ends next year: the whole year is covered",
         {bounded(2000, 300, 0, 2001, 10, 0)},
         at(2000, 200, 0),
         0},
        {"start milliseconds are never compared", {bounded(2000, 50, 40000000, 2000, 60, 0)}, at(2000, 50, 1000), 0},
        {"starts the day after the reference", {bounded(2000, 50, 0, 2000, 60, 0)}, at(2000, 49, 0), KAVU_CAL_NO_ENTRY},
        {"ends on the reference day at its milliseconds", {bounded(2000, 50, 0, 2000, 60, 500)}, at(2000, 60, 500), 0},
        {"ends on the reference day before its milliseconds",
         {bounded(2000, 50, 0, 2000, 60, 500)},
         at(2000, 60, 501),
         KAVU_CAL_NO_ENTRY},
        {"one-day entry", {day_only(2000, 77)}, at(2000, 77, 86399999), 0},
        // Reference year before the start year.
        {"starts next year", {bounded(2001, 1, 0, 2005, 1, 0)}, at(2000, 100, 0), KAVU_CAL_NO_ENTRY},
        // End year before start year: covers nothing.
        {"end before start, reference in the start year",
         {bounded(2001, 1, 0, 2000, 1, 0)},
         at(2001, 100, 0),
         KAVU_CAL_NO_ENTRY},
        {"end before start, reference after the start year",
         {bounded(2001, 1, 0, 2000, 1, 0)},
         at(2002, 1, 0),
         KAVU_CAL_NO_ENTRY},
        {"end before start, reference in the end year",
         {bounded(2001, 1, 0, 2000, 1, 0)},
         at(2000, 100, 0),
         KAVU_CAL_NO_ENTRY},
        {"bounded wins over open-ended by index",
         {open_from(1990, 1, 0), bounded(2000, 1, 0, 2000, 366, 0)},
         at(2000, 100, 0),
         1},
        {"open-ended wins over bounded by index",
         {bounded(2000, 1, 0, 2000, 366, 0), open_from(1990, 1, 0)},
         at(2000, 100, 0),
         1},
    });
}

TEST(GetIndex, ReferenceTimeRules) {
    // Entry i reveals the reference day: one-day entries above a catch-all.
    const std::vector<Period> probes = {
        open_from(1990, 1, 0),                       // 0: anything else
        day_only(2000, 100),                         // 1
        day_only(2000, 101),                         // 2
        day_only(2001, 1),                           // 3
        day_only(2000, 365),                         // 4
        bounded(2000, 100, 0, 2000, 100, 50000000),  // 5: day 100 up to 50,000,000 ms
    };
    // Noon is 43,200,000 ms. Before it the end day is the reference, from it on the start day:
    // days 100 and 101 at 43,199,999 ms give day 101 (entry 2), one millisecond later day 100
    // (entry 5). With days 365 and 1, the morning belongs to day 1 of 2001 (entry 3) and the
    // afternoon to day 365 of 2000 (entry 4).
    run({
        {"same start and end day, morning", probes, {2000, 101, 101, 1000}, 2},
        {"end day, last millisecond before noon", probes, {2000, 100, 101, 43199999}, 2},
        {"start day from noon on", probes, {2000, 100, 101, 43200000}, 5},
        {"start day, at 50,000,000 ms", probes, {2000, 100, 101, 50000000}, 5},
        {"start day, after 50,000,000 ms", probes, {2000, 100, 101, 50000001}, 1},
        {"morning after the year's end: next year", probes, {2000, 365, 1, 3600000}, 3},
        {"afternoon of a granule crossing the year", probes, {2000, 365, 1, 50000000}, 4},
        {"morning of the end day, same year", probes, {2000, 100, 101, 0}, 2},
    });
}

TEST(GetIndex, EmptyTablesCoverNothing) {
    // No periods, so caltime_only() writes the eight fields without a value.
    run({{"CalTime with fields and no records", {}, at(2000, 1, 0), KAVU_CAL_NO_ENTRY}});
    TempFile file("nofields");
    // A CalTime table without fields counts as empty and gives no entry, whereas a CalTime table
    // that is absent, or lacks one of its fields while others exist, gives KAVU_CAL_BAD_TABLE.
    write_or_fail(file.path(), std::vector<ct::Table>{ct::Table{"CalTime", {}}});
    bool closed = false;
    const Selected s = select(file.path(), at(2000, 1, 0), &closed);
    EXPECT_EQ(s.result, KAVU_CAL_NO_ENTRY);
    EXPECT_EQ(s.year, kYearSentinel);
    EXPECT_TRUE(closed);
}

TEST(GetIndex, UnreadableCalTimeGivesMinusTwo) {
    struct Broken {
        const char *what;
        // A plain function pointer is enough here, since the lambdas capture nothing.
        void (*damage)(std::vector<ct::Table> &);
    };
    const Broken cases[] = {
        {"table missing",
         [](std::vector<ct::Table> &t) {
             // The file still holds one table, so the failure comes from CalTime being absent and
             // not from an empty file.
             t.clear();
             t.push_back(ct::Table{"Other", {}});
         }},
        {"emsec missing", [](std::vector<ct::Table> &t) { ct::remove_field(t, "CalTime", "emsec"); }},
        {"syear missing", [](std::vector<ct::Table> &t) { ct::remove_field(t, "CalTime", "syear"); }},
        {"smsec stored as int16",
         [](std::vector<ct::Table> &t) { ct::find_field(t, "CalTime", "smsec")->type = ct::FieldType::Int16; }},
        {"sday stored as int32",
         [](std::vector<ct::Table> &t) { ct::find_field(t, "CalTime", "sday")->type = ct::FieldType::Int32; }},
        {"eyear stored as float32",
         [](std::vector<ct::Table> &t) { ct::find_field(t, "CalTime", "eyear")->type = ct::FieldType::Float32; }},
        {"eday with two values",
         [](std::vector<ct::Table> &t) {
             ct::Field *f = ct::find_field(t, "CalTime", "eday");
             f->order = 2;
             // Order 2 with 4 values makes 2 records, the same as the other fields, so the writer
             // accepts the table and the reader has to refuse it.
             f->values.assign(4, 1.0);
         }},
    };
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.what);
        // Both entries cover the reference time, so an undamaged table would give index 1; a
        // failure can come only from the damage.
        auto tables = caltime_only({open_from(1990, 1, 0), open_from(1995, 1, 0)});
        c.damage(tables);
        // Created after the damage and before the write; select() closes the file before this
        // object goes out of scope.
        TempFile file("broken");
        write_or_fail(file.path(), tables);
        bool closed = false;
        const Selected s = select(file.path(), at(2000, 1, 0), &closed);
        EXPECT_EQ(s.result, KAVU_CAL_BAD_TABLE);
        EXPECT_EQ(s.year, kYearSentinel);
        EXPECT_EQ(s.day, kYearSentinel);
        EXPECT_EQ(s.msec, kMsecSentinel);
        EXPECT_TRUE(closed);
    }
}

TEST(GetIndex, BadFileIdentifierGivesMinusTwo) {
    int16_t y = kYearSentinel, d = kYearSentinel;
    int32_t m = kMsecSentinel;
    // The identifier fails before a table can be looked for, and gives the same code as a table
    // that cannot be read.
    EXPECT_EQ(get_index_kavu(-1, 2000, 1, 1, 0, &y, &d, &m), KAVU_CAL_BAD_TABLE);
    EXPECT_EQ(y, kYearSentinel);
    EXPECT_EQ(m, kMsecSentinel);
}

TEST(GetIndex, ManyEntriesPickTheLastCovering) {
    // 5000 yearly entries, checked at a few places: the scan is over all of
    // them and the last covering one wins.
    std::vector<Period> periods;
    // Entry i starts in year i - 2000, from -2000 to 2999, which fits an int16. The entries are
    // open-ended, so at year 1000 entries 0 to 3000 cover the time and 3000 must win; at year
    // 30000 the winner is the last one, 4999.
    for (int i = 0; i < 5000; ++i) periods.push_back(open_from(static_cast<int16_t>(-2000 + i), 1, 0));
    run({
        {"first year", periods, at(-2000, 1, 0), 0},
        {"middle", periods, at(1000, 50, 0), 3000},
        {"after all", periods, at(30000, 1, 0), 4999},
        {"before all", periods, at(-2001, 365, 0), KAVU_CAL_NO_ENTRY},
    });
}

}  // namespace
