// The pore models compiled into the program: three tables of 4096 states x 4 floats.
//
// The tables are built by static initialisation before main and never change afterwards,
// so any thread may read them once main has started.
#pragma once

#include <string>
#include <vector>

struct Builtin_Model {
    static constexpr int num = 3;
    // Entry i of strands, names and init_lists describe the same model.
    static const int strands[3];
    static const std::string names[3];
    // 16384 values each: state i holds values 4i .. 4i+3.
    static const std::vector<float> init_lists[3];
};
