/*
 * kavu.h - public interface of libkavu.
 *
 * libkavu is a library of plain C-callable functions for the processing
 * programs of the KAVU imager: radiometric calibration of Level-1A counts,
 * calendar and time-scale routines, and celestial and Earth-ellipsoid
 * geometry.  This header is valid C89, C99, C11 and C++ and is the only
 * header a user needs.
 *
 * Conventions that hold for every function below
 * ----------------------------------------------
 *  - Argument order: integer and pointer arguments come first, floating-point
 *    arguments after them.  (On x86-64 System V the two kinds travel in
 *    separate registers, so this order does not change the binary interface.)
 *  - Time arguments of the astronomy and geometry functions are reduced
 *    Julian dates: the Julian date less 2,400,000, in days.  51545.0 is
 *    2000 January 1, 12:00; 15020.0 is 1899 December 31, 12:00.
 *  - Positions are Cartesian three-vectors (x, y, z) in metres, origin at the
 *    Earth's centre, z along the rotation axis.  Angles are in radians.
 *  - Earth ellipsoid: a = 6378136.3 m, e^2 = 0.00669438499958795,
 *    b = 6356751.600562937 m.
 *  - Message out-parameters (`char **msg`): optional.  On failure the function
 *    stores a pointer to a constant text owned by the library, valid for the
 *    life of the process, which the caller neither changes nor frees.  On
 *    success `*msg` is not written.  A null `msg` means no message is wanted.
 *  - An optional output array is skipped when its pointer is null.
 *  - No function logs, throws, or keeps a pointer to caller storage.
 *
 * State and threads
 * -----------------
 * Calibration state lives in sessions (section 1a).  calibrate_l1a_kavu()
 * uses the calling thread's default session, made on the thread's first call
 * and released when the thread exits, so threads never share a cache and
 * may calibrate at the same time; kavu_cal_session_calibrate() uses the
 * session it is given, which one thread at a time may use (different
 * sessions run in parallel).  A line calibrated from a loaded cache takes no
 * lock.
 *
 * HDF4 is not thread-safe.  Every entry of the library into HDF4 (a reload
 * of a cache, get_cal_kavu, get_index_kavu, read_parm_data_kavu) holds one
 * process-wide recursive lock, so reloads of different threads wait for one
 * another.  In a program with threads every HDF4 call of the program's own
 * belongs under that same lock (kavu_hdf4_lock(), section 1a), or it may
 * run while the library is inside HDF4 on another thread.
 *
 * The two time-scale offsets set by tcset() and read by tconv() are the only
 * other process-wide mutable state.  Each is stored and read whole, without
 * a lock, so tcset() and tconv() may be called from any threads at once:
 * one tconv() reads each offset it uses once, and its result is the one it
 * would give before or after each concurrent tcset().  Every other function
 * is reentrant and may run on any number of threads at once.
 *
 * Floating point
 * --------------
 * The library is built without contraction of multiply-add and without
 * fast-math, so every result follows the documented order of operations and
 * is reproducible to the last bit whatever -march the caller uses.
 */
#ifndef KAVU_H
#define KAVU_H

#include <stdint.h>
#include <time.h>

#if defined(KAVU_BUILDING) && defined(__GNUC__)
#define KAVU_API __attribute__((visibility("default")))
#else
#define KAVU_API
#endif

#ifdef __cplusplus
#define KAVU_NOEXCEPT noexcept
extern "C" {
#else
#define KAVU_NOEXCEPT
#endif

/* ======================================================================
 * 0. Names of the result codes and constants
 * ======================================================================
 *
 * Result codes of the calibration family (see section 1 for when each is
 * returned).
 */
#define KAVU_CAL_OK 0           /* success */
#define KAVU_CAL_NO_FILE (-1)   /* the file cannot be opened, is damaged or not a regular file */
#define KAVU_CAL_BAD_TABLE (-2) /* a table or field is missing or mis-typed */
#define KAVU_CAL_NO_ENTRY (-3)  /* no entry covers the data time */
#define KAVU_CAL_NO_MEMORY (-4) /* memory cannot be obtained (scratch, or a thread's cache) */
#define KAVU_CAL_BAD_ARGS (-5)  /* arguments outside their limits */

/*
 * The wording of each result code, the texts kavu_cal_strerror() returns
 * (also usable where a constant expression is needed, as in kavu.hpp).
 * Each completes a sentence about the calibration table named before it:
 * "cal.hdf: no entry covers the data time".
 */
#define KAVU_CAL_OK_TEXT "success"
#define KAVU_CAL_NO_FILE_TEXT "the file cannot be opened, is damaged or not a regular file"
#define KAVU_CAL_BAD_TABLE_TEXT "a table or field is missing or mis-typed"
#define KAVU_CAL_NO_ENTRY_TEXT "no entry covers the data time"
#define KAVU_CAL_NO_MEMORY_TEXT "memory for the calibration cannot be obtained"
#define KAVU_CAL_BAD_ARGS_TEXT "arguments outside their limits"
#define KAVU_CAL_UNKNOWN_TEXT "unknown calibration result"

/* Results of locate(). */
#define KAVU_LOCATE_HIT 0    /* the line of sight meets the ellipsoid in front */
#define KAVU_LOCATE_MISS 1   /* it misses the ellipsoid */
#define KAVU_LOCATE_BEHIND 2 /* the nearer intersection lies behind the sensor */

/* The failure value of tconv() and eanom(): a value no valid result takes. */
#define KAVU_FAIL_VALUE (-1e-20)

/* Earth ellipsoid, the numbers the library computes with. */
#define KAVU_EARTH_A 6378136.3            /* m, equatorial radius */
#define KAVU_EARTH_E2 0.00669438499958795 /* first eccentricity squared */
#define KAVU_EARTH_B 6356751.600562937    /* m, polar radius */

/* Reduced Julian dates: the Julian date less KAVU_RJD_OFFSET days. */
#define KAVU_RJD_OFFSET 2400000
#define KAVU_RJD_J2000 51545.0 /* 2000 January 1, 12:00 */

/* The instrument's dimensions. */
#define KAVU_NBANDS 8            /* spectral bands 0-7 */
#define KAVU_NDETECTORS 96       /* detector elements per band, 0-95 */
#define KAVU_SCAN_POSITIONS 1044 /* scan-modulation values per entry */

/*
 * The version of this header.  The library's build takes its own version
 * from here, so kavu_version() of a library built from this header gives
 * "KAVU_VERSION_MAJOR.KAVU_VERSION_MINOR.KAVU_VERSION_PATCH".  Within one
 * major version a later minor version only adds functions: a program built
 * with this header runs with any library of the same major version whose
 * minor version is at least KAVU_VERSION_MINOR.
 */
#define KAVU_VERSION_MAJOR 1
#define KAVU_VERSION_MINOR 3
#define KAVU_VERSION_PATCH 0

/*
 * kavu_version - the version of the library actually loaded, "1.3.0" for
 * instance: three decimal numbers (major, minor, patch) joined by dots, a
 * constant text owned by the library, valid for the life of the process.
 * A program checks that its header and the library it loaded agree by
 * comparing it with the KAVU_VERSION_* macros above.  Reentrant; never
 * fails.  (Version 1.2 added kavu_cal_strerror, kavu_cal_select_entry,
 * kavu_cal_read_entries, kavu_cal_read_params, kavu_cal_check_layout and
 * kavu_yday_to_rjd.)
 */
KAVU_API const char *kavu_version(void) KAVU_NOEXCEPT;

/* ======================================================================
 * 1. Instrument calibration
 * ======================================================================
 *
 * The instrument has 8 spectral bands (0-7) and 96 detector elements per
 * band (0-95).  The calibration table file is an HDF4 file with eight Vdata
 * tables whose record i all belong to calibration entry i:
 *
 *   CalTime      syear, sday (int16), smsec (int32), eyear, eday (int16),
 *                emsec (int32), entry_year, entry_day (int16); eyear = 0
 *                marks an open-ended entry
 *   Electronics  egain0..egain7, eoffset            (float32, 1 value each)
 *   Mirror       mirror0..mirror7                   (float32, 1 value each)
 *   Longterm     t_const0..7, t_linear0..7, t_quadratic0..7 (float32, 1 each)
 *   TempCorr     tempc0..tempc7                     (float32, 1 value each)
 *   Slopes       slope<b>_<dd>, 96 fields           (float32, 8 values each)
 *   DCs          dc<b>_<dd>, 96 fields              (float32, 8 values each)
 *   ScanMod      sm0, sm12, ..., sm1032, 87 fields  (float32, 12 values each)
 *
 * <b> is the band digit and <dd> the first element the field holds (00, 08,
 * ..., 88): slope3_16 holds elements 16-23 of band 3.  Fields are read by
 * name, so their order in the file does not matter.  Before a field is read
 * its stored type and its number of values per field are checked against
 * the ones above; any mismatch is a read failure (-2) and nothing is written
 * past any buffer.
 *
 * Parameter arrays, all single precision and owned by the caller:
 *   eoffset 1 value; egain, tempcorr, mirror, t_const, t_linear,
 *   t_quadratic 8 values (index band); slopes, dcs 768 values
 *   (index band * 96 + element); scan_mod 1044 values (scan position).
 *
 * Result codes of the calibration family (section 0 names them):
 *   KAVU_CAL_OK         0  success
 *   KAVU_CAL_NO_FILE   -1  the file cannot be opened, is not a regular file,
 *                          fails the file check of kavu_cal_check_file(),
 *                          or closing the file or its SD interface failed
 *   KAVU_CAL_BAD_TABLE -2  a table cannot be attached (also when its Vdata
 *                          header does not parse), its record count cannot
 *                          be obtained, a field is missing, has another type
 *                          or number of values than listed above, or the
 *                          record index lies outside the table
 *   KAVU_CAL_NO_ENTRY  -3  no entry covers the data time (also when CalTime
 *                          has no records)
 *   KAVU_CAL_NO_MEMORY -4  scratch memory for the entry selection cannot be
 *                          obtained, or (the first calibrate_l1a_kavu() of a
 *                          thread only) its default session
 *   KAVU_CAL_BAD_ARGS  -5  calibrate_l1a_kavu() and the functions of
 *                          section 1b only: arguments outside their limits
 *                          (see there)
 */

/*
 * kavu_cal_check_file - the check of a calibration table file's structure
 * that get_cal_kavu() makes before HDF4 reads the file, on its own.
 *
 * path  the file.
 * msg   message out-parameter, may be null.
 *
 * The file is read with open, fstat, pread and close only: no HDF4 call is
 * made, no HDF4 state is touched, and the file is not held open.  It must
 * be a regular file (the open does not wait on a FIFO), start with the HDF4
 * signature, have a chain of data-descriptor blocks that stays inside the
 * file and ends, descriptors that point inside the file, a version record
 * that fits HDF4's 92-byte buffer, and Vdata headers that parse as HDF4
 * writes them (every part within its length, known version, interlace and
 * number types, at most 256 fields whose sizes, offsets and orders agree
 * with one another and with the record size, names and classes of at most
 * 64 characters, both version copies equal).  HDF4 itself crashes, hangs
 * or loses memory on files that fail here.  A program that opens a table
 * itself (Hopen, Vinitialize) for read_parm_data_kavu() or get_index_kavu()
 * calls this first.  What the tables hold (which exist, their fields and
 * types) is not checked here: the readers check it where they read, and
 * kavu_cal_check_layout() reports it whole.
 *
 * Returns KAVU_CAL_OK, or KAVU_CAL_NO_FILE with *msg naming the first fault
 * found:
 *   "no file name given"                   path is null
 *   "no such file"
 *   "permission denied"
 *   "cannot be opened"                     any other reason the open failed
 *   "is a directory"
 *   "not a regular file (a FIFO, device or socket)"
 *   "cannot be read"
 *   "not an HDF4 file (no HDF4 signature)"
 *   "damaged: a block of data descriptors lies outside the file"
 *   "damaged: a block of data descriptors holds none"
 *   "damaged: the chain of data-descriptor blocks loops"
 *   "damaged: a data descriptor points outside the file"
 *   "damaged: the version record is longer than HDF4's 92 bytes"
 *   "damaged: a Vdata header does not parse"
 * Reentrant: any number of threads may check files at once.
 */
KAVU_API int32_t kavu_cal_check_file(const char *path, char **msg) KAVU_NOEXCEPT;

/*
 * read_parm_data_kavu - read the parameter set of one calibration entry.
 *
 * file_id  HDF4 file identifier from Hopen() with the Vdata interface already
 *          started (Vinitialize()); check the file with
 *          kavu_cal_check_file() before opening it, since HDF4's own open
 *          is not safe on every damaged file.
 * sd_id    SD interface identifier; accepted and not used.
 * entry    record number to read, counted from 0.
 * outputs  eoffset (1), egain (8), tempcorr (8), mirror (8), t_const (8),
 *          t_linear (8), t_quadratic (8), slopes (768), dcs (768),
 *          scan_mod (1044); none may be null.
 *
 * The tables are read in this order, each attached, read and detached:
 * Electronics (the first eight values to egain, the ninth to eoffset),
 * Mirror, Longterm (constants, linear, quadratic), TempCorr, Slopes, DCs,
 * ScanMod.
 *
 * Each table's Vdata header is checked, as kavu_cal_check_file() checks
 * them, before the table is attached: HDF4 would read a table whose header
 * is damaged (a field offset outside the record, say) from outside its
 * buffers.
 *
 * Returns KAVU_CAL_OK when every table was read, KAVU_CAL_BAD_TABLE at the
 * first table that cannot be attached or read (see the codes above; an
 * entry index outside a table's records and a damaged Vdata header are such
 * failures).  On KAVU_CAL_BAD_TABLE the outputs of the field lists read
 * before the failing one hold their new values and the outputs of the
 * failing and later lists are unchanged; Longterm counts as three lists in
 * the order constants, linear, quadratic (so a Longterm without quadratic
 * fields leaves t_const and t_linear filled).  Every Vdata attached is
 * detached again before return.  Runs under the HDF4 lock.
 */
KAVU_API int32_t read_parm_data_kavu(int32_t file_id, int32_t sd_id, int32_t entry, float *eoffset, float *egain,
                                     float *tempcorr, float *mirror, float *t_const, float *t_linear,
                                     float *t_quadratic, float *slopes, float *dcs, float *scan_mod) KAVU_NOEXCEPT;

/*
 * get_index_kavu - choose the calibration entry that covers a data time.
 *
 * file_id  HDF4 file identifier with the Vdata interface started.
 * syear, sday  start year and day of year (1 = 1 January) of the data.
 * eday     end day of year of the data.
 * msec     milliseconds of day of the data being calibrated.
 * cal_year, cal_day, cal_msec  out: start of the chosen entry.
 *
 * Reference time: the milliseconds are msec.  The year and day are syear and
 * sday when eday == sday or when msec > 43199999 (at or after 12:00);
 * otherwise the day is eday and the year syear, or syear + 1 when
 * eday < sday (the data crossed into a new year).
 *
 * Coverage of a record with start (Y0, D0, M0) and end (Y1, D1, M1) for the
 * reference time (ry, rd, rm):
 *   open-ended (Y1 == 0): the start is at or before the reference time;
 *   bounded, ry > Y0: the end is at or after the reference time;
 *   bounded, ry == Y0: Y1 > Y0, or Y1 == Y0, D0 <= rd and the end is at or
 *                      after the reference time (start milliseconds are not
 *                      compared);
 *   bounded, ry < Y0: never.
 * Records are examined from the last to the first, so the covering entry
 * with the highest index wins.  CalTime's Vdata header is checked before
 * the table is attached, as in read_parm_data_kavu().
 *
 * Returns the chosen index (>= 0) with the three outputs written, or
 * KAVU_CAL_BAD_TABLE (CalTime cannot be attached, counted or read, or its
 * header does not parse), KAVU_CAL_NO_ENTRY (nothing covers the reference
 * time or the table is empty), KAVU_CAL_NO_MEMORY (no scratch memory).  On
 * a negative result the outputs are unchanged.  The scratch memory is
 * released before return.  Runs under the HDF4 lock.
 */
KAVU_API int32_t get_index_kavu(int32_t file_id, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                                int16_t *cal_year, int16_t *cal_day, int32_t *cal_msec) KAVU_NOEXCEPT;

/*
 * get_cal_kavu - open a calibration table file, select the entry covering the
 * data time, read its parameters and close the file.
 *
 * cal_path  path of the calibration table file.
 * syear, sday, eday, msec, cal_year, cal_day, cal_msec  as get_index_kavu().
 * remaining outputs  as read_parm_data_kavu(), in the same order.
 *
 * Returns KAVU_CAL_OK on success; KAVU_CAL_NO_FILE when the file fails
 * kavu_cal_check_file() (nothing written, HDF4 not called: a null or
 * unopenable path, a directory, a FIFO, device or socket - refused before
 * any open that could wait -, a file that is not HDF4, or a damaged one: a
 * chain of data descriptors truncated, pointing outside the file or
 * looping, a version record longer than HDF4's 92 bytes, or a Vdata header
 * that does not parse as HDF4 writes it), when HDF4 cannot open it (nothing
 * written), or when closing the file or its SD interface fails, an SD
 * interface that could not be started counting as one that failed to close
 * (everything loaded is then written); otherwise the negative result of
 * get_index_kavu() (nothing written) or of read_parm_data_kavu() (entry
 * time and the parameters read so far written).  The file and its SD
 * interface are closed on every path, even when one of the two closes
 * fails, and never held open between calls.  Holds the HDF4 lock from the
 * open to the close (the structural check of the file before it, plain
 * reads of the file, runs outside the lock).
 */
KAVU_API int32_t get_cal_kavu(const char *cal_path, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                              int16_t *cal_year, int16_t *cal_day, int32_t *cal_msec, float *eoffset, float *egain,
                              float *tempcorr, float *mirror, float *t_const, float *t_linear, float *t_quadratic,
                              float *slopes, float *dcs, float *scan_mod) KAVU_NOEXCEPT;

/*
 * calibrate_l1a_kavu - calibrate the counts of one scan line, one detector
 * element, all eight bands.
 *
 * cal_path  path of the calibration table file.
 * syear, sday, smsec  start year, day of year and milliseconds of day of the
 *           data granule; together with cal_path they are the cache key.
 * eday      end day of year of the granule.
 * msec      milliseconds of the scan line from the midnight that begins
 *           the date syear, sday: the elapsed time below counts from that
 *           date.  A line after midnight of a granule that crosses it must
 *           not pass the milliseconds of its own day with the start's date
 *           (its elapsed time would fall back a day).  Either it carries
 *           its own date in syear, sday (the next year after day 365 or
 *           366) with msec of that day - the key changes once, at
 *           midnight, and the set is loaded for the new date, which the
 *           kavu command does - or it keeps the start's date with msec
 *           counted on past 86400000 - the key and the set stay those of
 *           the start.  Both give the same elapsed time to the bit.
 * unused_1, unused_2, unused_3  not used; pass anything.
 * spix      first pixel position, counted from 1; 0 or less counts as 1.
 * npix      number of pixel positions to calibrate, and the length of one
 *           band row of counts and out.
 * det       detector element 0-95; element 95 - det of slopes and dcs is used.
 * temp      temperature term; its low 16 bits are taken as a signed value.
 * counts    in: band by band, rows of npix counts: band b at pixel position
 *           j is index b * npix + j, for j = spix-1 .. spix-1+npix-1.  The
 *           array must hold 8 * npix + spix - 1 values (spix counted as at
 *           least 1).
 * out       out: same layout and size; only the indices above are written.
 *
 * Calibration, per band b with e = 95 - det and t the minutes from the
 * entry's start to the scan line (double):
 *   p = float(t_linear[b] * t + t_const[b] + t_quadratic[b] * (t * t))
 *   p = p * mirror[b]                       (single)
 *   k = tempcorr[b] * temp                  (single)
 *   G = float(p * (1 - k) * slopes[b*96+e] / divisor)      (double)
 *   out = clamp(count - dcs[b*96+e], 0, 1023) * G          (single)
 * The divisor is 3.17076 (bands 0-4, elements 0-47), 3.11499 (bands 0-4,
 * elements 48-95), 3.0843 (bands 5-7, elements 0-47) or 3.31671 (bands 5-7,
 * elements 48-95).
 *
 * t = ((D(syear, sday) - D(cal_year, cal_day)) * 86400000 - cal_msec + msec)
 * / 60000 with D the day number of a date: the day difference is exact for
 * every pair of 16-bit years (it does not wrap), the rest is double.
 *
 * Cache: the parameter set is kept in the calling thread's default session
 * and reloaded through get_cal_kavu() only when cal_path, syear, sday or
 * smsec differs from the thread's previous call (a change of eday or msec
 * alone does not reload), or when the previous load failed: a failed load
 * is retried by the next call and the cache is never used unless it loaded
 * completely.  Paths of 4096 bytes or more are never cached (each call
 * reloads).  Each thread's cache is empty until its first load, is forgotten
 * by kavu_cal_reset(), and is released when the thread exits.  The cache
 * compares the path, not the file: a table rewritten or replaced at the same
 * path is not noticed while the key stays the same (call kavu_cal_reset()
 * when a table may have changed).  Any number of threads may call at once;
 * a reload holds the HDF4 lock, a line from the cache takes no lock.
 *
 * Returns KAVU_CAL_OK on success (npix == 0 writes nothing and returns
 * KAVU_CAL_OK, after loading the set if the key asks for it);
 * KAVU_CAL_BAD_ARGS without touching the cache or writing anything when det
 * lies outside 0-95, npix is negative, or the last pixel position
 * (spix - 1 + npix - 1, spix counted as at least 1) exceeds 32767;
 * KAVU_CAL_NO_MEMORY when the thread's default session cannot be allocated
 * (its first call only; nothing written, the next call tries again);
 * otherwise the negative result of get_cal_kavu() (KAVU_CAL_NO_FILE to
 * KAVU_CAL_NO_MEMORY), and then no output value is written.
 */
KAVU_API int32_t calibrate_l1a_kavu(const char *cal_path, int16_t syear, int16_t sday, int32_t smsec, int16_t eday,
                                    int32_t msec, int32_t unused_1, int32_t spix, int32_t npix, int32_t det,
                                    int32_t unused_2, int32_t unused_3, int32_t temp, const int16_t *counts,
                                    float *out) KAVU_NOEXCEPT;

/*
 * kavu_cal_reset - forget the calling thread's default cache: the next
 * calibrate_l1a_kavu() of this thread reloads whatever its key.  Other
 * threads' caches and every session are untouched; the memory stays with
 * the thread.  A long-lived program that may see a table rewritten at the
 * same path calls it before each granule.  Does nothing on a thread that has
 * not calibrated yet.
 */
KAVU_API void kavu_cal_reset(void) KAVU_NOEXCEPT;

/*
 * kavu_cal_strerror - the meaning of a result code of the calibration
 * family, in words: KAVU_CAL_OK_TEXT ... KAVU_CAL_BAD_ARGS_TEXT (section 0)
 * for the codes 0 to -5, KAVU_CAL_UNKNOWN_TEXT for any other value.  A
 * constant text owned by the library, valid for the life of the process.
 * Reentrant; never fails.
 */
KAVU_API const char *kavu_cal_strerror(int32_t code) KAVU_NOEXCEPT;

/* ======================================================================
 * 1a. Calibration sessions and the HDF4 lock
 * ======================================================================
 *
 * A session holds one cached parameter set and its key, as the default
 * cache of calibrate_l1a_kavu() does, for callers that want no hidden state,
 * several granules' sets at once (one session each) or control over when
 * the memory (about 15 KB a session) is freed.  A session is used by one
 * thread at a time; any number of sessions may be used in parallel.
 */
typedef struct kavu_cal_session kavu_cal_session;

/*
 * kavu_cal_session_new - a new, empty session (the first calibration
 * loads).  Returns NULL when memory cannot be had.
 */
KAVU_API kavu_cal_session *kavu_cal_session_new(void) KAVU_NOEXCEPT;

/*
 * kavu_cal_session_free - release a session and its parameter set.  NULL is
 * a no-op.  The session must not be in use by another thread.
 */
KAVU_API void kavu_cal_session_free(kavu_cal_session *s) KAVU_NOEXCEPT;

/*
 * kavu_cal_session_calibrate - calibrate_l1a_kavu() with the session's cache
 * in place of the thread's default one: the same arguments in the same
 * order after the session, the same calibration, key, reload rules, results
 * and outputs.  Returns -5 also for a null session (nothing touched).  Never
 * allocates.  The reload holds the HDF4 lock; a line from the cache takes no
 * lock.
 */
KAVU_API int32_t kavu_cal_session_calibrate(kavu_cal_session *s, const char *cal_path, int16_t syear, int16_t sday,
                                            int32_t smsec, int16_t eday, int32_t msec, int32_t unused_1, int32_t spix,
                                            int32_t npix, int32_t det, int32_t unused_2, int32_t unused_3, int32_t temp,
                                            const int16_t *counts, float *out) KAVU_NOEXCEPT;

/*
 * kavu_cal_session_reset - forget the session's cached parameter set: its
 * next calibration reloads whatever its key.  NULL is a no-op.  As with the
 * default cache, a table rewritten at the same path is not noticed
 * otherwise.
 */
KAVU_API void kavu_cal_session_reset(kavu_cal_session *s) KAVU_NOEXCEPT;

/*
 * kavu_hdf4_lock, kavu_hdf4_unlock - take and release the process-wide lock
 * that every entry of the library into HDF4 holds.  HDF4 is not
 * thread-safe: in a program with threads every HDF4 call, the program's own
 * included (reading its L1A granules, for instance), belongs under this
 * lock, or it may run at the same time as a reload on another thread.  The
 * lock is recursive: a thread holding it may take it again and may call any
 * function of this library; it is released when unlocked as many times as
 * it was locked.  While one thread holds it, every other thread's reload
 * (and HDF4 call) waits, so a thread holding it must not wait for another
 * thread's calibration; lines from loaded caches go on.  Only the thread
 * holding the lock may unlock it; an unlock by any other thread does
 * nothing.  It is never destroyed, so it may be used at any time in the life
 * of the process.
 */
KAVU_API void kavu_hdf4_lock(void) KAVU_NOEXCEPT;
KAVU_API void kavu_hdf4_unlock(void) KAVU_NOEXCEPT;

/* ======================================================================
 * 1b. Calibration entries by path
 * ======================================================================
 *
 * What a program needs to know about a table besides the calibrated values
 * (which entry a time selects, each entry's validity period, an entry's
 * parameter set), without opening the file with HDF4 itself.  Each function
 * below checks the file as kavu_cal_check_file() does, opens it, reads and
 * closes it again, holding the HDF4 lock from the open to the close, just as
 * get_cal_kavu() does; its results are those get_cal_kavu() gives for the
 * same file: KAVU_CAL_NO_FILE when the file fails the check, HDF4 cannot
 * open it or closing it fails; KAVU_CAL_BAD_TABLE when a table read is
 * missing or damaged, or a field read is missing or of another type or
 * size than the layout of section 1 states.  None keeps the file open or
 * caches anything: any number of threads may call them at once (their HDF4
 * parts run one at a time).
 */

/* One record of CalTime: an entry's validity period and date. */
struct kavu_cal_entry {
    int32_t index;                 /* the record, counted from 0 */
    int16_t start_year, start_day; /* start: year, day of year (1 = 1 January) */
    int32_t start_msec;            /* start: milliseconds of day */
    int16_t end_year, end_day;     /* end; end_year 0 marks an open-ended entry */
    int32_t end_msec;
    int16_t entry_year, entry_day; /* date of the entry itself; both 0 when
                                      CalTime lacks the two fields or holds
                                      them other than as one int16 each (the
                                      calibration does not use them) */
};

/* One entry's parameter set, in the shapes of read_parm_data_kavu(). */
struct kavu_cal_params {
    float eoffset;
    float egain[KAVU_NBANDS];
    float tempcorr[KAVU_NBANDS];
    float mirror[KAVU_NBANDS];
    float t_const[KAVU_NBANDS];
    float t_linear[KAVU_NBANDS];
    float t_quadratic[KAVU_NBANDS];
    float slopes[KAVU_NBANDS * KAVU_NDETECTORS]; /* index band * 96 + element */
    float dcs[KAVU_NBANDS * KAVU_NDETECTORS];    /* index band * 96 + element */
    float scan_mod[KAVU_SCAN_POSITIONS];
};

/*
 * kavu_cal_select_entry - the entry a table selects for a data time, as
 * get_cal_kavu() and so calibrate_l1a_kavu() select it, with its whole
 * CalTime record and, if asked, its parameter set.
 *
 * cal_path  the calibration table file.
 * syear, sday, eday, msec  the data time, as get_index_kavu() takes it
 *           (calibrate_l1a_kavu() passes its own syear, sday, eday, msec).
 * entry     out: the chosen record; must not be null.
 * params    out, may be null: the chosen entry's parameter set, the one
 *           get_cal_kavu() reads.  When null the parameter tables are not
 *           read (nor checked).
 *
 * Returns KAVU_CAL_OK with entry (and params) written; otherwise what
 * get_cal_kavu() returns for these arguments (with params null, only the
 * failures of the selection and of the file: KAVU_CAL_NO_FILE,
 * KAVU_CAL_BAD_TABLE for CalTime, KAVU_CAL_NO_ENTRY, KAVU_CAL_NO_MEMORY)
 * KAVU_CAL_NO_MEMORY also when the buffer for params (about 15 KB) cannot
 * be had, and KAVU_CAL_BAD_ARGS when entry is null.  On failure neither
 * output is written.
 */
KAVU_API int32_t kavu_cal_select_entry(const char *cal_path, int16_t syear, int16_t sday, int16_t eday, int32_t msec,
                                       struct kavu_cal_entry *entry, struct kavu_cal_params *params) KAVU_NOEXCEPT;

/*
 * kavu_cal_read_entries - the CalTime records of a table, all or some.
 *
 * cal_path  the calibration table file.
 * first     the first record wanted, counted from 0.
 * count     the most records wanted; entries holds at least count.
 * entries   out: records first, first + 1, ... as long as both count and
 *           the table last; may be null when count is 0.
 * total     out: the number of records of CalTime; must not be null.
 *
 * Returns KAVU_CAL_OK with *total and min(count, *total - first) records
 * written (none when first >= *total); KAVU_CAL_BAD_ARGS (nothing written)
 * when first or count is negative, total is null, or entries is null while
 * count > 0; KAVU_CAL_NO_FILE; KAVU_CAL_BAD_TABLE when CalTime cannot be
 * attached or counted or one of its six period fields is missing or
 * mis-typed; KAVU_CAL_NO_MEMORY for the reading buffers.  On failure
 * nothing is written.  entry_year and entry_day follow the rule of struct
 * kavu_cal_entry.
 */
KAVU_API int32_t kavu_cal_read_entries(const char *cal_path, int32_t first, int32_t count,
                                       struct kavu_cal_entry *entries, int32_t *total) KAVU_NOEXCEPT;

/*
 * kavu_cal_read_params - the parameter set of entry `index` (counted from
 * 0), the one read_parm_data_kavu() reads for that record.
 *
 * Returns KAVU_CAL_OK with *params written; KAVU_CAL_BAD_ARGS when params
 * is null or index negative; KAVU_CAL_NO_FILE; KAVU_CAL_BAD_TABLE when a
 * parameter table or field is missing or mis-typed or index lies outside
 * its records; KAVU_CAL_NO_MEMORY when the reading buffer (about 15 KB)
 * cannot be had.  On failure *params is not written.
 */
KAVU_API int32_t kavu_cal_read_params(const char *cal_path, int32_t index,
                                      struct kavu_cal_params *params) KAVU_NOEXCEPT;

/*
 * kavu_cal_check_layout - a calibration table file's tables and fields
 * against the layout of section 1, finding by finding, for a report to the
 * person who made the file.
 *
 * cal_path  the calibration table file.
 * report    called once per finding, in the order found, with user, the
 *           kind of finding and its text (a sentence without a final
 *           period, valid only during the call); must not be null.
 * user      passed to report as it is.
 *
 * Kinds:
 *   KAVU_CAL_REPORT_TABLE    a table of the layout that the file holds:
 *                            "CalTime      4 records, 8 fields" (the name
 *                            padded to 12 characters)
 *   KAVU_CAL_REPORT_WARNING  a deviation the library does not mind: a field
 *                            it does not read (CalTime's entry_year and
 *                            entry_day) missing, defined twice or of another
 *                            type or size, the text ending "(the library
 *                            does not read it)"
 *   KAVU_CAL_REPORT_PROBLEM  one that makes reading fail:
 *                            "table ScanMod is missing",
 *                            "table Slopes has 1 records, CalTime has 2",
 *                            "table CalTime has no records: no data time
 *                            can be calibrated",
 *                            "table X: its record count cannot be obtained",
 *                            "table Mirror: field mirror3 is missing",
 *                            "table Mirror: field mirror3 is float64,
 *                            expected float32",
 *                            "table DCs: field dc2_16 holds 4 values per
 *                            record, expected 8",
 *                            "table CalTime: field sday is defined 2 times;
 *                            only the first is read"
 * Tables are examined in the order of section 1, each table's fields in
 * the order the readers read them.  The values themselves are not looked
 * at (read them with kavu_cal_read_entries() and kavu_cal_read_params()).
 *
 * Returns KAVU_CAL_OK when no problem was reported, KAVU_CAL_BAD_TABLE when
 * at least one was, KAVU_CAL_NO_FILE as the functions above (report is then
 * not called; kavu_cal_check_file() names the fault), KAVU_CAL_BAD_ARGS when
 * report is null.  report runs on the calling thread while this function
 * holds the HDF4 lock: it may call this library but must not wait for
 * another thread that does, and must return normally (a C++ report catches
 * its exceptions).
 */
#define KAVU_CAL_REPORT_TABLE 0
#define KAVU_CAL_REPORT_WARNING 1
#define KAVU_CAL_REPORT_PROBLEM 2
typedef void (*kavu_cal_report_fn)(void *user, int kind, const char *text);
KAVU_API int32_t kavu_cal_check_layout(const char *cal_path, kavu_cal_report_fn report, void *user) KAVU_NOEXCEPT;

/* ======================================================================
 * 2. Calendar and Julian dates
 * ====================================================================== */

/*
 * daysInYear - 366 for a leap year, else 365.  The Gregorian rule (divisible
 * by 4 and not by 100, or by 400) is applied to every year, year 0 and
 * negative years included.
 */
KAVU_API int daysInYear(int year) KAVU_NOEXCEPT;

/*
 * daysInMonth - length of month 1-12 of the year: 29 for February of a
 * (Gregorian-rule) leap year; month 0 gives -1.  Months outside 0-12 give -1.
 */
KAVU_API int daysInMonth(int year, int month) KAVU_NOEXCEPT;

/*
 * getCalDay - month and day of month of a day of year (1 = 1 January),
 * Gregorian leap-year rule.  A day of year of 0 or less gives month 1 with
 * that value as day of month (0 -> 1/0); a day past the year's end gives
 * month 13 with the days beyond the year (day 366 of a common year -> 13/1).
 * Writes *month and *mday (neither may be null); always returns 0.
 */
KAVU_API int getCalDay(int year, int yday, int *month, int *mday) KAVU_NOEXCEPT;

/*
 * getJulianDay - day of year (1-366) of a calendar date, Gregorian leap-year
 * rule; -1 when the month is outside 1-12 or the day outside the month.
 */
KAVU_API int getJulianDay(int year, int month, int mday) KAVU_NOEXCEPT;

/*
 * julday - Julian day number of a calendar date: the Julian date at noon.
 * Dates up to 4 October 1582 are in the Julian calendar, from 15 October
 * 1582 in the Gregorian; 5-14 October 1582 are reckoned as Julian dates.
 * Years have no year 0: -1 is 1 BC, -4713 is 4713 BC.  Month and day are not
 * checked and carry over (month 13 is January of the next year, month 0
 * December of the year before, day 0 the last day of the previous month).
 * Days carry by any amount (the calendar is chosen by the fields as given);
 * months only from -9 to 14: further out the 30.6001-day month arithmetic
 * drifts from whole years by a day or more.
 * Returns the day number, or -1 for year 0 and for a date whose day number
 * does not fit in an int (note that 31 December 4714 BC also has the number
 * -1).  The integer arithmetic is exact (64-bit) for every argument value, so
 * every date from 16 March 5,884,203 BC (INT_MIN) to 3 June 5,874,898
 * (INT_MAX) has its number.
 * Reference points: 0 = 1 January 4713 BC, 2299161 = 15 October 1582,
 * 2451545 = 1 January 2000.
 */
KAVU_API int julday(int year, int month, int mday) KAVU_NOEXCEPT;

/*
 * caldat - calendar date of a Julian day number, the inverse of julday():
 * Julian calendar up to 2299160 (4 October 1582), Gregorian from 2299161.
 * Never gives year 0.  Writes all three outputs on every call; none may be
 * null.  Every int is a valid day number: the result is a real date (month
 * 1-12, day within the month) and julday(caldat(j)) == j for every j from
 * INT_MIN to INT_MAX.  (Below -1401, 1 March 4717 BC, the years are found by
 * flooring; the classical truncation toward zero would give invalid dates
 * such as 31 February there.)
 */
KAVU_API void caldat(int jd, int *year, int *month, int *mday) KAVU_NOEXCEPT;

/*
 * tmtojul - reduced Julian date of a broken-down time.  Reads tm_sec,
 * tm_min, tm_hour, tm_mday, tm_mon (0-11) and tm_year (years since 1900);
 * ignores every other field.  No time zone or time scale is applied.  Fields
 * are not checked and carry over (tm_sec 60 is the next minute).
 * Result = s / 86400 + (julday - 2400000) - 0.5 with s the seconds of day
 * (hour * 60 + min) * 60 + sec.  The date is not checked: where julday()
 * gives -1 (year 0, tm_year = -1900, or a date whose day number does not
 * fit in an int) the result is s / 86400 - 2400001.5.  No field value can
 * overflow; the result is always finite.  tm must not be null.
 */
KAVU_API double tmtojul(const struct tm *tm) KAVU_NOEXCEPT;

/*
 * jultotm - broken-down time of a reduced Julian date, rounded to the nearest
 * millisecond (halves up) and then truncated to the second.  Writes tm_sec,
 * tm_min, tm_hour, tm_mday, tm_mon, tm_year and sets tm_isdst to 0; no other
 * field changes.  An instant less than half a millisecond before midnight
 * keeps its date with tm_hour 24.  For dates before 16 November 1858 0:00
 * (rjd < -0.5) the day is rounded down, so the time fields are never
 * negative.  The day number floor(rjd + 0.5) + 2400000 must fit in an int
 * (-2,149,883,648 <= rjd + 0.5 < 2,145,083,648); for a NaN, infinite or
 * out-of-range rjd the six fields are all set to -1 (and tm_isdst to 0).
 * tm must not be null.
 */
KAVU_API void jultotm(struct tm *tm, double rjd) KAVU_NOEXCEPT;

/*
 * itojul - reduced Julian date of a packed date YYMMDD (YY 50-99 is
 * 1950-1999, 00-49 is 2000-2049; digits above the sixth ignored) and a
 * packed time HHMMSSmmm (digits above the ninth ignored).  Digits are taken
 * with truncating division and remainder (a negative input gives negative
 * fields).  Fields carry over arithmetically (75 minutes is 1 h 15 min, month
 * 13 is January of the next year, time 240000000 is the next midnight).
 * Defined and finite for every pair of ints.
 */
KAVU_API double itojul(int date, int time) KAVU_NOEXCEPT;

/*
 * jultoi - packed date YYMMDD ((year mod 100) * 10000 + month * 100 + day)
 * and packed time HHMMSSmmm of a reduced Julian date, rounded to the nearest
 * millisecond.  Hour 24, day rounding and the valid range as jultotm(); the
 * packed date is meaningful for 1950-2049 only (year mod 100 is C's
 * truncating remainder, negative for BC years).  For a NaN, infinite or
 * out-of-range rjd both outputs are -1, which no valid instant produces.
 * Both outputs are written on every call; neither may be null.
 */
KAVU_API void jultoi(int *date, int *time, double rjd) KAVU_NOEXCEPT;

/*
 * kavu_yday_to_rjd - reduced Julian date of a scan line's time given as a
 * year, a day of year (1 = 1 January) and milliseconds of day, the form of
 * Level-1A time stamps.
 *
 * Result = (double(J - 2400000) - 0.5) + msec / 86400000.0, in double in
 * that order, with J = julday(year, month, mday) and month, mday those
 * getCalDay() gives for yday (so dates before 15 October 1582 are numbered
 * in the Julian calendar, as julday() numbers them): whole days are exact,
 * the millisecond fraction is rounded once in its division and the sum once
 * more.  The fields are not checked and carry over (day 0 is 31 December
 * of the year before, day 366 of a common year 1 January of the next, msec
 * 86400000 the next midnight, a negative msec the day before).  Where
 * julday() gives -1 (year 0, a date whose day number does not fit in an
 * int) the result is msec / 86400000.0 - 2400001.5.  Always finite.  The
 * Level-1B processor dates its scan lines with it.  Reentrant.
 */
KAVU_API double kavu_yday_to_rjd(int year, int yday, int32_t msec) KAVU_NOEXCEPT;

/* ======================================================================
 * 3. Time scales, Earth rotation and the Sun
 * ====================================================================== */

/*
 * tconv - convert a reduced Julian date between UTC, UT1 and TDT.
 *
 * spec  "<in>:<out>", each of "utc", "ut1", "tdt" (lower case, exactly seven
 *       characters); must not be null.
 * msg   message out-parameter, may be null.
 * t     reduced Julian date in the input scale.
 *
 * Every conversion goes through TDT.  TDT - UTC is the offset set with
 * tcset("tdt-utc") or, while none is set (or it was set to zero), the
 * built-in cubic 68.215 + 104.011 T + 26.763 T^2 - 44.177 T^3 seconds with T
 * the Julian centuries of t (as given, in the input scale) from 51545.0.
 * The cubic is evaluated as it stands however far t is from 2000 (it gives
 * 35.144 s at 1900); set an offset for a better value.  UT1 - UTC is the
 * offset set with tcset("ut1-utc"), 0 at load.  "utc:utc" and "ut1:ut1" go
 * to TDT and back, so may differ from t in the last place; "tdt:tdt" returns
 * t.  A NaN t gives NaN and an infinite t NaN or infinity, not a failure.
 *
 * Returns the converted reduced Julian date, or KAVU_FAIL_VALUE (-1e-20) on
 * failure with *msg:
 *   "conversion spec should be <inp_type>:<out_type>"  length not 7 or no ':'
 *   "input type should be utc | ut1 | tdt"
 *   "output type should be utc | ut1 | tdt"
 * Reads each process-wide offset it uses once, without a lock: safe from
 * any thread, also while others call tcset() (the result then uses either
 * the offset before or the offset after such a call, never a mixture).
 */
KAVU_API double tconv(const char *spec, char **msg, double t) KAVU_NOEXCEPT;

/*
 * tcset - set one process-wide time-scale offset.
 *
 * identifier  "tdt-utc" or "ut1-utc" exactly; must not be null.
 * msg         message out-parameter, may be null.
 * offset      seconds: TDT - UTC or UT1 - UTC.  Setting "tdt-utc" to 0 (or
 *             -0) returns to the built-in polynomial.  The value is not
 *             checked: a NaN or infinite offset is held and makes the
 *             conversions that use it NaN or infinite until replaced.
 *
 * Returns 0, or -1 with "identifier should be tdt-utc | ut1-utc" and both
 * offsets unchanged.  The offsets are process-wide, start at 0.0 and hold
 * until the next tcset() or the end of the process.  Each is stored whole,
 * without a lock: tcset() may be called from any thread, while others call
 * tconv() or tcset(); of two calls on one offset at the same time one wins.
 */
KAVU_API int tcset(const char *identifier, char **msg, double offset) KAVU_NOEXCEPT;

/*
 * obliq - mean obliquity of the ecliptic and its rate at reduced Julian date
 * t (no time-scale conversion).  Obliquity 84381.4119 - 46.815 T - 0.00059 T^2
 * + 0.001813 T^3 arc-seconds, T Julian centuries from 51545.0.
 *
 * eps     out, radians (0.40909 at 2000); may be null (then not computed).
 * epsdot  out, radians per day (about -6.214e-9); may be null (then not
 *         computed).
 *
 * The cubic is evaluated as it stands however far t is from 2000.  A NaN t
 * stores NaN.
 */
KAVU_API void obliq(double *eps, double *epsdot, double t) KAVU_NOEXCEPT;

/*
 * gmha - Greenwich mean hour angle (Greenwich mean sidereal time as an angle,
 * IAU 1982) at reduced Julian date t, radians in [0, 2*pi).  t is used as
 * given, without time-scale conversion; pass UT1 for sidereal time.  The
 * angle is formed before it is reduced, so its absolute precision falls
 * with the distance from 2000 (a few 1e-11 rad a century away, a few 1e-10
 * rad ten centuries away).  A t that is not finite gives NaN, and so does
 * a finite t so far from 2000 (|t - 51545| above about 2.6e110 days) that
 * the cubic overflows.
 */
KAVU_API double gmha(double t) KAVU_NOEXCEPT;

/*
 * gmhadot - rate of the Greenwich mean hour angle at reduced Julian date t,
 * radians per day (about 6.30038810); not normalised.  t is used as given.
 * A NaN t gives NaN; for an infinite t the result is -inf.
 */
KAVU_API double gmhadot(double t) KAVU_NOEXCEPT;

/*
 * sunpos - the Earth-to-Sun vector at reduced Julian date t, metres, in the
 * frame of the mean equator and equinox of date (x to the mean equinox, z to
 * the mean north pole), from a low-precision Newcomb theory (no nutation,
 * aberration or light time; ecliptic latitude zero).  t is used as given,
 * without time-scale conversion.  Over 1900-2100 the direction stays within
 * about 0.004 degrees and the distance within about 2.2e-5 au of a modern
 * geometric ephemeris; far outside that span the result is only formal.
 *
 * sun  out, three doubles, metres (about 1.47e11 to 1.52e11 from the origin).
 * msg  message out-parameter, may be null; passed on to eanom(), and not
 *      written by sunpos() itself.
 *
 * Returns 0, or -1 when eanom() fails: "eanom - non-elliptic orbit" once the
 * eccentricity polynomial leaves [0, 1] (t above about 8,587,431 or below
 * about -20,674,415, and t infinite), "eanom: eccentric anomaly iteration
 * failed to converge" for a NaN t.  On failure sun is not written.
 */
KAVU_API int sunpos(double sun[3], char **msg, double t) KAVU_NOEXCEPT;

/*
 * eanom - eccentric anomaly E (radians) solving E - e sin E = M.
 *
 * msg           message out-parameter, may be null.
 * mean_anomaly  M, radians, any finite value (not reduced: E follows M
 *               into the same turn).
 * eccentricity  e, in [0, 1]; both limits pass (e = 0 returns M exactly).
 *
 * Newton's method from E = M, at most 100 steps, the derivative taken at the
 * half-corrected point E - f/2; stops after the second step that changes E
 * by less than 1e-12 and returns the latest iterate if at least one did.
 * The iteration is the definition of E: its steps and its failures are part
 * of the result, and a failure is reported, never a wrong E.  It can fail
 * for finite arguments in three places (measured over dense grids):
 *  - e at or within about 1e-8 of 1, with M at or near a multiple of 2*pi,
 *    where the derivative 1 - e cos E vanishes at the root and the steps
 *    from E = M overshoot and wander: at e = 1 it fails for M = 0 (the
 *    first step is 0/0), for M a multiple of 2*pi, for 0 < |M| below about
 *    5e-9, and at scattered M up to about 0.04 from a multiple of 2*pi;
 *  - rarely for other e close to 1 (e = 0.989, M = +-12.49 is one case);
 *  - |M| above about 8192, where neighbouring doubles lie more than 1e-12
 *    apart and the iterate may alternate between two of them; reduce M into
 *    one turn first (sunpos passes M in [0, 2*pi) and e below 0.02, and
 *    never fails there).
 * Returns E, or KAVU_FAIL_VALUE (-1e-20) on failure with *msg:
 *   "eanom - non-elliptic orbit"  e < 0 or e > 1 (infinities included)
 *   "eanom: eccentric anomaly iteration failed to converge"  no step of 100
 *       changed E by less than 1e-12: a NaN e or M, an infinite M, or one
 *       of the cases above
 */
KAVU_API double eanom(char **msg, double mean_anomaly, double eccentricity) KAVU_NOEXCEPT;

/* ======================================================================
 * 4. Earth-ellipsoid geometry
 * ====================================================================== */

/*
 * ctogd - geodetic latitude, longitude and height of a Cartesian position,
 * and optionally the partial derivatives.
 *
 * pos       in: position, metres.  Must not overlap geod or partials.
 * geod      out: latitude [-pi/2, pi/2], longitude [-pi, pi) (an exact +pi
 *           comes out as -pi), both radians, and height above the ellipsoid
 *           along the normal, metres.
 * partials  out, may be null: 3x3 matrix row by row; rows latitude,
 *           longitude, height; columns d/dx, d/dy, d/dz of pos (rad/m, m/m).
 * gha       radians: eastward angle from pos's x axis to the Greenwich
 *           meridian (gmha() for a celestial frame, 0 for Earth-fixed); any
 *           value, it is subtracted from the longitude.
 *
 * Fixed-point iteration on the z intercept of the normal, ended when two
 * passes agree to 1e-14 relative (at most seven passes from 5 km below the
 * surface to 40,000 km above).  Deep inside the Earth near the axis the
 * iteration converges extremely slowly; it is capped at 1000 passes and
 * then returns the last pass's values, which are finite.
 *
 * The height row of partials is pos / (N + h): its z element is z/(N + h),
 * not the exact dh/dz = sin(lat); the two differ by the factor
 * (N(1 - e^2) + h) / (N + h), which is 1 - e^2 at the surface.
 *
 * Degenerate input gives NaN in the outputs that depend on it: at the
 * origin latitude and height are NaN; on the polar axis the x and y
 * partials of latitude and longitude are NaN.  A NaN component or an
 * infinite z (or |z| above about 1.786e308 m, where z - delta overflows)
 * gives NaN latitude and height; an infinite x or y with finite z, or a
 * component large enough (about 1e154 m) for its square to overflow, gives
 * latitude 0 and height +inf; positions within about 1e-154 m of the
 * centre, whose squares underflow, behave like the origin; a non-finite gha
 * gives a NaN longitude.  Every call returns, after at most the 1000 passes above.
 * Nothing is reported.
 */
KAVU_API void ctogd(const double pos[3], double geod[3], double partials[9], double gha) KAVU_NOEXCEPT;

/*
 * ctotc - azimuth, elevation and range of a target seen from a station, and
 * optionally the partial derivatives.
 *
 * pos       in: target position, metres, in the frame described by gha.
 * station   in: station latitude, longitude (radians, any value) and height
 *           (metres) on the ellipsoid.
 * topo      out: azimuth from north through east [0, 2*pi), elevation
 *           [-pi/2, pi/2] (radians), range (metres).
 * partials  out, may be null: 3x3 matrix row by row; rows azimuth,
 *           elevation, range; columns d/dx, d/dy, d/dz of pos.
 * gha       radians, as in ctogd().
 *
 * All inputs are read before any output is written: topo and partials may
 * overlap pos or station, but not each other.  A target straight above or
 * below the station gives NaN azimuth and elevation partials; a target at
 * the station gives range 0 and NaN elevation.  A NaN input gives NaN
 * outputs and NaN partials; so does an infinite one, except that an
 * infinite x or y of pos seen from a station whose local east and north
 * axes have no zero component keeps a finite azimuth with range +inf (at
 * latitude 0, or where longitude + gha is a multiple of pi/2, 0 * inf makes
 * everything NaN).
 */
KAVU_API void ctotc(const double pos[3], const double station[3], double topo[3], double partials[9],
                    double gha) KAVU_NOEXCEPT;

/*
 * locate - where a sensor's line of sight meets the Earth ellipsoid.
 *
 * state     in: sensor position (m) then velocity (any unit; only its
 *           direction matters), Earth-centred, z the polar axis.
 * attitude  in: pitch (about the orbital frame's y), roll (about x), yaw
 *           (about z), radians, in that order.
 * look      in: along-track tilt (about y), cross-track scan (about x),
 *           radians.
 * ground    out: the nearer intersection, metres, same frame as state.
 *
 * The orbital frame has z down the geodetic nadir through the sensor and x
 * forward along the track.  Positive tilt or pitch looks forward; positive
 * scan or roll looks towards the orbit normal's side.
 *
 * Returns KAVU_LOCATE_HIT (0) when the line of sight meets the ellipsoid in
 * front of the sensor (ground written; a tangent ray or a sensor on the
 * surface counts); KAVU_LOCATE_MISS (1) when it misses (ground unchanged);
 * KAVU_LOCATE_BEHIND (2) when the nearer intersection lies behind the
 * sensor, e.g. a sensor inside the ellipsoid (ground unchanged).  A zero
 * velocity, a velocity along the nadir or a sensor at the centre leaves the
 * frame undefined: NaN is written to ground and KAVU_LOCATE_HIT returned.  So
 * does a NaN or infinite argument, or a position large enough (about
 * 1e154 m) for its squares to overflow.
 */
KAVU_API int locate(const double state[6], const double attitude[3], const double look[2],
                    double ground[3]) KAVU_NOEXCEPT;

/*
 * Array forms.  Each does for n elements what the scalar function above does
 * for one, and each element's outputs are bit for bit those of the scalar
 * call on that element: the same pass count and cap of ctogd's iteration,
 * the same infinities and NaNs, the same outputs left unwritten.  (Of a NaN
 * only its being NaN is promised, here as in the scalar functions: which of
 * two NaN operands an operation passes on, and so the sign and payload of
 * the result, depends on how the compiler orders the operands.)  The
 * arithmetic runs on several elements at once in the processor's vector
 * unit (AVX-512, AVX2 or SSE2, the widest the processor has, chosen once per
 * process; the result never depends on which); asin, atan2, sin and cos are
 * the scalar functions' own calls, one per element.
 *
 * Common to them all: n is the number of elements; n = 0 writes nothing
 * and a negative n does nothing.  Arrays hold their elements one after the
 * other, each laid out as the scalar function takes it (pos: x, y, z of
 * element 0, then of element 1, ...; partials: nine doubles per element),
 * at the natural alignment of their type; no other alignment is needed.
 * The arrays must not overlap one another.  No allocation; the only state
 * is the choice of vector unit, made once (thread-safely) by the first
 * call: these functions are reentrant and may run on any number of threads
 * at once.
 */

/*
 * ctogd_n - ctogd() of n positions.
 *
 * n         number of positions.
 * pos       in: 3n doubles, the positions, metres.
 * geod      out: 3n doubles, latitude, longitude, height of each position.
 * partials  out, may be null: 9n doubles, each position's matrix as ctogd()
 *           writes it; nothing is written to it when null.
 * gha       radians, as in ctogd(); the same for every position.
 *
 * Element i is what ctogd(pos + 3i, geod + 3i, partials + 9i, gha) writes
 * (partials null for every element when partials is null).
 */
KAVU_API void ctogd_n(int64_t n, const double *pos, double *geod, double *partials, double gha) KAVU_NOEXCEPT;

/*
 * ctotc_n - ctotc() of n targets seen from one station.
 *
 * n         number of targets.
 * pos       in: 3n doubles, the target positions, metres.
 * station   in: the station's latitude, longitude and height, as in ctotc();
 *           the same for every target.
 * topo      out: 3n doubles, azimuth, elevation, range of each target.
 * partials  out, may be null: 9n doubles, each target's matrix as ctotc()
 *           writes it; nothing is written to it when null.
 * gha       radians, as in ctotc(); the same for every target.
 *
 * Element i is what ctotc(pos + 3i, station, topo + 3i, partials + 9i, gha)
 * writes.  Unlike ctotc(), the outputs must not overlap the inputs.
 */
KAVU_API void ctotc_n(int64_t n, const double *pos, const double station[3], double *topo, double *partials,
                      double gha) KAVU_NOEXCEPT;

/*
 * ctotc_stations_n - ctotc() of one target seen from n stations: the Sun or
 * a spacecraft seen from every pixel of a scan line.
 *
 * n         number of stations.
 * pos       in: the target's position, metres, as in ctotc(); the same for
 *           every station.
 * station   in: 3n doubles, each station's latitude, longitude (radians)
 *           and height (metres), as in ctotc().
 * topo      out: 3n doubles, azimuth, elevation, range of the target from
 *           each station.
 * partials  out, may be null: 9n doubles, each station's matrix as ctotc()
 *           writes it; nothing is written to it when null.
 * gha       radians, as in ctotc(); the same for every station.
 *
 * Element i is what ctotc(pos, station + 3i, topo + 3i, partials + 9i, gha)
 * writes.  Unlike ctotc(), the outputs must not overlap the inputs.
 */
KAVU_API void ctotc_stations_n(int64_t n, const double pos[3], const double *station, double *topo, double *partials,
                               double gha) KAVU_NOEXCEPT;

/*
 * locate_n - locate() of n look directions from one sensor state and
 * attitude: one scan line.
 *
 * n         number of look directions.
 * state     in: sensor position and velocity, as in locate().
 * attitude  in: pitch, roll, yaw, as in locate().
 * look      in: 2n doubles, tilt and scan of each look direction.
 * ground    out: 3n doubles; element i is written only where status[i] is 0
 *           (KAVU_LOCATE_HIT), and left unchanged on a miss or behind.
 * status    out: n ints, each element's result of locate():
 *           KAVU_LOCATE_HIT, KAVU_LOCATE_MISS or KAVU_LOCATE_BEHIND; every
 *           element is written.
 *
 * Element i is what locate(state, attitude, look + 2i, ground + 3i) writes
 * and returns.
 */
KAVU_API void locate_n(int64_t n, const double state[6], const double attitude[3], const double *look, double *ground,
                       int *status) KAVU_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KAVU_H */
