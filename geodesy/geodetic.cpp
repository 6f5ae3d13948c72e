// Cartesian to geodetic coordinates with partials.
#include "kavu.h"

extern "C" {
void ctogd(const double *, double *, double *, double) noexcept {}
}
