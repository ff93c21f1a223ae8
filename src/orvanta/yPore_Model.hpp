// Pore models: per k-mer state, four values of the event value type.
//
// The program builds its models once from the built-in tables (Builtin_Model) and carries
// them; nothing reads a state after loading. A model owns its states; it is movable, not
// meant to be shared between threads while being loaded.
#pragma once

#include <cassert>
#include <map>
#include <string>
#include <vector>

template <typename Float_Type, unsigned Kmer_Len>
struct yPore_Model_State {
    // The four columns of a model table, in their order.
    Float_Type level_mean;
    Float_Type level_stdv;
    Float_Type sd_mean;
    Float_Type sd_stdv;
};

template <typename Float_Type, unsigned Kmer_Len>
class yPore_Model {
  public:
    typedef yPore_Model_State<Float_Type, Kmer_Len> state_type;

    // 4 to the power of the k-mer length.
    static constexpr unsigned n_states = 1u << (2 * Kmer_Len);

    yPore_Model() = default;
    yPore_Model(const yPore_Model&) = default;
    yPore_Model(yPore_Model&&) = default;
    yPore_Model& operator=(const yPore_Model&) = default;
    yPore_Model& operator=(yPore_Model&&) = default;
    ~yPore_Model() = default;

    // Replaces all states with those of v: n_states rows of four values, state-major. Each
    // value is converted to Float_Type (an integer model truncates toward zero). Any other
    // size of v is a programming error.
    template <typename U>
    void load_from_vector(const std::vector<U>& v) {
        assert(v.size() == n_states * 4);
        _states.clear();
        _states.reserve(n_states);
        for (unsigned i = 0; i < n_states; ++i) {
            _states.push_back(state_type{});
            state_type& s = _states.back();
            s.level_mean = static_cast<Float_Type>(v[4 * i]);
            s.level_stdv = static_cast<Float_Type>(v[4 * i + 1]);
            s.sd_mean = static_cast<Float_Type>(v[4 * i + 2]);
            s.sd_stdv = static_cast<Float_Type>(v[4 * i + 3]);
        }
    }

    // Throws std::out_of_range for an index at or beyond the loaded states (none before
    // the first load).
    state_type& state(unsigned i) { return _states.at(i); }
    const state_type& state(unsigned i) const { return _states.at(i); }

    // 0 template, 1 complement; 2 until set.
    int& strand() { return _strand; }
    const int& strand() const { return _strand; }

  private:
    std::vector<state_type> _states;
    int _strand = 2;
};

// Models by name; iteration follows std::string order.
template <typename Float_Type, unsigned Kmer_Len = 6>
using Pore_Model_Map = std::map<std::string, yPore_Model<Float_Type, Kmer_Len>>;
