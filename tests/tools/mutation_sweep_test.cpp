// Single-byte mutations of a valid calibration table through every command
// that reads a table: whatever the damage, the command ends by itself with
// status 0, or 1 and one line naming the problem; it never dies by a
// signal and never hangs.  The mutations are drawn from a fixed seed, half
// of them on the bytes HDF4 interprets (descriptor blocks, version record,
// Vdata headers), so a failure names a file that can be made again.
#include <fstream>
#include <iterator>
#include <sstream>

#include "tool_runner.h"

namespace {

using kavu_test::Child;
using kavu_test::Result;

#ifdef KAVU_SANITIZE
constexpr int kMutations = 60;  // each run costs several times more
#else
constexpr int kMutations = 250;
#endif

std::vector<char> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// xorshift64*: the same mutations on every machine.
struct Random {
    uint64_t x;
    uint64_t next() {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        return x * 2685821657736338717ull;
    }
};

unsigned be16(const std::vector<char> &b, size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
uint32_t be32(const std::vector<char> &b, size_t at) { return (uint32_t{be16(b, at)} << 16) | be16(b, at + 2); }

// The bytes HDF4 interprets before it reads any value: the blocks of data
// descriptors (from byte 4: count, next block, 12-byte descriptors of tag,
// ref, offset, length), the version record (tag 30) and the Vdata headers
// (tag 1962).  Damage there is what HDF4 alone does not survive.
std::vector<size_t> structure_bytes(const std::vector<char> &b) {
    std::vector<size_t> at;
    for (size_t block = 4; block != 0 && block + 6 <= b.size();) {
        const unsigned count = be16(b, block);
        for (size_t k = block; k < block + 6 + 12 * count && k < b.size(); ++k) at.push_back(k);
        for (unsigned i = 0; i < count; ++i) {
            const size_t dd = block + 6 + 12 * i;
            const unsigned tag = be16(b, dd);
            if (tag != 30 && tag != 1962) continue;
            const size_t offset = be32(b, dd + 4), length = be32(b, dd + 8);
            for (size_t k = offset; k < offset + length && k < b.size(); ++k) at.push_back(k);
        }
        block = be32(b, block + 2);
    }
    return at;
}

class MutationSweep : public kavu_test::ToolTest {};

TEST_F(MutationSweep, EveryCommandSurvivesEverySingleByteChange) {
    const std::vector<char> valid = bytes_of(std::string(KAVU_FIXTURES) + "/damaged-tables/valid.hdf");
    ASSERT_GT(valid.size(), 1000u);
    const std::string table = path("mutated.hdf");
    kavu_test::spit(path("counts.i16"), std::string(8 * 4 * 2, '\x20'));
    const std::vector<std::vector<std::string>> commands = {
        {"caltable", "list", table},
        {"caltable", "select", table, "--start", "2020-100"},
        {"caltable", "trend", table, "--from", "2020-100", "--to", "2020-101", "-o", path("trend.csv")},
        {"calibrate", "--cal", table, "--start", "2020-100-0", "--pixels", "4", path("counts.i16"), path("out.f32")},
    };

    // Half the mutations fall on the structure, half anywhere.
    const std::vector<size_t> structure = structure_bytes(valid);
    ASSERT_GT(structure.size(), 500u);
    Random random{0x6b617675u};
    std::vector<std::string> breaches;
    int refused = 0, runs = 0;
    for (int m = 0; m < kMutations; ++m) {
        std::vector<char> bytes = valid;
        const size_t at = m % 2 ? static_cast<size_t>(random.next() % bytes.size())
                                : structure[static_cast<size_t>(random.next() % structure.size())];
        const char was = bytes[at];
        do bytes[at] = static_cast<char>(random.next() & 0xff);
        while (bytes[at] == was);
        {
            std::ofstream out(table, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        for (const auto &command : commands) {
            Child child(command, dir);
            const Result r = child.wait(60);
            ++runs;
            size_t lines = 0;
            for (char c : r.err) lines += c == '\n';
            const bool clean = (r.status == 0 && r.err.empty()) ||
                (r.status == 1 && lines == 1 && r.err.back() == '\n' && r.err.rfind("kavu: ", 0) == 0);
            refused += r.status == 1;
            if (!clean) {
                std::ostringstream what;
                what << "byte " << at << " = 0x" << std::hex << (static_cast<unsigned>(bytes[at]) & 0xff) << std::dec
                     << ": kavu " << command[0] << " " << command[1] << " -> "
                     << (r.status == -1 ? std::string("hangs") : "status " + std::to_string(r.status)) << ", stderr ["
                     << r.err << "]";
                breaches.push_back(what.str());
            }
        }
    }
    std::printf("%d runs over %d mutations: %d refused with one line, %zu breaches\n", runs, kMutations, refused,
                breaches.size());
    for (size_t i = 0; i < breaches.size() && i < 10; ++i) ADD_FAILURE() << breaches[i];
    EXPECT_TRUE(breaches.empty());
}

}  // namespace
