// The deflate filter's stream of one chunk, made faster where its bytes are
// noise.
#pragma once

#include <cstddef>
#include <vector>

struct libdeflate_compressor;

namespace kavu::l1b {

// The zlib stream (deflate, as HDF5's deflate filter writes and reads it)
// of `size` bytes made of `planes` byte planes of equal size, the shuffle
// filter's output: the low-order bytes of floating-point values first.
// Those planes at the front that deflate would hardly shrink (a sample of
// each from its start compresses to 90 % or more) go into the stream as
// deflate's stored blocks, as they are; the rest is deflated by `c`.  Any
// zlib reader inflates the stream to the input bytes.  The low bytes of the
// mantissas of geolocation and angles are noise: deflate spends as long on
// them as on all the other planes together and saves under 3 % of them.
// Writes the stream into `out` (resized to it); `scratch` is the sample's
// room.  std::bad_alloc when the compressor fails.
void deflate_planes(libdeflate_compressor *c, const unsigned char *in, size_t size, int planes,
                    std::vector<unsigned char> &out, std::vector<unsigned char> &scratch);

}  // namespace kavu::l1b
