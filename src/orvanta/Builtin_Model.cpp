#include "Builtin_Model.hpp"

#include <iterator>

namespace {

// Plain constant arrays: the lists are copied from these at start-up, which keeps the
// initialiser out of std::initializer_list (slow to compile at this size).
const float builtin_model_data[3][16384] = {
#include "builtin_model_init_lists.inc"
};

}  // namespace

const int Builtin_Model::strands[3] = {0, 1, 1};

// Defined before init_lists in this file, so the names are built first.
const std::string Builtin_Model::names[3] = {
#include "builtin_model_names.inc"
};

const std::vector<float> Builtin_Model::init_lists[3] = {
    std::vector<float>(std::begin(builtin_model_data[0]), std::end(builtin_model_data[0])),
    std::vector<float>(std::begin(builtin_model_data[1]), std::end(builtin_model_data[1])),
    std::vector<float>(std::begin(builtin_model_data[2]), std::end(builtin_model_data[2])),
};
