// The floor of local mode's start-up: open every file of a directory and read its
// event-detection Events table whole, with direct HDF5 calls and nothing else (no strand
// detection, no second read). One table is held at a time. Prints the number of files read
// and the first mean of the first table, so that the reads cannot be optimised away.
//
//   local_startup_floor DIR
#include <dirent.h>
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Event_Row {
    double mean;
    double stdv;
    std::int64_t start;
    std::int64_t length;
};

// Name of the first child of `group` in creation-or-name order, as the file layer lists it.
std::string first_child(hid_t file, const char* group) {
    char name[256];
    ssize_t n = H5Lget_name_by_idx(file, group, H5_INDEX_NAME, H5_ITER_INC, 0, name, sizeof name,
                                   H5P_DEFAULT);
    return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string();
}

bool read_events(const std::string& path, std::vector<Event_Row>& rows) {
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0)
        return false;
    const std::string reads = "/Analyses/EventDetection_000/Reads";
    const std::string events = reads + "/" + first_child(file, reads.c_str()) + "/Events";
    hid_t ds = H5Dopen2(file, events.c_str(), H5P_DEFAULT);
    bool ok = false;
    if (ds >= 0) {
        hid_t space = H5Dget_space(ds);
        hssize_t n = H5Sget_simple_extent_npoints(space);
        hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(Event_Row));
        H5Tinsert(mem, "mean", HOFFSET(Event_Row, mean), H5T_NATIVE_DOUBLE);
        H5Tinsert(mem, "stdv", HOFFSET(Event_Row, stdv), H5T_NATIVE_DOUBLE);
        H5Tinsert(mem, "start", HOFFSET(Event_Row, start), H5T_NATIVE_INT64);
        H5Tinsert(mem, "length", HOFFSET(Event_Row, length), H5T_NATIVE_INT64);
        rows.resize(static_cast<std::size_t>(n));
        ok = H5Dread(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) >= 0;
        H5Tclose(mem);
        H5Sclose(space);
        H5Dclose(ds);
    }
    H5Fclose(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(d);

    std::size_t files = 0;
    double first_mean = 0.0;
    std::vector<Event_Row> rows;
    for (const std::string& name : names) {
        if (!read_events(dir + "/" + name, rows))
            continue;
        if (files++ == 0 && !rows.empty())
            first_mean = rows.front().mean;
        std::vector<Event_Row>().swap(rows);
    }
    std::printf("%zu files, first mean %g\n", files, first_mean);
    return files == names.size() ? 0 : 1;
}
