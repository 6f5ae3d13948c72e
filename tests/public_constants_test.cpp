// The constants kavu.h gives its users are the numbers the library computes
// with, to the bit: the ellipsoid, the reduced Julian date's origin and
// epoch, and the instrument's dimensions.  A program that sizes its arrays
// or forms Cartesian positions from the header must agree with the library
// exactly.
#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "calibration/instrument.h"
#include "common/constants.h"
#include "kavu.h"

namespace {

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

TEST(PublicConstants, AreTheLibrarysOwnNumbersBitForBit) {
    const struct {
        const char *name;
        double header, library;
    } doubles[] = {
        {"KAVU_EARTH_A", KAVU_EARTH_A, kavu::kEarthA},
        {"KAVU_EARTH_E2", KAVU_EARTH_E2, kavu::kEarthE2},
        {"KAVU_EARTH_B", KAVU_EARTH_B, kavu::kEarthB},
        // The command forms 1 - e^2 from the header; the library takes it as
        // given.
        {"1 - KAVU_EARTH_E2", 1.0 - KAVU_EARTH_E2, kavu::kEarthOneMinusE2},
        {"KAVU_RJD_J2000", KAVU_RJD_J2000, kavu::kJ2000},
    };
    for (const auto &c : doubles) EXPECT_EQ(bits(c.header), bits(c.library)) << c.name;

    EXPECT_EQ(KAVU_RJD_OFFSET, kavu::kRjdOffset);
    EXPECT_EQ(KAVU_NBANDS, kavu::kBands);
    EXPECT_EQ(KAVU_NDETECTORS, kavu::kElements);
    EXPECT_EQ(KAVU_SCAN_POSITIONS, kavu::kScanPositions);
}

}  // namespace
