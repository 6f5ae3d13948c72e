// Random one- and two-byte changes of a small synthetic Level-1A granule
// (10 lines of 20 pixels), each handed, in a child process of its own, to
// the processor's two readers: kavu_l1a_info() and kavu_l1b_process().
// Whatever the damage, each must end by itself with a documented code: the
// file accepted, or refused with one line naming it, and nothing written
// then; never a crash or a hang (in HDF4 or anywhere).  When the listing
// says the processor accepts the file, the processor must accept it.  The
// changes come from a fixed seed, most of them on the bytes HDF4's SD
// layer interprets, so a failure names a file that can be made again.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caltable_writer.h"
#include "kavu_l1b.h"
#include "scratch_dir.h"

namespace {

#ifdef KAVU_SANITIZE
constexpr int kMutations = 120;  // each child costs several times more
#else
constexpr int kMutations = 500;
#endif

using Bytes = std::vector<unsigned char>;

// HDF4 passes sizes taken from a damaged file straight to malloc.  glibc's
// malloc refuses absurd ones with a null pointer, which HDF4 checks;
// AddressSanitizer's allocator would abort instead.  The sanitizer build
// lets it return null as glibc does.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const Bytes &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

unsigned be16(const Bytes &b, size_t at) { return (unsigned{b[at]} << 8) | b[at + 1]; }
uint32_t be32(const Bytes &b, size_t at) { return (uint32_t{be16(b, at)} << 16) | be16(b, at + 2); }

struct Element {
    unsigned tag, ref;
    size_t offset, length;
    size_t descriptor;  // where its 12-byte descriptor lies
};

// The descriptors in use (from byte 4: blocks of a count, the next block's
// offset, and 12-byte descriptors of tag, ref, offset, length).
std::vector<Element> elements_of(const Bytes &b, std::vector<size_t> &block_bytes) {
    std::vector<Element> out;
    for (size_t block = 4; block != 0 && block + 6 <= b.size();) {
        const unsigned count = be16(b, block);
        for (size_t k = block; k < block + 6 + 12 * count && k < b.size(); ++k) block_bytes.push_back(k);
        for (unsigned i = 0; i < count; ++i) {
            const size_t dd = block + 6 + 12 * i;
            const unsigned tag = be16(b, dd);
            const int32_t offset = static_cast<int32_t>(be32(b, dd + 4)),
                          length = static_cast<int32_t>(be32(b, dd + 8));
            if (tag != 1 && offset >= 0 && length >= 0)
                out.push_back({tag, be16(b, dd + 2), size_t(offset), size_t(length), dd});
        }
        block = be32(b, block + 2);
    }
    return out;
}

// xorshift64*: the same changes on every machine.
struct Random {
    uint64_t x;
    uint64_t next() {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        return x * 2685821657736338717ull;
    }
};

// What a child sends back.
struct Report {
    int info = -1, process = -1;
    bool info_one_line = false, process_one_line = false, output_left = false;
};

// Runs body in a child with a hang guard; false (and how it ended in
// `how`) when the child did not end by itself.
bool in_child(const std::function<void(Report &)> &body, Report &report, std::string &how) {
    int fds[2];
    if (pipe(fds) != 0) {
        how = "pipe failed";
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        alarm(60);  // a healthy child takes milliseconds
        Report r;
        body(r);
        const bool sent = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        _exit(sent ? 0 : 3);
    }
    close(fds[1]);
    const bool got = read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        how = WTERMSIG(status) == SIGALRM ? "hangs" : std::string("dies by ") + strsignal(WTERMSIG(status));
        return false;
    }
    if (!got || WEXITSTATUS(status) != 0) {
        how = "exits " + std::to_string(WEXITSTATUS(status)) + " without a report (a sanitizer's?)";
        return false;
    }
    return true;
}

bool one_line(const char *err, const std::string &path) {
    const std::string e = err;
    return e.rfind(path + ": ", 0) == 0 && e.find('\n') == std::string::npos;
}

class GranuleSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = kavu_test::scratch_path("granule-sweep");
        std::filesystem::create_directories(dir_);
        cal_ = dir_ + "/cal.hdf";
        std::string error;
        ASSERT_TRUE(kavu::caltable::write_caltable(cal_, kavu::caltable::sample_entries(), &error)) << error;
        char err[512] = "";
        ASSERT_EQ(kavu_l1a_synth(path("good.hdf").c_str(), "2021-06-21T10:00:00", 10, 20, 1, err, sizeof err),
                  KAVU_L1B_OK)
            << err;
        good_ = read_bytes(path("good.hdf"));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Both readers on the file, in a child; empty when the outcome is clean,
    // otherwise what went wrong.  *accepted: both accepted it.
    std::string probe(const std::string &file, bool *accepted = nullptr) {
        const std::string out = path("out.nc");
        Report r;
        std::string how;
        const bool ended = in_child(
            [&](Report &rep) {
                std::vector<char> text(KAVU_L1B_TEXT_MAX);
                char err[1024] = "";
                rep.info = kavu_l1a_info(file.c_str(), text.data(), text.size(), err, sizeof err);
                rep.info_one_line = rep.info == KAVU_L1B_OK || one_line(err, file);
                err[0] = '\0';
                rep.process = kavu_l1b_process(file.c_str(), cal_.c_str(), out.c_str(), 2, err, sizeof err);
                rep.process_one_line = rep.process == KAVU_L1B_OK || one_line(err, file);
                for (const auto &e : std::filesystem::directory_iterator(dir_)) {
                    const std::string name = e.path().filename().string();
                    rep.output_left = rep.output_left || (rep.process != KAVU_L1B_OK && name == "out.nc") ||
                        name.find(".tmp-") != std::string::npos;
                }
                std::filesystem::remove(out);
            },
            r, how);
        if (!ended) return how;
        if (accepted) *accepted = r.info == KAVU_L1B_OK && r.process == KAVU_L1B_OK;
        auto code = [](int c) { return c == KAVU_L1B_OK || c == KAVU_L1B_BAD_L1A; };
        if (!code(r.info)) return "kavu_l1a_info gives " + std::to_string(r.info);
        if (!code(r.process)) return "kavu_l1b_process gives " + std::to_string(r.process);
        if (!r.info_one_line) return "kavu_l1a_info's message is not one line naming the file";
        if (!r.process_one_line) return "kavu_l1b_process's message is not one line naming the file";
        if (r.output_left) return "a refused file left an output or a temporary";
        if (r.info == KAVU_L1B_OK && r.process != KAVU_L1B_OK) return "the listing accepts what the processor refuses";
        return {};
    }

    std::string dir_, cal_;
    Bytes good_;
};

TEST_F(GranuleSweep, EveryChangeIsAcceptedOrRefusedInOneLine) {
    std::vector<size_t> structure;
    const std::vector<Element> elements = elements_of(good_, structure);
    // The records HDF4 reads before any value: the version, Vgroups, Vdata
    // headers, numeric data groups, dimension records, number types.
    for (const Element &e : elements)
        if (e.tag == 30 || e.tag == 1965 || e.tag == 1962 || e.tag == 720 || e.tag == 701 || e.tag == 106)
            for (size_t k = e.offset; k < e.offset + e.length && k < good_.size(); ++k) structure.push_back(k);
    ASSERT_GT(structure.size(), 2000u);

    const std::string file = path("mutated.hdf");
    Random random{0x6772616eu};
    std::vector<std::string> breaches;
    int accepted = 0;
    for (int m = 0; m < kMutations; ++m) {
        Bytes b = good_;
        std::string what;
        const int changes = 1 + static_cast<int>(random.next() % 2);
        for (int c = 0; c < changes; ++c) {
            const size_t at = random.next() % 5 ? structure[random.next() % structure.size()]
                                                : static_cast<size_t>(random.next() % b.size());
            const unsigned char was = b[at];
            do b[at] = static_cast<unsigned char>(random.next() & 0xff);
            while (b[at] == was);
            char step[48];
            std::snprintf(step, sizeof step, "%sbyte %zu = 0x%02x", c ? ", " : "", at, b[at]);
            what += step;
        }
        write_bytes(file, b);
        bool ok = false;
        const std::string fault = probe(file, &ok);
        if (!fault.empty()) breaches.push_back(what + ": " + fault);
        accepted += ok;
    }
    std::printf("%d changed granules: %d accepted, the others refused in one line; %zu breaches\n", kMutations,
                accepted, breaches.size());
    for (size_t i = 0; i < breaches.size() && i < 10; ++i) ADD_FAILURE() << breaches[i];
    EXPECT_TRUE(breaches.empty());
}

// Damage found by earlier sweeps, each once crashing or hanging HDF4.
TEST_F(GranuleSweep, KnownDamageIsRefused) {
    std::vector<size_t> blocks;
    const std::vector<Element> elements = elements_of(good_, blocks);
    struct Case {
        std::string what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"the fixture that once freed memory twice in SDstart",
                     read_bytes(std::string(KAVU_FIXTURES) + "/damaged-granules/sdstart-double-free.hdf")});
    for (const Element &e : elements) {
        if (e.tag == 1962 && e.length > 12) {
            // The first field's type flagged both native and little-endian:
            // HDF4 sizes it one way, converts it another, and overruns the
            // heap reading an attribute.
            Bytes b = good_;
            b[e.offset + 10] = static_cast<unsigned char>(b[e.offset + 10] | 0x50);
            cases.push_back({"Vdata " + std::to_string(e.ref) + " with a field flagged native and little-endian", b});
        }
        if (e.tag == 1962 && e.length > 12 && be32(good_, e.offset + 2) > 0) {
            // An attribute's or a dimension's Vdata made empty (no records):
            // HDF4 fails on it and SDend keeps the file open.
            Bytes b = good_;
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(e.offset + 2), 4, 0);
            cases.push_back({"Vdata " + std::to_string(e.ref) + " of no records", b});
        }
        if (e.tag == 1962) {
            // A dimension's Vdata of another class than a size's or a
            // scale's: SDstart fails and keeps the file open.
            const std::string head(good_.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                   good_.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
            if (const size_t at = head.find("VALUES"); at != std::string::npos) {
                // An attribute whose one field is not named VALUES: SDend
                // then keeps the file open.
                Bytes b = good_;
                b[e.offset + at] = ',';
                cases.push_back({"attribute Vdata " + std::to_string(e.ref) + " with the field ,ALUES", b});
            }
            if (const size_t at = head.find("DimVal0.1"); at != std::string::npos) {
                Bytes b = good_;
                b[e.offset + at + 5] = ']';
                cases.push_back({"Vdata " + std::to_string(e.ref) + " of class DimVa]0.1", b});
            }
        }
        if (e.tag == 1963 && e.length == 4 && be32(good_, e.offset) == 8) {
            // The size of the band dimension (a Vdata of one value) set to
            // 0: SDstart fails and keeps the file open.
            Bytes b = good_;
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(e.offset), 4, 0);
            cases.push_back({"a dimension of size 0 (Vdata " + std::to_string(e.ref) + ")", b});
            // ... and -8, which HDF4 hands on as the size of the datasets.
            std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(e.offset), 3, 0xff);
            b[e.offset + 3] = 0xf8;
            cases.push_back({"a dimension of size -8 (Vdata " + std::to_string(e.ref) + ")", b});
        }
        if (e.tag == 106 && e.length == 4) {
            // A number type of another version, or of another class than
            // big-endian: HDF4 fails and keeps the file open.
            Bytes b = good_;
            b[e.offset] = 33;
            cases.push_back({"number type " + std::to_string(e.ref) + " of version 33", b});
            b = good_;
            b[e.offset + 3] = 3;
            cases.push_back({"number type " + std::to_string(e.ref) + " of class 3", b});
        }
        if (e.tag == 720 && e.length >= 4 && be16(good_, e.offset) == 702) {
            // A data group listing a dataset's links (tag 710) the file does
            // not hold: SDstart frees memory twice.
            Bytes b = good_;
            b[e.offset + 1] = static_cast<unsigned char>(710 & 0xff);
            cases.push_back({"data group " + std::to_string(e.ref) + " listing a missing tag 710", b});
        }
        if (e.tag == 702) {
            // A dataset's descriptor of reference number 0: Hopen fails and
            // loses the file's records.
            Bytes b = good_;
            b[e.descriptor + 2] = b[e.descriptor + 3] = 0;
            cases.push_back({"dataset " + std::to_string(e.ref) + " of reference number 0", b});
        }
        if (e.tag == 1963 || e.tag == 702) {
            // The special bit set in the tag of a Vdata's or a dataset's
            // data: HDF4 reads the first bytes of the data as the header
            // of a special layout, and loses memory (or worse) in SDstart.
            Bytes b = good_;
            b[e.descriptor] = static_cast<unsigned char>(b[e.descriptor] | 0x40);
            cases.push_back({"tag " + std::to_string(e.tag) + " ref " + std::to_string(e.ref) + " marked special", b});
        }
        if (e.tag == 1965 && be16(good_, e.offset) >= 1 && be16(good_, e.offset + 2) == 1962) {
            const std::string head(good_.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                   good_.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
            if (head.find("Dim0.0") != std::string::npos) {
                // A dimension's Vgroup naming its Vdata's data (tag 1963)
                // for its header: HDF4 loses memory in SDstart.
                Bytes b = good_;
                b[e.offset + 3] = 0xab;
                cases.push_back({"dimension Vgroup " + std::to_string(e.ref) + " naming a Vdata's data", b});
                // Its name starting with a NUL: HDF4 reads an empty name and
                // SDstart crashes.
                Bytes c = good_;
                const size_t n = be16(good_, e.offset);
                c[e.offset + 2 + 4 * n + 2] = 0;
                cases.push_back({"dimension Vgroup " + std::to_string(e.ref) + " named from a NUL", c});
            }
        }
        if (e.tag == 1965 && be16(good_, e.offset) >= 2) {
            // A Vgroup listing one member twice: HDF4 loops for ever.
            Bytes b = good_;
            const size_t n = be16(good_, e.offset), refs = e.offset + 2 + 2 * n;
            b[e.offset + 4] = b[e.offset + 2], b[e.offset + 5] = b[e.offset + 3];
            b[refs + 2] = b[refs], b[refs + 3] = b[refs + 1];
            cases.push_back({"Vgroup " + std::to_string(e.ref) + " listing a member twice", b});
        }
    }
    ASSERT_GT(cases.size(), 20u);
    const std::string file = path("known.hdf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(file, c.bytes);
        EXPECT_EQ(probe(file), "");
        std::vector<char> text(KAVU_L1B_TEXT_MAX);
        char err[1024] = "";
        Report r;
        std::string how;
        ASSERT_TRUE(in_child(
            [&](Report &rep) { rep.info = kavu_l1a_info(file.c_str(), text.data(), text.size(), err, sizeof err); }, r,
            how))
            << how;
        EXPECT_EQ(r.info, KAVU_L1B_BAD_L1A);
    }
}

}  // namespace
