// HDF4 is not thread-safe: every HDF4 call of the processor is made while
// holding the process-wide HDF4 lock that libkavu's own HDF4 calls (the
// calibration table loads) hold too.
#pragma once

#include <mutex>

namespace kavu::l1b {

std::recursive_mutex &hdf4_mutex();

class Hdf4Guard {
public:
    Hdf4Guard() { hdf4_mutex().lock(); }
    ~Hdf4Guard() { hdf4_mutex().unlock(); }
    Hdf4Guard(const Hdf4Guard &) = delete;
    Hdf4Guard &operator=(const Hdf4Guard &) = delete;
};

}  // namespace kavu::l1b
