// Shared plumbing of the benchmark program: registration of timed cases,
// rows of the final comparison table, and the lines of the agreement checks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavu_bench {

// A timed case.  `calls` is the number of calls of the measured operation
// made by one iteration of the body, so that times are reported per call.
void add_case(const std::string &name, double calls, const std::function<void(benchmark::State &)> &body);

// A figure measured outside Google Benchmark (the NumPy expression), entered
// as repetitions in ns per call.
void add_external(const std::string &name, const std::vector<double> &ns_per_call);

enum class Goal {
    None,        // shown for information
    MaxRatio,    // libkavu / peer must be <= value
    MinSpeedup,  // peer / libkavu must be >= value
};

// One line of the table: libkavu's case against a peer.  When `peers` names
// several cases, the fastest of them (by median) is the peer of this line;
// `peer_label` then describes the group and the chosen case is named.
struct Row {
    std::string section;
    std::string op;
    std::string kavu;
    std::string peer_label;
    std::vector<std::string> peers;
    Goal goal = Goal::None;
    double goal_value = 0.0;
};
void add_row(const Row &row);

// Statistics of one case over its repetitions, in ns per call.
struct Stats {
    double median = 0.0;
    double q1 = 0.0;
    double q3 = 0.0;
    int reps = 0;
    std::string error;  // set when the case was skipped
};
using Lookup = std::function<std::optional<Stats>(const std::string &)>;

// A line printed under the table, computed from the medians (e.g. how a
// reload grows with the table size).  Returns the text of the line.
void add_derived(const std::function<std::string(const Lookup &)> &line);

// Agreement with the peers, measured once before timing.  `ok` is empty for
// a figure without a tolerance.
void add_check(const std::string &text, std::optional<bool> ok = std::nullopt);

// Modules: each builds its inputs, runs its agreement checks and registers
// its cases and rows.
void setup_geodesy();
void setup_time();
void setup_astro();
// Returns false when the calibration table files could not be written (the
// calibration cases are then registered as skipped).
bool setup_calibration(const std::string &workdir);
void teardown_calibration();
// Calibration from many threads at once: its own table in workdir.
bool setup_threads(const std::string &workdir);
void teardown_threads();

// Runs the NumPy expression of the calibration once and enters it.
void measure_numpy(const std::string &python, const std::string &script);

// A fixed-seed generator so that every run times the same inputs.
uint64_t next_random();
double uniform(double lo, double hi);

}  // namespace kavu_bench
