// Reading only the first rows of a table: yhdf5_tools::yFile::read_first_rows and the row
// limit of yfast5::yFile::get_eventdetection_events. A limited read must give exactly the
// first rows of a whole read, and report the table's full size.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fast5_writer.hpp"
#include "scratch_dir.hpp"
#include "yfast5.hpp"

namespace fw = fast5_writer;
using yfast5::EventDetection_Event_Entry;

namespace {

// Each test writes into its own scratch directory; path joins a file name onto it.
class ReadFirstRowsTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir / name; }

    scratch_dir::Scratch_Dir dir{"read_first_rows_test"};
};

// Ten events whose values all fit exactly in f32 and u32 (means 60.25 to 69.25, stdv 1.5 to 10.5,
// starts 100 to 163), so even the narrow layout can be compared exactly.
fw::Events ten_events() {
    fw::Events ev;
    for (int i = 0; i < 10; ++i) {
        ev.mean.push_back(60.25 + i);
        ev.stdv.push_back(1.5 + i);
        ev.start.push_back(100 + 7 * i);
        ev.length.push_back(7);
    }
    return ev;
}

void expect_same_rows(const std::vector<EventDetection_Event_Entry>& part,
                      const std::vector<EventDetection_Event_Entry>& whole, std::size_t k) {
    // ASSERT on the size stops the test before part would be indexed past its end.
    ASSERT_EQ(part.size(), k);
    for (std::size_t i = 0; i < k; ++i) {
        EXPECT_EQ(part[i].mean, whole[i].mean) << i;
        EXPECT_EQ(part[i].stdv, whole[i].stdv) << i;
        EXPECT_EQ(part[i].start, whole[i].start) << i;
        EXPECT_EQ(part[i].length, whole[i].length) << i;
    }
}

// Each layout is read whole once, then with each limit; a limited read must give min(k, 10) rows,
// e.g. 10 for k = 11 or the largest size_t, and always report 10 rows.
TEST_F(ReadFirstRowsTest, EventsLimitedToTheFirstRowsWithTheFullCount) {
    struct Layout {
        const char* name;
        fw::Event_Layout layout;
    };
    fw::Event_Layout narrow;
    narrow.mean = fw::Stored::f32;
    narrow.start = fw::Stored::u32;
    narrow.length = fw::Stored::u32;
    fw::Event_Layout variance;
    variance.spread_as = fw::Spread::variance;
    const Layout layouts[] = {{"default", {}}, {"narrow", narrow}, {"variance", variance}};
    const std::size_t limits[] = {0, 1, 3, 9, 10, 11, std::numeric_limits<std::size_t>::max()};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string p = path(std::string(l.name) + ".fast5");
        fw::write_fast5(p, fw::single_read(ten_events(), {}, {}, {}, l.layout));
        yfast5::yFile f(p, false);
        const auto whole = f.get_eventdetection_events("000", "");
        ASSERT_EQ(whole.size(), 10u);
        for (std::size_t k : limits) {
            SCOPED_TRACE(k);
            // A value no read gives, so the test sees that the full count is written.
            std::size_t rows = 12345;
            const auto part = f.get_eventdetection_events("000", "", k, &rows);
            EXPECT_EQ(rows, 10u);
            expect_same_rows(part, whole, std::min<std::size_t>(k, 10));
        }
    }
}

TEST_F(ReadFirstRowsTest, EmptyTableAndPlainVectors) {
    const std::string p = path("plain.fast5");
    {
        fw::File f(p);
        f.dataset("/v", fw::Stored::u16, std::vector<long long>{5, 6, 7, 8});
        f.dataset("/empty", fw::Stored::u16, std::vector<long long>{});
        f.table("/t", fw::event_columns(fw::Events{}));
    }
    yhdf5_tools::yFile f;
    f.open(p, false);
    std::vector<unsigned short> v{1, 2, 3};
    // A limit of 2 replaces the vector's old {1, 2, 3} with the first two values, and still
    // returns the dataset's length of 4.
    EXPECT_EQ(f.read_first_rows("/v", 2, v), 4u);
    EXPECT_EQ(v, (std::vector<unsigned short>{5, 6}));
    // A limit of 0 empties the vector but still reports the full length.
    EXPECT_EQ(f.read_first_rows("/v", 0, v), 4u);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(f.read_first_rows("/v", 4, v), 4u);
    EXPECT_EQ(v, (std::vector<unsigned short>{5, 6, 7, 8}));
    EXPECT_EQ(f.read_first_rows("/empty", 2, v), 0u);
    EXPECT_TRUE(v.empty());

    yhdf5_tools::Compound_Map m;
    m.add_member("mean", &EventDetection_Event_Entry::mean);
    std::vector<EventDetection_Event_Entry> rows(3);
    // An empty table gives 0 and empties the three records, whatever the limit.
    EXPECT_EQ(f.read_first_rows("/t", 100, rows, m), 0u);
    EXPECT_TRUE(rows.empty());
    // A missing dataset fails like a whole read, naming the path.
    try {
        f.read_first_rows("/missing", 1, v);
        FAIL() << "no exception";
    } catch (const yhdf5_tools::Exception& e) {
        // rfind at position 0 checks that the message starts with the path.
        EXPECT_EQ(std::string(e.what()).rfind("/missing: ", 0), 0u) << e.what();
    }
}

}  // namespace
