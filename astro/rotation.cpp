// Mean obliquity and Greenwich mean hour angle.
#include "kavu.h"

extern "C" {
void obliq(double *, double *, double) noexcept {}
double gmha(double) noexcept { return 0; }
double gmhadot(double) noexcept { return 0; }
}
