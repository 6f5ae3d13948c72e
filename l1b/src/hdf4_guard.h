// HDF4 is not thread-safe: every HDF4 call of the processor is made while
// holding libkavu's process-wide HDF4 lock, which the library's own HDF4
// calls (the calibration table loads of other threads) hold too.
#pragma once

#include "kavu.h"

namespace kavu::l1b {

class Hdf4Guard {
  public:
    Hdf4Guard() { kavu_hdf4_lock(); }
    ~Hdf4Guard() { kavu_hdf4_unlock(); }
    Hdf4Guard(const Hdf4Guard &) = delete;
    Hdf4Guard &operator=(const Hdf4Guard &) = delete;
};

}  // namespace kavu::l1b
