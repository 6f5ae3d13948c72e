/* Compiled alone, as C89, C99, C11 and C++, with warnings as errors.  The
 * named codes and constants must be constant expressions in each: case
 * labels, array sizes, static initialisers. */
#include "kavu.h"

static int is_cal_code(int32_t r) {
    switch (r) {
        case KAVU_CAL_OK:
        case KAVU_CAL_NO_FILE:
        case KAVU_CAL_BAD_TABLE:
        case KAVU_CAL_NO_ENTRY:
        case KAVU_CAL_NO_MEMORY:
        case KAVU_CAL_BAD_ARGS: return 1;
        default: return 0;
    }
}

static int is_locate_result(int32_t r) {
    switch (r) {
        case KAVU_LOCATE_HIT:
        case KAVU_LOCATE_MISS:
        case KAVU_LOCATE_BEHIND: return 1;
        default: return 0;
    }
}

/* The wording of the codes: constant texts, and the parameter set's
 * shapes fixed by the table's layout. */
static const char *const cal_texts[7] = {KAVU_CAL_OK_TEXT,       KAVU_CAL_NO_FILE_TEXT,   KAVU_CAL_BAD_TABLE_TEXT,
                                         KAVU_CAL_NO_ENTRY_TEXT, KAVU_CAL_NO_MEMORY_TEXT, KAVU_CAL_BAD_ARGS_TEXT,
                                         KAVU_CAL_UNKNOWN_TEXT};
static const size_t param_bytes = sizeof(((struct kavu_cal_params *)0)->slopes);

int kavu_header_check(void);
int kavu_header_check(void) {
    static const double ellipsoid[3] = {KAVU_EARTH_A, KAVU_EARTH_E2, KAVU_EARTH_B};
    static const double epoch[2] = {KAVU_RJD_J2000, KAVU_FAIL_VALUE};
    static const float slopes[KAVU_NBANDS * KAVU_NDETECTORS] = {0.0f};
    static const float scan_mod[KAVU_SCAN_POSITIONS] = {0.0f};
    return julday(2000, 1, 1) == 2451545 && julday(2000, 1, 1) - KAVU_RJD_OFFSET == 51545 &&
        is_cal_code(KAVU_CAL_BAD_ARGS) && is_locate_result(KAVU_LOCATE_BEHIND) && ellipsoid[2] < ellipsoid[0] &&
        epoch[1] < 0.0 && slopes[0] == scan_mod[0] && cal_texts[6][0] == 'u' && param_bytes == sizeof slopes;
}
