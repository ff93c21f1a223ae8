// The fixture of the tests that drive an engine: an engine that does not pause, the log at
// info with no facility's own level, and a scratch directory as the working directory, so
// that what the engine writes there ("reads.dat") stays in it.
#pragma once

#include <gtest/gtest.h>

#include "dedi.hpp"
#include "engine_fixtures.hpp"
#include "logger.hpp"

namespace engine_test {

class Engine_Test : public ::testing::Test {
  protected:
    using Engine = iseqlib::Dedi_Model<float>;

    void SetUp() override {
        logger::Logger::set_default_level(logger::info);
        logger::Logger::facility_level_map().clear();
        engine.delay_us = 0;
    }
    void TearDown() override { logger::Logger::facility_level_map().clear(); }

    Scratch_Dir dir;
    Engine engine;

  private:
    Working_Dir _cwd{dir.path()};
};

}  // namespace engine_test
