// The streaming processor: a granule read, processed and written block of
// lines by block of lines, so that its memory is that of two blocks
// whatever the granule's length.
#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <utility>

#include "fault.h"
#include "files.h"
#include "l1b.h"
#include "text.h"

namespace kavu::l1b {

int block_lines_for(int workers) {
    return std::clamp((workers + 3) / 4, 1, kMaxBlockChunks) * static_cast<int>(kChunkLines);
}

void process_file(const StreamInputs &in, const Provenance &given,
                  const std::function<std::pair<std::string, std::string>()> &digests, StreamResult *result) {
    // The inputs' digests are formed on a thread of their own while the
    // granule is read and processed; a fault the processing finds is
    // reported before any of theirs.
    std::future<std::pair<std::string, std::string>> hashing;
    if (in.threads != 1) hashing = std::async(std::launch::async, digests);
    struct Join {
        std::future<std::pair<std::string, std::string>> &f;
        ~Join() {
            if (f.valid()) f.wait();
        }
    } join{hashing};

    // The whole granule is checked, all but the counts' values, before
    // anything is written.
    Granule g = read_l1a(in.l1a_path, CountsMode::Skip);
    if (std::string why = unreadable_reason(in.cal_path); !why.empty()) throw Fault(KAVU_L1B_BAD_CAL, in.cal_path, why);

    int threads = in.threads;
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    WorkerPool pool(std::max(1, std::min(threads, g.lines)));
    Processor processor(g, in.cal_path, pool);
    L1aCounts counts(in.l1a_path, g);

    Provenance prov = given;
    prov.instrument = g.instrument;
    prov.l1a_title = g.title;
    prov.digests_at_finish = true;
    PendingFile out(in.out_path, KAVU_L1B_BAD_OUTPUT, {in.l1a_path, in.cal_path});
    // The file itself is made while the workers compute the first block.
    ProductWriter writer(in.out_path, out.temp_path(), processor.info(), pool);

    // Counts stored plainly are read by the workers themselves, each its
    // lines as it calibrates them; others by this thread, a block ahead.
    const bool fetched = !in.read_counts && counts.direct();

    // The blocks' first lines.  With the default blocks, the first is one
    // chunk of lines where this thread reads the counts, so that the
    // workers start after the shortest read; the last two blocks' worth of
    // lines go a chunk at a time, so that little is left to flush to the
    // disk after the last one.
    const bool by_workers = in.block_lines == kBlockLinesByWorkers;
    const int step = by_workers ? block_lines_for(pool.size())
        : in.block_lines > 0    ? in.block_lines
                                : std::max(g.lines, 1);
    std::vector<int> starts;
    const int chunk = static_cast<int>(kChunkLines);
    for (int first = 0; first < g.lines;) {
        const bool one_chunk = by_workers && ((first == 0 && !fetched) || g.lines - first <= 2 * step);
        starts.push_back(std::exchange(first, first + (one_chunk ? chunk : step)));
    }
    const int nblocks = static_cast<int>(starts.size());
    auto lines_of = [&](int k) {
        return (k + 1 < nblocks ? starts[static_cast<size_t>(k) + 1] : g.lines) - starts[static_cast<size_t>(k)];
    };
    const size_t line_counts = static_cast<size_t>(kBands) * static_cast<size_t>(g.pixels);
    // Two of everything: while the workers process and compress one block,
    // this thread stores the one before (and reads the counts of the one
    // after, unless the workers read them).
    std::array<std::vector<int16_t>, 2> block_counts;
    std::array<Block, 2> blocks;
    auto read = [&](int k) {
        const int first = starts[static_cast<size_t>(k)], n = lines_of(k);
        std::vector<int16_t> &c = block_counts[static_cast<size_t>(k % 2)];
        c.resize(static_cast<size_t>(n) * line_counts);
        if (fetched) return;
        if (in.read_counts)
            in.read_counts(first, n, c.data());
        else
            counts.read(first, n, c.data());
    };
    if (nblocks == 0)
        writer.create(prov);
    else
        read(0);
    for (int k = 0; k < nblocks; ++k) {
        const size_t s = static_cast<size_t>(k % 2);
        Block &b = blocks[s];
        b.resize(starts[static_cast<size_t>(k)], lines_of(k), g.pixels);
        Failure failure;
        std::vector<int16_t> &c = block_counts[s];
        const int block_first = b.first;
        Processor::Fetch fetch;
        if (fetched)
            fetch = [&counts, &c, block_first, line_counts](int first, int lines) {
                counts.read(first, lines, c.data() + static_cast<size_t>(first - block_first) * line_counts);
            };
        std::vector<WorkerPool::Phase> phases = processor.phases(c.data(), b, failure, fetch);
        for (auto &p : writer.compress_phases(b, static_cast<int>(s), failure)) phases.push_back(std::move(p));
        pool.start(std::move(phases), failure);
        std::exception_ptr io;
        try {
            if (k == 0) writer.create(prov);
            // Each stored block goes to the disk while the next ones are
            // processed, rather than all of it during the final flush.
            if (k > 0) {
                writer.store(blocks[1 - s], static_cast<int>(1 - s));
                out.start_writeback();
            }
            if (k + 1 < nblocks) read(k + 1);
        } catch (...) {
            io = std::current_exception();
        }
        pool.wait();
        // The block's own failure concerns earlier lines than the read
        // after it (and than the file's creation).
        failure.rethrow();
        if (io) std::rethrow_exception(io);
    }
    if (nblocks > 0) {
        writer.store(blocks[static_cast<size_t>((nblocks - 1) % 2)], (nblocks - 1) % 2);
        out.start_writeback();
    }

    std::pair<std::string, std::string> sha = hashing.valid() ? hashing.get() : digests();
    writer.finish(sha.first, sha.second);
    if (result) {
        // The complete product, read back once before it is renamed, while
        // the disk takes it (both only read the file).
        auto digest = std::async(std::launch::async, [&] { return sha256_file(out.temp_path(), KAVU_L1B_BAD_OUTPUT); });
        std::exception_ptr flushed;
        try {
            out.sync();
        } catch (...) {
            flushed = std::current_exception();
        }
        // A failed flush removes the temporary, and is the fault to report
        // whatever the digest made of that.
        if (flushed) {
            digest.wait();
            std::rethrow_exception(flushed);
        }
        result->out_sha256 = digest.get();
        result->out_size = file_size(out.temp_path());
        result->l1a_sha256 = sha.first;
        result->cal_sha256 = sha.second;
        result->entries = processor.info().entries;
    }
    out.commit();
}

}  // namespace kavu::l1b
