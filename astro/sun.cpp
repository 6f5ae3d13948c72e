// Low-precision solar position and Kepler equation.
#include "kavu.h"

extern "C" {
int sunpos(double *, char **, double) noexcept { return 0; }
double eanom(char **, double, double) noexcept { return 0; }
}
