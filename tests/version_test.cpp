// The version: the header's macros, the loaded library's kavu_version() and
// the version the build gave the project and the shared library agree.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kavu.h"

TEST(Version, HeaderLibraryAndBuildAgree) {
    char header[64];
    std::snprintf(header, sizeof header, "%d.%d.%d", KAVU_VERSION_MAJOR, KAVU_VERSION_MINOR, KAVU_VERSION_PATCH);
    const char *library = kavu_version();
    ASSERT_NE(library, nullptr);
    EXPECT_STREQ(library, header);
    EXPECT_EQ(kavu_version(), library);  // one constant text
    EXPECT_EQ(std::string(library), KAVU_PROJECT_VERSION);
}
