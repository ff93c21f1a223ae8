// The element that an ascending sort would put at a given index, found without sorting.
//
// rank_select::select(values, index) returns values[index] as it would be after
// std::sort(values.begin(), values.end()), for float, double and integral element types
// (no NaN among the values). It looks at the values' bit patterns, a few bits at a time from
// the most significant: each round counts the values per group of bits, keeps only the group
// that holds the index and goes on with the next bits among those, so the work is a few passes
// over fewer and fewer values instead of a sort or a partition of all of them. The values may
// be reordered.
//
// The result is bit for bit the one of std::sort and std::nth_element: two values that compare
// equal have the same bits, with one exception, zero and negative zero; when both zeros could
// be the answer the selection leaves the choice to std::nth_element, as before.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace rank_select {

namespace detail {

template <typename T>
using key_type = std::conditional_t<sizeof(T) <= 4, std::uint32_t, std::uint64_t>;

// An unsigned key whose order is the values' order (negative zero just below zero).
template <typename T>
inline key_type<T> key_of(T v) {
    using K = key_type<T>;
    constexpr unsigned bits = 8 * sizeof(K);
    if constexpr (std::is_floating_point<T>::value) {
        static_assert(sizeof(T) == sizeof(K), "float or double");
        K k;
        std::memcpy(&k, &v, sizeof k);
        const K sign = K(1) << (bits - 1);
        return (k & sign) != 0 ? ~k : k | sign;
    } else {
        static_assert(std::is_integral<T>::value, "float, double or an integral type");
        // Widened with its sign first, so every integral type maps to an order-keeping key.
        using S = std::conditional_t<std::is_signed<T>::value, std::make_signed_t<K>, K>;
        const K k = static_cast<K>(static_cast<S>(v));
        return std::is_signed<T>::value ? k ^ (K(1) << (bits - 1)) : k;
    }
}

template <typename T>
inline T value_of(key_type<T> k) {
    using K = key_type<T>;
    constexpr unsigned bits = 8 * sizeof(K);
    if constexpr (std::is_floating_point<T>::value) {
        const K sign = K(1) << (bits - 1);
        k = (k & sign) != 0 ? k & ~sign : ~k;
        T v;
        std::memcpy(&v, &k, sizeof v);
        return v;
    } else {
        if (std::is_signed<T>::value) {
            k ^= K(1) << (bits - 1);
        }
        using S = std::conditional_t<std::is_signed<T>::value, std::make_signed_t<K>, K>;
        return static_cast<T>(static_cast<S>(k));
    }
}

}  // namespace detail

template <typename T>
T select(std::vector<T>& values, std::size_t index) {
    using K = detail::key_type<T>;
    constexpr unsigned bits = 8 * sizeof(K);
    const std::size_t n = values.size();
    // The keys live in a buffer that the thread keeps from call to call.
    static thread_local std::vector<K> key_buffer;
    if (key_buffer.size() < n) {
        key_buffer.resize(n);
    }
    K* const keys = key_buffer.data();
    // Rounds over the candidates keys[0, m), all within [low, high]: count them by the top
    // bits of their distance from `low`, keep those of the group that holds the answer. The
    // first round counts on the keys' own top bits while it makes them.
    constexpr unsigned radix_bits = 11;
    constexpr std::size_t lanes = 4;  // counts kept apart, so that equal keys do not queue
    std::uint32_t count[lanes][std::size_t(1) << radix_bits];
    for (auto& lane : count) {
        std::fill(std::begin(lane), std::end(lane), 0);
    }
    unsigned shift = bits - radix_bits;
    // The key of negative zero (floating point only; no integer has it below zero's key).
    const K negative_zero = std::is_floating_point<T>::value ? detail::key_of(-T(0)) : K(0);
    K any_negative_zero = 0;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (std::size_t l = 0; l < lanes; ++l) {
            const K k = detail::key_of(values[i + l]);
            keys[i + l] = k;
            ++count[l][k >> shift];
            any_negative_zero |= k == negative_zero;
        }
    }
    for (; i < n; ++i) {
        const K k = detail::key_of(values[i]);
        keys[i] = k;
        ++count[0][k >> shift];
        any_negative_zero |= k == negative_zero;
    }
    if (std::is_floating_point<T>::value and any_negative_zero != 0) {
        // Zero and negative zero compare equal: which of them a sort leaves at the index is
        // up to the sort, so with negative zero about the sort's own selection decides.
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                         values.end());
        return values[index];
    }
    std::size_t m = n;
    std::size_t rank = index;
    K low = 0;
    K high = std::numeric_limits<K>::max();
    for (;;) {
        // The group of the answer, its candidates moved to the front.
        K group = 0;
        for (;; ++group) {
            std::size_t c = 0;
            for (std::size_t l = 0; l < lanes; ++l) {
                c += count[l][group];
            }
            if (rank < c) {
                break;
            }
            rank -= c;
        }
        std::size_t kept = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const K k = keys[j];
            if (((k - low) >> shift) == group) {
                keys[kept++] = k;
            }
        }
        m = kept;
        low += group << shift;
        high = std::min(high, static_cast<K>(low + ((K(1) << shift) - 1)));
        if (m <= 64 or low == high) {
            break;
        }
        // The next round spreads the groups over what is left of the range.
        const K range = high - low;
        unsigned width = 0;
        while (width < bits and (range >> width) != 0) {
            ++width;
        }
        shift = width > radix_bits ? width - radix_bits : 0;
        const std::size_t groups = static_cast<std::size_t>(range >> shift) + 1;
        for (auto& lane : count) {
            std::fill(lane, lane + groups, 0);
        }
        std::size_t j = 0;
        for (; j + lanes <= m; j += lanes) {
            for (std::size_t l = 0; l < lanes; ++l) {
                ++count[l][(keys[j + l] - low) >> shift];
            }
        }
        for (; j < m; ++j) {
            ++count[0][(keys[j] - low) >> shift];
        }
    }
    if (low == high) {
        return detail::value_of<T>(low);
    }
    std::nth_element(keys, keys + rank, keys + m);
    return detail::value_of<T>(keys[rank]);
}

}  // namespace rank_select
