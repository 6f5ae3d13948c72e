// The C interface of libkavu_sample: argument checks, the synthesis, and the
// granule written through libkavu_l1b.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kavu_l1b.h"
#include "kavu_sample.h"
#include "put_text.h"
#include "synth.h"

namespace {

using kavu::util::put_text;

// The range message in kavu_l1a_synth spells this bound out as text, so the two must change
// together.
constexpr int kMaxLines = 100000;
// A full-width block is 1024 x 8 bands x 1044 pixels, about 17 MB of int16_t counts.
constexpr int kBlockLines = 1024;  // lines of counts made and written at a time

}  // namespace

extern "C" {

// Arguments are checked before Synthesis sizes its vectors from them. Its constructor makes
// everything but the counts, which the writer then pulls through a callback. Exceptions become
// result codes here, since one leaving a noexcept function ends the process.
KAVU_SAMPLE_API int kavu_l1a_synth(const char *out_path, const char *start_iso, int lines, int pixels, uint64_t seed,
                                   char *err, size_t errlen) noexcept {
    using namespace kavu::sample;
    if (!out_path) {
        put_text(err, errlen, "kavu_l1a_synth: out_path is null");
        return KAVU_L1B_BAD_ARGS;
    }
    kavu_l1a_header when{};
    // The default is the orbit's epoch (day 172, 36000000 ms).
    const char *start = start_iso ? start_iso : "2021-06-21T10:00:00.000";
    if (const int rc = kavu_l1a_parse_time(start, &when, err, errlen); rc != KAVU_L1B_OK) return rc;
    if (lines < 1 || lines > kMaxLines) {
        put_text(err, errlen, "kavu_l1a_synth: lines " + std::to_string(lines) + " outside 1-100000");
        return KAVU_L1B_BAD_ARGS;
    }
    if (pixels < 1 || pixels > kScanPositions) {
        put_text(err, errlen, "kavu_l1a_synth: pixels " + std::to_string(pixels) + " outside 1-1044");
        return KAVU_L1B_BAD_ARGS;
    }
    try {
        // The counts are made and written a block of lines at a time: the
        // memory of a block, whatever the granule's length.
        const Synthesis s(DayTime{when.start_year, when.start_day, when.start_msec}, lines, pixels, seed);
        // A mutable copy, as l1a_view takes a non-const Granule; header and arrays point into it,
        // so it must outlive the write.
        Granule g = s.granule();
        kavu_l1a_header header;
        kavu_l1a_arrays arrays;
        l1a_view(g, header, arrays);
        // Carries the exception's text past the callback, which can return only a code.
        struct Supplier {
            const Synthesis &s;
            std::string failure;
        } supplier{s, {}};
        auto counts = [](void *user, int first, int n, int16_t *out) noexcept {
            auto &u = *static_cast<Supplier *>(user);
            try {
                u.s.counts(first, n, out);
                return KAVU_L1B_OK;
            } catch (const std::exception &e) {
                u.failure = e.what();
                return KAVU_L1B_NO_MEMORY;
            }
        };
        const int rc = kavu_l1a_write_blocks(out_path, &header, &arrays, kBlockLines, counts, &supplier, err, errlen);
        // Replaces the writer's message only when the synthesis failed; a failure of the writing
        // itself keeps its own.
        if (rc != KAVU_L1B_OK && !supplier.failure.empty())
            put_text(err, errlen, std::string(out_path) + ": " + supplier.failure);
        return rc;
    } catch (const SynthError &e) {
        // SynthError derives from std::runtime_error, so this handler must precede the
        // std::exception one or its code would be lost.
        put_text(err, errlen, std::string(when.start_time) + ": " + e.what());
        return e.code;
    } catch (const std::bad_alloc &) {
        put_text(err, errlen, std::string(out_path) + ": out of memory");
    } catch (const std::exception &e) {
        put_text(err, errlen, std::string(out_path) + ": " + e.what());
    } catch (...) {
        put_text(err, errlen, std::string(out_path) + ": unexpected failure");
    }
    // Reached from the last three handlers, whatever they caught.
    return KAVU_L1B_NO_MEMORY;
}

}  // extern "C"
