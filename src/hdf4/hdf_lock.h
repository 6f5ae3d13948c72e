// The process-wide lock around every entry into HDF4.  HDF4 keeps its open
// files, access records, Vdata tables and error stack in unlocked global
// state, so no two threads may be inside it at once.  The lock is recursive:
// a caller that holds it (kavu_hdf4_lock) may call the library's readers.
#pragma once

namespace kavu {

void hdf4_lock() noexcept;
void hdf4_unlock() noexcept;

// Holds the HDF4 lock for the life of a scope.
class Hdf4Guard {
  public:
    Hdf4Guard() noexcept { hdf4_lock(); }
    ~Hdf4Guard() { hdf4_unlock(); }
    Hdf4Guard(const Hdf4Guard &) = delete;
    Hdf4Guard &operator=(const Hdf4Guard &) = delete;
};

}  // namespace kavu
