/*
 * Turns calibration entries into a table file: write_caltable hands the result of standard_tables
 * to write_tables and returns its outcome, with a message in *error unless that pointer is null.
 */
#include "caltable_writer.h"

namespace kavu::caltable {

std::vector<Table> standard_tables(const std::vector<Entry> &) { return {}; }

bool write_tables(const std::string &, const std::vector<Table> &, std::string *error) {
    if (error) *error = "not implemented";
    return false;
}

bool write_caltable(const std::string &path, const std::vector<Entry> &entries, std::string *error) {
    return write_tables(path, standard_tables(entries), error);
}

std::vector<Entry> sample_entries() { return {}; }

}  // namespace kavu::caltable
