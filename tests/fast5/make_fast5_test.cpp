// The make_fast5 development tool: the files it writes read back as the reads it describes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "scratch_dir.hpp"
#include "yfast5.hpp"

#ifndef MAKE_FAST5_PATH
#error "MAKE_FAST5_PATH must name the make_fast5 executable"
#endif

namespace {

class MakeFast5Test : public ::testing::Test {
  protected:
    // Runs make_fast5 with `args` (output to `dir`/out); returns its exit status.
    int run(const std::string& args) {
        std::string cmd = std::string(MAKE_FAST5_PATH) + " --out '" + (dir / "out") + "' " + args +
                          " >/dev/null 2>&1";
        int st = std::system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    bool exists(const std::string& name) {
        struct stat st;
        return stat((dir / ("out/" + name)).c_str(), &st) == 0;
    }
    scratch_dir::Scratch_Dir dir{"make_fast5_test"};
};

TEST_F(MakeFast5Test, WritesHairpinReads) {
    ASSERT_EQ(run("--reads 2 --events 300 --template-events 130 --samples-per-event 2 "
                  "--float-means"),
              0);
    std::vector<double> first_means;
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        yfast5::yFile f(dir / ("out/read_" + std::to_string(k) + ".fast5"), false);
        auto ev = f.get_eventdetection_events("000", "");
        ASSERT_EQ(ev.size(), 300u);
        for (unsigned i = 0; i < ev.size(); ++i) {
            bool hairpin = i >= 130 and i < 140;  // max(10, 300/50 + 1) events
            EXPECT_EQ(ev[i].mean >= 200.0, hairpin) << i;
        }
        EXPECT_EQ(f.get_raw_samples("").size(), 600u);
        EXPECT_EQ(f.get_eventdetection_event_params("", "").read_number, k);
        if (k == 1) {
            for (const auto& e : ev) {
                first_means.push_back(e.mean);
            }
        } else {
            EXPECT_NE(ev[0].mean, first_means[0]);  // reads differ by seed
        }
    }
    EXPECT_FALSE(exists("read_3.fast5"));
}

TEST_F(MakeFast5Test, WithoutHairpinAndWithoutRawRead) {
    ASSERT_EQ(run("--reads 1 --events 200 --no-hairpin --samples-per-event 0 --prefix x"), 0);
    yfast5::yFile f(dir / "out/x_1.fast5", false);
    for (const auto& e : f.get_eventdetection_events("000", "")) {
        EXPECT_LT(e.mean, 130.0);
    }
    EXPECT_TRUE(f.get_raw_samples_read_name_list().empty());
}

TEST_F(MakeFast5Test, RefusesAHairpinThatDoesNotFit) {
    EXPECT_NE(run("--reads 1 --events 100 --template-events 95"), 0);
    EXPECT_FALSE(exists("read_1.fast5"));
    EXPECT_NE(run("--bogus-option"), 0);
}

}  // namespace
