// A table's entries by path: the entry a time selects with its record and
// parameter set, the records of CalTime, one entry's parameters, and the
// wording of the result codes.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "cal_fixture.h"
#include "kavu.h"

namespace {

using namespace caltest;

// Entries 0..3, open-ended from day 1 of 2000..2003; entry 2 bounded, and
// each dated on a day of its own.
std::vector<ct::Entry> four_entries() {
    auto e = distinct_entries(4);
    // Entry 2 ends at the last millisecond of day 300 of 2002, so day 301 at 0 ms is the first
    // time it no longer covers.
    e[2].eyear = 2002;
    e[2].eday = 300;
    e[2].emsec = 86399999;
    // Entry 3 starts one hour into its day: 3599999 ms on day 1 of 2003 is still before it,
    // 3600000 ms is its first covered time.
    e[3].smsec = 3600000;
    for (int i = 0; i < 4; ++i) e[static_cast<std::size_t>(i)].entry_day = static_cast<int16_t>(10 + i);
    return e;
}

// The record a correct read must return. The initializers are positional and follow the field
// order of kavu_cal_entry; index is the entry's position in the written table, which is not stored
// in ct::Entry.
kavu_cal_entry record_of(const ct::Entry &e, int32_t index) {
    return {index, e.syear, e.sday, e.smsec, e.eyear, e.eday, e.emsec, e.entry_year, e.entry_day};
}

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Compares raw bytes, so every field takes part, and so would any padding between them.
bool same(const kavu_cal_entry &a, const kavu_cal_entry &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A parameter set whose every byte is a sentinel.
kavu_cal_params sentinel_params() {
    // As a float, four bytes of 0x5a are a finite value of about 1.5e16. The sets are compared
    // with memcmp, so unwritten members count as well as written ones.
    kavu_cal_params p;
    std::memset(&p, 0x5a, sizeof p);
    return p;
}

bool untouched(const kavu_cal_params &p) {
    const kavu_cal_params s = sentinel_params();
    return std::memcmp(&p, &s, sizeof p) == 0;
}

// The set get_cal_kavu() loads for the same time, in the struct's shapes.
int32_t legacy_load(const char *path, int16_t y, int16_t d, int32_t ms, kavu_cal_params &p) {
    int16_t cy, cd;
    int32_t cm;
    // The day is passed as both start and end day, so the data does not run over midnight. The
    // calibration start that comes back in cy, cd and cm is dropped; only the result code and the
    // parameters are compared.
    return get_cal_kavu(path, y, d, d, ms, &cy, &cd, &cm, &p.eoffset, p.egain, p.tempcorr, p.mirror, p.t_const,
                        p.t_linear, p.t_quadratic, p.slopes, p.dcs, p.scan_mod);
}

TEST(SelectEntry, GivesTheLoadsEntryRecordAndParameters) {
    TempFile file("four");
    const auto entries = four_entries();
    write_or_fail(file.path(), entries);
    struct Case {
        int16_t year, day;
        int32_t msec;
        int32_t index;
    };
    // Where several entries cover a time, the latest one is expected. At the last millisecond of
    // 2002 day 300, entries 0, 1 and 2 all cover it and 2 wins; one millisecond later entry 2 has
    // ended and entry 3 has not begun, so the choice falls back to 1.
    const Case cases[] = {
        {2000, 100, 0, 0}, {2002, 300, 86399999, 2}, {2002, 301, 0, 1}, {2003, 1, 3599999, 1}, {2003, 1, 3600000, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.day) + "-" + std::to_string(c.msec));
        kavu_cal_entry e;
        // Both sets start from the same bytes, so the memcmp below can differ only through what
        // the two loads wrote.
        kavu_cal_params p = sentinel_params(), legacy = sentinel_params();
        ASSERT_EQ(kavu_cal_select_entry(file.c_str(), c.year, c.day, c.day, c.msec, &e, &p), KAVU_CAL_OK);
        EXPECT_TRUE(same(e, record_of(entries[static_cast<std::size_t>(c.index)], c.index)));
        ASSERT_EQ(legacy_load(file.c_str(), c.year, c.day, c.msec, legacy), KAVU_CAL_OK);
        EXPECT_EQ(std::memcmp(&p, &legacy, sizeof p), 0);
        // The comparison above shows only that the two loads agree. This ties them to the chosen
        // entry through the last dark count, element 95 of band 7 (7 * 96 + 95 = 767).
        EXPECT_EQ(p.dcs[767], value_of(kDcs, c.index, 767));

        // Reading by the selected index must give the same bytes as selecting by time, so a caller
        // may take the record first and fetch the parameters later.
        kavu_cal_params by_index = sentinel_params();
        ASSERT_EQ(kavu_cal_read_params(file.c_str(), c.index, &by_index), KAVU_CAL_OK);
        EXPECT_EQ(std::memcmp(&by_index, &legacy, sizeof p), 0);
    }
}

TEST(SelectEntry, FailuresAreTheLoadsAndWriteNothing) {
    TempFile good("good"), noscan("noscanmod"), nodate("nodate"), text("text");
    const auto entries = four_entries();
    write_or_fail(good.path(), entries);
    auto tables = ct::standard_tables(entries);
    ct::remove_table(tables, "ScanMod");
    write_or_fail(noscan.path(), tables);
    // Built afresh because the ScanMod removal changed the previous set; this file must lack
    // entry_year and nothing else.
    tables = ct::standard_tables(entries);
    ct::remove_field(tables, "CalTime", "entry_year");
    write_or_fail(nodate.path(), tables);
    write_bytes(text.path(), "not a table\n");

    struct Case {
        const char *what;
        const char *path;
        int16_t year;
        bool params;
        int32_t code;
    };
    const Case cases[] = {
        {"nothing covers", good.c_str(), 1999, true, KAVU_CAL_NO_ENTRY},
        {"not HDF4", text.c_str(), 2001, true, KAVU_CAL_NO_FILE},
        {"no such file", "/nonexistent-kavu-dir/cal.hdf", 2001, false, KAVU_CAL_NO_FILE},
        {"null path", nullptr, 2001, false, KAVU_CAL_NO_FILE},
        {"a parameter table missing", noscan.c_str(), 2001, true, KAVU_CAL_BAD_TABLE},
        // Without the parameters only CalTime is read.
        {"a parameter table missing, record only", noscan.c_str(), 2001, false, KAVU_CAL_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An index of -7 can't come from a table, so it shows whether the record was written.
        kavu_cal_entry e{-7, 0, 0, 0, 0, 0, 0, 0, 0};
        kavu_cal_params p = sentinel_params();
        EXPECT_EQ(kavu_cal_select_entry(c.path, c.year, 10, 10, 0, &e, c.params ? &p : nullptr), c.code);
        // Day 10 of 2001 lies after the start of entry 1 and before that of entry 2, so each
        // successful case must select 1.
        EXPECT_EQ(e.index, c.code == KAVU_CAL_OK ? 1 : -7);
        EXPECT_TRUE(untouched(p));
        // get_cal_kavu() has no record-only form, so its result code is compared only where
        // parameters were asked for. It may overwrite p, which has been checked by then.
        if (c.params) {
            EXPECT_EQ(legacy_load(c.path, c.year, 10, 0, p), c.code);
        }
    }
    // The record output is required even when the parameters are left out.
    EXPECT_EQ(kavu_cal_select_entry(good.c_str(), 2001, 10, 10, 0, nullptr, nullptr), KAVU_CAL_BAD_ARGS);

    // The entry date takes no part in the calibration: a table without it
    // selects and loads, and the date reads 0.
    kavu_cal_entry e;
    kavu_cal_params p;
    ASSERT_EQ(kavu_cal_select_entry(nodate.c_str(), 2001, 10, 10, 0, &e, &p), KAVU_CAL_OK);
    // Entry 1 was written with entry_day 11, so the date fields of the expected record are
    // cleared; all the others must still match the table.
    kavu_cal_entry want = record_of(entries[1], 1);
    want.entry_year = want.entry_day = 0;
    EXPECT_TRUE(same(e, want));
}

TEST(ReadEntries, AllSomeOrNone) {
    TempFile file("four");
    const auto entries = four_entries();
    write_or_fail(file.path(), entries);
    struct Case {
        int32_t first, count, written;
    };
    // The number written is the smaller of count and the entries left from first: 3+5 gives 1 of
    // 4. A first at or past the end is a success that writes nothing.
    const Case cases[] = {{0, 4, 4}, {0, 10, 4}, {1, 2, 2}, {3, 5, 1}, {4, 1, 0}, {9, 3, 0}, {2, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
        // Twelve slots exceed the largest count asked for, 10, so writes beyond the request would
        // show as well as writes beyond the table's end.
        kavu_cal_entry out[12];
        std::memset(out, 0x5a, sizeof out);
        const kavu_cal_entry sentinel = out[0];
        int32_t total = -1;
        ASSERT_EQ(kavu_cal_read_entries(file.c_str(), c.first, c.count, out, &total), KAVU_CAL_OK);
        // The total is the size of the whole table, whatever range was asked for.
        EXPECT_EQ(total, 4);
        for (int32_t k = 0; k < 12; ++k) {
            const bool written = k < c.written;
            // The index in a record is its table position, not its place in the output: for 1+2,
            // out[0] has index 1 and out[1] has index 2.
            EXPECT_TRUE(written ? same(out[k], record_of(entries[static_cast<std::size_t>(c.first + k)], c.first + k))
                                : same(out[k], sentinel))
                << k;
        }
    }
    // With a count of 0 the output may be null, which lets a caller learn the table's size before
    // allocating.
    int32_t total = -1;
    EXPECT_EQ(kavu_cal_read_entries(file.c_str(), 0, 0, nullptr, &total), KAVU_CAL_OK);
    EXPECT_EQ(total, 4);

    kavu_cal_entry one;
    const struct {
        int32_t first, count;
        kavu_cal_entry *out;
        // Each row breaks one argument and leaves the others valid, so no refusal can hide
        // another.
        int32_t *total;
    } refused[] = {{-1, 1, &one, &total}, {0, -1, &one, &total}, {0, 1, nullptr, &total}, {0, 1, &one, nullptr}};
    for (const auto &r : refused) {
        total = -1;
        EXPECT_EQ(kavu_cal_read_entries(file.c_str(), r.first, r.count, r.out, r.total), KAVU_CAL_BAD_ARGS);
        EXPECT_EQ(total, -1);
    }

    // Unlike the entry date, emsec is needed for the selection, so a table without it is refused
    // even when only records are read.
    TempFile nomsec("noemsec");
    auto tables = ct::standard_tables(entries);
    ct::remove_field(tables, "CalTime", "emsec");
    write_or_fail(nomsec.path(), tables);
    EXPECT_EQ(kavu_cal_read_entries(nomsec.c_str(), 0, 1, &one, &total), KAVU_CAL_BAD_TABLE);
    // The loop above left total at -1, so this shows that a failed read does not store a count.
    EXPECT_EQ(total, -1);
    EXPECT_EQ(kavu_cal_read_entries("/nonexistent-kavu-dir/cal.hdf", 0, 1, &one, &total), KAVU_CAL_NO_FILE);
}

TEST(ReadParams, FailuresWriteNothing) {
    TempFile file("four"), noscan("noscanmod");
    const auto entries = four_entries();
    write_or_fail(file.path(), entries);
    auto tables = ct::standard_tables(entries);
    ct::remove_table(tables, "ScanMod");
    write_or_fail(noscan.path(), tables);
    // Index 4 is one past the last entry and is found wrong only against the table, hence
    // BAD_TABLE; -1 is wrong for any table, hence BAD_ARGS.
    const struct {
        const char *path;
        int32_t index, code;
    } cases[] = {{file.c_str(), 4, KAVU_CAL_BAD_TABLE},
                 {file.c_str(), -1, KAVU_CAL_BAD_ARGS},
                 {noscan.c_str(), 0, KAVU_CAL_BAD_TABLE},
                 {"/nonexistent-kavu-dir/cal.hdf", 0, KAVU_CAL_NO_FILE}};
    for (const auto &c : cases) {
        kavu_cal_params p = sentinel_params();
        EXPECT_EQ(kavu_cal_read_params(c.path, c.index, &p), c.code) << c.path << " " << c.index;
        EXPECT_TRUE(untouched(p));
    }
    EXPECT_EQ(kavu_cal_read_params(file.c_str(), 0, nullptr), KAVU_CAL_BAD_ARGS);
}

TEST(CalStrerror, OneWordingPerCode) {
    const struct {
        int32_t code;
        const char *text;
    } cases[] = {{KAVU_CAL_OK, "success"},
                 {KAVU_CAL_NO_FILE, "the file cannot be opened, is damaged or not a regular file"},
                 {KAVU_CAL_BAD_TABLE, "a table or field is missing or mis-typed"},
                 {KAVU_CAL_NO_ENTRY, "no entry covers the data time"},
                 {KAVU_CAL_NO_MEMORY, "memory for the calibration cannot be obtained"},
                 {KAVU_CAL_BAD_ARGS, "arguments outside their limits"},
                 {1, "unknown calibration result"},
                 {-6, "unknown calibration result"},
                 {INT32_MIN, "unknown calibration result"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(kavu_cal_strerror(c.code), c.text) << c.code;
        // EXPECT_EQ on char pointers compares addresses, not characters, so both calls must return
        // the same string.
        EXPECT_EQ(kavu_cal_strerror(c.code), kavu_cal_strerror(c.code));  // one constant text
    }
}

}  // namespace

namespace {

// Owns a copy of the text, so a finding stays valid after the callback returns.
struct Finding {
    int kind;
    std::string text;
};

// The callback for kavu_cal_check_layout(). The user pointer must be the address of a
// std::vector<Finding>; findings are appended in the order reported, which the indexed checks
// below rely on.
void keep(void *user, int kind, const char *text) {
    static_cast<std::vector<Finding> *>(user)->push_back({kind, text});
}

}  // namespace

TEST(CheckLayout, ReportsEachFindingByKind) {
    TempFile good("good"), bad("bad"), text("text");
    const auto entries = four_entries();
    write_or_fail(good.path(), entries);
    auto tables = ct::standard_tables(entries);
    // A wrong type in a field the library reads must be a problem, while the missing entry_day
    // below is only a warning.
    ct::find_field(tables, "Mirror", "mirror3")->type = ct::FieldType::Float64;
    ct::remove_field(tables, "CalTime", "entry_day");
    write_or_fail(bad.path(), tables);
    write_bytes(text.path(), "not a table\n");

    std::vector<Finding> found;
    ASSERT_EQ(kavu_cal_check_layout(good.c_str(), keep, &found), KAVU_CAL_OK);
    ASSERT_EQ(found.size(), 8u);  // one line per table, nothing else
    EXPECT_EQ(found[0].kind, KAVU_CAL_REPORT_TABLE);
    // The eight fields are those of kavu_cal_entry without its index. The text is compared
    // exactly, padding spaces included.
    EXPECT_EQ(found[0].text, "CalTime      4 records, 8 fields");
    EXPECT_EQ(found[7].text, "ScanMod      4 records, 87 fields");

    // keep() only appends, so the earlier findings have to go before the vector is reused.
    found.clear();
    ASSERT_EQ(kavu_cal_check_layout(bad.c_str(), keep, &found), KAVU_CAL_BAD_TABLE);
    // Dropping the per-table lines leaves the two deliberate changes. They come in table order,
    // CalTime before Mirror, and the problem is still reported after the warning.
    std::vector<Finding> notes;
    for (const Finding &f : found)
        if (f.kind != KAVU_CAL_REPORT_TABLE) notes.push_back(f);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].kind, KAVU_CAL_REPORT_WARNING);
    EXPECT_EQ(notes[0].text, "table CalTime: field entry_day is missing (the library does not read it)");
    EXPECT_EQ(notes[1].kind, KAVU_CAL_REPORT_PROBLEM);
    EXPECT_EQ(notes[1].text, "table Mirror: field mirror3 is float64, expected float32");

    found.clear();
    EXPECT_EQ(kavu_cal_check_layout(text.c_str(), keep, &found), KAVU_CAL_NO_FILE);
    // A file that is not HDF4 is refused before any table is looked at, so the callback is not
    // called.
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(kavu_cal_check_layout(good.c_str(), nullptr, nullptr), KAVU_CAL_BAD_ARGS);
}
