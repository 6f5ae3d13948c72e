// The chunks' zlib streams with their noisy planes stored: zlib inflates
// each to its bytes, whatever mix of stored and deflated planes the data
// calls for, at the sizes where deflate's stored blocks split.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chunk_deflate.h"

namespace {

struct Compressor {
    libdeflate_compressor *c = libdeflate_alloc_compressor(1);
    ~Compressor() { libdeflate_free_compressor(c); }
};

std::vector<unsigned char> inflated(const std::vector<unsigned char> &stream, size_t size) {
    std::vector<unsigned char> out(size + 1);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, stream.data(), stream.size()), Z_OK);
    out.resize(n);
    return out;
}

// Floats of a smooth field, shuffled as HDF5's filter does: four planes,
// the lowest-order bytes first.  `noise` planes at the front are random.
std::vector<unsigned char> planes(size_t values, int noise, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<unsigned char> out(4 * values);
    for (int p = 0; p < 4; ++p)
        for (size_t i = 0; i < values; ++i)
            out[p * values + i] =
                p < noise ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>(i / 512 + p);
    return out;
}

TEST(ChunkDeflate, EveryMixOfStoredAndDeflatedPlanesInflatesToItsBytes) {
    Compressor c;
    struct Case {
        const char *what;
        size_t values;
        int noise;
        size_t stored;  // the bytes the stream holds as they are, at least
    };
    // 100,224 values: a chunk of 96 lines of 1044 pixels; 65,535 and
    // 65,536: a plane at and past the largest stored block; 16,385: a
    // plane just past the sample.
    const Case cases[] = {
        {"smooth: all deflated", 100224, 0, 0},
        {"one noisy plane stored", 100224, 1, 100224},
        {"two noisy planes stored", 100224, 2, 2 * 100224},
        {"all noise: all stored", 100224, 4, 4 * 100224},
        {"a plane of one stored block", 65535, 1, 65535},
        {"a plane of two stored blocks", 65536, 1, 65536},
        {"a plane just past the sample", 16385, 1, 16385},
        {"one value of noise", 1, 4, 4},
        {"one smooth value", 1, 0, 0},
    };
    std::vector<unsigned char> out, scratch;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<unsigned char> in = planes(k.values, k.noise, k.values + 7u * static_cast<unsigned>(k.noise));
        kavu::l1b::deflate_planes(c.c, in.data(), in.size(), 4, out, scratch);
        EXPECT_TRUE(inflated(out, in.size()) == in);
        // Stored bytes cost five bytes a block; deflated ones shrink.
        EXPECT_GE(out.size(), k.stored) << "bytes " << out.size();
        EXPECT_LT(out.size(), k.stored + 5 * (k.stored / 65535 + 1) + (in.size() - k.stored) / 2 + 64)
            << "bytes " << out.size();
    }
    // No bytes at all: an empty stream that inflates to nothing.
    kavu::l1b::deflate_planes(c.c, nullptr, 0, 4, out, scratch);
    EXPECT_TRUE(inflated(out, 0).empty());
}

}  // namespace
