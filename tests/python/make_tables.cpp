// Writes the calibration tables the Python tests read:
//   make_tables DIR  ->  DIR/sample.hdf       the demo's five entries
//                        DIR/missing_dcs.hdf  the same without the field dc3_40
//                                             (loading fails with -2)
// Exits 1 with a one-line reason when a file cannot be written.
#include <cstdio>
#include <string>

#include "caltable_writer.h"

namespace ct = kavu::caltable;

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tables DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<ct::Entry> entries = ct::sample_entries();
    std::string error;
    if (!ct::write_caltable(dir + "/sample.hdf", entries, &error)) {
        std::fprintf(stderr, "make_tables: %s\n", error.c_str());
        return 1;
    }
    std::vector<ct::Table> tables = ct::standard_tables(entries);
    if (!ct::remove_field(tables, "DCs", "dc3_40") || !ct::write_tables(dir + "/missing_dcs.hdf", tables, &error)) {
        std::fprintf(stderr, "make_tables: %s\n", error.empty() ? "no field dc3_40" : error.c_str());
        return 1;
    }
    return 0;
}
