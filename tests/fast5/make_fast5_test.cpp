// The make_fast5 development tool: the files it writes read back as the reads it describes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hdf5.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "scratch_dir.hpp"
#include "yfast5.hpp"

#ifndef MAKE_FAST5_PATH
#error "MAKE_FAST5_PATH must name the make_fast5 executable"
#endif

namespace {

// Each test gets its own scratch directory; make_fast5 writes into its out subdirectory, and
// exists looks there.
class MakeFast5Test : public ::testing::Test {
  protected:
    // Runs make_fast5 with `args` (output to `dir`/out); returns its exit status.
    int run(const std::string& args) {
        // The output path is single-quoted so a scratch path with spaces reaches make_fast5 as one
        // argument; its output is discarded, so only the exit status reports a failure.
        std::string cmd = std::string(MAKE_FAST5_PATH) + " --out '" + (dir / "out") + "' " + args +
                          " >/dev/null 2>&1";
        int st = std::system(cmd.c_str());
        // A run ended by a signal gives -1, which differs from every exit status 0 to 255.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    bool exists(const std::string& name) {
        // Any failure of stat, not only a missing file, counts as absent.
        struct stat st;
        return stat((dir / ("out/" + name)).c_str(), &st) == 0;
    }
    scratch_dir::Scratch_Dir dir{"make_fast5_test"};
};

// Two reads of 300 events whose template part is 130 events long, so the hairpin must cover
// exactly events 130 to 139 and be the only events with means of 200 or more.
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
        // 300 events at 2 samples each give 600 raw samples.
        EXPECT_EQ(f.get_raw_samples("").size(), 600u);
        EXPECT_EQ(f.get_eventdetection_event_params("", "").read_number, k);
        if (k == 1) {
            for (const auto& e : ev) {
                first_means.push_back(e.mean);
            }
        } else {
            // Only the first event is compared; the two reads must differ there.
            EXPECT_NE(ev[0].mean, first_means[0]);  // reads differ by seed
        }
    }
    // Asking for two reads must write no third.
    EXPECT_FALSE(exists("read_3.fast5"));
}

TEST_F(MakeFast5Test, WithoutHairpinAndWithoutRawRead) {
    // With --prefix x the file is x_1.fast5; with --no-hairpin no event reaches the hairpin level,
    // so every mean stays below 130.
    ASSERT_EQ(run("--reads 1 --events 200 --no-hairpin --samples-per-event 0 --prefix x"), 0);
    yfast5::yFile f(dir / "out/x_1.fast5", false);
    for (const auto& e : f.get_eventdetection_events("000", "")) {
        EXPECT_LT(e.mean, 130.0);
    }
    // Zero samples per event writes no raw read at all, not an empty signal.
    EXPECT_TRUE(f.get_raw_samples_read_name_list().empty());
}

// How a dataset is stored: (chunk rows or 0 when contiguous, deflate level or -1 when none).
std::pair<hsize_t, int> storage_of(const std::string& file, const std::string& path) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
    hid_t dcpl = H5Dget_create_plist(d);
    std::pair<hsize_t, int> res{0, -1};
    // A contiguous dataset keeps the result {0, -1}; filters are looked up only in chunked ones.
    if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
        // Asking for one dimension reads the chunk size in rows of these one-dimensional tables.
        H5Pget_chunk(dcpl, 1, &res.first);
        for (int i = 0; i < H5Pget_nfilters(dcpl); ++i) {
            // Deflate keeps its level as the first client value, so room for one value is enough.
            unsigned flags = 0, values[1] = {0};
            std::size_t n_values = 1;
            if (H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &n_values, values, 0,
                               nullptr, nullptr) == H5Z_FILTER_DEFLATE) {
                res.second = static_cast<int>(values[0]);
            }
        }
    }
    H5Pclose(dcpl);
    H5Dclose(d);
    H5Fclose(f);
    return res;
}

// The same 20000-event read is written three ways: contiguous, gzip level 4, and uncompressed
// chunks of 1000 rows.
TEST_F(MakeFast5Test, ChunkedAndCompressedTablesHoldTheSameReads) {
    const std::string events = "/Analyses/EventDetection_000/Reads/Read_1/Events";
    const std::string signal = "/Raw/Reads/Read_1/Signal";
    ASSERT_EQ(run("--reads 1 --events 20000 --samples-per-event 3 --prefix plain"), 0);
    ASSERT_EQ(run("--reads 1 --events 20000 --samples-per-event 3 --prefix gz --gzip 4"), 0);
    ASSERT_EQ(run("--reads 1 --events 20000 --samples-per-event 3 --prefix ch --chunk-rows 1000"),
              0);
    const std::string plain = dir / "out/plain_1.fast5";
    EXPECT_EQ(storage_of(plain, events), std::make_pair(hsize_t(0), -1));
    // With --gzip and no --chunk-rows, both the events and the signal are stored in chunks of 8192
    // rows.
    EXPECT_EQ(storage_of(dir / "out/gz_1.fast5", events), std::make_pair(hsize_t(8192), 4));
    EXPECT_EQ(storage_of(dir / "out/gz_1.fast5", signal), std::make_pair(hsize_t(8192), 4));
    EXPECT_EQ(storage_of(dir / "out/ch_1.fast5", events), std::make_pair(hsize_t(1000), -1));

    yfast5::yFile a(plain, false);
    const auto want_ev = a.get_eventdetection_events("000", "");
    const auto want_raw = a.get_raw_samples("");
    // The compressed and the chunked files must read back exactly as the plain one.
    for (const char* prefix : {"gz", "ch"}) {
        SCOPED_TRACE(prefix);
        yfast5::yFile b(dir / ("out/" + std::string(prefix) + "_1.fast5"), false);
        const auto ev = b.get_eventdetection_events("000", "");
        ASSERT_EQ(ev.size(), want_ev.size());
        for (std::size_t i = 0; i < ev.size(); ++i) {
            // std::tie compares the four columns at once; ASSERT stops at the first differing row
            // so one bad table does not flood the output.
            ASSERT_EQ(
                std::tie(ev[i].mean, ev[i].stdv, ev[i].start, ev[i].length),
                std::tie(want_ev[i].mean, want_ev[i].stdv, want_ev[i].start, want_ev[i].length))
                << i;
        }
        EXPECT_EQ(b.get_raw_samples(""), want_raw);
    }
}

// With --vary, twelve reads must each place their high-level events differently, and the Events
// tables must use both column orders.
TEST_F(MakeFast5Test, VariedReadsDifferInLayout) {
    ASSERT_EQ(run("--reads 12 --events 2000 --samples-per-event 0 --vary"), 0);
    std::set<std::vector<bool>> layouts;
    std::set<std::string> first_columns;
    for (int k = 1; k <= 12; ++k) {
        yfast5::yFile f(dir / ("out/read_" + std::to_string(k) + ".fast5"), false);
        // front() is the name of the table's first column.
        first_columns.insert(f.get_struct_members("/Analyses/EventDetection_000/Reads/Read_" +
                                                  std::to_string(k) + "/Events")
                                 .front());
        const auto ev = f.get_eventdetection_events("000", "");
        ASSERT_EQ(ev.size(), 2000u);
        // Where the events at an abasic level lie: ordinary means stay below 140, the hairpin
        // and the islands lie at 150 or more.
        std::vector<bool> high;
        for (const auto& e : ev) {
            // 145 lies between the highest ordinary mean (below 140) and the abasic levels (150 or
            // more).
            high.push_back(e.mean >= 145.0);
        }
        layouts.insert(high);
    }
    // Twelve distinct patterns mean no two reads share a layout.
    EXPECT_EQ(layouts.size(), 12u);
    // Tables of both column orders.
    EXPECT_EQ(first_columns, (std::set<std::string>{"mean", "start"}));
}

// Each run must fail: a 95-event template leaves 5 events, fewer than the 10-event hairpin; an
// unknown option; --vary with --template-events; --vary with only 150 events; a deflate level
// above 9.
TEST_F(MakeFast5Test, RefusesAHairpinThatDoesNotFit) {
    EXPECT_NE(run("--reads 1 --events 100 --template-events 95"), 0);
    EXPECT_FALSE(exists("read_1.fast5"));
    EXPECT_NE(run("--bogus-option"), 0);
    EXPECT_NE(run("--reads 1 --events 1000 --vary --template-events 100"), 0);
    EXPECT_NE(run("--reads 1 --events 150 --vary"), 0);
    EXPECT_NE(run("--reads 1 --events 1000 --gzip 10"), 0);
    // A refused run must leave no file behind.
    EXPECT_FALSE(exists("read_1.fast5"));
}

}  // namespace
