// rank_select::select gives, bit for bit, the element that an ascending sort puts at an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "rank_select.hpp"

namespace {

// Copies the raw bytes into a zeroed 64-bit word, so 4-byte and 8-byte values compare by exact bit
// pattern and -0 differs from +0.
template <typename T>
std::uint64_t bits_of(T v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b;
}

// Every index of `values` (or a spread of them for long vectors) against a full sort.
template <typename T>
void expect_as_sorted(const std::vector<T>& values) {
    std::vector<T> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Up to 300 elements every index is checked; above that about 97 evenly spaced ones, for
    // example a step of 10 for 1000 elements.
    const std::size_t step = values.size() <= 300 ? 1 : values.size() / 97;
    for (std::size_t index = 0; index < values.size(); index += step) {
        // select receives a non-const vector, so each call works on its own copy of the input.
        std::vector<T> v = values;
        const T got = rank_select::select(v, index);
        ASSERT_EQ(bits_of(got), bits_of(sorted[index]))
            << "index " << index << " of " << values.size() << ": " << got << " against "
            << sorted[index];
    }
}

TEST(RankSelect, FloatsOfEverySpreadAndSize) {
    // A fixed seed makes every run draw the same values.
    std::mt19937 rng(7);
    for (std::size_t n : {1, 2, 5, 64, 65, 100, 1000, 12345, 100000}) {
        SCOPED_TRACE(n);
        std::uniform_real_distribution<float> wide(-1e30f, 1e30f);
        std::uniform_real_distribution<float> means(50.f, 120.f);
        std::vector<float> a(n), b(n), c(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = wide(rng);
            // Means in whole hundredths with a hairpin at one level: many equal values.
            b[i] = i % 40 == 0 ? 210.f : std::round(means(rng) * 100.f) / 100.f;
            c[i] = static_cast<float>(rng() % 7) - 3.f;  // few distinct values, negatives
        }
        expect_as_sorted(a);
        expect_as_sorted(b);
        expect_as_sorted(c);
    }
}

TEST(RankSelect, InfinitiesDenormalsAndExtremes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float den = std::numeric_limits<float>::denorm_min();
    std::vector<float> v{inf,
                         -inf,
                         den,
                         -den,
                         1.f,
                         -1.f,
                         std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::lowest(),
                         3.5f,
                         3.5f};
    for (int k = 0; k < 8; ++k) {
        // Each pass appends the first ten values again, so eight passes give 90 elements, each
        // value nine times.
        v.insert(v.end(), v.begin(), v.begin() + 10);  // past the size that is sorted outright
    }
    expect_as_sorted(v);
}

TEST(RankSelect, ZeroAndNegativeZeroAreLeftToTheSort) {
    // Both zeros compare equal: the answer is what std::nth_element leaves at the index.
    std::vector<float> v(500, 0.f);
    for (std::size_t i = 0; i < v.size(); i += 3) {
        v[i] = -0.f;
    }
    // One larger value makes the top index differ from all the zeros.
    v[7] = 5.f;
    for (std::size_t index : {0, 200, 498, 499}) {
        std::vector<float> a = v, b = v;
        // std::nth_element is the reference, since a full sort may place either zero at an index.
        std::nth_element(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(index), b.end());
        EXPECT_EQ(bits_of(rank_select::select(a, index)), bits_of(b[index])) << index;
    }
    std::vector<float> positive(300, 0.f);
    positive[10] = 1.f;
    // With only +0 below the single 1, index 5 must be exactly +0.
    EXPECT_EQ(bits_of(rank_select::select(positive, 5)), bits_of(0.f));
}

TEST(RankSelect, IntegersAndDoubles) {
    std::mt19937_64 rng(11);
    for (std::size_t n : {1, 70, 5000, 100000}) {
        SCOPED_TRACE(n);
        std::vector<int> i32(n);
        std::vector<long long> i64(n);
        std::vector<unsigned> u32(n);
        std::vector<double> f64(n);
        for (std::size_t i = 0; i < n; ++i) {
            i32[i] = static_cast<int>(rng());
            // Values from -500 to 499, so many repeats even among 100000 elements.
            i64[i] = static_cast<long long>(rng() % 1000) - 500;
            u32[i] = static_cast<unsigned>(rng());
            // Whole numbers from -50000 to 49999 scaled by powers of two from 2^-20 to 2^19 give
            // doubles of widely differing magnitude.
            f64[i] = std::ldexp(static_cast<double>(rng() % 100000) - 50000.0,
                                static_cast<int>(rng() % 40) - 20);
        }
        // The smallest int is put in so that signed extremes are covered.
        i32[0] = std::numeric_limits<int>::min();
        expect_as_sorted(i32);
        expect_as_sorted(i64);
        expect_as_sorted(u32);
        expect_as_sorted(f64);
    }
}

}  // namespace
