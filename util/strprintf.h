// printf-style formatting into a std::string, for the messages and listings
// of the command and the processor library.  Header-only.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kavu::util {

inline std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline std::string strprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, ap);
    va_end(ap);
    return out;
}

}  // namespace kavu::util
