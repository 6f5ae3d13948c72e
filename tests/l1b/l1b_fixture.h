// Shared pieces of the processor's tests: a scratch directory with a sample
// calibration table, small synthetic granules, and reading a product back
// with the NetCDF library.
#pragma once

#include <netcdf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caltable_writer.h"
#include "kavu_l1b.h"
#include "l1a.h"
#include "tools/tool_runner.h"

namespace l1b_test {

using kavu::l1b::Granule;

// A granule small enough for quick tests.
constexpr int kLines = 40, kPixels = 64;

class L1bTest : public kavu_test::ToolTest {
  protected:
    std::string cal;

    void SetUp() override {
        ToolTest::SetUp();
        cal = path("cal.hdf");
        std::string error;
        ASSERT_TRUE(kavu::caltable::write_caltable(cal, kavu::caltable::sample_entries(), &error)) << error;
    }

    // A synthetic granule written to path(name).
    std::string synth(const std::string &name, const char *start = "2021-06-21T10:00:00", int lines = kLines,
                      int pixels = kPixels, uint64_t seed = 7) {
        char err[512] = "";
        EXPECT_EQ(kavu_l1a_synth(path(name).c_str(), start, lines, pixels, seed, err, sizeof err), KAVU_L1B_OK) << err;
        return path(name);
    }

    // Runs the processor; returns its code, the message in *message.
    int process(const std::string &l1a, const std::string &cal_path, const std::string &out, int threads = 2,
                std::string *message = nullptr) {
        char err[1024] = "";
        int rc = kavu_l1b_process(l1a.c_str(), cal_path.c_str(), out.c_str(), threads, err, sizeof err);
        if (message) *message = err;
        return rc;
    }

    // The names in the scratch directory.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A product opened with the NetCDF library.
class Nc {
  public:
    explicit Nc(const std::string &path) { ok_ = nc_open(path.c_str(), NC_NOWRITE, &id_) == NC_NOERR; }
    ~Nc() {
        if (ok_) nc_close(id_);
    }
    bool ok() const { return ok_; }
    int id() const { return id_; }
    int var(const std::string &name) const {
        int v = -1;
        nc_inq_varid(id_, name.c_str(), &v);
        return v;
    }
    template <typename T>
    std::vector<T> values(const std::string &name) const {
        int v = var(name), rank = 0, dims[NC_MAX_VAR_DIMS];
        nc_inq_varndims(id_, v, &rank);
        nc_inq_vardimid(id_, v, dims);
        size_t n = 1;
        for (int k = 0; k < rank; ++k) {
            size_t len = 0;
            nc_inq_dimlen(id_, dims[k], &len);
            n *= len;
        }
        std::vector<T> out(n);
        int status;
        if constexpr (std::is_same_v<T, float>)
            status = nc_get_var_float(id_, v, out.data());
        else if constexpr (std::is_same_v<T, short>)
            status = nc_get_var_short(id_, v, out.data());
        else if constexpr (std::is_same_v<T, unsigned>)
            status = nc_get_var_uint(id_, v, out.data());
        else
            status = nc_get_var_longlong(id_, v, out.data());
        EXPECT_EQ(status, NC_NOERR) << name;
        return out;
    }
    // Text attribute, or "(absent)".
    std::string text(const std::string &name, int var = NC_GLOBAL) const {
        size_t len = 0;
        if (nc_inq_attlen(id_, var, name.c_str(), &len) != NC_NOERR) return "(absent)";
        std::string s(len, '\0');
        nc_get_att_text(id_, var, name.c_str(), s.data());
        return s;
    }
    bool has_att(const std::string &name, int var = NC_GLOBAL) const {
        return nc_inq_attid(id_, var, name.c_str(), nullptr) == NC_NOERR;
    }

  private:
    int id_ = -1;
    bool ok_ = false;
};

// Exact equality of floats, NaN and the sign of zero included.
inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Sets SOURCE_DATE_EPOCH for the life of the object.
struct FixedDate {
    FixedDate() { setenv("SOURCE_DATE_EPOCH", "1700000000", 1); }
    ~FixedDate() { unsetenv("SOURCE_DATE_EPOCH"); }
};

}  // namespace l1b_test
