// Assertions guard programming errors and stay active in every build type, release included.
#include <cassert>

#include <gtest/gtest.h>

TEST(BuildFlags, AssertionsAreActive) {
#ifdef NDEBUG
    FAIL() << "NDEBUG is defined: assert() is compiled out";
#endif
    EXPECT_DEATH(assert(1 + 1 == 3), "1 \\+ 1 == 3");
}
