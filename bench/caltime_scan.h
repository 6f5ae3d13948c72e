// The unavoidable part of a reload, timed as its reference: open the file,
// read the six CalTime fields of every record, one field per read, close.
#pragma once

namespace kavu_bench {

// Returns the number of records read, or -1 on any failure.
long caltime_scan(const char *path) noexcept;

}  // namespace kavu_bench
