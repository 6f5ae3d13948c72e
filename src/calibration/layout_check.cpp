// The layout check of a calibration table file: every table and field the
// readers use, against the model's layout, in sentences for the reader of a
// report.
#include <hdf.h>

#include <cstdio>
#include <cstring>

#include "calibration/model.h"
#include "calibration/readers.h"
#include "hdf4/vdata_io.h"
#include "kavu.h"

namespace kavu {
namespace {

// Findings go out as they are made, each formatted into a buffer of its
// own: field names are at most a few dozen characters.
class Report {
  public:
    Report(kavu_cal_report_fn fn, void *user) : fn_(fn), user_(user) {}

    template <typename... A>
    void say(int kind, const char *format, A... args) {
        char text[512];
        // A finding without arguments is copied as it is, not read as a
        // format (and hardened builds refuse a format that is no literal).
        if constexpr (sizeof...(A) == 0)
            std::snprintf(text, sizeof text, "%s", format);
        else
            std::snprintf(text, sizeof text, format, args...);
        if (kind == KAVU_CAL_REPORT_PROBLEM) problems_ = true;
        fn_(user_, kind, text);
    }
    bool problems() const { return problems_; }

  private:
    kavu_cal_report_fn fn_;
    void *user_;
    bool problems_ = false;
};

// The fields of one list checked one by one.  A field the library does not
// read (CalTime's entry date) gives warnings, every other one problems.
void check_list(int32_t vdata, const char *table, const FieldList &list, Report &r) {
    const int kind = list.read ? KAVU_CAL_REPORT_PROBLEM : KAVU_CAL_REPORT_WARNING;
    const char *suffix = list.read ? "" : " (the library does not read it)";
    const char *expected = kind_name(list.kind);
    char name[256];
    for (const char *p = list.fields;;) {
        const char *end = std::strchr(p, ',');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(len), p);
        const FieldFacts f = field_facts(vdata, name);
        if (f.definitions == 0) {
            r.say(kind, "table %s: field %s is missing%s", table, name, suffix);
        } else {
            // HDF4 finds a field by the first definition of its name, so a
            // second one is never read.
            if (f.definitions > 1)
                r.say(kind, "table %s: field %s is defined %d times; only the first is read%s", table, name,
                      static_cast<int>(f.definitions), suffix);
            if (std::strcmp(f.type, expected) != 0)
                r.say(kind, "table %s: field %s is %s, expected %s%s", table, name, f.type, expected, suffix);
            if (f.order != list.order)
                r.say(kind, "table %s: field %s holds %d value%s per record, expected %d%s", table, name,
                      static_cast<int>(f.order), f.order == 1 ? "" : "s", list.order, suffix);
        }
        if (!end) return;
        p = end + 1;
    }
}

int32_t check_layout(int32_t file_id, Report &r) {
    int32_t caltime_records = -1;
    for (const TableLayout &table : kTables) {
        // The file's headers were checked with the file.
        const int32_t vdata = attach_vdata(file_id, table.name, HeaderCheck::Trusted);
        if (vdata < 0) {
            r.say(KAVU_CAL_REPORT_PROBLEM, "table %s is missing", table.name);
            continue;
        }
        const int32_t n = vdata_records(vdata);
        r.say(KAVU_CAL_REPORT_TABLE, "%-12s %d records, %d fields", table.name, static_cast<int>(n),
              static_cast<int>(vdata_field_count(vdata)));
        if (n < 0) r.say(KAVU_CAL_REPORT_PROBLEM, "table %s: its record count cannot be obtained", table.name);
        if (&table == &kCalTime) {
            caltime_records = n;
            if (n == 0) r.say(KAVU_CAL_REPORT_PROBLEM, "table CalTime has no records: no data time can be calibrated");
        } else if (caltime_records >= 0 && n != caltime_records) {
            r.say(KAVU_CAL_REPORT_PROBLEM, "table %s has %d records, CalTime has %d", table.name, static_cast<int>(n),
                  static_cast<int>(caltime_records));
        }
        for (int i = 0; i < table.nlists; ++i) check_list(vdata, table.name, table.lists[i], r);
        VSdetach(vdata);
    }
    return r.problems() ? KAVU_CAL_BAD_TABLE : KAVU_CAL_OK;
}

}  // namespace
}  // namespace kavu

extern "C" {

int32_t kavu_cal_check_layout(const char *cal_path, kavu_cal_report_fn report, void *user) noexcept {
    if (report == nullptr) return KAVU_CAL_BAD_ARGS;
    kavu::Report r(report, user);
    return kavu::with_table(cal_path, [&](int32_t file_id) { return kavu::check_layout(file_id, r); });
}

}  // extern "C"
