// kavu --version: the command's own version and the versions of the
// libraries the dynamic loader actually gave it, with their files, so that
// a mismatch between an installed command and a stray library shows.
#include <dlfcn.h>

#include <string>

#include <hdf.h>
#include <netcdf.h>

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

std::string line(const std::string &name, const std::string &version, const void *symbol) {
    std::string file = loaded_from(symbol);
    return strprintf("%-12s %s%s\n", name.c_str(), version.c_str(), file.empty() ? "" : ("  " + file).c_str());
}

}  // namespace

std::string version_text() {
    std::string t = strprintf("%-12s %d.%d.%d\n", "kavu", KAVU_VERSION_MAJOR, KAVU_VERSION_MINOR, KAVU_VERSION_PATCH);
    t += line("libkavu", kavu_version(), reinterpret_cast<const void *>(&kavu_version));
    t += line("libkavu_l1b", kavu_l1b_version(), reinterpret_cast<const void *>(&kavu_l1b_version));
    uint32 major = 0, minor = 0, release = 0;
    char hdf4_text[81] = {};  // LIBVSTR_LEN (80) and the terminator
    Hgetlibversion(&major, &minor, &release, hdf4_text);
    t += line("HDF4", strprintf("%u.%u.%u", major, minor, release), reinterpret_cast<const void *>(&Hgetlibversion));
    // "4.9.0 of Jan 31 2023 12:36:24 $": the version is the first word.
    std::string netcdf = nc_inq_libvers();
    netcdf = netcdf.substr(0, netcdf.find(' '));
    t += line("NetCDF", netcdf, reinterpret_cast<const void *>(&nc_inq_libvers));
    return t;
}

}  // namespace kavu::tool
