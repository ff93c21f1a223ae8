// The floor of local mode's time to its first value: the least work that prints the same
// first line. For every regular file of DIR, in the directory's order: the read summary's
// answer done the minimum way (bench/min_work.hpp: open, name the read, one read of the rows
// in use in their stored type into a reused buffer, level, islands, bounds). Then the first
// file with a template strand is opened again, its rows read again, and the mean of its first
// template event is printed as the program prints it (a float, default stream format). A file
// that cannot be opened is passed over, as the program passes it over. The heap keeps what it
// is given back, so that no buffer costs page faults twice.
//
//   local_startup_floor DIR
#include <dirent.h>
#include <hdf5.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "min_work.hpp"

namespace {

// Whether the read in `path` has a template strand, leaving its rows in `reader` and its
// bounds in `strands`.
bool summarise(const std::string& path, min_work::Events_Reader& reader,
               min_work::Strands& strands) {
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) {
        return false;
    }
    reader.read(file);
    H5Fclose(file);
    return strands.analyse(reader.means());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // Buffers of a few hundred kilobytes come and go with every file (the library's chunk
    // buffers among them): kept in the heap, they cost no page faults on their next use.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string dir = argv[1];
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<std::string> files;
    while (const dirent* e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 and S_ISREG(st.st_mode)) {
            files.push_back(path);
        }
    }
    closedir(d);

    min_work::Events_Reader reader;
    min_work::Strands strands;
    const std::string* first = nullptr;
    for (const std::string& path : files) {
        if (summarise(path, reader, strands) and first == nullptr) {
            first = &path;
        }
    }
    if (first == nullptr) {
        return 1;
    }
    // The output reads the first read with a template strand again.
    summarise(*first, reader, strands);
    std::cout << static_cast<float>(reader.means()[strands.bounds()[0]]) << std::endl;
    return 0;
}
