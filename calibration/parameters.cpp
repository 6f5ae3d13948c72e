// Reading one entry of the calibration table file.
#include "kavu.h"

extern "C" {
int32_t read_parm_data_kavu(int32_t, int32_t, int32_t, float *, float *, float *, float *, float *,
                            float *, float *, float *, float *, float *) noexcept { return -2; }
}
