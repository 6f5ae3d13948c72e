/* kavu_l1b.h compiles alone, as C89 and as C++. */
#include "kavu_l1b.h"

int main(void) {
    int (*process)(const char *, const char *, const char *, int, char *, size_t) = kavu_l1b_process;
    size_t text = KAVU_L1B_TEXT_MAX;
    return process && text > 0 ? KAVU_L1B_OK : KAVU_L1B_BAD_ARGS;
}
