// Topocentric azimuth, elevation and range with partials.
#include "kavu.h"

extern "C" {
void ctotc(const double *, const double *, double *, double *, double) noexcept {}
}
