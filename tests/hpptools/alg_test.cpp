/*
 * Tests that alg::min_of returns an iterator to the first element with the smallest key, calls the
 * key in a fixed count and order, and never copies it. Tests that alg::os_join writes elements
 * through a formatter with separators only between them and leaves the stream's format flags
 * alone. Each table-driven test runs its cases in a loop with a fresh call counter.
 */
#include "alg.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Island = std::pair<unsigned, unsigned>;

std::string island_text(const Island& i) {
    std::ostringstream oss;
    oss << "[" << i.first << "," << i.second << "]";
    return oss.str();
}

TEST(MinOf, ChoosesFirstSmallestKey) {
    struct Case {
        std::vector<int> keys;
        std::ptrdiff_t expected;  // index of the chosen element; size() for end
        int key_calls;
    };
    // Two or more elements take two key calls per comparison, candidate and best, so n elements
    // take 2(n-1) calls; {4,3,2,1} makes three comparisons and six calls. Ties keep the earlier
    // element, so {2,2,2} gives index 0.
    const Case cases[] = {
        {{}, 0, 0}, {{5}, 0, 0}, {{3, 1, 1}, 1, 4}, {{2, 2, 2}, 0, 4}, {{4, 3, 2, 1}, 3, 6},
    };
    for (const auto& c : cases) {
        int calls = 0;
        auto key = [&calls](const int& v) {
            ++calls;
            return v;
        };
        auto it = alg::min_of(c.keys, key);
        EXPECT_EQ(it - c.keys.begin(), c.expected);
        EXPECT_EQ(calls, c.key_calls);
    }
}

// A key with side effects sees the elements in a fixed order: at each step the candidate,
// then the current best.
TEST(MinOf, EvaluatesTheCandidatesKeyBeforeTheBests) {
    const std::vector<int> v{3, 1, 2, 0};
    std::vector<std::ptrdiff_t> order;
    auto key = [&](const int& e) {
        order.push_back(&e - v.data());
        return e;
    };
    EXPECT_EQ(alg::min_of(v, key) - v.begin(), 3);
    // Trace: 1 against 0 makes 1 the best, 2 against 1 keeps it, 3 against 1 switches to 3. The
    // best's key is evaluated again at every step rather than cached.
    EXPECT_EQ(order, (std::vector<std::ptrdiff_t>{1, 0, 2, 1, 3, 1}));
}

TEST(MinOf, UnsignedKeysCompareUnsigned) {
    std::vector<Island> islands{{400, 450}, {550, 600}, {10, 20}};
    // The keys are 0, 50 and 10, so the first island is the minimum.
    auto key = [](const Island& i) { return static_cast<unsigned>(i.first % 100); };
    EXPECT_EQ(alg::min_of(islands, key) - islands.begin(), 0);
}

struct CountingKey {
    CountingKey() = default;
    CountingKey(const CountingKey&) { ++copies; }
    int operator()(int v) const { return v; }
    // Shared by all instances and never reset, so it counts copy constructions made anywhere in
    // the process.
    static inline int copies = 0;
};

TEST(MinOf, KeyIsNotCopied) {
    using Key = CountingKey;
    std::vector<int> v{3, 2, 1};
    Key key;
    alg::min_of(v, key);
    EXPECT_EQ(Key::copies, 0);
}

TEST(OsJoin, SeparatorsOnlyBetweenElements) {
    const std::pair<std::vector<Island>, std::string> cases[] = {
        {{}, ""},
        {{{1, 6}}, "[1,6]"},
        {{{1, 6}, {10, 20}, {30, 40}}, "[1,6] [10,20] [30,40]"},
    };
    for (const auto& [islands, expected] : cases) {
        std::ostringstream oss;
        // An empty range adds nothing after the prefix.
        oss << "final_islands: " << alg::os_join(islands, " ", island_text);
        EXPECT_EQ(oss.str(), "final_islands: " + expected);
    }
}

TEST(OsJoin, LeavesStreamFormattingAlone) {
    std::vector<int> v{1, 2};
    std::ostringstream oss;
    oss << std::hex;
    // The formatter produces the decimal text itself, and the trailing 255 printing as "ff" shows
    // std::hex is still in effect after the join.
    oss << alg::os_join(v, ",", [](int i) { return std::to_string(i * 10); }) << " " << 255;
    EXPECT_EQ(oss.str(), "10,20 ff");
}

}  // namespace
