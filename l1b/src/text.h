// printf-style formatting into a std::string.
#pragma once

#include <string>

namespace kavu::l1b {

std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kavu::l1b
