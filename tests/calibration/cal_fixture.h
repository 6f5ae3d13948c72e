// Shared helpers of the calibration tests: unique temporary files, entry sets
// with a distinct value for every entry, table, band and element, and an
// HDF4 file handle that must close cleanly.
#pragma once

// HDF4's FAIL status and GoogleTest's FAIL() would collide; the tests use
// HDF4's and report through ADD_FAILURE() / GTEST_FAIL().
#define GTEST_DONT_DEFINE_FAIL 1

#include <dirent.h>
#include <hdf.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caltable_writer.h"
#include "scratch_dir.h"

namespace caltest {

namespace ct = kavu::caltable;

// A file name unique to this process and test, removed on destruction.
class TempFile {
  public:
    explicit TempFile(const std::string &tag) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = (info ? std::string(info->test_suite_name()) + "." + info->name() : "x") + "-" + tag;
        for (char &c : name)
            if (c == '/') c = '_';  // parameterised test names contain slashes
        path_ = kavu_test::scratch_path("kavu-cal-" + name + ".hdf");
        std::remove(path_.c_str());
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }

  private:
    std::string path_;
};

// Tables of the parameter arrays, numbered for the value scheme below.
enum Param { kEgain = 1, kEoffset, kMirror, kTConst, kTLinear, kTQuadratic, kTempcorr, kSlopes, kDcs, kScanMod };

// A distinct value, exact in single precision, for every parameter, entry
// and index (band, band * 96 + element, or scan position).
inline float value_of(Param p, int entry, int index) {
    return static_cast<float>(p * 65536 + entry * 2048 + index) + 0.5f;
}

// n entries with distinct values; entry i is open-ended from (2000 + i, 1, 0)
// unless the caller changes the times.
inline std::vector<ct::Entry> distinct_entries(int n) {
    std::vector<ct::Entry> entries(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        ct::Entry &e = entries[static_cast<std::size_t>(i)];
        e.syear = static_cast<int16_t>(2000 + i);
        e.sday = 1;
        e.entry_year = e.syear;
        e.entry_day = 1;
        for (int b = 0; b < ct::kBands; ++b) {
            e.egain[b] = value_of(kEgain, i, b);
            e.mirror[b] = value_of(kMirror, i, b);
            e.t_const[b] = value_of(kTConst, i, b);
            e.t_linear[b] = value_of(kTLinear, i, b);
            e.t_quadratic[b] = value_of(kTQuadratic, i, b);
            e.tempcorr[b] = value_of(kTempcorr, i, b);
        }
        e.eoffset = value_of(kEoffset, i, 0);
        for (int k = 0; k < ct::kBands * ct::kElements; ++k) {
            e.slopes[k] = value_of(kSlopes, i, k);
            e.dcs[k] = value_of(kDcs, i, k);
        }
        for (int k = 0; k < ct::kScanPositions; ++k) e.scan_mod[k] = value_of(kScanMod, i, k);
    }
    return entries;
}

inline void write_or_fail(const std::string &path, const std::vector<ct::Table> &tables) {
    std::string error;
    ASSERT_TRUE(ct::write_tables(path, tables, &error)) << error;
}

inline void write_or_fail(const std::string &path, const std::vector<ct::Entry> &entries) {
    write_or_fail(path, ct::standard_tables(entries));
}

// An HDF4 file opened for reading with the Vdata interface started, as the
// library's readers expect it.  close() reports whether the file closed,
// which fails while any Vdata is still attached.
class OpenHdf {
  public:
    explicit OpenHdf(const std::string &path) {
        id_ = Hopen(path.c_str(), DFACC_READ, 0);
        if (id_ != FAIL) started_ = Vinitialize(id_) != FAIL;
    }
    ~OpenHdf() { close(); }
    OpenHdf(const OpenHdf &) = delete;
    OpenHdf &operator=(const OpenHdf &) = delete;
    int32 id() const { return id_; }
    bool ok() const { return id_ != FAIL && started_; }
    bool close() {
        if (id_ == FAIL) return false;
        bool ok = true;
        if (started_ && Vfinish(id_) == FAIL) ok = false;
        if (Hclose(id_) == FAIL) ok = false;
        id_ = FAIL;
        return ok;
    }

  private:
    int32 id_ = FAIL;
    bool started_ = false;
};

// Number of open file descriptors of this process.
inline int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the directory stream itself
}

}  // namespace caltest
