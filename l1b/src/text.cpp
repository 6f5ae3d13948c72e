/*
 * Formats printf-style text in two passes, measuring and then writing.
 */
#include "text.h"

#include <cstdarg>
#include <cstdio>

namespace kavu::l1b {

std::string strprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // Measuring uses up its va_list, so ap stays intact for the write.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is the string's own terminator.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, ap);
    va_end(ap);
    return out;
}

}  // namespace kavu::l1b
