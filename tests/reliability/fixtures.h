// Calibration table files for the fault tests and the soak: two good tables
// with different values, and broken ones of every kind the readers refuse,
// each with the code it must give.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "caltable_writer.h"

namespace reliability {

namespace ct = kavu::caltable;

// The sample entry set (1997 day 182 to 2030), scaled by `factor` so that
// two good tables give different calibrated values.
inline std::vector<ct::Entry> good_entries(float factor) {
    std::vector<ct::Entry> entries = ct::sample_entries();
    for (ct::Entry &e : entries) {
        // Only t_const and slopes are scaled; the other fields keep their sample values. A factor
        // of 1.0 therefore gives the sample entries unchanged.
        for (float &v : e.t_const) v *= factor;
        for (float &v : e.slopes) v *= factor;
    }
    return entries;
}

inline bool write_good(const std::string &path, float factor) { return ct::write_caltable(path, good_entries(factor)); }

// One fault: a name for the test trace, the expected code and the function that makes the file.
// The writers are lambdas without captures, which is what lets them convert to a plain function
// pointer; a case that captured a variable would not compile.
struct BrokenTable {
    const char *name;
    int32_t code;  // what get_cal_kavu gives for a data time in 2000-2029
    // Writes the broken table at path; false if it could not be written.
    bool (*write)(const std::string &path);
};

// Builds a new set on each call, so a case can edit its tables without affecting the next one.
inline std::vector<ct::Table> tables_of_good() { return ct::standard_tables(good_entries(1.0f)); }

inline bool write_set(const std::string &path, const std::vector<ct::Table> &tables) {
    return ct::write_tables(path, tables);
}

inline const std::vector<BrokenTable> &broken_tables() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers looping over it.
    static const std::vector<BrokenTable> cases = {
        {"missing file", -1,
         [](const std::string &path) {
             // The result is ignored on purpose: a path that is already absent is the state this
             // case wants.
             std::remove(path.c_str());
             return true;
         }},
        {"not an HDF file", -1,
         [](const std::string &path) {
             std::FILE *f = std::fopen(path.c_str(), "wb");
             if (!f) return false;
             const char text[] = "syear,sday,smsec\n2000,1,0\n";
             // The size less 1 leaves the string's terminating NUL out of the file.
             const bool ok = std::fwrite(text, 1, sizeof text - 1, f) == sizeof text - 1;
             // fclose stands first so that the file is closed even after a short write.
             return std::fclose(f) == 0 && ok;
         }},
        {"empty file", -1,
         [](const std::string &path) {
             // Mode "wb" truncates whatever was at the path, so opening and closing is enough to
             // leave 0 bytes.
             std::FILE *f = std::fopen(path.c_str(), "wb");
             return f && std::fclose(f) == 0;
         }},
        {"no CalTime", -2,
         [](const std::string &path) {
             auto t = tables_of_good();
             // If the table is not found, nothing is written and the case returns false, so the
             // test stops at its setup instead of checking an intact file.
             return ct::remove_table(t, "CalTime") && write_set(path, t);
         }},
        {"CalTime without emsec", -2,
         [](const std::string &path) {
             auto t = tables_of_good();
             return ct::remove_field(t, "CalTime", "emsec") && write_set(path, t);
         }},
        {"CalTime smsec as int16", -2,
         [](const std::string &path) {
             auto t = tables_of_good();
             ct::Field *f = ct::find_field(t, "CalTime", "smsec");
             if (!f) return false;
             f->type = ct::FieldType::Int16;
             return write_set(path, t);
         }},
        {"no ScanMod", -2,
         [](const std::string &path) {
             auto t = tables_of_good();
             return ct::remove_table(t, "ScanMod") && write_set(path, t);
         }},
        {"a slope field in float64", -2,
         [](const std::string &path) {
             auto t = tables_of_good();
             ct::Field *f = ct::find_field(t, "Slopes", "slope7_88");
             if (!f) return false;
             f->type = ct::FieldType::Float64;
             return write_set(path, t);
         }},
        {"a dark-count field of 4 values", -2,
         [](const std::string &path) {
             auto t = tables_of_good();
             ct::Field *f = ct::find_field(t, "DCs", "dc3_40");
             if (!f) return false;
             f->order = 4;
             // Order and values must change together. With 8 values per record, n records hold 8n
             // values, and half of them is 4n, which fits order 4 with the record count unchanged.
             f->values.resize(f->values.size() / 2);
             return write_set(path, t);
         }},
        {"Longterm shorter than CalTime", -2,
         [](const std::string &path) {
             auto t = tables_of_good();
             ct::Table *lt = ct::find_table(t, "Longterm");
             if (!lt) return false;
             // CalTime keeps its records, so the two tables now disagree in length.
             ct::truncate_records(*lt, 1);
             return write_set(path, t);
         }},
        {"empty CalTime", -3,
         [](const std::string &path) {
             auto t = tables_of_good();
             ct::Table *c = ct::find_table(t, "CalTime");
             if (!c) return false;
             // The table and its fields stay in place with no records, hence -3 and not the -2 of
             // a missing table.
             ct::truncate_records(*c, 0);
             return write_set(path, t);
         }},
        {"nothing covers the data", -3,
         [](const std::string &path) {
             std::vector<ct::Entry> entries = good_entries(1.0f);
             for (ct::Entry &e : entries) {
                 // Every entry now starts after the 2000-2029 data times that the expected codes
                 // are stated for.
                 e.syear = 2040;
                 e.eyear = 0;
             }
             return ct::write_caltable(path, entries);
         }},
    };
    return cases;
}

}  // namespace reliability
