/* Compiled alone, as C89, C99, C11 and C++, with warnings as errors. */
#include "kavu.h"

int kavu_header_check(void);
int kavu_header_check(void) { return julday(2000, 1, 1) == 2451545; }
