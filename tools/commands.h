// The subcommands of the kavu command.  Each returns the process exit status
// and throws Failure for a one-line error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavu::tool {

// kavu caltable ...
int caltable_make(const std::string &out, const std::string &description);
int caltable_sample(const std::string &out);
int caltable_list(const std::string &file);
struct SelectOptions {
    std::string file, start;
    std::optional<std::string> end_day;  // DAY or YEAR-DAY
    std::optional<long long> msec;
};
int caltable_select(const SelectOptions &o);
struct TrendOptions {
    std::string file, from, to, step = "1", out;
    std::optional<int> det;
    int temp = 0;
};
int caltable_trend(const TrendOptions &o);

// kavu calibrate
struct CalibrateOptions {
    std::string cal, start, in, out, quicklook;
    std::optional<std::string> end_day;  // DAY or YEAR-DAY
    long long pixels = 0;
    long long spix = 1;
    long long temp = 0;
    double line_ms = 0.0;
    std::string bands = "5,4,2";
};
int calibrate(const CalibrateOptions &o);

// Line-oriented converters.
struct ConvertOptions {
    std::vector<std::string> lines;  // from the command line; stdin when empty
    bool json = false;
    bool full = false;     // every number with all its digits
    bool radians = false;  // angles in radians instead of degrees
    bool partials = false;
    bool reverse = false;   // geodetic: geodetic to Cartesian
    std::string gha = "0";  // in the angle unit
    std::string in = "iso";
    std::string scale = "utc";
    std::optional<double> ut1_utc, tdt_utc;
    std::string station;             // topo: LAT,LON,H
    std::string attitude = "0,0,0";  // locate: pitch,roll,yaw
};
int convert_time(const ConvertOptions &o);
int convert_sun(const ConvertOptions &o);
int convert_geodetic(const ConvertOptions &o);
int convert_topo(const ConvertOptions &o);
int convert_locate(const ConvertOptions &o);

// kavu l1a synth | info, kavu l1b, kavu quicklook, kavu swathmap
struct SynthOptions {
    std::string out, start = "2021-06-21T10:00:00.000";
    long long lines = 960, pixels = 1044;
    unsigned long long seed = 1;
    bool series = false;  // --minutes given: consecutive granules over that span, into the directory out
    double minutes = 0.0;
};
int l1a_synth(const SynthOptions &o);
int l1a_info(const std::string &file);
struct ProcessOptions {
    std::string l1a, cal, out;
    long long threads = 0;
    bool quiet = false;
};
int l1b_process(const ProcessOptions &o);
struct QuicklookOptions {
    std::string in, out, bands = "5,4,2";
    long long reduce = 2;
};
int quicklook(const QuicklookOptions &o);
struct SwathmapOptions {
    std::string in, out;
    long long width = 900;
};
int swathmap(const SwathmapOptions &o);
// The pieces the demo shares with those commands.
std::string l1b_summary_text(const std::string &path);

// What kavu --version prints: the command's version, then each library the
// process loaded (libkavu, libkavu_l1b, HDF4, NetCDF) with its version and
// file, one per line.
std::string version_text();
struct Image;
Image l1b_quicklook(const std::string &path, const int bands[3], int reduce);
Image l1b_swathmap(const std::string &path, int width);

// kavu demo
struct DemoOptions {
    std::string out = "demo-out";
    std::string program = "kavu";  // the command as it was run (argv[0]), for the lines it prints
};
int demo(const DemoOptions &o);

}  // namespace kavu::tool
