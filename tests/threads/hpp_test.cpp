// The C++ header: result codes and their messages, the session's ownership,
// the views, the HDF4 lock.  Built twice, as C++17 (pointers) and as C++20
// (pointers and std::span).
#include "kavu.hpp"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "calibration/cal_fixture.h"
#include "threads/thread_fixture.h"

namespace {

using caltest::TempFile;
using kavu::CalResult;
using kavu::CalSession;
namespace ct = kavu::caltable;

// A copy would leave two objects owning one session handle, so ownership can only be moved.
static_assert(!std::is_copy_constructible_v<CalSession> && !std::is_copy_assignable_v<CalSession>);
static_assert(std::is_nothrow_move_constructible_v<CalSession> && std::is_nothrow_move_assignable_v<CalSession>);

TEST(KavuHpp, ResultCodesAndMessages) {
    const struct {
        CalResult r;
        int32_t c;
    } table[] = {{CalResult::ok, 0},        {CalResult::no_file, -1},   {CalResult::bad_table, -2},
                 {CalResult::no_entry, -3}, {CalResult::no_memory, -4}, {CalResult::bad_args, -5}};
    std::vector<std::string> texts;
    // Each pass appends its message and compares it with those already in texts, the bound i + 1
    // leaving out the one just added. The first pass therefore compares nothing and the sixth
    // compares five pairs, which proves all six messages distinct.
    for (const auto &e : table) {
        EXPECT_EQ(kavu::code(e.r), e.c);
        EXPECT_EQ(kavu::to_result(e.c), e.r);
        texts.emplace_back(kavu::message(e.r));
        EXPECT_NE(texts.back(), "unknown calibration result");
        for (std::size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_NE(texts[i], texts.back());
    }
    // 7 matches no row of the table, so this takes the fallback text that the loop rules out for
    // the real codes.
    EXPECT_STREQ(kavu::message(kavu::to_result(7)), "unknown calibration result");
    static_assert(kavu::message(CalResult::ok)[0] == 's', "usable in constant expressions");
}

struct Line {
    threadtest::LineSpec spec = threadtest::line_plan(1, 1, {0}, 21)[0];
    std::vector<int16_t> counts = threadtest::counts_of(spec);
    std::vector<float> out = std::vector<float>(spec.values(), threadtest::kUnwritten);

    // The start time repeats Granule's default values, so the output can be compared bit for bit
    // with run_line on a Granule that sets only its path.
    CalResult run(CalSession &s, const std::string &path) {
        return s.calibrate(path.c_str(), 2021, 172, 36000000, 172, spec.msec, spec.spix, spec.npix, spec.det, spec.temp,
                           counts.data(), out.data());
    }
    bool untouched() const {
        for (float v : out)
            if (v != threadtest::kUnwritten) return false;
        return true;
    }
};

TEST(KavuHpp, SessionGivesTheCBitsAndMovesItsCache) {
    TempFile file("hpp");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    Line line;
    // The null session sends the reference through this thread's default cache, so session a below
    // still starts empty and has to load the table itself.
    const threadtest::LineResult want = threadtest::run_line({threadtest::Granule{file.path()}}, line.spec, nullptr);
    ASSERT_EQ(want.code, 0);

    CalSession a;
    ASSERT_TRUE(a);
    ASSERT_EQ(line.run(a, file.path()), CalResult::ok);
    EXPECT_EQ(std::memcmp(line.out.data(), want.out.data(), want.out.size() * sizeof(float)), 0);

    // The loaded set moves with the session: the file is gone, the cache is
    // still served.
    CalSession b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
    std::remove(file.c_str());
    // The sentinel replaces the values of the earlier run, so untouched() can show that the
    // refused call through the emptied a wrote nothing.
    std::fill(line.out.begin(), line.out.end(), threadtest::kUnwritten);
    EXPECT_EQ(line.run(a, file.path()), CalResult::bad_args);
    EXPECT_TRUE(line.untouched());
    ASSERT_EQ(line.run(b, file.path()), CalResult::ok);
    EXPECT_EQ(std::memcmp(line.out.data(), want.out.data(), want.out.size() * sizeof(float)), 0);

    // Assignment frees the session it replaces; reset() forgets the set.
    CalSession c;
    c = std::move(b);
    EXPECT_FALSE(b);
    c.reset();
    // With the set forgotten, the table must be opened again and the file is gone. This also
    // confirms that b's success came from the cache.
    EXPECT_EQ(line.run(c, file.path()), CalResult::no_file);
}

TEST(KavuHpp, Hdf4LockScopeMayCallTheLibrary) {
    TempFile file("hpp-lock");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    Line line;
    CalSession s;
    const kavu::Hdf4Lock outer;
    // The second guard on the same thread would block forever if the lock were not recursive. The
    // session is new, so calibrate has to read the table while both guards are held.
    const kavu::Hdf4Lock inner;
    EXPECT_EQ(line.run(s, file.path()), CalResult::ok);
}

#ifdef KAVU_HPP_SPAN
TEST(KavuHpp, ViewsAreCheckedForSize) {
    TempFile file("hpp-span");
    caltest::write_or_fail(file.path(), ct::sample_entries());
    Line line;
    CalSession s;
    const auto call = [&](std::span<const int16_t> counts, std::span<float> out) {
        return s.calibrate(file.c_str(), 2021, 172, 36000000, 172, line.spec.msec, line.spec.spix, line.spec.npix,
                           line.spec.det, line.spec.temp, counts, out);
    };
    const std::size_t n = kavu::line_values(line.spec.spix, line.spec.npix);
    // This must hold before the views are cut: first(n - 1) needs at least that many elements, and
    // only then is each view exactly one short.
    ASSERT_EQ(n, line.counts.size());
    const std::span<float> out(line.out);
    EXPECT_EQ(call(std::span<const int16_t>(line.counts).first(n - 1), out), CalResult::bad_args);
    EXPECT_EQ(call(line.counts, out.first(n - 1)), CalResult::bad_args);
    EXPECT_TRUE(line.untouched());
    EXPECT_EQ(call(line.counts, out), CalResult::ok);
    EXPECT_FALSE(line.untouched());
}
#endif

}  // namespace
