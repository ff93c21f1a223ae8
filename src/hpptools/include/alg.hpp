// Small generic algorithms over ranges. Nothing here owns or allocates.
#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace alg {

// The first element with the smallest key under the key's operator<; last for an empty range.
// Keys are not cached: each step evaluates the candidate's key, then the current best's.
template <typename Iterator, typename Key>
Iterator min_of(Iterator first, Iterator last, Key&& key) {
    if (first == last)
        return last;
    Iterator best = first;
    for (++first; first != last; ++first) {
        // Two statements, so that the candidate's key is evaluated first whatever order the
        // compiler would give the operands of one comparison.
        const auto candidate = key(*first);
        if (candidate < key(*best))
            best = first;
    }
    return best;
}

template <typename Container, typename Key>
auto min_of(Container&& c, Key&& key) -> decltype(c.end()) {
    return min_of(c.begin(), c.end(), std::forward<Key>(key));
}

namespace detail {

// A view over a range to be written to a stream. It holds references to the separator and
// the formatter, so it must be written within the full expression that made it.
template <typename Iterator, typename Formatter>
struct os_join_helper {
    os_join_helper(Iterator first_, Iterator last_, const std::string& separator_,
                   Formatter& formatter_)
        : first(first_), last(last_), separator(separator_), formatter(formatter_) {}

    Iterator first;
    Iterator last;
    const std::string& separator;
    Formatter& formatter;
};

template <typename Iterator, typename Formatter>
std::ostream& operator<<(std::ostream& os, const os_join_helper<Iterator, Formatter>& h) {
    bool first_element = true;
    for (Iterator it = h.first; it != h.last; ++it) {
        if (!first_element)
            os << h.separator;
        first_element = false;
        os << h.formatter(*it);
    }
    return os;
}

}  // namespace detail

// Writes the elements of c through formatter, with separator between two elements only.
template <typename Container, typename Formatter>
auto os_join(Container&& c, const std::string& separator, Formatter&& formatter)
    -> detail::os_join_helper<decltype(c.begin()), std::remove_reference_t<Formatter>> {
    return {c.begin(), c.end(), separator, formatter};
}

}  // namespace alg
