/*
 * kavu_l1b.h - public interface of libkavu_l1b, the Level-1B processor of
 * the KAVU imager.
 *
 * The processor reads a Level-1A granule (HDF4 scientific datasets: raw
 * counts, per-line times, detector elements, temperature terms, spacecraft
 * ephemeris and attitude, per-pixel scan angles), calibrates every scan line
 * with libkavu, locates every pixel on the Earth ellipsoid, forms the solar
 * and sensor angles, and writes a CF-1.10 / ACDD-1.3 NetCDF-4 product.  The
 * layouts of both files are described field by field in docs/formats.md.
 * This header is valid C89, C99, C11 and C++.
 *
 * Conventions of every function below
 * ------------------------------------
 *  - Paths are NUL-terminated; none may be null unless stated.
 *  - err/errlen: on failure one line "FILE: fault" (no newline) is written
 *    into err, truncated to errlen - 1 bytes and always NUL-terminated when
 *    errlen > 0.  err may be null (or errlen 0) when no text is wanted.  On
 *    success err is not written.
 *  - Result: KAVU_L1B_OK (0) or one of the positive codes below.
 *  - Files are written whole or not at all: the output goes to a temporary
 *    name in the destination directory and is renamed into place only when
 *    complete; on failure nothing is left behind and a file already at the
 *    destination stays as it was.  An output that exists must be a regular
 *    file (a directory, device, FIFO or socket is refused with
 *    KAVU_L1B_BAD_OUTPUT and left alone) and must not be one of the call's
 *    input files, by device and inode (a hard or symbolic link to an input
 *    is refused too).  A symbolic link as the output is written through:
 *    the file it leads to is replaced, the link stays.  See
 *    kavu_l1b_remove_temporaries() for interrupted writes.
 *  - No function logs, throws, or keeps a pointer to caller storage.
 *
 * Threads
 * -------
 * Functions may be called from any thread.  HDF4 calls hold libkavu's
 * process-wide HDF4 lock; NetCDF calls hold a process-wide lock of this
 * library (NetCDF is not thread-safe), so two conversions in one process
 * share the NetCDF stage one at a time.  A program that calls NetCDF itself
 * on other threads at the same time must not use these functions then.
 */
#ifndef KAVU_L1B_H
#define KAVU_L1B_H

#include <stddef.h>
#include <stdint.h>

#if defined(KAVU_L1B_BUILDING) && defined(__GNUC__)
#define KAVU_L1B_API __attribute__((visibility("default")))
#else
#define KAVU_L1B_API
#endif

#ifdef __cplusplus
#define KAVU_L1B_NOEXCEPT noexcept
extern "C" {
#else
#define KAVU_L1B_NOEXCEPT
#endif

/* Result codes. */
#define KAVU_L1B_OK 0
#define KAVU_L1B_BAD_ARGS 1   /* an argument is null or outside its range */
#define KAVU_L1B_BAD_L1A 2    /* the Level-1A file is missing, not HDF4, damaged or inconsistent */
#define KAVU_L1B_BAD_CAL 3    /* the calibration table cannot be read or does not cover the data */
#define KAVU_L1B_BAD_OUTPUT 4 /* the output cannot be written */
#define KAVU_L1B_BAD_L1B 5    /* a Level-1B file to read is missing, not NetCDF-4 or not a product */
#define KAVU_L1B_NO_MEMORY 6  /* memory or threads cannot be obtained */

/* Largest text (terminator included) kavu_l1a_info() and kavu_l1b_summary()
 * write; a buffer of this size never truncates. */
#define KAVU_L1B_TEXT_MAX 16384

/*
 * kavu_l1b_process - turn a Level-1A granule into a Level-1B product.
 *
 * l1a_path  Level-1A granule (HDF4).
 * cal_path  calibration table file (HDF4, as read by get_cal_kavu()).
 * out_path  NetCDF-4 file to write (replaced atomically if present).
 * threads   worker threads for the scan lines: 1 or more, or 0 (or less)
 *           for one per online processor.  The file's contents do not
 *           depend on it.
 *
 * Every scan line is calibrated through a libkavu calibration session of a
 * worker thread with its own date as the key: syear and sday the line's
 * year and day of year, smsec the granule start's milliseconds of day,
 * msec the line's milliseconds of its day, eday the day of year of the
 * latest line; so the elapsed time of the calibration runs on across
 * midnight and New Year.  The parameter set of each date is loaded with the
 * arguments of the first line (in file order) of that date, so every thread
 * calibrates a line with the entry a serial run of calibrate_l1a_kavu()
 * gives it.  A granule that crosses into another entry's period (at
 * midnight) is calibrated with two entries: the product records each
 * line's entry (the variable calibration_entry) and every entry used with
 * its validity (global attributes), and flags each line's dark level and
 * clamp from its own entry.  Lines of sight that miss the Earth give fill
 * values and flags, not a failure.
 *
 * The granule is read, processed and written a block of lines at a time,
 * so the memory used is bounded by the block and the thread count (some
 * 200 MB for a granule of 100,000 lines), not by the granule's length.  It
 * is checked whole, every dataset but the counts' values, before any line
 * is processed; a fault found later (counts that cannot be read) fails the
 * run like any other, with no output left.  The product's global attribute date_created is
 * the time of the run, or the environment variable SOURCE_DATE_EPOCH
 * (seconds since 1970) when it is set, which makes two runs on the same
 * inputs give the same bytes.
 *
 * Returns KAVU_L1B_OK; KAVU_L1B_BAD_ARGS (a null path, err text names the
 * argument); KAVU_L1B_BAD_L1A (err names the file and the first fault: a
 * missing or mis-shaped dataset or attribute, a truncated or non-HDF file,
 * a detector element outside 0-95, a time outside its range or more than a
 * day after the granule start, a non-finite ephemeris, attitude or angle
 * value); KAVU_L1B_BAD_CAL (the calibration's code and meaning, e.g.
 * "cal.hdf: calibration failed with -3 (no entry covers the data time)");
 * KAVU_L1B_BAD_OUTPUT (the output cannot be created, written or renamed,
 * or is refused before any work: a directory, device, FIFO or socket, or
 * the same file as l1a_path or cal_path, e.g. "same.hdf: is the same file
 * as the input same.hdf; an output must not replace its input");
 * KAVU_L1B_NO_MEMORY.  On failure no output file is left.
 */
KAVU_L1B_API int kavu_l1b_process(const char *l1a_path, const char *cal_path, const char *out_path, int threads,
                                  char *err, size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1b_process_ex - kavu_l1b_process() with options, handing back what
 * it computed for the record: the inputs' and the product's SHA-256, the
 * product's size and the calibration entries used.
 *
 * Both structs grow at their ends in later versions, never change what
 * they hold: a caller sets `size` to the sizeof of the struct it was built
 * with, and the library reads (options) or writes (result) only the fields
 * that lie within it; options fields beyond it count as zero.
 */

/* Options; zero every field, then set size (KAVU_L1B_OPTIONS_INIT does
 * both). */
struct kavu_l1b_options {
    size_t size;         /* sizeof(struct kavu_l1b_options) */
    int threads;         /* as kavu_l1b_process(): 0 or less for one per processor */
    const char *history; /* null: the history attribute kavu_l1b_process()
                             writes ("<date_created> kavu l1b A --cal C -o O
                             (libkavu_l1b V)"); otherwise this text,
                             recorded as it is (a reprocessing campaign's
                             own line, say) */
};
#define KAVU_L1B_OPTIONS_INIT \
    { sizeof(struct kavu_l1b_options), 0, 0 }

/* A calibration entry the product's lines were calibrated with: its record
 * in the table's CalTime and its validity, as the product records them. */
struct kavu_l1b_entry_used {
    int32_t index;             /* the record, counted from 0 */
    int start_year, start_day; /* validity start: year, day of year, */
    int32_t start_msec;        /*   milliseconds of day */
    int end_year, end_day;     /* validity end; end_year 0: open-ended */
    int32_t end_msec;
    int entry_year, entry_day; /* date of the entry itself (0, 0 when
                                        the table does not hold it) */
};

/* The most entries a product can use: a granule spans at most two dates,
 * and each date's lines use one entry. */
#define KAVU_L1B_MAX_ENTRIES 4

/* What the run computed; set size, the library writes the rest. */
struct kavu_l1b_result {
    size_t size;         /* sizeof(struct kavu_l1b_result) */
    char l1a_sha256[65]; /* of the Level-1A file, 64 lower-case hex digits */
    char cal_sha256[65]; /* of the calibration table file */
    char out_sha256[65]; /* of the product as renamed into place */
    uint64_t out_size;   /* the product's bytes */
    int entries;         /* entries used, 1 or more, in the order of
                                their first line */
    struct kavu_l1b_entry_used entry[KAVU_L1B_MAX_ENTRIES];
};

/*
 * opt  may be null (the defaults above); otherwise opt->size at least
 *      offsetof(struct kavu_l1b_options, threads) + sizeof(int).
 * res  may be null (nothing handed back, the product's digest not formed);
 *      otherwise res->size at least sizeof(size_t).  Written on success
 *      only; on failure it is left as it was.
 *
 * The product is the one kavu_l1b_process() writes for the same inputs and
 * threads, but for the history attribute when opt->history is given.  The
 * inputs' digests are the ones the product records (input_l1a_sha256,
 * calibration_sha256); the product's digest is formed from the complete
 * file just before it is renamed into place (reading it once more, some
 * 20 ms for the demo's product).
 *
 * Returns what kavu_l1b_process() returns, and KAVU_L1B_BAD_ARGS also for a
 * size of opt or res too small to hold its first fields.
 */
KAVU_L1B_API int kavu_l1b_process_ex(const char *l1a_path, const char *cal_path, const char *out_path,
                                     const struct kavu_l1b_options *opt, struct kavu_l1b_result *res, char *err,
                                     size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1a_synth - a synthetic Level-1A granule; made by the sample-data
 * library, libkavu_sample, whose header kavu_sample.h documents it.  This
 * library keeps the name for the programs linked against it: it loads
 * libkavu_sample.so.1 (from its own directory first, then the usual search)
 * at the first call and hands every call on, with the same arguments,
 * results and err text.  When libkavu_sample cannot be loaded it returns
 * KAVU_L1B_BAD_OUTPUT with err saying so and writes nothing.
 */
KAVU_L1B_API int kavu_l1a_synth(const char *out_path, const char *start_iso, int lines, int pixels, uint64_t seed,
                                char *err, size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1a_info - describe a Level-1A file and list what is wrong with it.
 *
 * text/textlen  out: a listing of the granule (lines, pixels, time span,
 *               detector elements, every dataset with its type, shape and
 *               attributes, the global attributes), then one line per fault
 *               found (at most 50, then a count of the rest); truncated to
 *               textlen - 1 bytes, NUL-terminated when textlen > 0.
 *               KAVU_L1B_TEXT_MAX bytes always suffice.
 *
 * Returns KAVU_L1B_OK when the processor would accept the file,
 * KAVU_L1B_BAD_L1A when it would not (the faults are listed in text and the
 * first one, as kavu_l1b_process() reports it, in err), KAVU_L1B_BAD_ARGS
 * for a null path or text.
 */
KAVU_L1B_API int kavu_l1a_info(const char *path, char *text, size_t textlen, char *err,
                               size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * Reading a Level-1A granule into the caller's arrays, through the reader
 * and the checks of kavu_l1b_process(): a file the processor refuses is
 * refused here with the same one-line fault, so what these functions give
 * is what the processor calibrates and locates.
 */

/* Longest global attribute text of kavu_l1a_header (terminator included);
 * a longer text is cut to KAVU_L1A_TEXT_MAX - 1 bytes. */
#define KAVU_L1A_TEXT_MAX 1024

/* The size, start and global attributes of a granule. */
typedef struct kavu_l1a_header {
    int lines;           /* scan lines, 1-100000 */
    int pixels;          /* pixels per band row, 1-1044 */
    int start_year;      /* granule start: year 1-9999, */
    int start_day;       /*   day of year (1 = 1 January), */
    int32_t start_msec;  /*   milliseconds of day (UTC) */
    int32_t spix;        /* scan position of the first pixel, from 1 */
    char start_time[32]; /* the start as "2021-06-21T10:00:00.000Z" */
    char title[KAVU_L1A_TEXT_MAX];
    char instrument[KAVU_L1A_TEXT_MAX];
    char source[KAVU_L1A_TEXT_MAX];
} kavu_l1a_header;

/* Where kavu_l1a_read() puts the datasets: lines and pixels are the sizes
 * the arrays were made for (L and P below; they must be the granule's),
 * each pointer the start of an array of the size noted, or null to leave
 * that dataset out.  Layouts as in the file, last index fastest; the
 * meaning, units and checks of each dataset are in docs/formats.md and
 * kavu_l1a_field(). */
typedef struct kavu_l1a_arrays {
    int lines, pixels;
    int16_t *counts;              /* L * 8 * P: [line][band][pixel], raw counts */
    int16_t *year;                /* L */
    int16_t *day;                 /* L */
    int32_t *msec;                /* L */
    int16_t *detector;            /* L */
    int16_t *temperature;         /* L */
    double *sc_position;          /* L * 3: [line][x, y, z], m */
    double *sc_velocity;          /* L * 3, m s-1 */
    double *sc_attitude;          /* L * 3: [line][pitch, roll, yaw], rad */
    double *tilt;                 /* L, rad */
    double *scan_angle;           /* P, rad */
    float *band_wavelength;       /* 8, nm */
    float *band_width;            /* 8, nm; NaN where the granule states none */
    float *band_solar_irradiance; /* 8, mW cm-2 um-1; NaN where none */
} kavu_l1a_arrays;

/*
 * kavu_l1a_read - read and check a Level-1A granule as the processor does,
 * and give its header and, optionally, its datasets.
 *
 * header  out: always written on success.
 * arrays  null to read the header alone (the granule is still read and
 *         checked whole); otherwise arrays->lines and arrays->pixels must
 *         be the granule's (from a first call with null), and every
 *         non-null array receives its dataset.
 *
 * Returns KAVU_L1B_OK; KAVU_L1B_BAD_L1A with the fault kavu_l1b_process()
 * reports ("a.hdf: no such file", "a.hdf: is not an HDF4 file", "a.hdf:
 * dataset 'detector': line 7 holds 96, outside 0-95", ...);
 * KAVU_L1B_BAD_ARGS for a null path or header, or sizes in arrays that are
 * not the granule's (err says both); KAVU_L1B_NO_MEMORY.  On failure
 * nothing is written to header or the arrays.  Holds libkavu's HDF4 lock
 * while HDF4 reads the file.
 */
KAVU_L1B_API int kavu_l1a_read(const char *path, kavu_l1a_header *header, const kavu_l1a_arrays *arrays, char *err,
                               size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1a_write - write a Level-1A granule from the caller's arrays: the
 * counterpart of kavu_l1a_read(), for simulators and test data.
 *
 * out_path  the HDF4 file to write, as the outputs of every function here
 *           (whole or not at all; see the conventions above).
 * header    lines 1-100000, pixels 1-1044, start_year, start_day,
 *           start_msec, spix and the three texts (title, instrument,
 *           source; NUL-terminated within KAVU_L1A_TEXT_MAX) are written;
 *           start_time is not read.
 * arrays    lines and pixels must be header's; every array must be given
 *           (none null), in the layouts of kavu_l1a_arrays, except
 *           band_width and band_solar_irradiance: null there writes the
 *           granule without that characterisation (NaN, not stated).
 *
 * The values are written as given, without the reader's checks: a granule
 * kavu_l1a_read() would refuse (a detector element outside 0-95, say) can
 * be written, for tests of a reader.  Returns KAVU_L1B_OK;
 * KAVU_L1B_BAD_ARGS (err names the argument) for a null path, header or
 * arrays, a null array, sizes outside their ranges or disagreeing, or a
 * text without its terminator; KAVU_L1B_BAD_OUTPUT; KAVU_L1B_NO_MEMORY.
 * Holds libkavu's HDF4 lock while HDF4 writes.
 */
KAVU_L1B_API int kavu_l1a_write(const char *out_path, const kavu_l1a_header *header, const kavu_l1a_arrays *arrays,
                                char *err, size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1a_counts_fn - what supplies the counts to kavu_l1a_write_blocks():
 * lines [first, first + lines) of the granule's counts into out (lines * 8
 * * pixels values, [line][band][pixel]).  Returns 0, or any other value to
 * end the write.  It must not throw (a C++ supplier catches inside).
 */
typedef int (*kavu_l1a_counts_fn)(void *user, int first, int lines, int16_t *out);

/*
 * kavu_l1a_write_blocks - kavu_l1a_write() with the counts given a block of
 * lines at a time, so that a granule of any length is written in the
 * memory of one block: the same file as kavu_l1a_write() of the same
 * values.
 *
 * out_path, header  as kavu_l1a_write().
 * arrays       as kavu_l1a_write(), except that arrays->counts is not read
 *              (it may be null).
 * block_lines  lines per block, 1-100000.
 * counts, user the supplier and the argument it is given: it is called on
 *              the calling thread, for lines 0 to block_lines - 1, then the
 *              next block_lines lines and so on (the last block shorter),
 *              each block written before the next is asked for, without
 *              libkavu's HDF4 lock held.
 *
 * Returns what kavu_l1a_write() returns; KAVU_L1B_BAD_ARGS also for a null
 * counts or block_lines outside its range; when counts returns non-zero,
 * that value if it is one of the codes KAVU_L1B_BAD_ARGS to
 * KAVU_L1B_NO_MEMORY, otherwise KAVU_L1B_BAD_OUTPUT, with err "OUT: the
 * counts of lines A-B were not given (the supplier returned N)"; on every
 * failure no file is left.
 */
KAVU_L1B_API int kavu_l1a_write_blocks(const char *out_path, const kavu_l1a_header *header,
                                       const kavu_l1a_arrays *arrays, int block_lines, kavu_l1a_counts_fn counts,
                                       void *user, char *err, size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1a_parse_time - the granule start of a time text in the form every
 * kavu_l1b function and the kavu command take: "YYYY-MM-DDThh:mm:ss[.fff]"
 * (a space may replace the T, a trailing Z is allowed, one to three
 * decimals), UTC, years 1-9999.
 *
 * header  out: start_year, start_day (day of year), start_msec and
 *         start_time ("2021-06-21T10:00:00.000Z") written; nothing else.
 *
 * Returns KAVU_L1B_OK; KAVU_L1B_BAD_ARGS with err "TEXT: is not a time
 * YYYY-MM-DDThh:mm:ss[.fff] of years 1-9999" (nothing written), or for a
 * null text or header.  Reentrant.
 */
KAVU_L1B_API int kavu_l1a_parse_time(const char *text, kavu_l1a_header *header, char *err,
                                     size_t errlen) KAVU_L1B_NOEXCEPT;

/* One dataset of the Level-1A layout, as the processor reads it. */
typedef struct kavu_l1a_field_info {
    const char *name;            /* "counts", "year", ... as in the file */
    const char *type;            /* "int16", "int32", "float32" or "float64" */
    const char *dims;            /* dimension names, blank-separated: "line band pixel" */
    const char *long_name;       /* the long_name attribute the writer gives it */
    const char *units;           /* its units attribute, UDUNITS ("1", "ms", "m s-1", "rad", "nm") */
    double valid_min, valid_max; /* the range the reader checks; both 0 when none */
    int has_range;               /* 1 when the reader checks valid_min .. valid_max */
} kavu_l1a_field_info;

/*
 * kavu_l1a_field - the index-th dataset of the Level-1A layout, in file
 * order (0 = "counts", 1 = "year", ... in the order of kavu_l1a_arrays):
 * constant texts owned by the library.  Returns KAVU_L1B_OK, or
 * KAVU_L1B_BAD_ARGS (info null, index negative or past the last dataset;
 * nothing written).  Reentrant.
 */
KAVU_L1B_API int kavu_l1a_field(int index, kavu_l1a_field_info *info) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1b_summary - the summary of a Level-1B product, read from the file
 * a block of lines at a time: the granule's size and time span, the
 * calibration entries used with their validity (and, when there are
 * several, the lines of each), per-band minimum, mean and maximum of the
 * calibrated values, the corner coordinates, the solar zenith range, the
 * flagged pixels, the file's size against the raw size of its data, and the
 * inputs with their SHA-256.
 *
 * text/textlen  out, as kavu_l1a_info().
 *
 * Returns KAVU_L1B_OK, KAVU_L1B_BAD_L1B (not a readable product) or
 * KAVU_L1B_BAD_ARGS.
 */
KAVU_L1B_API int kavu_l1b_summary(const char *path, char *text, size_t textlen, char *err,
                                  size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1b_shape - dimensions of a variable of a Level-1B product.
 *
 * variable  name, e.g. "calibrated" (band, line, pixel) or "latitude"
 *           (line, pixel).
 * rank      out: number of dimensions, 1-3.
 * dims      out: three sizes; the ones past rank are set to 1.
 *
 * Returns KAVU_L1B_OK, KAVU_L1B_BAD_L1B (file unreadable, no such variable,
 * or rank above 3; nothing written) or KAVU_L1B_BAD_ARGS.
 */
KAVU_L1B_API int kavu_l1b_shape(const char *path, const char *variable, int *rank, size_t dims[3], char *err,
                                size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1b_read - the values of a numeric variable of a Level-1B product as
 * float, in the file's order (last dimension fastest), with NaN where the
 * variable holds its _FillValue.
 *
 * count  number of floats out holds; must equal the product of the
 *        variable's dimensions.
 *
 * Returns KAVU_L1B_OK, KAVU_L1B_BAD_L1B (unreadable, no such numeric
 * variable; out unchanged), KAVU_L1B_BAD_ARGS (null argument or count not
 * the variable's size; out unchanged).
 */
KAVU_L1B_API int kavu_l1b_read(const char *path, const char *variable, float *out, size_t count, char *err,
                               size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1b_attribute - a global attribute of a Level-1B product as text
 * (numbers in the shortest form that reads back to the same value, several
 * values separated by single spaces), e.g. "time_coverage_start" or
 * "calibration_sha256".
 *
 * text/textlen  out: truncated to textlen - 1 bytes, NUL-terminated when
 *               textlen > 0.
 *
 * Returns KAVU_L1B_OK, KAVU_L1B_BAD_L1B (unreadable, or no such attribute;
 * text unchanged) or KAVU_L1B_BAD_ARGS.
 */
KAVU_L1B_API int kavu_l1b_attribute(const char *path, const char *name, char *text, size_t textlen, char *err,
                                    size_t errlen) KAVU_L1B_NOEXCEPT;

/*
 * A Level-1B product opened once for several reads: kavu_l1b_open() checks
 * and opens the file (as the three functions above do on each call: a
 * regular file, NetCDF, with the global attributes title "KAVU Level-1B
 * calibrated and geolocated radiances" and processing_level "L1B" that
 * every product states; anything else is KAVU_L1B_BAD_L1B), the
 * kavu_l1b_file_* functions read from it with the arguments, results and
 * texts of kavu_l1b_shape(), kavu_l1b_read() and kavu_l1b_attribute(), and
 * kavu_l1b_close() closes it.  A handle is used by one thread at a time
 * (different handles in parallel, their NetCDF calls one at a time under
 * this library's lock).  Reading a product as it is being replaced reads
 * the file that was opened.
 */
typedef struct kavu_l1b_file kavu_l1b_file;

/* The open product, or null with KAVU_L1B_BAD_L1B's text in err ("p.nc: no
 * such file", "p.nc: is not a NetCDF file", "p.nc: is a NetCDF file, not a
 * KAVU Level-1B product (...)", ...), or for a null path
 * ("kavu_l1b_open: path is null"). */
KAVU_L1B_API kavu_l1b_file *kavu_l1b_open(const char *path, char *err, size_t errlen) KAVU_L1B_NOEXCEPT;

KAVU_L1B_API int kavu_l1b_file_shape(kavu_l1b_file *file, const char *variable, int *rank, size_t dims[3], char *err,
                                     size_t errlen) KAVU_L1B_NOEXCEPT;
KAVU_L1B_API int kavu_l1b_file_read(kavu_l1b_file *file, const char *variable, float *out, size_t count, char *err,
                                    size_t errlen) KAVU_L1B_NOEXCEPT;
KAVU_L1B_API int kavu_l1b_file_attribute(kavu_l1b_file *file, const char *name, char *text, size_t textlen, char *err,
                                         size_t errlen) KAVU_L1B_NOEXCEPT;

/* Closes the product and frees the handle; null is a no-op. */
KAVU_L1B_API void kavu_l1b_close(kavu_l1b_file *file) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1b_version - version of this library, "MAJOR.MINOR.PATCH" (the
 * project's version, shared with libkavu).  A constant text.
 */
KAVU_L1B_API const char *kavu_l1b_version(void) KAVU_L1B_NOEXCEPT;

/*
 * kavu_l1b_remove_temporaries - remove the temporary files of every write
 * of this library in this process that is not yet complete.
 *
 * The library installs no signal handlers.  A program that wants no
 * temporary left behind when it is ended by a signal (SIGINT, SIGTERM,
 * SIGHUP) calls this from its own handler, then ends (the writes in flight
 * then fail: their temporaries are gone).  It is async-signal-safe: it
 * reads fixed slots and calls unlink(), nothing else; it may also be called
 * from any thread.  A temporary left by a process that could not clean up
 * (SIGKILL, a crash) is taken over and reused by the next write of the same
 * output, by this process or another; every writer holds a lock on its own
 * temporary (an open-file-description lock), so a running writer's is
 * never taken.  Temporaries are named ".NAME.tmp-N" in the directory of the
 * output (of the file a symbolic link leads to), shortened with a hash of
 * NAME when NAME is too long for that form.
 */
KAVU_L1B_API void kavu_l1b_remove_temporaries(void) KAVU_L1B_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KAVU_L1B_H */
