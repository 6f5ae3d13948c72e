// Benchmark program: times libkavu's operations beside the peers a user
// would otherwise pick, in one binary and one run, over the same
// pre-generated inputs, and prints a table of medians over interleaved
// repetitions with the ratio libkavu / peer.
//
// Options of its own (all others go to Google Benchmark):
//   --no-numpy        skip the NumPy measurement
//   --keep-files      keep the generated calibration table files
// Defaults passed to Google Benchmark, each overridable on the command line:
//   --benchmark_repetitions=11 --benchmark_enable_random_interleaving=true
//   --benchmark_min_time=0.05
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "bench.h"
#include "floors.h"

#ifndef KAVU_BENCH_PYTHON
// Used when the build defines no interpreter. It is a bare name, so the shell started by popen
// looks it up in PATH.
#define KAVU_BENCH_PYTHON "python3"
#endif
#ifndef KAVU_BENCH_NUMPY_SCRIPT
// A relative name, which the interpreter resolves against the current directory. A build that runs
// the benchmark from elsewhere has to define the path.
#define KAVU_BENCH_NUMPY_SCRIPT "numpy_calibrate.py"
#endif

namespace kavu_bench {
namespace {

// State shared by the whole program, keyed by case name. The add_ functions fill it, Collector and
// measure_numpy add samples and errors, and the print functions read it at the end.
struct Registry {
    // Calls made by one iteration of a case, used to turn the time of an iteration into time per
    // call.
    std::map<std::string, double> calls;
    // Nanoseconds per call, one value for each repetition.
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, std::string> errors;
    std::vector<Row> rows;
    // Kept as functions because the figures they quote exist only after the timing; print_table
    // calls them with lookup.
    std::vector<std::function<std::string(const Lookup &)>> derived;
    // An empty optional marks a line that only informs, with neither ok nor FAIL.
    std::vector<std::pair<std::string, std::optional<bool>>> checks;
};

// A function-local static is built on first use, so callers in other source files need not care
// about initialisation order.
Registry &registry() {
    static Registry r;
    return r;
}

// The seed is fixed, so every run draws the same sequence. The values a caller gets still depend
// on how many draws came before, so reordering callers changes their inputs.
std::mt19937_64 &rng() {
    static std::mt19937_64 g(0x6b617675u);
    return g;
}

// Interpolates between neighbouring ranks. With 11 samples and q = 0.25 the position is 2.5,
// halfway between the third and fourth smallest. v is a copy, so sorting leaves the stored order
// alone, and it must not be empty, since size() - 1 would wrap.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t i = static_cast<size_t>(pos);
    const double frac = pos - static_cast<double>(i);
    // The top rank has no right neighbour to interpolate with; this is also the path for a single
    // sample.
    if (i + 1 >= v.size()) return v.back();
    return v[i] + frac * (v[i + 1] - v[i]);
}

// Has three outcomes that print_table tells apart: nothing for a name with neither samples nor
// error, a Stats holding only the error text, or the figures. Samples win if a case has both.
std::optional<Stats> lookup(const std::string &name) {
    const Registry &r = registry();
    Stats s;
    auto e = r.errors.find(name);
    auto it = r.samples.find(name);
    if (it == r.samples.end() || it->second.empty()) {
        if (e == r.errors.end()) return std::nullopt;
        s.error = e->second;
        return s;
    }
    s.median = quantile(it->second, 0.5);
    s.q1 = quantile(it->second, 0.25);
    s.q3 = quantile(it->second, 0.75);
    s.reps = static_cast<int>(it->second.size());
    return s;
}

// Collects every repetition; prints only a progress mark per repetition.
class Collector : public benchmark::BenchmarkReporter {
  public:
    // Receives the machine description before the runs and keeps it for print_table. Returning
    // true lets the benchmarks go ahead.
    bool ReportContext(const Context &c) override {
        cpus_ = c.cpu_info.num_cpus;
        mhz_ = c.cpu_info.cycles_per_second / 1e6;
        scaling_ = c.cpu_info.scaling == benchmark::CPUInfo::ENABLED;
        for (const auto &cache : c.cpu_info.caches) {
            // Each entry starts with a space, as in " L1d 32 KiB", and the "caches:%s" format
            // relies on it.
            caches_ += " L" + std::to_string(cache.level) +
                (cache.type == "Instruction" ? "i"
                     : cache.type == "Data"  ? "d"
                                             : "") +
                " " + std::to_string(cache.size / 1024) + " KiB";
        }
        return true;
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        Registry &r = registry();
        for (const Run &run : runs) {
            // Drops the aggregates that the library computes over repetitions; print_table works
            // out its own quartiles.
            if (run.run_type != Run::RT_Iteration) continue;
            // function_name leaves out suffixes such as /real_time, so it equals the name given to
            // add_case and the keys of the registry match.
            const std::string name = run.run_name.function_name;
            if (run.error_occurred) {
                r.errors[name] = run.error_message;
                continue;
            }
            const double calls = r.calls.count(name) ? r.calls[name] : 1.0;
            // add_case sets the unit to nanoseconds, so this is ns per call: an iteration of 5000
            // ns that makes 1000 calls is stored as 5.
            r.samples[name].push_back(run.GetAdjustedRealTime() / calls);
            std::fputc('.', stderr);
            std::fflush(stderr);
        }
    }
    int cpus_ = 0;
    double mhz_ = 0.0;
    bool scaling_ = false;
    std::string caches_;
};

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            // The + 2 skips the colon and the space after it. The first match is enough, as the
            // file repeats the line for each logical CPU.
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

// Drops decimals as the value grows: 3.14159 prints as 3.14, 42.42 as 42.4 and 12345.6 as 12346.
std::string fmt_ns(double v) {
    char buf[32];
    if (v < 10.0) {
        std::snprintf(buf, sizeof buf, "%.2f", v);
    } else if (v < 1000.0) {
        std::snprintf(buf, sizeof buf, "%.1f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    }
    return buf;
}

// Quartiles of 98 and 103 around a median of 100 give 5.0%. The median must not be zero.
std::string fmt_spread(const Stats &s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * (s.q3 - s.q1) / s.median);
    return buf;
}

// Text that is already too wide comes back uncut, so a long label shifts its row but loses
// nothing.
std::string pad(const std::string &s, size_t w, bool right = false) {
    // Labels are plain ASCII, so the byte length is the printed width.
    if (s.size() >= w) return s;
    return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

// Whether the goal ratio lies between the ratios of the quartiles, so that
// the verdict could flip on another run.
bool within_noise(const Stats &k, const Stats &p, double goal) { return k.q1 / p.q3 <= goal && goal <= k.q3 / p.q1; }

void print_table(const Collector &c) {
    const Registry &r = registry();
    std::printf("\nlibkavu benchmark: medians of interleaved repetitions, ns per call\n");
    std::printf("CPU: %s (%d logical CPUs, %.0f MHz%s)\n", cpu_model().c_str(), c.cpus_, c.mhz_,
                c.scaling_ ? ", frequency scaling on" : "");
    if (!c.caches_.empty()) std::printf("caches:%s\n", c.caches_.c_str());
    std::printf("conversion floor dispatched to: %s\n", conversion_floor_isa());
    std::printf(
        "spread = interquartile range / median over the repetitions; ratio = libkavu / peer;\n"
        "\"within the spread\": the target lies between the ratios of the quartiles\n");

    const size_t wo = 36, wn = 10, ws = 7, wp = 40, wr = 7;
    std::string section;
    for (const Row &row : r.rows) {
        // The heading is printed whenever the section changes, so the rows of one section have to
        // be added one after another or the heading appears again.
        if (row.section != section) {
            section = row.section;
            std::printf("\n%s\n", section.c_str());
            std::printf("%s %s %s  %s %s %s %s  %s\n", pad("operation", wo).c_str(), pad("libkavu", wn, true).c_str(),
                        pad("spread", ws, true).c_str(), pad("peer", wp).c_str(), pad("peer", wn, true).c_str(),
                        pad("spread", ws, true).c_str(), pad("ratio", wr, true).c_str(), "target");
        }
        const auto k = lookup(row.kavu);
        // Choose the fastest peer of the group.
        std::optional<Stats> p;
        std::string chosen;
        for (const std::string &name : row.peers) {
            auto s = lookup(name);
            if (!s) continue;
            if (!s->error.empty()) {
                // A failed peer is held only while nothing better is known, so the row can show
                // n/a. The first peer with figures replaces it.
                if (!p) p = s;
                continue;
            }
            if (!p || !p->error.empty() || s->median < p->median) {
                p = s;
                chosen = name;
            }
        }
        std::string peer_label = row.peer_label;
        if (row.peers.size() > 1 && !chosen.empty()) {
            // Case names are source/what/where: show the "what".
            const auto a = chosen.find('/'), b = chosen.rfind('/');
            // For "x/yy/z" the slashes are at 1 and 4, which gives "yy". With a single slash b - a
            // - 1 wraps to npos and the rest of the name is taken, so "numpy/expression" gives
            // "expression".
            peer_label += ": " + chosen.substr(a + 1, b - a - 1);
        }
        std::string kns = "-", ksp = "", pns = "-", psp = "", ratio = "-", verdict;
        const bool kok = k && k->error.empty();
        const bool pok = p && p->error.empty();
        if (kok) {
            kns = fmt_ns(k->median);
            ksp = fmt_spread(*k);
        } else if (k) {
            // n/a means the case failed, while the "-" set above means there is no result at all
            // under that name.
            kns = "n/a";
        }
        if (pok) {
            pns = fmt_ns(p->median);
            psp = fmt_spread(*p);
        } else if (p) {
            pns = "n/a";
        }
        char buf[64];
        if (kok && pok) {
            const double q = k->median / p->median;
            // Small ratios get a fourth decimal, so 0.0123 does not shrink to 0.012.
            std::snprintf(buf, sizeof buf, q < 0.1 ? "%.4f" : "%.3f", q);
            ratio = buf;
        }
        switch (row.goal) {
            case Goal::None: verdict = ""; break;
            case Goal::MaxRatio:
                std::snprintf(buf, sizeof buf, "<= %.1fx", row.goal_value);
                verdict = buf;
                if (kok && pok) {
                    verdict += k->median / p->median <= row.goal_value ? "  met" : "  MISSED";
                    if (within_noise(*k, *p, row.goal_value)) verdict += " (within the spread)";
                }
                break;
            case Goal::MinSpeedup:
                std::snprintf(buf, sizeof buf, ">= %.0fx faster", row.goal_value);
                verdict = buf;
                if (kok && pok) {
                    const double speedup = p->median / k->median;
                    std::snprintf(buf, sizeof buf, " (%.0fx)", speedup);
                    verdict += buf;
                    verdict += speedup >= row.goal_value ? "  met" : "  MISSED";
                    // within_noise compares ratios of libkavu to peer, so a speed-up goal is
                    // inverted first: 50 times faster is a ratio of 0.02.
                    if (within_noise(*k, *p, 1.0 / row.goal_value)) verdict += " (within the spread)";
                }
                break;
        }
        std::printf("%s %s %s  %s %s %s %s  %s\n", pad(row.op, wo).c_str(), pad(kns, wn, true).c_str(),
                    pad(ksp, ws, true).c_str(), pad(peer_label, wp).c_str(), pad(pns, wn, true).c_str(),
                    pad(psp, ws, true).c_str(), pad(ratio, wr, true).c_str(), verdict.c_str());
    }
    if (!r.derived.empty()) std::printf("\n");
    for (const auto &d : r.derived) std::printf("%s\n", d(lookup).c_str());

    bool any_error = false;
    for (const auto &[name, msg] : r.errors) {
        if (!any_error) std::printf("\nskipped cases:\n");
        any_error = true;
        std::printf("  %s: %s\n", name.c_str(), msg.c_str());
    }
}

void print_checks() {
    std::printf("Agreement with the peers (largest differences over the benchmark inputs)\n");
    for (const auto &[text, ok] : registry().checks) {
        // Tests first whether there is a verdict, then its value, so an empty optional is not read
        // as a failure.
        const char *mark = !ok ? "    " : *ok ? "ok  " : "FAIL";
        std::printf("  %s %s\n", mark, text.c_str());
    }
    // Brings the checks out before the long timing phase, even when stdout is a buffered pipe.
    std::fflush(stdout);
}

}  // namespace

// calls must be the number of operations body makes in one iteration, because ReportRuns divides
// by it. Real time also covers work that body hands to other threads.
void add_case(const std::string &name, double calls, const std::function<void(benchmark::State &)> &body) {
    Registry &r = registry();
    r.calls[name] = calls;
    benchmark::RegisterBenchmark(name.c_str(), body)->UseRealTime()->Unit(benchmark::kNanosecond);
}

// Takes figures that are already per call, so nothing is divided here. Earlier samples under the
// same name are replaced.
void add_external(const std::string &name, const std::vector<double> &ns_per_call) {
    registry().samples[name] = ns_per_call;
}

void add_row(const Row &row) { registry().rows.push_back(row); }

void add_derived(const std::function<std::string(const Lookup &)> &line) { registry().derived.push_back(line); }

void add_check(const std::string &text, std::optional<bool> ok) { registry().checks.emplace_back(text, ok); }

uint64_t next_random() { return rng()(); }

double uniform(double lo, double hi) {
    // 53 random bits, so the inputs are the same with every standard library.
    const double u = static_cast<double>(next_random() >> 11) * 0x1.0p-53;
    // u lies in [0, 1), so for lo = -90 and hi = 90 a u of 0.25 gives -45.
    return lo + (hi - lo) * u;
}

void measure_numpy(const std::string &python, const std::string &script) {
    // The quotes keep paths with spaces in one piece. Joining stderr to stdout puts the
    // interpreter's own error message in out, from where it goes into the table of skipped cases.
    const std::string cmd = "'" + python + "' '" + script + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        registry().errors["numpy/expression"] = "cannot start " + python;
        return;
    }
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // pclose waits for the child and returns its exit status. Figures count only if that is zero.
    const int status = pclose(p);
    std::vector<double> reps;
    const auto at = out.find("ns_per_line:");
    if (status == 0 && at != std::string::npos) {
        const char *s = out.c_str() + at + std::strlen("ns_per_line:");
        char *end = nullptr;
        // strtod sets end to s when it finds no number, which ends the loop. From "ns_per_line:
        // 12.5 12.7" it takes two repetitions and stops at the end of the text.
        for (double v = std::strtod(s, &end); end != s; v = std::strtod(s, &end)) {
            reps.push_back(v);
            s = end;
        }
    }
    if (reps.empty()) {
        while (!out.empty() && out.back() == '\n') out.pop_back();
        registry().errors["numpy/expression"] = "no figure from " + python + ": " + out.substr(0, 200);
        return;
    }
    add_external("numpy/expression", reps);
    const auto v = out.find("numpy ");
    if (v != std::string::npos) {
        std::printf("NumPy measurement: %s", out.substr(v, out.find('\n', v) - v + 1).c_str());
    }
}

}  // namespace kavu_bench

int main(int argc, char **argv) {
    using namespace kavu_bench;
    bool numpy = true, keep = false;
    std::vector<std::string> defaults = {"--benchmark_repetitions=11", "--benchmark_enable_random_interleaving=true",
                                         "--benchmark_min_time=0.05"};
    std::vector<char *> args = {argv[0]};
    // The defaults go before the user's arguments, so a flag repeated on the command line is
    // parsed later and wins. args points into these strings, which must therefore stay alive and
    // unchanged.
    for (auto &d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-numpy") == 0) {
            numpy = false;
        } else if (std::strcmp(argv[i], "--keep-files") == 0) {
            keep = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    // Added after n was taken, so the array ends in a null pointer like a real argv without
    // counting it as an argument.
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp then writes the final name into this
    // string.
    std::string workdir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavu_bench.XXXXXX";
    if (mkdtemp(workdir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }

    std::fprintf(stderr, "preparing inputs and checks...\n");
    // Cases have to be registered before RunSpecifiedBenchmarks. The order of these calls also
    // sets the order in which they add rows and draw from the shared generator.
    setup_geodesy();
    setup_time();
    setup_astro();
    setup_calibration(workdir);
    setup_threads(workdir);
    print_checks();

    std::fprintf(stderr, "timing");
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    std::fprintf(stderr, "\n");
    // Runs after the timed cases, so the Python process does not compete with them, and before
    // print_table, which reads its samples.
    if (numpy) measure_numpy(KAVU_BENCH_PYTHON, KAVU_BENCH_NUMPY_SCRIPT);
    print_table(collector);

    // Teardown comes before the removal of workdir, the directory that two of the setup functions
    // were given.
    teardown_calibration();
    teardown_threads();
    if (!keep) {
        std::string cmd = "rm -rf '" + workdir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", workdir.c_str());
    } else {
        std::printf("\ncalibration table files kept in %s\n", workdir.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
