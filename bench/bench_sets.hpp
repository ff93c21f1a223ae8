// The input sets of the benchmarks (bench/bench_data.sh), written on first use.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef BENCH_DATA_SH
#error "BENCH_DATA_SH must name bench/bench_data.sh"
#endif
#ifndef MAKE_FAST5_PATH
#error "MAKE_FAST5_PATH must name the make_fast5 executable"
#endif

namespace bench_sets {

// The files of `set`, sorted by name.
inline std::vector<std::string> files(const std::string& set) {
    // The script gets the make_fast5 path and the set name as its two arguments, each wrapped in
    // single quotes so that a path with spaces stays one shell word.
    const std::string cmd =
        std::string("'") + BENCH_DATA_SH + "' '" + MAKE_FAST5_PATH + "' '" + set + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        throw std::runtime_error("cannot run " + cmd);
    }
    char line[4096];
    std::string dir;
    // Only the first line the script prints is used, as the directory holding the set's files; it
    // is cut at 4095 bytes.
    if (std::fgets(line, sizeof line, p) != nullptr) {
        dir = line;
    }
    // pclose waits for the script to exit, so a nonzero exit status or an empty first line both
    // throw.
    if (pclose(p) != 0 or dir.empty()) {
        throw std::runtime_error("failed: " + cmd);
    }
    // Drops the newline that fgets keeps, e.g. "/tmp/set\n" becomes "/tmp/set".
    dir.erase(dir.find_last_not_of('\n') + 1);
    std::vector<std::string> res;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        throw std::runtime_error("cannot list " + dir);
    }
    while (const dirent* e = readdir(d)) {
        // Skips "." and "..", and any other name starting with a dot.
        if (e->d_name[0] != '.') {
            res.push_back(dir + "/" + e->d_name);
        }
    }
    closedir(d);
    // readdir returns entries in no set order; sorting gives each run the same file order.
    std::sort(res.begin(), res.end());
    return res;
}

}  // namespace bench_sets
