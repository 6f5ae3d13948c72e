// Writer of calibration table files (HDF4 with Vdata tables), for the kavu
// command, the demo, the tests and the benchmarks.  Not part of the library:
// it links HDF4 directly and is free to allocate.  Its implementation lives
// beside the library's sources (src/caltable), where it walks the library's
// own table layout.
//
// Two levels:
//  - Entry / write_caltable(): a well-formed file in the layout the library
//    reads, one record per entry in every table;
//  - Table / Field / write_tables(): any shape at all (missing tables or
//    fields, other types or orders, unequal record counts, empty tables), for
//    tests of the reader's failure paths and for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration_model.h"

namespace kavu::caltable {

// One calibration entry: its validity period and its complete parameter set.
struct Entry : Period, Parameters {};

// One Vdata field: `order` values per record, `values` holds records * order
// values record after record (converted to `type` when written).
struct Field {
    std::string name;
    FieldType type = FieldType::Float32;
    int order = 1;
    std::vector<double> values;
};

// One Vdata table.  Its record count is values.size() / order of its fields
// (all fields of a table must agree); a table with no fields is written as
// an empty Vdata of that name.
struct Table {
    std::string name;
    std::vector<Field> fields;
};

// The eight tables of a well-formed file for these entries, with every field
// of layout() named, typed and sized as the library expects.  Within each
// table the fields are stored in the reverse of the library's field-list
// order, so that reading by name, not by position, is exercised.
std::vector<Table> standard_tables(const std::vector<Entry> &entries);

// Writes the tables into a new HDF4 file at path (replacing any file there;
// the writing is not atomic: a program that must not leave a partial file
// writes to a temporary name and renames it, as the kavu command does).
// Returns false with a one-line reason in *error (if not null) on failure,
// and then removes what it wrote at path.
bool write_tables(const std::string &path, const std::vector<Table> &tables, std::string *error = nullptr);

// write_tables(path, standard_tables(entries), error).
bool write_caltable(const std::string &path, const std::vector<Entry> &entries, std::string *error = nullptr);

// The entry of `entries` the library's selection chooses for a data time
// (syear, sday, eday, msec as get_index_kavu() takes them), or -1 when none
// covers it.
int select_entry(const std::vector<Entry> &entries, int16_t syear, int16_t sday, int16_t eday, int32_t msec);

// A small plausible entry set for demos and examples: several entries, open-
// ended and bounded, distinct per-band and per-element values, covering
// 1997 day 182 to the end of 2030.
std::vector<Entry> sample_entries();

// Helpers for building broken variants of standard_tables(): look up, remove
// or shorten tables and fields by name.  The find functions return null and
// the remove functions false when the name is absent.
Table *find_table(std::vector<Table> &tables, const std::string &name);
Field *find_field(std::vector<Table> &tables, const std::string &table, const std::string &field);
bool remove_table(std::vector<Table> &tables, const std::string &name);
bool remove_field(std::vector<Table> &tables, const std::string &table, const std::string &field);
// Keeps only the first `records` records of every field of the table.
void truncate_records(Table &table, std::size_t records);

}  // namespace kavu::caltable
