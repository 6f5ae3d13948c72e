// The library's version, as the header it was built from states it.
#include "kavu.h"

#define KAVU_TEXT_(x) #x
#define KAVU_TEXT(x) KAVU_TEXT_(x)

extern "C" const char *kavu_version(void) noexcept {
    return KAVU_TEXT(KAVU_VERSION_MAJOR) "." KAVU_TEXT(KAVU_VERSION_MINOR) "." KAVU_TEXT(KAVU_VERSION_PATCH);
}
