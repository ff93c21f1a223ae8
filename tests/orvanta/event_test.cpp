/*
 * Checks that a yEvent writes only its mean, formatted by the stream it is written to, for both
 * float and int means, and that a new yEvent_Sequence holds no events.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "yEvent.hpp"

namespace {

TEST(Event, WritesTheMeanAloneWithTheStreamsFormatting) {
    struct Row {
        double mean;
        const char* as_float;
        const char* as_int;
    };
    const Row rows[] = {
        {62.5, "62.5", "62"},
        {0.1, "0.1", "0"},
        {-3.7, "-3.7", "-3"},
    };
    for (const Row& r : rows) {
        std::ostringstream f, i;
        f << yEvent<float, 6>{static_cast<float>(r.mean)};
        // The int event gets the mean cast to int, which truncates toward zero: -3.7 becomes -3
        // and 0.1 becomes 0.
        i << yEvent<int, 6>{static_cast<int>(r.mean)};
        EXPECT_EQ(f.str(), r.as_float);
        EXPECT_EQ(i.str(), r.as_int);
    }
    std::ostringstream p;
    // With the stream's precision at 2 significant digits, the float mean 62.5 is written as "62",
    // showing the event uses the stream's own settings.
    p.precision(2);
    p << yEvent<float, 6>{62.5f};
    EXPECT_EQ(p.str(), "62");
}

TEST(Event, NewSequenceIsEmpty) {
    yEvent_Sequence<float, 6> s;
    EXPECT_EQ(s.events.size(), 0u);
}

}  // namespace
