// The streaming processor: the file does not depend on the blocks of lines
// or the threads it was made with, its memory not on the granule's length,
// and a fault found late leaves nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "fault.h"
#include "files.h"
#include "l1b.h"
#include "l1b_fixture.h"

namespace {

using namespace l1b_test;
using kavu::l1b::Fault;

class Stream : public L1bTest {
  protected:
    kavu::l1b::Provenance prov(const std::string &l1a) const {
        kavu::l1b::Provenance p;
        p.l1a_path = l1a;
        p.cal_path = cal;
        p.date_created = "2023-11-14T22:13:20Z";
        return p;
    }
    static std::pair<std::string, std::string> digests(const std::string &l1a, const std::string &cal) {
        return {kavu::l1b::sha256_file(l1a, KAVU_L1B_BAD_L1A), kavu::l1b::sha256_file(cal, KAVU_L1B_BAD_CAL)};
    }
};

// Three chunks of lines, the last one short; a pixel that misses the Earth.
// Streamed in blocks of one and of two chunks, or all lines at once, on one
// thread or several, in the blocks the workers ask for (a chunk at a time
// near the granule's end, and first where the caller gives the counts),
// and the whole
// granule processed in memory and written at once: the same bytes.
TEST_F(Stream, TheBlocksAndTheThreadsDoNotChangeTheFile) {
    kavu::l1b::Granule g = kavu::l1b::read_l1a(synth("a.hdf", "2021-06-21T10:00:00", 250, 40));
    g.scan_angle[39] = 1.3;
    kavu::l1b::write_l1a(path("g.hdf"), g);
    const std::string l1a = path("g.hdf");
    struct Case {
        int block_lines, threads;
        bool given_counts;  // the counts handed over by the caller, block by block
    };
    std::vector<std::string> files;
    const int by_workers = kavu::l1b::kBlockLinesByWorkers;
    const kavu::l1b::Granule whole = kavu::l1b::read_l1a(l1a);
    for (const Case &c : {Case{96, 1, false}, Case{192, 3, false}, Case{0, 2, false}, Case{96, 7, false},
                          Case{by_workers, 5, false}, Case{by_workers, 13, true}}) {
        const std::string d = path("b" + std::to_string(c.block_lines) + "t" + std::to_string(c.threads));
        mkdir(d.c_str(), 0755);
        kavu::l1b::StreamInputs in;
        in.l1a_path = l1a;
        in.cal_path = cal;
        in.out_path = d + "/b.nc";
        in.threads = c.threads;
        in.block_lines = c.block_lines;
        if (c.given_counts)
            in.read_counts = [&](int first, int lines, int16_t *out) {
                const size_t line = 8 * static_cast<size_t>(whole.pixels);
                std::copy_n(whole.counts.begin() + static_cast<long>(first * line), lines * line, out);
            };
        kavu::l1b::process_file(in, prov(l1a), [&] { return digests(l1a, cal); });
        files.push_back(kavu_test::slurp(in.out_path));
    }
    mkdir(path("whole").c_str(), 0755);
    kavu::l1b::Provenance p = prov(l1a);
    std::tie(p.l1a_sha256, p.cal_sha256) = digests(l1a, cal);
    p.instrument = g.instrument;
    p.l1a_title = g.title;
    kavu::l1b::write_l1b(path("whole/b.nc"), kavu::l1b::process(g, cal, 4), p, 4);
    files.push_back(kavu_test::slurp(path("whole/b.nc")));
    for (size_t k = 1; k < files.size(); ++k) EXPECT_TRUE(files[k] == files[0]) << "case " << k;

    Nc nc(path("whole/b.nc"));
    size_t chunks[3] = {};
    int storage = 0;
    nc_inq_var_chunking(nc.id(), nc.var("calibrated"), &storage, chunks);
    EXPECT_EQ(chunks[1], 96u);
    EXPECT_EQ(nc.text("input_l1a_sha256"), p.l1a_sha256);
    float lat_max = 0;
    EXPECT_EQ(nc_get_att_float(nc.id(), NC_GLOBAL, "geospatial_lat_max", &lat_max), NC_NOERR);
    EXPECT_GT(lat_max, 40.0f);
}

// A chunk of lines per four workers, from one to four chunks.
TEST(StreamBlocks, OneChunkOfLinesPerFourWorkersUpToFour) {
    for (const auto &[workers, lines] : std::vector<std::pair<int, int>>{
             {1, 96}, {4, 96}, {5, 192}, {8, 192}, {9, 288}, {13, 384}, {15, 384}, {256, 384}})
        EXPECT_EQ(kavu::l1b::block_lines_for(workers), lines) << workers;
}

// The counts read straight from the file (where HDF4 stores them plainly)
// and through HDF4 (chunked and deflated, which the structural check keeps
// from the processor but the reader still takes) are the granule's, from
// several threads at once; a file cut short after the check fails the read
// of the lines it lost, in words.
TEST_F(Stream, CountsReadStraightFromTheFileAreHdf4s) {
    const kavu::l1b::Granule g = kavu::l1b::read_l1a(synth("a.hdf", "2021-06-21T10:00:00", 200, 30));
    kavu::l1b::L1aDamage chunked;
    chunked.deflated_counts_chunk_lines = 96;
    kavu::l1b::write_l1a(path("c.hdf"), g, chunked);
    const size_t line = 8 * 30;
    for (const auto &[file, direct] : {std::pair{path("a.hdf"), true}, std::pair{path("c.hdf"), false}}) {
        SCOPED_TRACE(file);
        kavu::l1b::L1aCounts counts(file, g);
        EXPECT_EQ(counts.direct(), direct);
        std::vector<int16_t> out(g.counts.size(), -7);
        std::vector<std::thread> readers;
        for (int first = 0; first < 200; first += 40)
            readers.emplace_back([&, first] { counts.read(first, 40, out.data() + first * line); });
        for (auto &t : readers) t.join();
        EXPECT_TRUE(out == g.counts);
    }
    const std::string file = kavu_test::slurp(path("a.hdf"));
    kavu::l1b::L1aCounts counts(path("a.hdf"), g);
    ASSERT_TRUE(counts.direct());
    ASSERT_EQ(truncate(path("a.hdf").c_str(), static_cast<off_t>(file.size() / 2)), 0);
    std::vector<int16_t> out(g.counts.size());
    try {
        counts.read(100, 100, out.data() + 100 * line);
        ADD_FAILURE() << "no fault";
    } catch (const Fault &f) {
        EXPECT_EQ(f.code, KAVU_L1B_BAD_L1A);
        EXPECT_EQ(std::string(f.what()),
                  path("a.hdf") + ": dataset 'counts' cannot be read at lines 100-199 (file truncated or damaged)");
    }
}

// A count that cannot be read in a later block, after earlier blocks were
// written: the run fails with the granule's fault, and neither the partial
// product nor its temporary is left; a file at the destination stays.
TEST_F(Stream, AFaultInALaterBlockLeavesNothing) {
    const std::string l1a = synth("a.hdf", "2021-06-21T10:00:00", 300, 24);
    kavu_test::spit(path("b.nc"), "previous product");
    const std::vector<std::string> before = listing();
    kavu::l1b::L1aCounts counts(l1a, kavu::l1b::read_l1a(l1a, kavu::l1b::CountsMode::Skip));
    std::vector<int> asked;
    kavu::l1b::StreamInputs in;
    in.l1a_path = l1a;
    in.cal_path = cal;
    in.out_path = path("b.nc");
    in.threads = 3;
    in.block_lines = 96;
    in.read_counts = [&](int first, int lines, int16_t *out) {
        asked.push_back(first);
        if (first == 192) throw Fault(KAVU_L1B_BAD_L1A, l1a, "dataset 'counts' cannot be read at lines 192-287");
        counts.read(first, lines, out);
    };
    try {
        kavu::l1b::process_file(in, prov(l1a), [&] { return digests(l1a, cal); });
        ADD_FAILURE() << "no fault";
    } catch (const Fault &f) {
        EXPECT_EQ(f.code, KAVU_L1B_BAD_L1A);
        EXPECT_EQ(std::string(f.what()), l1a + ": dataset 'counts' cannot be read at lines 192-287");
    }
    EXPECT_EQ(asked, (std::vector<int>{0, 96, 192}));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(kavu_test::slurp(path("b.nc")), "previous product");
}

// The data descriptors of an HDF4 file (tag, ref, offset, length), from
// the chain of descriptor blocks after its magic number.
struct Descriptor {
    unsigned tag, ref;
    size_t offset, length;
};
std::vector<Descriptor> descriptors(const std::string &file) {
    auto be = [&](size_t at, int bytes) {
        size_t v = 0;
        for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<unsigned char>(file.at(at + static_cast<size_t>(k)));
        return v;
    };
    std::vector<Descriptor> dds;
    for (size_t block = 4; block != 0; block = be(block + 2, 4))
        for (size_t k = 0, n = be(block, 2); k < n; ++k) {
            const size_t at = block + 6 + 12 * k;
            dds.push_back(
                {static_cast<unsigned>(be(at, 2)), static_cast<unsigned>(be(at + 2, 2)), be(at + 4, 4), be(at + 8, 4)});
        }
    return dds;
}

// Counts stored in deflated chunks of 96 lines (a layout HDF4 writes, and
// none of ours does): HDF4 loses memory on a chunk it cannot inflate and
// would read such a chunk only when the processor reaches its block, after
// the first blocks were stored.  The structural check refuses the layout
// before any output, intact or damaged in its last chunk alike: one line
// naming the file, neither the product nor its temporary, and the file at
// the destination stays.  (The late fault itself, a read that fails in a
// later block, is AFaultInALaterBlockLeavesNothing's.)
TEST_F(Stream, AGranuleInCompressedChunksIsRefusedBeforeAnyOutput) {
    kavu::l1b::L1aDamage layout;
    layout.deflated_counts_chunk_lines = 96;
    kavu::l1b::write_l1a(path("g.hdf"), kavu::l1b::read_l1a(synth("a.hdf", "2021-06-21T10:00:00", 800, 24)), layout);
    std::string file = kavu_test::slurp(path("g.hdf"));
    // Each chunk is a compressed element (tag 40), in the order of its lines.
    std::vector<Descriptor> chunks;
    for (const Descriptor &d : descriptors(file))
        if (d.tag == 40) chunks.push_back(d);
    ASSERT_EQ(chunks.size(), 9u);
    const Descriptor last =
        *std::max_element(chunks.begin(), chunks.end(),
                          [](const Descriptor &a, const Descriptor &b) { return a.offset < b.offset; });
    std::string damaged = file;
    damaged.replace(last.offset, last.length, last.length, '\xff');  // no zlib header, no deflate block
    // The directory's files but the command's captured streams.
    auto files = [&] {
        std::vector<std::string> names = listing();
        std::erase_if(names, [](const std::string &n) { return n.rfind(".std", 0) == 0; });
        return names;
    };
    for (const std::string &bytes : {file, damaged}) {
        kavu_test::spit(path("g.hdf"), bytes);
        kavu_test::spit(path("b.nc"), "previous product");
        const std::vector<std::string> before = files();
        const kavu_test::Result r =
            run({"l1b", path("g.hdf"), "--cal", cal, "-o", path("b.nc"), "--threads", "3", "-q"});
        EXPECT_TRUE(kavu_test::FailsCleanly(r));
        EXPECT_EQ(r.err,
                  "kavu: " + path("g.hdf") +
                      ": is damaged: a dataset or Vdata is stored compressed, chunked or in another file (HDF4 "
                      "special element), which a granule never is\n");
        EXPECT_EQ(files(), before);
        EXPECT_EQ(kavu_test::slurp(path("b.nc")), "previous product");
    }
}

// Streamed, the commands' memory is that of their blocks of lines: a
// granule ten times longer (6,912 more lines; of 1044 pixels for the
// synthesis, 256 for the processor) needs a few MB more, for what it keeps
// of every line, where either command holding the granule whole took some
// 230 MB more.
TEST_F(Stream, MemoryDoesNotGrowWithTheGranule) {
#ifdef KAVU_SANITIZE
    GTEST_SKIP() << "the sanitizers' own memory hides the commands'";
#endif
    auto peak_kb = [&](const std::vector<std::string> &args) {
        kavu_test::Child child(args, dir);
        const kavu_test::Result r = child.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        return r.max_rss_kb;
    };
    const int lines[2] = {768, 7680};
    long synth_kb[2], l1b_kb[2];
    for (int k = 0; k < 2; ++k) {
        const std::string n = std::to_string(lines[k]);
        synth_kb[k] = peak_kb({"l1a", "synth", path("wide.hdf"), "--lines", n});
        peak_kb({"l1a", "synth", path("g.hdf"), "--lines", n, "--pixels", "256"});
        l1b_kb[k] = peak_kb({"l1b", path("g.hdf"), "--cal", cal, "-o", path("g.nc"), "--threads", "2", "-q"});
    }
    EXPECT_LT(synth_kb[1] - synth_kb[0], 32 * 1024) << synth_kb[0] << " kB, then " << synth_kb[1] << " kB";
    EXPECT_LT(l1b_kb[1] - l1b_kb[0], 32 * 1024) << l1b_kb[0] << " kB, then " << l1b_kb[1] << " kB";
}

}  // namespace
