// kavu demo: the library's typical use, end to end, on files.
//
// 1. A sample calibration table file (HDF4) is written.
// 2. A synthetic Level-1A granule (HDF4) is written: a scene of sea, land and
//    cloud seen from a sun-synchronous orbit, turned into counts with the
//    inverse of the calibration of each detector element, so that the
//    calibrated image is free of detector striping while the raw one is not.
// 3. The Level-1B processor (libkavu_l1b, as `kavu l1b`) calibrates every
//    scan line, locates every pixel and forms the solar and sensor angles on
//    all cores, and writes a CF NetCDF-4 product.
// 4. The summary is read back from the product; the quick-look and the swath
//    map are drawn from it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "caltable_writer.h"
#include "commands.h"
#include "common.h"
#include "kavu_l1b.h"
#include "quicklook.h"

namespace kavu::tool {

namespace {

constexpr int kLines = 960;    // ten cycles of the 96 detector elements
constexpr int kPixels = 1044;  // every scan position
constexpr const char *kStart = "2021-06-21T10:00:00.000";
constexpr int kQuickBands[3] = {5, 4, 2};  // about 670, 555 and 490 nm: true colour

template <typename Call>
void check(Call call) {
    char err[1024] = "";
    if (call(err, sizeof err) != KAVU_L1B_OK) fail(err[0] ? err : "failed without a reason");
}

}  // namespace

int demo(const DemoOptions &o) {
    make_directories(o.out);
    const std::string cal = o.out + "/caltable.hdf";
    const std::string l1a = o.out + "/granule-l1a.hdf";
    const std::string l1b = o.out + "/granule-l1b.nc";
    const std::string ql_path = o.out + "/quicklook.png";
    const std::string map_path = o.out + "/swathmap.png";

    // 1. The calibration table.
    std::vector<caltable::Entry> sample = caltable::sample_entries();
    std::string error;
    {
        OutputFile file(cal, OutputFile::Mode::ByName);  // HDF4 writes by name
        if (!caltable::write_caltable(file.temp_path(), sample, &error)) fail("cannot write " + cal + ": " + error);
        file.commit();
    }

    // 2. The Level-1A granule.
    check([&](char *e, size_t n) { return kavu_l1a_synth(l1a.c_str(), kStart, kLines, kPixels, 1, e, n); });

    // 3. The processor, on every core.
    const auto started = std::chrono::steady_clock::now();
    // The product's history is this command line, as run.
    const std::string history = product_history();
    kavu_l1b_options options = KAVU_L1B_OPTIONS_INIT;
    options.history = history.c_str();
    check([&](char *e, size_t n) {
        return kavu_l1b_process_ex(l1a.c_str(), cal.c_str(), l1b.c_str(), &options, nullptr, e, n);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // 4. What the product holds, and its pictures.
    const std::string summary = l1b_summary_text(l1b);
    Image ql = l1b_quicklook(l1b, kQuickBands, 2);
    write_png(ql_path, ql, {l1b});
    Image map = l1b_swathmap(l1b, 900);
    write_png(map_path, map, {l1b});

    std::printf("kavu demo: a Level-1A granule processed into a calibrated, located Level-1B product\n\n");
    std::printf("calibration table  %s, %zu entries\n", cal.c_str(), sample.size());
    std::printf("level-1a granule   %s, %d scan lines x 8 bands x %d pixels from %s UTC\n", l1a.c_str(), kLines,
                kPixels, kStart);
    std::printf("processed          in %.2f s on %u threads (read, calibrate, locate, angles, write)\n\n", seconds,
                std::max(1u, std::thread::hardware_concurrency()));
    std::fputs(summary.c_str(), stdout);
    std::printf("\npictures           %s  quick-look, %d x %d, bands %d, %d, %d as red, green, blue\n", ql_path.c_str(),
                ql.width, ql.height, kQuickBands[0], kQuickBands[1], kQuickBands[2]);
    std::printf("                   %s  the swath on a latitude/longitude grid, solar zenith angle as colour\n",
                map_path.c_str());
    // Lines a shell runs as printed, from the directory the demo ran in.
    const std::string k = shell_word(o.program);
    const std::string c = shell_word(cal), a = shell_word(l1a), b = shell_word(l1b);
    std::printf(
        "\nthe same from the shell:\n"
        "  %s caltable sample %s\n"
        "  %s l1a synth %s --start %s --lines %d --pixels %d\n"
        "  %s l1b %s --cal %s -o %s\n"
        "  %s quicklook %s -o %s --bands 5,4,2\n"
        "  %s swathmap %s -o %s\n",
        k.c_str(), c.c_str(), k.c_str(), a.c_str(), kStart, kLines, kPixels, k.c_str(), a.c_str(), c.c_str(), b.c_str(),
        k.c_str(), b.c_str(), shell_word(ql_path).c_str(), k.c_str(), b.c_str(), shell_word(map_path).c_str());
    return 0;
}

}  // namespace kavu::tool
