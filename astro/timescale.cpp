// UTC, UT1 and TDT conversion with the two process-wide offsets.
#include "kavu.h"

extern "C" {
double tconv(const char *, char **, double) noexcept { return 0; }
int tcset(const char *, char **, double) noexcept { return 0; }
}
