// Fuzz target of the Level-1A granule reader.  The input bytes are the
// granule file itself, as it might arrive damaged from a disk or a network;
// the seeds are small synthetic granules, so libFuzzer's mutations land on
// HDF4's descriptor blocks, Vgroups, Vdata headers, data groups and
// values.  Each file goes to the processor's two readers through its C
// interface: kavu_l1a_info(), then kavu_l1b_process() with the sample
// calibration table.
//
// Invariants, each checked after every call (a breach aborts, which
// libFuzzer records with its input):
//  - the result is KAVU_L1B_OK or KAVU_L1B_BAD_L1A, and a refusal is one
//    line naming the file;
//  - a file the listing accepts, the processor accepts;
//  - a refused file leaves no product and no temporary;
//  - no file descriptor is left open;
//  - the sanitizers stay silent (inside HDF4 too: the structural checks
//    must keep from it whatever it does not survive).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "caltable_writer.h"
#include "kavu_l1b.h"
#include "reliability_util.h"

namespace {

[[noreturn]] void breach(const char *what, const std::string &detail) {
    std::fprintf(stderr, "contract breach: %s (%s)\n", what, detail.c_str());
    std::abort();
}

struct Paths {
    std::string dir, granule, cal, out;
};

const Paths &paths() {
    static const Paths p = [] {
        Paths q;
        q.dir = kavu_test::scratch_path("granule-fuzz");
        std::filesystem::create_directories(q.dir);
        q.granule = q.dir + "/granule.hdf";
        q.cal = q.dir + "/cal.hdf";
        q.out = q.dir + "/product.nc";
        std::string error;
        if (!kavu::caltable::write_caltable(q.cal, kavu::caltable::sample_entries(), &error))
            breach("cannot write the sample calibration table", error);
        return q;
    }();
    return p;
}

bool one_line(const char *err, const std::string &file) {
    const std::string e = err;
    return e.rfind(file + ": ", 0) == 0 && e.find('\n') == std::string::npos;
}

// Anything besides the inputs in the scratch directory.
std::string leftover(const Paths &p) {
    for (const auto &e : std::filesystem::directory_iterator(p.dir)) {
        const std::string name = e.path().string();
        if (name != p.granule && name != p.cal) return name;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Paths &p = paths();
    {
        std::FILE *f = std::fopen(p.granule.c_str(), "wb");
        if (!f) breach("cannot write the input", p.granule);
        if (size > 0 && std::fwrite(data, 1, size, f) != size) breach("cannot write the input", p.granule);
        std::fclose(f);
    }
    const int fds = reliability::open_fd_count();

    std::vector<char> text(KAVU_L1B_TEXT_MAX);
    char err[2048] = "";
    const int info = kavu_l1a_info(p.granule.c_str(), text.data(), text.size(), err, sizeof err);
    if (info != KAVU_L1B_OK && info != KAVU_L1B_BAD_L1A) breach("kavu_l1a_info code", std::to_string(info));
    if (info != KAVU_L1B_OK && !one_line(err, p.granule)) breach("kavu_l1a_info message", err);
    if (reliability::open_fd_count() != fds) breach("kavu_l1a_info left a descriptor open", "");

    err[0] = '\0';
    const int process = kavu_l1b_process(p.granule.c_str(), p.cal.c_str(), p.out.c_str(), 1, err, sizeof err);
    if (process != KAVU_L1B_OK && process != KAVU_L1B_BAD_L1A)
        breach("kavu_l1b_process code", std::to_string(process) + ": " + err);
    if (process != KAVU_L1B_OK && !one_line(err, p.granule)) breach("kavu_l1b_process message", err);
    if (info == KAVU_L1B_OK && process != KAVU_L1B_OK) breach("the listing accepts what the processor refuses", err);
    if (process != KAVU_L1B_OK)
        if (const std::string left = leftover(p); !left.empty()) breach("a refused granule left a file", left);
    std::filesystem::remove(p.out);
    if (reliability::open_fd_count() != fds) breach("kavu_l1b_process left a descriptor open", "");
    return 0;
}
