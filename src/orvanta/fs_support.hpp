// Directory tests and listings on the POSIX directory interface. They print nothing: a path
// that cannot be opened as a directory is not one, and lists nothing; the caller that must
// say why asks the directory test for the system's reason.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <string>
#include <vector>

inline bool is_directory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return false;
    closedir(dir);
    return true;
}

// The same test, for a caller that tells the user why: when the path cannot be opened as a
// directory, `*error` receives the reason opendir gave (ENOTDIR for what is not one).
inline bool is_directory(const std::string& path, int* error) {
    errno = 0;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        *error = errno;
        return false;
    }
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
