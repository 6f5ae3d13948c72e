// Choosing and loading the calibration entry that covers a data time.
#include "kavu.h"

extern "C" {
int32_t get_index_kavu(int32_t, int16_t, int16_t, int16_t, int32_t, int16_t *, int16_t *,
                       int32_t *) noexcept { return -2; }
int32_t get_cal_kavu(const char *, int16_t, int16_t, int16_t, int32_t, int16_t *, int16_t *,
                     int32_t *, float *, float *, float *, float *, float *, float *, float *,
                     float *, float *, float *) noexcept { return -1; }
}
