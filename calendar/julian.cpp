// Julian day numbers across the 1582 calendar reform.
#include "kavu.h"

extern "C" {
int julday(int, int, int) noexcept { return 0; }
void caldat(int, int *, int *, int *) noexcept {}
}
