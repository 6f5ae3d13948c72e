// Benchmark of the Level-1B processor on the demo granule (960 scan lines x
// 8 bands x 1044 pixels): the time of each stage (read, compute, write) on
// one thread and on every core, beside the peers a user would otherwise
// pick (the HDF4 reads alone; NetCDF writing the same variables through
// HDF5's own filter pipeline), then a table of medians and ratios and the
// compressed size against the raw size.
//
// Defaults passed to Google Benchmark, each overridable on the command line:
//   --benchmark_repetitions=7
#include <benchmark/benchmark.h>

#include <mfhdf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "caltable_writer.h"
#include "files.h"
#include "kavu_l1b.h"
#include "l1a.h"
#include "l1b.h"
#include "process.h"

namespace {

using namespace kavu::l1b;

// Both the synthesised file and the buffers of read_peer take their size from here, so the two
// agree. hdf4_reads_alone relies on that, as it reads each dataset straight into those buffers.
constexpr int kLines = 960, kPixels = 1044;

// Built once and shared by every case: the two input files in a temporary directory, plus the
// granule and product in memory, so that compute and write can each be timed without the stage
// before. A failure aborts, since no stage could be timed without its input.
struct Setup {
    std::string dir, cal, l1a;
    Granule granule;
    Product product;
    Provenance prov;
    int cores = 1;

    Setup() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kavu-l1b-bench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        cal = dir + "/caltable.hdf";
        l1a = dir + "/granule-l1a.hdf";
        if (!kavu::caltable::write_caltable(cal, kavu::caltable::sample_entries())) std::abort();
        char err[512];
        if (kavu_l1a_synth(l1a.c_str(), "2021-06-21T10:00:00", kLines, kPixels, 1, err, sizeof err) != KAVU_L1B_OK) {
            std::fprintf(stderr, "%s\n", err);
            std::abort();
        }
        granule = read_l1a(l1a);
        // hardware_concurrency may return 0 when the count is unknown. The floor of 1 matters
        // because cores is later a divisor and the number of pieces.
        cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        // Computed here, outside any timing, so that the write cases measure writing only.
        product = process(granule, cal, cores);
        prov.l1a_path = l1a;
        prov.cal_path = cal;
        // A fixed date, so the metadata handed to write_l1b does not depend on the clock.
        prov.date_created = "2023-11-14T22:13:20Z";
    }
    // Runs when the static object is destroyed at normal exit, after main has read the size of
    // out.nc. An abort skips it and leaves the directory behind.
    ~Setup() { std::filesystem::remove_all(dir); }
};

// The first call builds the inputs and later calls return the same object. main makes that first
// call before it runs the cases, so the cost of building falls in no measurement.
Setup &setup() {
    static Setup s;
    return s;
}

// The HDF4 reads of every dataset and attribute, without the checks: what
// a program that trusts its input does.
void hdf4_reads_alone(const std::string &path, Granule &g) {
    // g must already be resized to the shape of the file: the reads below write through data() and
    // allocate nothing.
    int32 sd = SDstart(path.c_str(), DFACC_READ);
    for (const DatasetSpec &spec : l1a_datasets()) {
        int32 s = SDselect(sd, SDnametoindex(sd, spec.name));
        char name[H4_MAX_NC_NAME + 1];
        // Three zeros serve datasets of up to three dimensions. The dims filled in by SDgetinfo
        // become the edge lengths of the read, so each dataset is read whole from its origin.
        int32 rank, dims[H4_MAX_VAR_DIMS], type, nattrs, start[3] = {0, 0, 0};
        SDgetinfo(s, name, &rank, dims, &type, &nattrs);
        void *data = nullptr;
        std::string n = spec.name;
        // A dataset added to l1a_datasets() needs a branch of its own here, because the last else
        // sends every unlisted name to wavelength.
        if (n == "counts")
            data = g.counts.data();
        else if (n == "year")
            data = g.year.data();
        else if (n == "day")
            data = g.day.data();
        else if (n == "msec")
            data = g.msec.data();
        else if (n == "detector")
            data = g.detector.data();
        else if (n == "temperature")
            data = g.temperature.data();
        else if (n == "sc_position")
            data = g.position.data();
        else if (n == "sc_velocity")
            data = g.velocity.data();
        else if (n == "sc_attitude")
            data = g.attitude.data();
        else if (n == "tilt")
            data = g.tilt.data();
        else if (n == "scan_angle")
            data = g.scan_angle.data();
        else if (n == "band_width")
            data = g.band_width.data();
        else if (n == "band_solar_irradiance")
            data = g.band_irradiance.data();
        else
            data = g.wavelength.data();
        // A null stride asks HDF4 for contiguous elements.
        SDreaddata(s, start, nullptr, dims, data);
        // Releases the dataset before the next one is selected. With SDend after the loop,
        // repeated runs do not pile up open HDF4 identifiers.
        SDendaccess(s);
    }
    SDend(sd);
}

// Each iteration builds a fresh Granule, so its allocation is part of the time, unlike in
// read_peer. DoNotOptimize keeps the unused result from being removed.
void read_checked(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_l1a(setup().l1a));
}

// The buffers are sized once before the timed loop and reused, so the figure holds the HDF4 calls
// and not the allocation of the arrays.
void read_peer(benchmark::State &state) {
    Granule g;
    g.resize(kLines, kPixels);
    for (auto _ : state) hdf4_reads_alone(setup().l1a, g);
}

// Argument 0 stands for all cores. The case is then called compute/0 on every machine, and main
// can look it up without knowing the core count.
void compute(benchmark::State &state) {
    const int threads = state.range(0) ? static_cast<int>(state.range(0)) : setup().cores;
    for (auto _ : state) benchmark::DoNotOptimize(process(setup().granule, setup().cal, threads));
}

// The peer of the threaded compute: the granule cut into as many pieces as
// cores, each processed on one thread of its own by an independent
// one-thread run (what a user splitting the work would do).
std::vector<Granule> pieces(const Granule &g, int n) {
    std::vector<Granule> out;
    for (int k = 0; k < n; ++k) {
        // The end of one piece is the start of the next, so no line is lost or doubled. With 960
        // lines and n = 7 the bounds are 0, 137, 274, 411, 548, 685, 822 and 960: six pieces of
        // 137 lines and one of 138.
        const int a = g.lines * k / n, b = g.lines * (k + 1) / n;
        // Starts from a full copy, so arrays that are not cut below stay whole in each piece. An
        // array with values per scan line has to be cut, or it would no longer match p.lines.
        Granule p = g;
        p.lines = b - a;
        // per is the number of values one scan line takes in v, so lines a to b - 1 occupy a * per
        // up to, but not including, b * per.
        auto cut = [&](auto &v, size_t per) {
            using V = std::decay_t<decltype(v)>;
            v = V(v.begin() + static_cast<long>(a * per), v.begin() + static_cast<long>(b * per));
        };
        // With 8 bands of 1044 pixels a line takes 8352 counts.
        const size_t line = static_cast<size_t>(kBands) * static_cast<size_t>(g.pixels);
        cut(p.counts, line);
        // The braced list needs pointers of one type, which is why arrays are grouped by element
        // type and not by meaning.
        for (auto *v : {&p.year, &p.day, &p.detector, &p.temperature}) cut(*v, 1);
        cut(p.msec, 1);
        cut(p.tilt, 1);
        for (auto *v : {&p.position, &p.velocity, &p.attitude}) cut(*v, 3);
        out.push_back(std::move(p));
    }
    return out;
}

// The cutting is done before the timed loop, while starting and joining the threads is inside it.
void compute_pieces(benchmark::State &state) {
    const std::vector<Granule> parts = pieces(setup().granule, setup().cores);
    for (auto _ : state) {
        std::vector<std::thread> pool;
        // part refers to an element of parts, which outlives the threads, so the capture by
        // reference stays valid after the loop moves on.
        for (const Granule &part : parts)
            pool.emplace_back([&] { benchmark::DoNotOptimize(process(part, setup().cal, 1)); });
        // Joining inside the iteration makes the time that of the slowest piece. A std::thread
        // destroyed while still joinable would end the program.
        for (auto &t : pool) t.join();
    }
}

// Each run writes the same out.nc again, and main takes the product size from that file
// afterwards.
void write(benchmark::State &state) {
    const int threads = state.range(0) ? static_cast<int>(state.range(0)) : setup().cores;
    for (auto _ : state) write_l1b(setup().dir + "/out.nc", setup().product, setup().prov, threads);
}

// Writes to a file of its own, so the size reported from out.nc is that of the write cases and not
// of this peer.
void write_peer(benchmark::State &state) {
    for (auto _ : state) write_l1b(setup().dir + "/peer.nc", setup().product, setup().prov, 1, true);
}

// Goes from file to file through the C entry point, so it includes reading, computing and writing.
// A failed run is marked with the text in err, and Collector then leaves it out.
void end_to_end(benchmark::State &state) {
    const int threads = state.range(0) ? static_cast<int>(state.range(0)) : setup().cores;
    char err[512];
    for (auto _ : state)
        if (kavu_l1b_process(setup().l1a.c_str(), setup().cal.c_str(), (setup().dir + "/e2e.nc").c_str(), threads, err,
                             sizeof err) != KAVU_L1B_OK)
            state.SkipWithError(err);
}

// Keeps the median of every case (real time, seconds) and the spread.
class Collector : public benchmark::ConsoleReporter {
  public:
    // The zeros are what a case without samples returns.
    struct Figure {
        double median = 0, q1 = 0, q3 = 0;
    };
    // Seconds for each repetition, keyed by the full printed name, which includes the argument and
    // suffixes such as the iteration count.
    std::map<std::string, std::vector<double>> samples;

    void ReportRuns(const std::vector<Run> &runs) override {
        // The library also reports aggregates such as mean and median as runs; taking only
        // RT_Iteration keeps them out of the samples. The division by 1e3 holds because unit() in
        // main sets milliseconds on every case.
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                samples[r.run_name.str()].push_back(r.GetAdjustedRealTime() / 1e3);  // ms -> s
        ConsoleReporter::ReportRuns(runs);
    }
    Figure figure(const std::string &name) const {
        auto it = samples.find(name);
        if (it == samples.end() || it->second.empty()) return {};
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        // Takes the sample at the nearest rank, without interpolating. For 7 samples the indices
        // are 2, 3 and 5 for p = 0.25, 0.5 and 0.75, as 1.5, 3 and 4.5 have 0.5 added and are then
        // truncated.
        auto q = [&](double p) { return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)]; };
        return {q(0.5), q(0.25), q(0.75)};
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=7";
    bool has_reps = false;
    for (int i = 1; i < argc; ++i) has_reps |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    // args keeps a pointer into reps, so reps has to live until Initialize has parsed it.
    if (!has_reps) args.insert(args.begin() + 1, reps.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    std::fprintf(stderr, "kavu_l1b_bench: making the demo granule...\n");
    const int cores = setup().cores;
    // One iteration per repetition makes each sample one complete run of the stage. Real time is
    // needed because the CPU time of the calling thread would miss the work of the other threads.
    auto unit = [](benchmark::internal::Benchmark *b) {
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    unit(benchmark::RegisterBenchmark("read/checked", read_checked));
    unit(benchmark::RegisterBenchmark("read/hdf4_alone", read_peer));
    unit(benchmark::RegisterBenchmark("compute", compute)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0));
    unit(benchmark::RegisterBenchmark("compute_pieces", compute_pieces));
    unit(benchmark::RegisterBenchmark("write/direct_chunks", write)->Arg(1)->Arg(0));
    unit(benchmark::RegisterBenchmark("write/netcdf_filters", write_peer));
    unit(benchmark::RegisterBenchmark("end_to_end", end_to_end)->Arg(1)->Arg(0));
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    auto cell = [](const Collector::Figure &x) {
        char b[64];
        std::snprintf(b, sizeof b, "%7.1f ms %5.1f%%", x.median * 1e3,
                      x.median > 0 ? 100.0 * (x.q3 - x.q1) / x.median : 0.0);
        return std::string(b);
    };
    // Names as Google Benchmark prints them, whatever the repetition count.
    auto find = [&](const std::string &prefix) {
        // Returns the first name in map order that starts with the prefix, or zeros if none does.
        for (const auto &[name, v] : collector.samples)
            if (name.rfind(prefix, 0) == 0) return collector.figure(name);
        return Collector::Figure{};
    };
    const auto read = find("read/checked"), read_hdf = find("read/hdf4_alone");
    // The closing slash ends the argument: without it compute/1 would also match an argument such
    // as 16.
    const auto c1 = find("compute/1/"), cn = find("compute/0/");
    const auto w1 = find("write/direct_chunks/1/"), wn = find("write/direct_chunks/0/");
    const auto wp = find("write/netcdf_filters");
    const auto e1 = find("end_to_end/1/"), en = find("end_to_end/0/");
    const double speedup = cn.median > 0 ? c1.median / cn.median : 0.0;
    // Speed-up per core: 4.8 times faster on 8 cores gives 0.60, which just meets the target
    // printed below.
    const double efficiency = speedup / cores;
    const long long size = file_size(setup().dir + "/out.nc");
    // Bytes before compression: 60 per pixel, 10 per line and 48 once, or 60,144,048 in all. The
    // cast comes first so that the large product is formed in 64 bits.
    const long long raw = static_cast<long long>(kLines) * kPixels * (8 * 4 + 6 * 4 + 4) + kLines * (8 + 2) + 8 * 6;

    std::printf("\nLevel-1B processor, demo granule: %d scan lines x 8 bands x %d pixels, %d cores\n", kLines, kPixels,
                cores);
    std::printf("(median and interquartile spread of %zu repetitions; lines per second from the median)\n\n",
                collector.samples.begin()->second.size());
    std::printf(
        "stage                                  one thread                 all %2d cores               "
        "ratio\n",
        cores);
    std::printf("read, checked (HDF4 SD)               %s  %6.0f lines/s\n", cell(read).c_str(), kLines / read.median);
    std::printf("  peer: the HDF4 reads alone          %s                                     %.2f x the peer\n",
                cell(read_hdf).c_str(), read.median / read_hdf.median);
    std::printf(
        "compute (calibration, geolocation,    %s  %6.0f lines/s  %s  %6.0f lines/s   %.1f x faster, "
        "%.2f of %d x (target >= 0.6: %s)\n",
        cell(c1).c_str(), kLines / c1.median, cell(cn).c_str(), kLines / cn.median, speedup, efficiency, cores,
        efficiency >= 0.6 ? "met" : "not met");
    const auto cp = find("compute_pieces");
    std::printf("  solar and sensor angles)\n");
    std::printf(
        "  peer: %2d one-thread runs of a piece each                                 %s                   "
        "all cores: %.2f x the peer\n",
        cores, cell(cp).c_str(), cn.median / cp.median);
    std::printf("write (NetCDF-4, shuffle + deflate)   %s  %6.0f lines/s  %s  %6.0f lines/s   %.1f x faster\n",
                cell(w1).c_str(), kLines / w1.median, cell(wn).c_str(), kLines / wn.median, w1.median / wn.median);
    std::printf(
        "  peer: NetCDF through HDF5's filters %s                                     all cores: %.2f x "
        "the peer\n",
        cell(wp).c_str(), wn.median / wp.median);
    std::printf("  write on all cores against compute on one thread: %.2f (target <= 1: %s); on one thread: %.2f\n",
                wn.median / c1.median, wn.median <= c1.median ? "met" : "not met", w1.median / c1.median);
    std::printf("end to end (kavu_l1b_process)         %s  %6.0f lines/s  %s  %6.0f lines/s   %.1f x faster\n",
                cell(e1).c_str(), kLines / e1.median, cell(en).c_str(), kLines / en.median, e1.median / en.median);
    std::printf("compute on 1, 2, 4, 8, %d threads:", cores);
    // Argument 0 again means all cores, so n replaces it both in the label and as the divisor. If
    // one thread takes 400 ms and four take 125 ms, the bracket shows 3.2 / 4 = 0.80.
    for (int t : {1, 2, 4, 8, 0}) {
        const auto x = find("compute/" + std::to_string(t) + "/");
        const int n = t ? t : cores;
        std::printf("  %d: %.1f ms (%.2f)", n, x.median * 1e3, x.median > 0 ? c1.median / x.median / n : 0.0);
    }
    std::printf("   (in brackets: speed-up over one thread / threads)\n");
    double load[3] = {0, 0, 0};
    // getloadavg returns how many averages it filled in. Only the first, over the last minute, is
    // printed.
    if (getloadavg(load, 3) == 3)
        std::printf("load average of the machine at the end: %.1f over %d cores (other programs' work shares them)\n",
                    load[0], cores);
    if (size > 0)
        std::printf("\nproduct size: %.1f MB for %.1f MB of values (%.0f %%), shuffle + deflate level %d\n",
                    static_cast<double>(size) / 1e6, static_cast<double>(raw) / 1e6,
                    100.0 * static_cast<double>(size) / static_cast<double>(raw), kDeflateLevel);
    return 0;
}
