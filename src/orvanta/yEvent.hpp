// Event records: one event's mean level, and the ordered events of one strand.
//
// Plain values: a sequence owns its events; neither type locks.
#pragma once

#include <ostream>
#include <vector>

template <typename Float_Type, unsigned Kmer_Len>
struct yEvent {
    Float_Type mean;
};

template <typename Float_Type, unsigned Kmer_Len>
struct yEvent_Sequence {
    yEvent_Sequence() = default;
    ~yEvent_Sequence() = default;

    // The strand's events in read order; users reach the vector directly.
    std::vector<yEvent<Float_Type, Kmer_Len>> events;
};

// Writes the mean alone, with the stream's own formatting for Float_Type.
template <typename Float_Type, unsigned Kmer_Len>
std::ostream& operator<<(std::ostream& os, const yEvent<Float_Type, Kmer_Len>& e) {
    return os << e.mean;
}
