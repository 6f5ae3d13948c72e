// Reduced Julian dates to and from struct tm and packed integers.
#include "kavu.h"

extern "C" {
double tmtojul(const struct tm *) noexcept { return 0; }
void jultotm(struct tm *, double) noexcept {}
double itojul(int, int) noexcept { return 0; }
void jultoi(int *, int *, double) noexcept {}
}
