// printf-style formatting into a std::string (the project's one formatter).
#pragma once

#include "strprintf.h"

namespace kavu::l1b {

using kavu::util::strprintf;

}  // namespace kavu::l1b
