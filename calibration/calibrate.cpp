// Level-1A count calibration with the process-wide parameter cache.
#include "kavu.h"

extern "C" {
int32_t calibrate_l1a_kavu(const char *, int16_t, int16_t, int32_t, int16_t, int32_t, int32_t,
                           int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const int16_t *,
                           float *) noexcept { return -1; }
}
