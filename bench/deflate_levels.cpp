// The compression levels of the product's chunks, side by side: every
// chunk of the per-pixel variables of a Level-1B product (the shuffled
// values HDF5's deflate filter compresses) compressed on one thread at each
// libdeflate level, at level 1 with the noisy planes stored (the writer's
// streams) and at zlib's levels 1 and 6, with the total size and the time
// (median of five passes).  The level of the writer (kDeflateLevel)
// was chosen from this table; docs/performance.md records it.
//
//   kavu_deflate_levels PRODUCT.nc
#include <hdf5.h>
#include <libdeflate.h>
#include <zlib.h>

#include "chunk_deflate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Every chunk of the variables, inflated: the bytes the filters compress.
std::vector<std::vector<unsigned char>> chunks_of(const char *file) {
    const char *names[] = {"latitude",
                           "longitude",
                           "solar_zenith_angle",
                           "solar_azimuth_angle",
                           "sensor_zenith_angle",
                           "sensor_azimuth_angle",
                           "calibrated",
                           "quality_flags"};
    std::vector<std::vector<unsigned char>> out;
    hid_t f = H5Fopen(file, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) return out;
    for (const char *name : names) {
        hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
        // A product without one of these variables still gives a table, built from the others.
        if (d < 0) continue;
        hid_t space = H5Dget_space(d);
        hsize_t n = 0;
        H5Dget_num_chunks(d, space, &n);
        for (hsize_t k = 0; k < n; ++k) {
            // H5Dget_chunk_info fills in the chunk's position and its stored, compressed size.
            // Both are needed next: the size for the buffer and the offset to name the chunk to
            // read. Three entries allow for variables of up to three dimensions.
            hsize_t offset[3] = {}, size = 0;
            unsigned mask = 0;
            haddr_t address = 0;
            H5Dget_chunk_info(d, space, k, offset, &mask, &address, &size);
            std::vector<unsigned char> stored(size);
            uint32_t filters = 0;
            // Reads the chunk as it lies in the file, without running HDF5's filters. Undoing only
            // the deflate step below leaves the bytes still shuffled, which is the form the
            // compressors are to be measured on.
            H5Dread_chunk(d, H5P_DEFAULT, offset, &filters, stored.data());
            // Sets a limit of 16 MiB per inflated chunk. A larger one, or one that is not a zlib
            // stream, makes uncompress fail and is left out of the totals.
            std::vector<unsigned char> plain(16 << 20);
            // Holds the capacity going in and the inflated size coming out.
            uLongf plain_size = plain.size();
            if (uncompress(plain.data(), &plain_size, stored.data(), stored.size()) != Z_OK) continue;
            plain.resize(plain_size);
            out.push_back(std::move(plain));
        }
        H5Sclose(space);
        H5Dclose(d);
    }
    H5Fclose(f);
    return out;
}

// Runs pass five times and returns the third of the sorted times, so one slow run does not move
// the result. Because pass is repeated, it has to reset any total it builds up.
template <typename Pass>
double median_seconds(Pass pass) {
    std::vector<double> t;
    for (int k = 0; k < 5; ++k) {
        const auto a = std::chrono::steady_clock::now();
        pass();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavu_deflate_levels PRODUCT.nc\n");
        return 2;
    }
    const auto chunks = chunks_of(argv[1]);
    if (chunks.empty()) {
        std::fprintf(stderr, "kavu_deflate_levels: %s: no chunks read\n", argv[1]);
        return 1;
    }
    size_t raw = 0, largest = 0;
    for (const auto &c : chunks) raw += c.size(), largest = std::max(largest, c.size());
    std::printf("%zu chunks, %.1f MB of values, one thread\n\n", chunks.size(), static_cast<double>(raw) / 1e6);
    std::printf("compressor          size MB   of values    time ms     MB/s\n");
    // One buffer serves every compressor. Deflate enlarges incompressible data only slightly, so
    // twice the largest chunk plus 1024 bytes leaves ample room; libdeflate returns 0 when the
    // output does not fit, which would make the total too small.
    std::vector<unsigned char> out(largest * 2 + 1024);
    for (int level = 1; level <= 12; ++level) {
        // Allocated once per level and outside the timed pass, so the times cover compression
        // alone.
        libdeflate_compressor *c = libdeflate_alloc_compressor(level);
        size_t size = 0;
        const double s = median_seconds([&] {
            // Without this reset the total would add up over the five passes.
            size = 0;
            for (const auto &chunk : chunks)
                size += libdeflate_zlib_compress(c, chunk.data(), chunk.size(), out.data(), out.size());
        });
        libdeflate_free_compressor(c);
        // The rate counts uncompressed bytes: 200 MB of values packed to 60 MB in 0.5 s prints
        // 30.0 %, 500.0 ms and 400 MB/s.
        std::printf("libdeflate %2d     %8.2f     %5.1f %%  %9.1f  %7.0f\n", level, static_cast<double>(size) / 1e6,
                    100.0 * static_cast<double>(size) / static_cast<double>(raw), s * 1e3,
                    static_cast<double>(raw) / 1e6 / s);
    }
    {
        // The writer's streams: level 1, leading noisy planes stored.
        libdeflate_compressor *c = libdeflate_alloc_compressor(1);
        // Declared outside the timed pass so that their storage can be reused from chunk to chunk.
        std::vector<unsigned char> stream, scratch;
        size_t size = 0;
        const double s = median_seconds([&] {
            size = 0;
            for (const auto &chunk : chunks) {
                kavu::l1b::deflate_planes(c, chunk.data(), chunk.size(), 4, stream, scratch);
                size += stream.size();
            }
        });
        libdeflate_free_compressor(c);
        std::printf("libdeflate 1, noise stored %5.2f     %5.1f %%  %9.1f  %7.0f   (the writer's)\n",
                    static_cast<double>(size) / 1e6, 100.0 * static_cast<double>(size) / static_cast<double>(raw),
                    s * 1e3, static_cast<double>(raw) / 1e6 / s);
    }
    for (int level : {1, 6}) {
        size_t size = 0;
        const double s = median_seconds([&] {
            size = 0;
            for (const auto &chunk : chunks) {
                // compress2 reads n as the capacity and overwrites it with the compressed size, so
                // it must be set again for each chunk. Unlike the libdeflate runs, each call also
                // sets up and releases its own compressor state, and that cost is part of the zlib
                // times.
                uLongf n = out.size();
                compress2(out.data(), &n, chunk.data(), chunk.size(), level);
                size += n;
            }
        });
        std::printf("zlib %2d           %8.2f     %5.1f %%  %9.1f  %7.0f\n", level, static_cast<double>(size) / 1e6,
                    100.0 * static_cast<double>(size) / static_cast<double>(raw), s * 1e3,
                    static_cast<double>(raw) / 1e6 / s);
    }
    return 0;
}
