/*
 * kavu.hpp - C++ view of libkavu's calibration sessions, result codes and
 * HDF4 lock.  Header-only, C++17 or later, over kavu.h (which it includes;
 * everything else of the library is called through kavu.h directly).
 *
 *   kavu::CalSession session;                       // throws std::bad_alloc
 *   kavu::CalResult r = session.calibrate(path, syear, sday, smsec, eday,
 *                                         msec, spix, npix, det, temp,
 *                                         counts, out);
 *   if (r != kavu::CalResult::ok) std::fprintf(stderr, "%s\n", kavu::message(r));
 *
 * With C++20 counts and out may be std::span (a std::vector converts), and
 * their sizes are checked before the library is called.  Nothing here adds
 * state or locking of its own: the thread rules of kavu.h hold as written
 * there (a session is used by one thread at a time; sessions run in
 * parallel).
 */
#ifndef KAVU_HPP
#define KAVU_HPP

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#define KAVU_HPP_SPAN 1
#endif
#endif

#include "kavu.h"

namespace kavu {

/* The calibration family's result codes (kavu.h, sections 0 and 1). */
enum class CalResult : int32_t {
    ok = KAVU_CAL_OK,
    no_file = KAVU_CAL_NO_FILE,
    bad_table = KAVU_CAL_BAD_TABLE,
    no_entry = KAVU_CAL_NO_ENTRY,
    no_memory = KAVU_CAL_NO_MEMORY,
    bad_args = KAVU_CAL_BAD_ARGS,
};

/* One line of text for a result code, kavu_cal_strerror()'s wording (the
 * KAVU_CAL_*_TEXT macros of kavu.h), usable in constant expressions; a
 * code the library does not return gives KAVU_CAL_UNKNOWN_TEXT, "unknown
 * calibration result". */
constexpr const char *message(CalResult r) noexcept {
    switch (r) {
        case CalResult::ok: return KAVU_CAL_OK_TEXT;
        case CalResult::no_file: return KAVU_CAL_NO_FILE_TEXT;
        case CalResult::bad_table: return KAVU_CAL_BAD_TABLE_TEXT;
        case CalResult::no_entry: return KAVU_CAL_NO_ENTRY_TEXT;
        case CalResult::no_memory: return KAVU_CAL_NO_MEMORY_TEXT;
        case CalResult::bad_args: return KAVU_CAL_BAD_ARGS_TEXT;
    }
    return KAVU_CAL_UNKNOWN_TEXT;
}

/* The code as the C functions return it, and back. */
constexpr int32_t code(CalResult r) noexcept { return static_cast<int32_t>(r); }
constexpr CalResult to_result(int32_t c) noexcept { return static_cast<CalResult>(c); }

/* Values one scan line's counts and out arrays must hold: 8 * npix + spix - 1
 * (spix counted as at least 1); 0 for a negative npix. */
constexpr std::size_t line_values(int32_t spix, int32_t npix) noexcept {
    if (npix < 0) return 0;
    return static_cast<std::size_t>(KAVU_NBANDS) * static_cast<std::size_t>(npix) +
        static_cast<std::size_t>(spix < 1 ? 0 : spix - 1);
}

/*
 * A calibration session (kavu_cal_session) owned for its lifetime: created by
 * the constructor (std::bad_alloc when memory cannot be had), freed by the
 * destructor.  Movable, not copyable; a moved-from session holds nothing and
 * its calibrate() returns CalResult::bad_args, as the C function does for a
 * null session.
 */
class CalSession {
  public:
    CalSession() : s_(kavu_cal_session_new()) {
        if (s_ == nullptr) throw std::bad_alloc();
    }
    ~CalSession() { kavu_cal_session_free(s_); }

    CalSession(CalSession &&other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    CalSession &operator=(CalSession &&other) noexcept {
        if (this != &other) {
            kavu_cal_session_free(s_);
            s_ = std::exchange(other.s_, nullptr);
        }
        return *this;
    }
    CalSession(const CalSession &) = delete;
    CalSession &operator=(const CalSession &) = delete;

    /* kavu_cal_session_calibrate() without its three unused arguments:
     * the same key, reload rules, calibration, codes and outputs. */
    CalResult calibrate(const char *cal_path, int16_t syear, int16_t sday, int32_t smsec, int16_t eday, int32_t msec,
                        int32_t spix, int32_t npix, int32_t det, int32_t temp, const int16_t *counts,
                        float *out) noexcept {
        return to_result(kavu_cal_session_calibrate(s_, cal_path, syear, sday, smsec, eday, msec, 0, spix, npix, det, 0,
                                                    0, temp, counts, out));
    }

#ifdef KAVU_HPP_SPAN
    /* The same over views: bad_args, with nothing touched, also when counts
     * or out holds fewer than line_values(spix, npix) values. */
    CalResult calibrate(const char *cal_path, int16_t syear, int16_t sday, int32_t smsec, int16_t eday, int32_t msec,
                        int32_t spix, int32_t npix, int32_t det, int32_t temp, std::span<const int16_t> counts,
                        std::span<float> out) noexcept {
        const std::size_t n = line_values(spix, npix);
        if (counts.size() < n || out.size() < n) return CalResult::bad_args;
        return calibrate(cal_path, syear, sday, smsec, eday, msec, spix, npix, det, temp, counts.data(), out.data());
    }
#endif

    /* Forgets the cached parameter set (kavu_cal_session_reset()). */
    void reset() noexcept { kavu_cal_session_reset(s_); }

    /* The C session, for calls through kavu.h; null once moved from. */
    kavu_cal_session *get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != nullptr; }

  private:
    kavu_cal_session *s_;
};

/*
 * The library's process-wide HDF4 lock (kavu_hdf4_lock) held for a scope.
 * Recursive: a scope holding it may call the library.
 *
 *   { kavu::Hdf4Lock hold; int32_t f = Hopen(path, DFACC_READ, 0); ... }
 */
class Hdf4Lock {
  public:
    Hdf4Lock() noexcept { kavu_hdf4_lock(); }
    ~Hdf4Lock() { kavu_hdf4_unlock(); }
    Hdf4Lock(const Hdf4Lock &) = delete;
    Hdf4Lock &operator=(const Hdf4Lock &) = delete;
};

}  // namespace kavu

#endif /* KAVU_HPP */
