#include "srvpoco_fixture.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask.
    srvpoco_test::block_termination_signals();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
