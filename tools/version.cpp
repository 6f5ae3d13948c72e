// kavu --version: the command's own version and the versions of the
// libraries the dynamic loader actually gave it, with their files, so that
// a mismatch between an installed command and a stray library shows.
//
// HDF4 and NetCDF are not the command's dependencies but libkavu's and
// libkavu_l1b's: their version functions are looked up in the process, so
// the versions are those of the copies those libraries loaded.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "commands.h"
#include "common.h"
#include "kavu.h"
#include "kavu_l1b.h"

namespace kavu::tool {

namespace {

// The file a symbol was loaded from, or empty.
std::string loaded_from(const void *symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

std::string line(const char *name, const std::string &version, const void *symbol) {
    const std::string file = symbol ? loaded_from(symbol) : std::string();
    return strprintf("%-12s %s%s%s\n", name, version.c_str(), file.empty() ? "" : "  ", file.c_str());
}

// intn Hgetlibversion(uint32 *major, uint32 *minor, uint32 *release, char string[81]).
using HdfVersionFn = int (*)(uint32_t *, uint32_t *, uint32_t *, char *);
// const char *nc_inq_libvers(void).
using NcVersionFn = const char *(*)();

}  // namespace

std::string version_text() {
    std::string t = strprintf("%-12s %d.%d.%d\n", "kavu", KAVU_VERSION_MAJOR, KAVU_VERSION_MINOR, KAVU_VERSION_PATCH);
    t += line("libkavu", kavu_version(), reinterpret_cast<const void *>(&kavu_version));
    t += line("libkavu_l1b", kavu_l1b_version(), reinterpret_cast<const void *>(&kavu_l1b_version));

    void *hdf = dlsym(RTLD_DEFAULT, "Hgetlibversion");
    std::string hdf_version = "(not loaded)";
    if (hdf) {
        uint32_t major = 0, minor = 0, release = 0;
        char text[81] = {};  // LIBVSTR_LEN (80) and the terminator
        reinterpret_cast<HdfVersionFn>(hdf)(&major, &minor, &release, text);
        hdf_version = strprintf("%u.%u.%u", major, minor, release);
    }
    t += line("HDF4", hdf_version, hdf);

    void *nc = dlsym(RTLD_DEFAULT, "nc_inq_libvers");
    std::string nc_version = "(not loaded)";
    if (nc) {
        // "4.9.0 of Jan 31 2023 12:36:24 $": the version is the first word.
        nc_version = reinterpret_cast<NcVersionFn>(nc)();
        nc_version = nc_version.substr(0, nc_version.find(' '));
    }
    t += line("NetCDF", nc_version, nc);
    return t;
}

}  // namespace kavu::tool
