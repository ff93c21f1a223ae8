// Directory tests and listings on the POSIX directory interface. Neither function reports
// a failure: a path that cannot be opened as a directory is not one, and lists nothing.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

inline bool is_directory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return false;
    closedir(dir);
    return true;
}

// Entry names in the order the directory yields them, "." and ".." included.
inline std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}
