#include "chunk_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kavu::l1b {

namespace {

// How much of a plane is tried, and what it must shrink to for the plane to
// be deflated.
constexpr size_t kSample = 16384;
constexpr size_t kKeepNumerator = 9, kKeepDenominator = 10;
// A stored block holds at most this many bytes (its length is 16 bits).
constexpr size_t kStoredMax = 65535;

bool worth_deflating(libdeflate_compressor *c, const unsigned char *plane, size_t n,
                     std::vector<unsigned char> &scratch) {
    const size_t sample = std::min(n, kSample);
    if (sample == 0) return true;
    // Room for a sample that shrinks to less than the threshold: a larger
    // result does not fit, and libdeflate then returns 0.
    scratch.resize(sample * kKeepNumerator / kKeepDenominator);
    return libdeflate_deflate_compress(c, plane, sample, scratch.data(), scratch.size()) != 0;
}

}  // namespace

void deflate_planes(libdeflate_compressor *c, const unsigned char *in, size_t size, int planes,
                    std::vector<unsigned char> &out, std::vector<unsigned char> &scratch) {
    const size_t plane = planes > 0 ? size / static_cast<size_t>(planes) : size;
    size_t stored = 0;
    for (int p = 0; p < planes && plane > 0; ++p) {
        if (worth_deflating(c, in + stored, plane, scratch)) break;
        stored += plane;
    }
    const size_t rest = size - stored;
    const size_t blocks = (stored + kStoredMax - 1) / kStoredMax;
    out.resize(2 + 5 * std::max<size_t>(blocks, 1) + stored + (rest ? libdeflate_deflate_compress_bound(c, rest) : 0) +
               4);
    unsigned char *o = out.data();
    // zlib's header: deflate with a 32 KiB window, the fastest level.
    *o++ = 0x78;
    *o++ = 0x01;
    // Stored blocks: a byte of header bits (the last block's BFINAL set
    // when nothing is deflated after them), the length and its complement,
    // little-endian, then the bytes.  Each ends on a byte boundary, where
    // the deflated part, itself a complete deflate stream, begins.
    auto stored_block = [&o](const unsigned char *bytes, size_t n, bool last) {
        *o++ = last ? 1 : 0;
        *o++ = static_cast<unsigned char>(n & 0xff);
        *o++ = static_cast<unsigned char>(n >> 8);
        *o++ = static_cast<unsigned char>(~n & 0xff);
        *o++ = static_cast<unsigned char>((~n >> 8) & 0xff);
        if (n > 0) std::memcpy(o, bytes, n);
        o += n;
    };
    for (size_t done = 0; done < stored; done += kStoredMax) {
        const size_t n = std::min(kStoredMax, stored - done);
        stored_block(in + done, n, done + n == stored && rest == 0);
    }
    if (size == 0) stored_block(in, 0, true);  // no bytes: one empty block, the last
    if (rest > 0) {
        const size_t room = static_cast<size_t>(out.data() + out.size() - o) - 4;
        const size_t n = libdeflate_deflate_compress(c, in + stored, rest, o, room);
        if (n == 0) throw std::bad_alloc();
        o += n;
    }
    // zlib's trailer: the Adler-32 of all the bytes, big-endian.
    const uint32_t adler = libdeflate_adler32(1, in, size);
    for (int k = 3; k >= 0; --k) *o++ = static_cast<unsigned char>(adler >> (8 * k));
    out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace kavu::l1b
