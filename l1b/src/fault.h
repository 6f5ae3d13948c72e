// The processor's one kind of failure: a file and what is wrong with it, and
// the result code the C interface returns for it.
#pragma once

#include <stdexcept>
#include <string>

#include "kavu_l1b.h"

namespace kavu::l1b {

struct Fault : std::runtime_error {
    int code;
    Fault(int code_, const std::string &file, const std::string &what)
        : std::runtime_error(file + ": " + what), code(code_) {}
};

// The text of errno for messages.
std::string errno_text(int err);

}  // namespace kavu::l1b
