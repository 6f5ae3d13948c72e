/*
 * kavu_sample.h - public interface of libkavu_sample, the sample data of the
 * KAVU processing programs: synthetic Level-1A granules made with the sample
 * calibration table's calibration, for demonstrations and tests.  It writes
 * its granules through libkavu_l1b (kavu_l1a_write) and computes with
 * libkavu.  This header is valid C89, C99, C11 and C++; the conventions of
 * kavu_l1b.h (err/errlen, result codes, whole-or-nothing outputs, threads)
 * hold for it.
 */
#ifndef KAVU_SAMPLE_H
#define KAVU_SAMPLE_H

#include <stddef.h>
#include <stdint.h>

#if defined(KAVU_SAMPLE_BUILDING) && defined(__GNUC__)
#define KAVU_SAMPLE_API __attribute__((visibility("default")))
#else
#define KAVU_SAMPLE_API
#endif

#ifdef __cplusplus
#define KAVU_SAMPLE_NOEXCEPT noexcept
extern "C" {
#else
#define KAVU_SAMPLE_NOEXCEPT
#endif

/*
 * kavu_l1a_synth - write a synthetic Level-1A granule: sea, land and cloud
 * defined as top-of-atmosphere reflectance (sea 0.01-0.12, vegetation and
 * soil 0.05-0.33, cloud 0.75-0.78 by band), seen from one circular
 * sun-synchronous orbit 705 km up (descending node at 10:30 mean local time,
 * anchored at the epoch 2021-06-21T10:00:00 UTC, when a granule of 960
 * lines is centred near 40 degrees north on the descending pass), turned
 * into radiance L = rho E0 cos(solar zenith) / (pi d^2) with the bands'
 * solar irradiance E0 (which the granule states), the solar zenith angle and
 * the Sun's distance d of each line, then into counts with the inverse of
 * the calibration of each detector element of the sample calibration
 * table's entry for that time, so that the calibrated image is free of
 * detector striping while the raw one is not.  The calibration is the
 * library's model applied to the sample entries in memory; no table is
 * written.  The orbit is one for all times: a granule starting where
 * another ends continues its orbit (its ephemeris and attitude are those
 * the longer granule would hold).
 *
 * out_path   HDF4 file to write (replaced atomically if present).
 * start_iso  granule start, UTC: "YYYY-MM-DDThh:mm:ss[.fff]" (a space may
 *            replace the T; a trailing Z is allowed), years 1-9999; null
 *            for 2021-06-21T10:00:00.000.
 * lines      scan lines, 1-100000, one every 180 ms, detector element
 *            line mod 96; the last line's time must lie in year 9999 at
 *            the latest (the granule format's limit), so a start late on
 *            9999-12-31 allows fewer lines.
 * pixels     pixels per band row, 1-1044, spread evenly over +-1.02 rad of
 *            cross-track scan.
 * seed       drives the detector noise and the attitude jitter; the same
 *            arguments always give the same file, byte for byte (HDF4
 *            records the path a file is written under, so out_path counts
 *            among them).  The scene is fixed to the ground, so granules of
 *            different times show the same geography.
 *
 * The counts are made on every core and written (kavu_l1a_write_blocks) a
 * block of 1024 lines at a time, so a granule of any length takes some
 * 60 MB of memory.
 *
 * Returns KAVU_L1B_OK, KAVU_L1B_BAD_ARGS (argument out of range, named in
 * err; a start no sample entry covers: "1990-01-01T00:00:00.000Z: no entry
 * of the sample calibration covers the start"), KAVU_L1B_BAD_OUTPUT or
 * KAVU_L1B_NO_MEMORY (the codes of kavu_l1b.h); on failure no file is left.
 * libkavu_l1b exports the same name, handing its calls on to this one.
 */
KAVU_SAMPLE_API int kavu_l1a_synth(const char *out_path, const char *start_iso, int lines, int pixels, uint64_t seed,
                                   char *err, size_t errlen) KAVU_SAMPLE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KAVU_SAMPLE_H */
