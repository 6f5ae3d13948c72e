#include "hdf4/hdf_lock.h"

#include <pthread.h>

#include "kavu.h"

namespace kavu {
namespace {

// Initialised statically and never destroyed: it is usable before any
// constructor of the process has run and after every destructor, by any
// thread still calling the library while the process exits.
pthread_mutex_t g_hdf4_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

}  // namespace

void hdf4_lock() noexcept { pthread_mutex_lock(&g_hdf4_mutex); }

void hdf4_unlock() noexcept { pthread_mutex_unlock(&g_hdf4_mutex); }

}  // namespace kavu

extern "C" {

void kavu_hdf4_lock(void) noexcept { kavu::hdf4_lock(); }

void kavu_hdf4_unlock(void) noexcept { kavu::hdf4_unlock(); }

}  // extern "C"
