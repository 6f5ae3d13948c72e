// Reading one calibration entry: every table and field lands in its place,
// and every failure stops at the right table, leaves later outputs alone and
// detaches what it attached.
#include <array>
#include <functional>

#include "cal_fixture.h"
#include "kavu.h"

namespace {

using namespace caltest;

// This value is exact in a float (7777.25 needs 15 bits), so the equality checks need no
// tolerance. It marks an output that the read has not written.
constexpr float kSentinel = -7777.25f;

// The outputs of read_parm_data_kavu, grouped by the step that fills them.
struct Outputs {
    float eoffset = kSentinel;
    std::array<float, 8> egain, tempcorr, mirror, t_const, t_linear, t_quadratic;
    std::array<float, 768> slopes, dcs;
    std::array<float, 1044> scan_mod;

    // A std::array of floats starts out indeterminate, so the arrays are filled here, while
    // eoffset gets its sentinel from its own initializer.
    Outputs() {
        // The braced list works because these six share one type, std::array<float, 8>. The longer
        // arrays have other types and are filled one by one.
        for (auto *a : {&egain, &tempcorr, &mirror, &t_const, &t_linear, &t_quadratic}) a->fill(kSentinel);
        slopes.fill(kSentinel);
        dcs.fill(kSentinel);
        scan_mod.fill(kSentinel);
    }

    // Returns the library's code unchanged. The outputs are not reset here, so a second read into
    // the same object would keep values of the first; the tests that expect filled outputs build a
    // new object for each read.
    int32_t read(int32_t file_id, int32_t entry) {
        // The argument order is not the filling order: tempcorr is passed before mirror but is
        // read after the Longterm fields, as the Step values show.
        return read_parm_data_kavu(file_id, 0, entry, &eoffset, egain.data(), tempcorr.data(), mirror.data(),
                                   t_const.data(), t_linear.data(), t_quadratic.data(), slopes.data(), dcs.data(),
                                   scan_mod.data());
    }
};

// The reading steps in their fixed order; `filled` steps of them are expected
// to hold the entry's values, the rest the sentinel.
enum Step {
    // A step's number is also the count of steps finished before it: a failure in Mirror is
    // kMirrorStep = 1, with Electronics done. Reordering these breaks the comparisons in
    // expect_outputs().
    kElectronics,
    kMirrorStep,
    kConst,
    kLinear,
    kQuadratic,
    kTempCorr,
    kSlopesStep,
    kDcsStep,
    kScanModStep,
    kAll
};

// ASSERT_EQ leaves this function alone, not the test, so a bad array reports its first wrong
// element and the remaining arrays are still checked. value_of() is called just for filled arrays,
// which lets callers pass an entry index that is out of range.
template <std::size_t N>
void expect_array(const std::array<float, N> &a, bool filled, Param p, int entry, const char *what) {
    for (std::size_t i = 0; i < N; ++i) {
        const float want = filled ? value_of(p, entry, static_cast<int>(i)) : kSentinel;
        ASSERT_EQ(a[i], want) << what << "[" << i << "]";
    }
}

// An array counts as filled when `filled` is greater than its step. With filled = kTempCorr = 5,
// the gains, offset, mirror and three Longterm arrays must hold the entry, while tempcorr, slopes,
// dcs and scan_mod must hold the sentinel.
void expect_outputs(const Outputs &o, int filled, int entry) {
    expect_array(o.egain, filled > kElectronics, kEgain, entry, "egain");
    // The offset belongs to the Electronics step, so it must appear or stay away together with
    // egain.
    EXPECT_EQ(o.eoffset, filled > kElectronics ? value_of(kEoffset, entry, 0) : kSentinel);
    expect_array(o.mirror, filled > kMirrorStep, kMirror, entry, "mirror");
    expect_array(o.t_const, filled > kConst, kTConst, entry, "t_const");
    expect_array(o.t_linear, filled > kLinear, kTLinear, entry, "t_linear");
    expect_array(o.t_quadratic, filled > kQuadratic, kTQuadratic, entry, "t_quadratic");
    expect_array(o.tempcorr, filled > kTempCorr, kTempcorr, entry, "tempcorr");
    expect_array(o.slopes, filled > kSlopesStep, kSlopes, entry, "slopes");
    expect_array(o.dcs, filled > kDcsStep, kDcs, entry, "dcs");
    expect_array(o.scan_mod, filled > kScanModStep, kScanMod, entry, "scan_mod");
}

// Three records are the fewest that give a first, a middle and a last entry. The cases with entry
// 2 and the truncation to 2 records rely on this number.
constexpr int kEntries = 3;

TEST(ReadParmData, FirstMiddleAndLastEntryLandInPlace) {
    // standard_tables() stores every table's fields in the reverse of the
    // library's list order, so values only land right when read by name.
    TempFile file("good");
    write_or_fail(file.path(), distinct_entries(kEntries));
    // Declared after the TempFile, so it is destroyed before it.
    OpenHdf hdf(file.path());
    ASSERT_TRUE(hdf.ok());
    for (int entry : {0, 1, kEntries - 1}) {
        SCOPED_TRACE(entry);
        // New outputs for each entry, so values left from the entry before cannot pass for a read.
        Outputs o;
        ASSERT_EQ(o.read(hdf.id(), entry), 0);
        expect_outputs(o, kAll, entry);
        // The offset is the ninth Electronics value, not the eighth gain.
        EXPECT_EQ(o.eoffset, value_of(kEoffset, entry, 0));
        EXPECT_NE(o.eoffset, o.egain[7]);
    }
    EXPECT_TRUE(hdf.close());
}

TEST(ReadParmData, ExtraFieldsAndTablesAreIgnored) {
    TempFile file("extra");
    auto tables = ct::standard_tables(distinct_entries(kEntries));
    ct::Field extra;
    extra.name = "spare";
    extra.type = ct::FieldType::Float64;
    extra.order = 3;
    // The writer refuses fields that disagree on the record count, so an order of 3 needs 3 * 3 =
    // 9 values to match the other fields.
    extra.values.assign(3 * kEntries, 1.0);
    // Forty slope fields keep their place and the later ones move by one, so a reader going by
    // position would pick up wrong values from there on.
    ct::find_table(tables, "Slopes")->fields.insert(ct::find_table(tables, "Slopes")->fields.begin() + 40, extra);
    tables.push_back(ct::Table{"Housekeeping", {extra}});
    write_or_fail(file.path(), tables);
    OpenHdf hdf(file.path());
    Outputs o;
    ASSERT_EQ(o.read(hdf.id(), 1), 0);
    expect_outputs(o, kAll, 1);
    EXPECT_TRUE(hdf.close());
}

// Resizes a field to a new order, keeping the record count.
void set_order(std::vector<ct::Table> &tables, const char *table, const char *field, int order) {
    ct::Field *f = ct::find_field(tables, table, field);
    // A failed assertion returns from this helper only; the caller carries on with an undamaged
    // table, but the test is already marked as failed.
    ASSERT_NE(f, nullptr);
    f->order = order;
    // Order 4 gives 12 values, still 3 records, so the writer accepts the table and the refusal
    // has to come from the reader.
    f->values.assign(static_cast<std::size_t>(order) * kEntries, 3.0);
}

void set_type(std::vector<ct::Table> &tables, const char *table, const char *field, ct::FieldType t) {
    ct::Field *f = ct::find_field(tables, table, field);
    ASSERT_NE(f, nullptr);
    // Order and values stay as they were, leaving the stored type as the sole reason for the
    // reader to refuse the field.
    f->type = t;
}

struct Broken {
    const char *what;
    // Changes the tables in memory before they are written; the two index cases leave them intact
    // and fail through `entry` alone.
    std::function<void(std::vector<ct::Table> &)> damage;
    int32_t entry;
    int filled;  // steps completed before the failure
};

TEST(ReadParmData, FailuresStopAtTheFailingTable) {
    // The last member names the failing step. A missing eoffset expects kElectronics, so egain
    // must stay untouched too, although its fields are present.
    const std::vector<Broken> cases = {
        {"ScanMod table missing", [](auto &t) { ct::remove_table(t, "ScanMod"); }, 2, kScanModStep},
        {"Electronics missing", [](auto &t) { ct::remove_table(t, "Electronics"); }, 0, kElectronics},
        {"eoffset field missing", [](auto &t) { ct::remove_field(t, "Electronics", "eoffset"); }, 1, kElectronics},
        {"Longterm lacks the quadratic fields",
         [](auto &t) {
             // The constant and linear fields remain, so four steps (Electronics, Mirror,
             // constant, linear) finish before the failure.
             for (int b = 0; b < 8; ++b) ct::remove_field(t, "Longterm", "t_quadratic" + std::to_string(b));
         },
         2, kQuadratic},
        {"one linear field missing", [](auto &t) { ct::remove_field(t, "Longterm", "t_linear5"); }, 1, kLinear},
        {"Mirror field stored as float64", [](auto &t) { set_type(t, "Mirror", "mirror3", ct::FieldType::Float64); }, 1,
         kMirrorStep},
        {"TempCorr field stored as int16", [](auto &t) { set_type(t, "TempCorr", "tempc0", ct::FieldType::Int16); }, 0,
         kTempCorr},
        {"DCs field stored as int32", [](auto &t) { set_type(t, "DCs", "dc7_88", ct::FieldType::Int32); }, 2, kDcsStep},
        {"Slopes field with 4 values", [](auto &t) { set_order(t, "Slopes", "slope2_40", 4); }, 0, kSlopesStep},
        {"ScanMod field with 24 values", [](auto &t) { set_order(t, "ScanMod", "sm1032", 24); }, 1, kScanModStep},
        {"Mirror field with 2 values", [](auto &t) { set_order(t, "Mirror", "mirror0", 2); }, 1, kMirrorStep},
        {"TempCorr shorter than the entry index",
         [](auto &t) { ct::truncate_records(*ct::find_table(t, "TempCorr"), 2); }, 2, kTempCorr},
        {"Slopes table without records", [](auto &t) { ct::truncate_records(*ct::find_table(t, "Slopes"), 0); }, 0,
         kSlopesStep},
        {"DCs table without fields", [](auto &t) { ct::find_table(t, "DCs")->fields.clear(); }, 0, kDcsStep},
        {"negative entry index", [](auto &) {}, -1, kElectronics},
        {"entry index one past the last", [](auto &) {}, kEntries, kElectronics},
    };
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file("broken");
        // Built anew for each case, because damage() changes the tables in place.
        auto tables = ct::standard_tables(distinct_entries(kEntries));
        c.damage(tables);
        write_or_fail(file.path(), tables);
        OpenHdf hdf(file.path());
        ASSERT_TRUE(hdf.ok());
        Outputs o;
        // EXPECT rather than ASSERT, so that a wrong code does not hide what happened to the
        // outputs and to the close.
        EXPECT_EQ(o.read(hdf.id(), c.entry), KAVU_CAL_BAD_TABLE);
        expect_outputs(o, c.filled, c.entry);
        // A Vdata left attached would make the close fail.
        EXPECT_TRUE(hdf.close());
    }
}

TEST(ReadParmData, FileWithoutVdataInterfaceOrBadIdentifier) {
    Outputs o;
    EXPECT_EQ(o.read(-1, 0), KAVU_CAL_BAD_TABLE);
    EXPECT_EQ(o.read(12345, 0), KAVU_CAL_BAD_TABLE);
    // Both calls used the same outputs, so one check covers them; kElectronics = 0 means that no
    // step was filled.
    expect_outputs(o, kElectronics, 0);
}

}  // namespace
