// The file check before HDF4 reads a table (kavu_cal_check_file), the Vdata
// header check where a table is attached in a file the caller opened, and
// files that are not regular files.  The damaged tables are single-byte
// changes of a valid table that HDF4 alone does not survive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "cal_fixture.h"
#include "kavu.h"

namespace {

using namespace caltest;

std::string fixture(const std::string &name) { return std::string(KAVU_FIXTURES) + "/damaged-tables/" + name; }

std::vector<unsigned char> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

unsigned be16(const std::vector<unsigned char> &b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
uint32_t be32(const std::vector<unsigned char> &b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Byte offset of the field-offset array in the Vdata header named `name`
// of an HDF4 file: the descriptor blocks start at byte 4 (count, next,
// 12-byte descriptors: tag, ref, offset, length); a header (tag 1962)
// holds interlace (2), records (4), record size (2), field count n (2),
// then n types and n sizes before the n offsets, 2 bytes each; its name
// follows the field names.
std::size_t field_offsets_of(const std::vector<unsigned char> &b, const std::string &name) {
    for (std::size_t block = 4; block != 0;) {
        const unsigned count = be16(b, block);
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t dd = block + 6 + 12 * i;
            if (be16(b, dd) != 1962) continue;
            const std::size_t at = be32(b, dd + 4);
            const unsigned n = be16(b, at + 8);
            std::size_t p = at + 10 + 8 * n;  // past types, sizes, offsets, orders
            for (unsigned f = 0; f < n; ++f) p += 2 + be16(b, p);
            const unsigned len = be16(b, p);
            if (std::string(b.begin() + static_cast<std::ptrdiff_t>(p + 2),
                            b.begin() + static_cast<std::ptrdiff_t>(p + 2 + len)) == name)
                return at + 10 + 4 * n;
        }
        block = be32(b, block + 2);
    }
    ADD_FAILURE() << "no Vdata " << name;
    return 0;
}

// Runs fn in a child process; its exit status, or -1 when it had to be
// killed after `seconds` (it hung), or 128 + signal when it crashed.
int in_child(const std::function<int()> &fn, int seconds = 20) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() & 0xff);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The outputs of get_cal_kavu, all starting as a sentinel.
struct CalOutputsForChild {
    int16_t year = -9, day = -9;
    int32_t msec = -9;
    float eoffset = -9.0f, egain[8], tempcorr[8], mirror[8], t_const[8], t_linear[8], t_quadratic[8];
    float slopes[768], dcs[768], scan_mod[1044];

    CalOutputsForChild() {
        for (float *a : {egain, tempcorr, mirror, t_const, t_linear, t_quadratic}) std::fill(a, a + 8, -9.0f);
        std::fill(std::begin(slopes), std::end(slopes), -9.0f);
        std::fill(std::begin(dcs), std::end(dcs), -9.0f);
        std::fill(std::begin(scan_mod), std::end(scan_mod), -9.0f);
    }
    int32_t load(const std::string &path) {
        return get_cal_kavu(path.c_str(), 2020, 100, 100, 0, &year, &day, &msec, &eoffset, egain, tempcorr, mirror,
                            t_const, t_linear, t_quadratic, slopes, dcs, scan_mod);
    }
    bool untouched() const {
        bool same = year == -9 && day == -9 && msec == -9 && eoffset == -9.0f;
        for (const float *a : {egain, tempcorr, mirror, t_const, t_linear, t_quadratic})
            same = same && std::all_of(a, a + 8, [](float v) { return v == -9.0f; });
        for (const float *a : {slopes, dcs}) same = same && std::all_of(a, a + 768, [](float v) { return v == -9.0f; });
        return same && std::all_of(std::begin(scan_mod), std::end(scan_mod), [](float v) { return v == -9.0f; });
    }
};

TEST(CheckFile, NamesTheFault) {
    TempFile text("text"), dir_parent("dir"), fifo("fifo");
    { std::ofstream(text.path()) << "not an HDF file\n"; }
    const std::string dir = dir_parent.path() + ".d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char *fault;  // null: sound
    };
    const Case cases[] = {
        {fixture("valid.hdf"), nullptr},
        {fixture("field-offset-1305.hdf"), "damaged: a Vdata header does not parse"},
        // The version record's length gets its high byte set: negative as
        // HDF4 reads it, so it no longer points inside the file.
        {fixture("version-length-18.hdf"), "damaged: a data descriptor points outside the file"},
        {fixture("none.hdf"), "no such file"},
        {fixture("valid.hdf") + "/x", "no such file"},
        {text.path(), "not an HDF4 file (no HDF4 signature)"},
        {dir, "is a directory"},
        // The open does not wait for a writer.
        {fifo.path(), "not a regular file (a FIFO, device or socket)"},
        {"/dev/zero", "not a regular file (a FIFO, device or socket)"},
    };
    for (const Case &c : cases) {
        char *msg = nullptr;
        const int32_t rc = kavu_cal_check_file(c.path.c_str(), &msg);
        if (c.fault == nullptr) {
            EXPECT_EQ(rc, KAVU_CAL_OK) << c.path << ": " << (msg ? msg : "");
            EXPECT_EQ(msg, nullptr);
        } else {
            EXPECT_EQ(rc, KAVU_CAL_NO_FILE) << c.path;
            EXPECT_STREQ(msg, c.fault) << c.path;
            EXPECT_EQ(kavu_cal_check_file(c.path.c_str(), nullptr), KAVU_CAL_NO_FILE);
        }
    }
    char *msg = nullptr;
    EXPECT_EQ(kavu_cal_check_file(nullptr, &msg), KAVU_CAL_NO_FILE);
    EXPECT_STREQ(msg, "no file name given");
    rmdir(dir.c_str());
}

// HDF4 loads a damaged header when its Vdata interface starts and then reads
// from outside the record; the readers check each header before attaching.
TEST(CheckFile, CallerOpenedDamagedHeadersGiveBadTable) {
    // Longterm's header damaged: Electronics and Mirror are read, the rest
    // stays as it was.
    const int status = in_child([] {
        OpenHdf file(fixture("field-offset-1305.hdf"));
        if (!file.ok()) return 10;
        std::array<float, 1044> out;
        out.fill(-5.0f);
        float eoffset = -5.0f, egain[8], tempcorr[8], mirror[8], t_const[8], t_linear[8], t_quadratic[8];
        for (float *a : {egain, tempcorr, mirror, t_const, t_linear, t_quadratic}) std::fill(a, a + 8, -5.0f);
        std::array<float, 768> slopes, dcs;
        slopes.fill(-5.0f);
        dcs.fill(-5.0f);
        const int32_t rc = read_parm_data_kavu(file.id(), 0, 0, &eoffset, egain, tempcorr, mirror, t_const, t_linear,
                                               t_quadratic, slopes.data(), dcs.data(), out.data());
        if (rc != KAVU_CAL_BAD_TABLE) return 11;
        if (mirror[7] == -5.0f || t_const[0] != -5.0f || slopes[0] != -5.0f || out[1043] != -5.0f) return 12;
        int16_t y = 0, d = 0;
        int32_t ms = 0;
        // CalTime itself is sound: the selection still works.
        if (get_index_kavu(file.id(), 2020, 100, 100, 0, &y, &d, &ms) != 1) return 13;
        return file.close() ? 0 : 14;
    });
    EXPECT_EQ(status, 0) << "128 + signal: crashed";

    // CalTime's header damaged the same way (the offset of its second
    // field, sday): the selection refuses the table.
    std::vector<unsigned char> b = bytes_of(fixture("valid.hdf"));
    const std::size_t offsets = field_offsets_of(b, "CalTime");
    ASSERT_NE(offsets, 0u);
    b[offsets + 2] = 0xc9;
    TempFile damaged("caltime");
    write_bytes(damaged.path(), b);
    char *msg = nullptr;
    EXPECT_EQ(kavu_cal_check_file(damaged.c_str(), &msg), KAVU_CAL_NO_FILE);
    EXPECT_STREQ(msg, "damaged: a Vdata header does not parse");
    const int selection = in_child([&] {
        OpenHdf file(damaged.path());
        if (!file.ok()) return 10;
        int16_t y = -9, d = -9;
        int32_t ms = -9;
        if (get_index_kavu(file.id(), 2020, 100, 100, 0, &y, &d, &ms) != KAVU_CAL_BAD_TABLE) return 11;
        if (y != -9 || d != -9 || ms != -9) return 12;
        return file.close() ? 0 : 13;
    });
    EXPECT_EQ(selection, 0) << "128 + signal: crashed";
}

TEST(CheckFile, LoadingRefusesDamagedAndSpecialFilesAtOnce) {
    TempFile fifo("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &path :
         {fixture("field-offset-1305.hdf"), fixture("version-length-18.hdf"), fifo.path(), std::string("/dev/null")}) {
        // In a child, so that a hang (a FIFO opened for reading waits for a
        // writer) ends the test instead of blocking it.
        const int status = in_child([&] {
            CalOutputsForChild o;
            const int32_t rc = o.load(path);
            int16_t counts[8] = {100, 100, 100, 100, 100, 100, 100, 100};
            float out[8] = {-3, -3, -3, -3, -3, -3, -3, -3};
            const int32_t line =
                calibrate_l1a_kavu(path.c_str(), 2020, 100, 0, 100, 0, 0, 1, 1, 0, 0, 0, 0, counts, out);
            return rc == KAVU_CAL_NO_FILE && line == KAVU_CAL_NO_FILE && out[0] == -3 && o.untouched() ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << path << (status == -1 ? ": hangs" : "");
    }
}

}  // namespace
