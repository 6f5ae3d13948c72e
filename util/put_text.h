// A text into a caller's C buffer of len bytes, as the C interfaces hand
// back their texts and messages: cut to len - 1 bytes and NUL-terminated;
// nothing is written to a null buffer or one of no bytes.  Header-only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace kavu::util {

inline void put_text(char *buf, size_t len, const std::string &text) {
    if (!buf || len == 0) return;
    const size_t n = std::min(len - 1, text.size());
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

}  // namespace kavu::util
