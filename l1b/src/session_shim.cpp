// Stand-in for libkavu's calibration sessions while the library has none:
// every calibration goes through the process-wide cache under one lock.
#include <mutex>
#include <new>

#include "kavu.h"
#include "session_shim.h"

struct kavu_cal_session {
    int unused;
};

namespace {
std::mutex &shim_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

kavu_cal_session *kavu_cal_session_new(void) noexcept { return new (std::nothrow) kavu_cal_session{0}; }
void kavu_cal_session_free(kavu_cal_session *s) noexcept { delete s; }
int32_t kavu_cal_session_calibrate(kavu_cal_session *s, const char *cal_path, int16_t syear, int16_t sday,
                                   int32_t smsec, int16_t eday, int32_t msec, int32_t u1, int32_t spix,
                                   int32_t npix, int32_t det, int32_t u2, int32_t u3, int32_t temp,
                                   const int16_t *counts, float *out) noexcept {
    if (!s) return -5;
    std::lock_guard<std::mutex> hold(shim_mutex());
    return calibrate_l1a_kavu(cal_path, syear, sday, smsec, eday, msec, u1, spix, npix, det, u2, u3, temp, counts,
                              out);
}
