// Compiled alone, as C++17 and C++20, with warnings as errors.
#include "kavu.hpp"

int kavu_hpp_check();
int kavu_hpp_check() {
    kavu::CalSession s;
    int16_t counts[8] = {};
    float out[8] = {};
    const kavu::CalResult r = s.calibrate("x.hdf", 2021, 1, 0, 1, 0, 1, 1, 0, 0, counts, out);
    return kavu::message(r)[0] == 's';
}
