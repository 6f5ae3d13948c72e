/*
 * Declares an opaque calibration session that its owner creates, passes to each calibration and
 * finally frees.
 */
#pragma once
#include <stdint.h>
typedef struct kavu_cal_session kavu_cal_session;
/* Returns null when allocation fails, without throwing. */
kavu_cal_session *kavu_cal_session_new(void) noexcept;
void kavu_cal_session_free(kavu_cal_session *s) noexcept;
/* A null session gives -5, with out left untouched. */
int32_t kavu_cal_session_calibrate(kavu_cal_session *s, const char *cal_path, int16_t syear, int16_t sday,
                                   int32_t smsec, int16_t eday, int32_t msec, int32_t u1, int32_t spix,
                                   int32_t npix, int32_t det, int32_t u2, int32_t u3, int32_t temp,
                                   const int16_t *counts, float *out) noexcept;
