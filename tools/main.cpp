// kavu: command-line front end of libkavu.
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "common.h"

using namespace kavu::tool;

namespace {

// Options shared by the line-oriented converters.
void converter_options(CLI::App *cmd, ConvertOptions &o, bool angles) {
    // The options write straight into o, so o has to outlive the parse; main passes its own
    // locals.
    cmd->add_option("lines", o.lines,
                    "Input lines (each argument one line; quote lines with several columns). "
                    "Without them, lines are read from stdin.");
    cmd->add_flag("--json", o.json, "One JSON object per output line");
    cmd->add_flag("--full", o.full, "Print every number with all the digits that read back to the same double");
    // Commands that read or print angles offer the flag; time passes false and so refuses
    // --radians as unknown.
    if (angles) cmd->add_flag("--radians", o.radians, "Angles in radians instead of degrees, on input and output");
}

void time_input_option(CLI::App *cmd, ConvertOptions &o) {
    cmd->add_option("--in", o.in,
                    "Input form: iso (2021-06-21T10:00:00.000 or 2021-172T10:00), rjd (reduced Julian date), jd "
                    "(Julian date), packed (two columns YYMMDD HHMMSSmmm), daymsec (YEAR-DAY-MSEC)")
        ->capture_default_str();
}

// Integers are read as decimal numbers, whatever their leading zeros:
// CLI11 alone reads them as C literals ("010" is 8, "0x10" is 16 and "08"
// is refused).  The check strips the zeros before CLI11 converts; an
// unsigned option takes no sign (CLI11 would wrap "-1" to 2^64 - 1).
CLI::Validator decimal(bool negative_allowed) {
    return CLI::Validator(
        [negative_allowed](std::string &text) -> std::string {
            // At most one sign is skipped. A lone sign or an empty text leaves nothing after from,
            // and digits then starts out false.
            const bool minus = !text.empty() && text[0] == '-';
            const size_t from = !text.empty() && (minus || text[0] == '+') ? 1 : 0;
            bool digits = from < text.size();
            for (size_t i = from; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
            if (!digits || (minus && !negative_allowed))
                return "'" + text + "' is not a" + (negative_allowed ? "" : " non-negative") + " decimal integer";
            // Zeros are stripped after the sign and a plus is dropped: "-010" becomes "-10", "+08"
            // becomes "8". With nothing but zeros there is no first, and "0" is used.
            const size_t first = text.find_first_not_of('0', from);
            const std::string normal =
                (minus ? "-" : "") + (first == std::string::npos ? std::string("0") : text.substr(first));
            // Beyond 64 bits CLI11 would take the largest value instead.
            const char *begin = normal.data(), *end = normal.data() + normal.size();
            long long s = 0;
            unsigned long long u = 0;
            // from_chars reports overflow as an error code and takes no plus sign, which is why
            // normal has none. 18446744073709551615 passes when negatives are not allowed;
            // 9223372036854775807 is the largest that passes when they are.
            const bool fits = negative_allowed ? std::from_chars(begin, end, s).ec == std::errc()
                                               : std::from_chars(begin, end, u).ec == std::errc();
            if (!fits) return "'" + text + "' is outside the range of 64-bit integers";
            // Replaced only once the tests have passed, so the messages above quote what was
            // typed. The new text reaches CLI11 because the check is attached with transform; an
            // empty result means accepted.
            text = normal;
            return {};
        },
        negative_allowed ? "INTEGER" : "NON-NEGATIVE INTEGER");
}

// The status of a run whose output is complete: a failed write to standard
// output (a full disk, a closed pipe's error) turns it into a failure.
int with_stdout_checked(int status) {
    // Called from inside main's catch handlers, where a thrown Failure would not reach the sibling
    // handlers and would end the program abnormally; so it is caught and reported here.
    try {
        check_stdout();
    } catch (const Failure &e) {
        std::fprintf(stderr, "kavu: %s\n", e.what());
        return 1;
    }
    return status;
}

}  // namespace

// Runs in three steps: declare the commands, parse, then act. A subcommand's callback just stores
// the work in action, and the work starts after the whole command line has been accepted. The
// status is 2 for a command line that cannot be used, 1 for a run that failed, otherwise what the
// action returned.
int main(int argc, char **argv) {
    install_cleanup_handlers();
    // Kept before parsing, since the l1b and demo commands later record the command line, as run,
    // in the product's history.
    set_command_line(argc, argv);
    CLI::App app{"kavu: calibration, time and geometry of the KAVU imager, from the shell (libkavu)", "kavu"};
    // Exactly one subcommand has to be named, so a successful parse leaves action set.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help of every subcommand");
    app.set_version_flag("--version", version_text,
                         "Print the versions of the command and of the libraries it loaded, and exit");
    // The stored lambdas hold references to option objects declared below in main. Those live
    // until main returns, so they are still valid when action is called after the parse; options
    // moved into an inner scope would leave the references dangling.
    std::function<int()> action;

    // ---- caltable ----
    auto *caltable = app.add_subcommand("caltable", "Write, list, check and query calibration table files");
    caltable->require_subcommand(1);
    std::string make_out, make_desc;
    auto *make = caltable->add_subcommand("make", "Write a calibration table file from a JSON description");
    make->add_option("OUT", make_out, "HDF4 file to write (replaced if present)")->required();
    make->add_option("--from", make_desc, "JSON description of the entries (see tools/README.md)")->required();
    // Callbacks run after the options have been filled in. The inner lambda copies nothing: it
    // reads make_out and make_desc when action is called.
    make->callback([&] { action = [&] { return caltable_make(make_out, make_desc); }; });

    std::string sample_out;
    auto *sample = caltable->add_subcommand("sample", "Write the demo's sample calibration table file");
    sample->add_option("OUT", sample_out, "HDF4 file to write (replaced if present)")->required();
    sample->callback([&] { action = [&] { return caltable_sample(sample_out); }; });

    std::string list_file;
    auto *list = caltable->add_subcommand(
        "list", "List the entries with their validity periods and check the file's layout; exit 1 on any problem");
    list->add_option("FILE", list_file, "Calibration table file")->required();
    list->callback([&] { action = [&] { return caltable_list(list_file); }; });

    SelectOptions sel;
    // The optional values are parsed into plain variables and moved to sel only if typed, so that
    // an absent --msec stays distinct from "--msec 0" and the start's milliseconds can serve as
    // the default.
    std::string sel_end_day;
    long long sel_msec = 0;
    auto *select = caltable->add_subcommand("select", "Show which entry get_index_kavu picks for a data time, and why");
    select->add_option("FILE", sel.file, "Calibration table file")->required();
    select->add_option("--start", sel.start, "Data start YEAR-DAY[-MSEC]")->required();
    auto *sel_end = select->add_option("--end-day", sel_end_day,
                                       "End of the data: DAY of the start's year, or YEAR-DAY for data that cross "
                                       "into the next year (default: the start day)");
    auto *sel_ms =
        select->add_option("--msec", sel_msec, "Milliseconds of day of the line (default: the start's milliseconds)")
            ->transform(decimal(true));
    select->callback([&] {
        if (sel_end->count()) sel.end_day = sel_end_day;
        if (sel_ms->count()) sel.msec = sel_msec;
        action = [&] { return caltable_select(sel); };
    });

    TrendOptions trend;
    // 0 is a real detector element, so presence is taken from the option's count and not from the
    // value; without --det the trend's det stays unset and the long-term trend is given.
    int trend_det = 0;
    auto *trend_cmd = caltable->add_subcommand("trend", "CSV of the band gains over time, ready to plot");
    trend_cmd->add_option("FILE", trend.file, "Calibration table file")->required();
    trend_cmd->add_option("--from", trend.from, "First time YEAR-DAY[-MSEC]")->required();
    trend_cmd->add_option("--to", trend.to, "Last time YEAR-DAY[-MSEC]")->required();
    // capture_default_str shows in the help the value the variable holds at this moment, so a
    // default has to be assigned before the option is declared.
    trend_cmd->add_option("--step", trend.step, "Step in days (fractions allowed)")->capture_default_str();
    auto *trend_det_opt =
        trend_cmd
            ->add_option(
                "--det", trend_det,
                "Detector element 0-95: give the full gain of that element (temperature, slope and divisor included) "
                "instead of the long-term trend times the mirror factor")
            ->transform(decimal(true));
    trend_cmd->add_option("--temp", trend.temp, "Temperature term with --det")
        ->transform(decimal(true))
        ->capture_default_str();
    trend_cmd->add_option("-o,--out", trend.out, "Write the CSV to this file instead of stdout");
    trend_cmd->callback([&] {
        if (trend_det_opt->count()) trend.det = trend_det;
        action = [&] { return caltable_trend(trend); };
    });

    // ---- calibrate ----
    CalibrateOptions cal;
    cal.line_ms = 180.0;
    std::string cal_end_day;
    auto *calibrate_cmd = app.add_subcommand("calibrate", "Calibrate a raw granule of counts");
    calibrate_cmd->footer(
        "IN holds little-endian int16 counts, one record per scan line of 8 band rows of N pixels, the lines "
        "cycling through detector elements 0-95.  OUT gets float32 values in the same layout.  Line i lies "
        "i * --line-ms after the start; lines after midnight carry the next day (and year).  The entry applied "
        "is printed.  A failed or interrupted run leaves no output.");
    calibrate_cmd->add_option("IN", cal.in, "Raw counts file")->required();
    calibrate_cmd->add_option("OUT", cal.out, "Calibrated output file (float32, little-endian)")->required();
    calibrate_cmd->add_option("--cal", cal.cal, "Calibration table file")->required();
    calibrate_cmd->add_option("--start", cal.start, "Granule start YEAR-DAY-MSEC")->required();
    auto *cal_end = calibrate_cmd->add_option("--end-day", cal_end_day,
                                              "End of the granule: DAY of the start's year, or YEAR-DAY for a "
                                              "granule that crosses into the next year (default: the day of the "
                                              "last line)");
    // Required, because by the layout in the footer a scan line takes 8 * N * 2 bytes, 16704 for N
    // = 1044, and the lines cannot be told apart without N.
    calibrate_cmd->add_option("--pixels", cal.pixels, "Pixels per band row (N)")->transform(decimal(true))->required();
    calibrate_cmd->add_option("--spix", cal.spix, "Scan position of the first pixel, from 1")
        ->transform(decimal(true))
        ->capture_default_str();
    calibrate_cmd->add_option("--temp", cal.temp, "Temperature term (16-bit)")
        ->transform(decimal(true))
        ->capture_default_str();
    calibrate_cmd->add_option("--line-ms", cal.line_ms, "Milliseconds from one scan line to the next")
        ->capture_default_str();
    calibrate_cmd->add_option("--quicklook", cal.quicklook, "Also write a quick-look PNG image");
    calibrate_cmd->add_option("--bands", cal.bands, "Bands shown as red, green, blue in the quick-look")
        ->capture_default_str();
    calibrate_cmd->callback([&] {
        // An absent --end-day leaves cal.end_day as it was constructed, which stands for the day
        // of the last line.
        if (cal_end->count()) cal.end_day = cal_end_day;
        action = [&] { return calibrate(cal); };
    });

    // ---- converters ----
    ConvertOptions time_o, sun_o, geo_o, topo_o, loc_o;
    // These zeros do not act as offsets by themselves: the callback copies a value only if its
    // option was typed. So "--tdt-utc 0" means an offset of zero, while leaving it out selects the
    // built-in polynomial.
    double ut1_utc = 0.0, tdt_utc = 0.0;
    auto *time_cmd = app.add_subcommand("time", "Convert times between calendar, Julian and packed forms and scales");
    time_cmd->footer(
        "Output columns: DATE TIME DOY JDN RJD PACKED_DATE PACKED_TIME UTC UT1 TDT TDT-UTC UT1-UTC (reduced Julian "
        "dates in days, offsets in seconds; '-' for a packed date outside 1950-2049), then the input's remaining "
        "columns.");
    converter_options(time_cmd, time_o, false);
    time_input_option(time_cmd, time_o);
    time_cmd->add_option("--scale", time_o.scale, "Time scale of the input: utc, ut1 or tdt")->capture_default_str();
    auto *ut1_opt = time_cmd->add_option("--ut1-utc", ut1_utc, "UT1 - UTC in seconds (default 0)");
    auto *tdt_opt =
        time_cmd->add_option("--tdt-utc", tdt_utc, "TDT - UTC in seconds (default: the library's built-in polynomial)");
    time_cmd->callback([&] {
        if (ut1_opt->count()) time_o.ut1_utc = ut1_utc;
        if (tdt_opt->count()) time_o.tdt_utc = tdt_utc;
        action = [&] { return convert_time(time_o); };
    });

    auto *sun_cmd = app.add_subcommand("sun", "The Sun's vector, distance, right ascension and declination");
    sun_cmd->footer(
        "The time is used as given (the theory's time is TDT; see kavu time).  Output columns: X Y Z DISTANCE "
        "(metres, mean equator and equinox of date) DISTANCE_AU RA DEC.");
    converter_options(sun_cmd, sun_o, true);
    // There is no --scale here: a time in UTC is not converted, so the caller has to bring it to
    // TDT first.
    time_input_option(sun_cmd, sun_o);
    sun_cmd->callback([&] { action = [&] { return convert_sun(sun_o); }; });

    auto *geo_cmd = app.add_subcommand("geodetic", "Cartesian <-> geodetic coordinates on the Earth ellipsoid");
    geo_cmd->footer("Input X Y Z (metres), output LAT LON HEIGHT (height in metres); with --reverse the other way.");
    converter_options(geo_cmd, geo_o, true);
    // This turns the columns round, so --radians, which governs the output angles in the forward
    // direction, then governs the first two input columns.
    geo_cmd->add_flag("--reverse", geo_o.reverse, "Geodetic LAT LON HEIGHT to Cartesian X Y Z");
    geo_cmd->add_flag("--partials", geo_o.partials,
                      "Append the 9 partial derivatives of latitude, longitude, height by x, y, z (rad/m, m/m)");
    // One value serves the whole run. In a celestial frame the angle turns with the Earth, so
    // input lines of different times need separate runs.
    geo_cmd
        ->add_option("--gha", geo_o.gha,
                     "Angle from the x axis to the Greenwich meridian (0: Earth-fixed; the Greenwich mean hour "
                     "angle for a celestial frame)")
        ->capture_default_str();
    geo_cmd->callback([&] { action = [&] { return convert_geodetic(geo_o); }; });

    auto *topo_cmd = app.add_subcommand("topo", "Azimuth, elevation and range of targets seen from a station");
    topo_cmd->footer("Input X Y Z (metres) of the target, output AZIMUTH ELEVATION RANGE (range in metres).");
    converter_options(topo_cmd, topo_o, true);
    // One station serves the whole run; the input lines hold targets and nothing about the
    // observer.
    topo_cmd->add_option("--station", topo_o.station, "Station LAT,LON,HEIGHT (height in metres)")->required();
    topo_cmd->add_flag("--partials", topo_o.partials,
                       "Append the 9 partial derivatives of azimuth, elevation, range by x, y, z");
    topo_cmd->add_option("--gha", topo_o.gha, "Angle from the x axis to the Greenwich meridian")->capture_default_str();
    topo_cmd->callback([&] { action = [&] { return convert_topo(topo_o); }; });

    auto *loc_cmd = app.add_subcommand("locate", "Ground point of a sensor's line of sight");
    loc_cmd->footer(
        "Input X Y Z VX VY VZ TILT SCAN: sensor position (metres) and velocity (any unit), Earth-centred, and the "
        "look angles.  Output X Y Z LAT LON STATUS: the ground point (metres), its latitude and longitude, and "
        "hit, miss (beyond the horizon), behind (the Earth lies behind the sensor) or undefined (no orbital "
        "frame: zero velocity or velocity along the nadir); '-' where there is no value.");
    converter_options(loc_cmd, loc_o, true);
    // One attitude applies to the whole run, whereas tilt and scan are input columns and may vary
    // by line.
    loc_cmd->add_option("--attitude", loc_o.attitude, "Spacecraft PITCH,ROLL,YAW")->capture_default_str();
    loc_cmd->add_option("--gha", loc_o.gha, "Angle from the x axis to the Greenwich meridian, for LAT LON")
        ->capture_default_str();
    loc_cmd->callback([&] { action = [&] { return convert_locate(loc_o); }; });

    // ---- l1a, l1b, quicklook, swathmap ----
    auto *l1a = app.add_subcommand("l1a", "Write and inspect Level-1A granule files (HDF4)");
    l1a->require_subcommand(1);
    SynthOptions synth_o;
    auto *synth = l1a->add_subcommand("synth", "Write a synthetic Level-1A granule");
    synth->footer(
        "Sea, land and cloud seen from a sun-synchronous orbit 705 km up, the counts made with the inverse of "
        "the sample calibration table's entry for the time, so that the calibrated image has no detector "
        "striping.  Lines follow one another every 180 ms; pixels span +-1.02 rad of scan (a swath of 2,800 km).  The "
        "orbit is one "
        "orbit for all times, so granules of consecutive times continue one another: with --minutes M, OUT is a "
        "directory (made if absent) that receives the granules of --lines lines each covering M minutes from "
        "--start, named kavu-l1a-YYYYMMDDThhmmss.fff.hdf after their starts.  The same arguments always give the "
        "same file.");
    synth->add_option("OUT", synth_o.out, "HDF4 file to write (replaced if present); a directory with --minutes")
        ->required();
    synth->add_option("--start", synth_o.start, "Granule start, UTC: YYYY-MM-DDThh:mm:ss[.fff]")->capture_default_str();
    synth->add_option("--lines", synth_o.lines, "Scan lines, 1..100000")
        ->transform(decimal(true))
        ->capture_default_str();
    synth->add_option("--pixels", synth_o.pixels, "Pixels per band row, 1..1044")
        ->transform(decimal(true))
        ->capture_default_str();
    // The seed is unsigned, hence decimal(false): "-1" is refused and the full range up to 2^64 -
    // 1 is open.
    synth->add_option("--seed", synth_o.seed, "Seed of the detector noise and attitude jitter")
        ->transform(decimal(false))
        ->capture_default_str();
    synth->add_option("--minutes", synth_o.minutes, "Write consecutive granules covering this many minutes");
    synth->callback([&] {
        // Presence alone chooses the series form, where OUT is a directory. "--minutes 0"
        // therefore goes to l1a_synth_series and is refused there, instead of silently writing a
        // single file.
        synth_o.series = synth->count("--minutes") > 0;
        action = [&] { return l1a_synth(synth_o); };
    });

    std::string info_file;
    auto *info = l1a->add_subcommand(
        "info", "List what a Level-1A file holds and what is wrong with it; exit 1 when the processor would refuse it");
    info->add_option("FILE", info_file, "Level-1A granule file")->required();
    info->callback([&] { action = [&] { return l1a_info(info_file); }; });

    ProcessOptions l1b_o;
    auto *l1b = app.add_subcommand("l1b", "Process a Level-1A granule into a Level-1B product (NetCDF-4, CF)");
    l1b->footer(
        "Calibrates every scan line, locates every pixel on the ellipsoid and forms the solar and sensor angles "
        "and the quality flags; writes CF-1.10 / ACDD-1.3 NetCDF-4 with the inputs' SHA-256 and the calibration "
        "entry used, then prints the product's summary.  The file's contents do not depend on --threads.  "
        "SOURCE_DATE_EPOCH, when set, is the product's creation date.");
    l1b->add_option("L1A", l1b_o.l1a, "Level-1A granule (HDF4)")->required();
    l1b->add_option("--cal", l1b_o.cal, "Calibration table file")->required();
    l1b->add_option("-o,--out", l1b_o.out, "Level-1B file to write (replaced if present)")->required();
    // A negative number passes the parser and is refused by l1b_process, whose message explains
    // what 0 means.
    l1b->add_option("--threads", l1b_o.threads, "Worker threads (0: one per processor)")
        ->transform(decimal(true))
        ->capture_default_str();
    l1b->add_flag("-q,--quiet", l1b_o.quiet, "Do not print the summary");
    l1b->callback([&] { action = [&] { return l1b_process(l1b_o); }; });

    QuicklookOptions ql_o;
    auto *ql = app.add_subcommand("quicklook", "Colour quick-look PNG of a Level-1B product");
    ql->add_option("L1B", ql_o.in, "Level-1B product")->required();
    ql->add_option("-o,--out", ql_o.out, "PNG file to write")->required();
    ql->add_option("--bands", ql_o.bands, "Bands shown as red, green, blue")->capture_default_str();
    ql->add_option("--reduce", ql_o.reduce, "Average blocks of N x N pixels")
        ->transform(decimal(true))
        ->capture_default_str();
    ql->callback([&] { action = [&] { return quicklook(ql_o); }; });

    SwathmapOptions sm_o;
    auto *sm = app.add_subcommand("swathmap",
                                  "PNG map of a Level-1B product's swath on a latitude/longitude grid, coloured by "
                                  "the solar zenith angle");
    sm->add_option("L1B", sm_o.in, "Level-1B product")->required();
    sm->add_option("-o,--out", sm_o.out, "PNG file to write")->required();
    sm->add_option("--width", sm_o.width, "Width of the picture in pixels")
        ->transform(decimal(true))
        ->capture_default_str();
    sm->callback([&] { action = [&] { return swathmap(sm_o); }; });

    // ---- demo ----
    DemoOptions demo_o;
    // The shell lines the demo prints run the same executable: `make demo`
    // runs build/tools/kavu, which is not on PATH.
    if (argc > 0 && argv[0] && argv[0][0]) demo_o.program = argv[0];
    auto *demo_cmd = app.add_subcommand("demo", "The typical use, end to end, on files");
    demo_cmd->footer(
        "Writes a sample calibration table and a synthetic Level-1A granule of 960 scan lines x 1044 pixels, "
        "processes it into a Level-1B product on all cores (as kavu l1b), prints the product's summary and "
        "draws its quick-look and swath map; everything goes to the output directory.");
    demo_cmd->add_option("--out", demo_o.out, "Output directory")->capture_default_str();
    demo_cmd->callback([&] { action = [&] { return demo(demo_o); }; });

    try {
        // Help and version requests arrive as exceptions too. Their classes derive from
        // CLI::ParseError, so their handlers have to stand before that one; after it they would be
        // reported as errors with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return with_stdout_checked(app.exit(e));
    } catch (const CLI::CallForAllHelp &e) {
        return with_stdout_checked(app.exit(e));
    } catch (const CLI::CallForVersion &e) {
        std::fputs(e.what(), stdout);
        return with_stdout_checked(0);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        // A message may span several lines; it is cut at the first break to keep the error to one
        // line.
        if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
        std::fprintf(stderr, "kavu: %s (try --help)\n", what.c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kavu: %s\n", e.what());
        return 2;
    }

    try {
        // Run outside the parse's try block, so that the action's exceptions give status 1 and not
        // 2. The 2 here covers a parse that stored no action.
        const int status = action ? action() : 2;
        // Standard output is buffered, so a full disk may show only when it is flushed; the
        // Failure thrown then replaces the status of an action that ended well.
        check_stdout();
        return status;
    } catch (const Failure &e) {
        // Output already produced, such as the listing l1a_info prints before it fails, is flushed
        // first, so that it precedes the message when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "kavu: %s\n", e.what());
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base, for a fixed plain message that needs no string
        // to be built.
        std::fflush(stdout);
        std::fprintf(stderr, "kavu: out of memory\n");
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kavu: %s\n", e.what());
    }
    return 1;
}
