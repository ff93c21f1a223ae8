// The layer's preconditions hold in builds that define NDEBUG too.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "yhdf5_tools.hpp"

#include <gtest/gtest.h>

#include <cassert>

namespace {

TEST(PreconditionNdebugDeathTest, AssertionsStayActive) {
    int standard_assert_checked = 0;
    assert(++standard_assert_checked);
    ASSERT_EQ(standard_assert_checked, 0) << "this file must be compiled with NDEBUG";
    yhdf5_tools::yFile closed;
    double d = 0;
    EXPECT_DEATH(closed.read("/x", d), "is_open\\(\\)");
}

}  // namespace
