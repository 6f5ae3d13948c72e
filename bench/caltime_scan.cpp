// Kept apart from the other benchmark units: HDF4's headers define many
// short macros.
#include "caltime_scan.h"

#include <cstdint>
#include <vector>

#include <hdf.h>

#include "calibration/model.h"

namespace kavu_bench {

long caltime_scan(const char *path) noexcept {
    const int32 file = Hopen(path, DFACC_READ, 0);
    if (file < 0) return -1;
    long result = -1;
    if (Vstart(file) >= 0) {
        const int32 ref = VSfind(file, kavu::kCalTime.name);
        const int32 vs = ref > 0 ? VSattach(file, ref, "r") : -1;
        if (vs >= 0) {
            const int32 n = VSelts(vs);
            if (n >= 0) {
                // Room for the widest field (int32) of every record.
                std::vector<uint8_t> buf(static_cast<size_t>(n) * 4 + 4);
                result = n;
                // The fields the selection reads, one per read.
                for (int f = 0; f < kavu::kCalTime.nlists && result >= 0; ++f) {
                    if (!kavu::kCalTime.lists[f].read) continue;
                    if (VSsetfields(vs, kavu::kCalTime.lists[f].fields) < 0 || VSseek(vs, 0) < 0 ||
                        VSread(vs, buf.data(), n, FULL_INTERLACE) != n) {
                        result = -1;
                    }
                }
            }
            VSdetach(vs);
        }
        Vend(file);
    }
    if (Hclose(file) < 0) result = -1;
    return result;
}

}  // namespace kavu_bench
