// Listing names through yhdf5_tools::yFile against the floor of one pass of the library's own
// iteration, on a file that is already open and in the page cache:
//   - the attributes of a read group holding 20000 attributes (`get_attr_list`);
//   - the links of a group holding 20000 groups (`list_group`).
// The file is written in the library's oldest format, as many writers leave it: the attributes
// lie in the group's object header and the groups in a symbol table. Listing by index (one call
// per name, the library rebuilding its table of names each time) is timed once as well, for
// 5000 attributes, to show what one pass saves.
#include "yhdf5_tools.hpp"

#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned many = 20000;
constexpr unsigned fewer = 5000;

void check(bool ok, const char* what) {
    if (not ok) {
        throw std::runtime_error(std::string("list_names_bench: ") + what);
    }
}

std::string name_of(const char* prefix, unsigned i) {
    return prefix + std::to_string(i * 7919u % 100003u);
}

// /read holds `many` attributes, /fewer `fewer`, /Reads `many` groups.
const std::string& file_path() {
    static const std::string path = [] {
        std::string p = "/tmp/trellum_list_names_bench_" + std::to_string(getpid()) + ".h5";
        const hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        check(f > 0, "H5Fcreate");
        const hid_t space = H5Screate(H5S_SCALAR);
        for (const auto& group : {std::make_pair("/read", many), std::make_pair("/fewer", fewer)}) {
            const hid_t g = H5Gcreate2(f, group.first, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            check(g > 0, "H5Gcreate2");
            for (unsigned i = 0; i < group.second; ++i) {
                const hid_t a = H5Acreate2(g, name_of("attribute_", i).c_str(), H5T_STD_I64LE,
                                           space, H5P_DEFAULT, H5P_DEFAULT);
                check(a > 0, "H5Acreate2");
                H5Aclose(a);
            }
            H5Gclose(g);
        }
        const hid_t reads = H5Gcreate2(f, "/Reads", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        check(reads > 0, "H5Gcreate2");
        for (unsigned i = 0; i < many; ++i) {
            const hid_t g = H5Gcreate2(reads, name_of("Read_", i).c_str(), H5P_DEFAULT, H5P_DEFAULT,
                                       H5P_DEFAULT);
            check(g > 0, "H5Gcreate2");
            H5Gclose(g);
        }
        H5Gclose(reads);
        H5Sclose(space);
        H5Fclose(f);
        return p;
    }();
    return path;
}

struct Remove_File {
    ~Remove_File() { std::remove(file_path().c_str()); }
} remove_file;

herr_t add_link(hid_t, const char* name, const H5L_info_t*, void* names) {
    static_cast<std::vector<std::string>*>(names)->emplace_back(name);
    return 0;
}

herr_t add_attribute(hid_t, const char* name, const H5A_info_t*, void* names) {
    static_cast<std::vector<std::string>*>(names)->emplace_back(name);
    return 0;
}

void BM_AttrList_Floor(benchmark::State& state) {
    const hid_t f = H5Fopen(file_path().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    for (auto _ : state) {
        const hid_t o = H5Oopen(f, "/read", H5P_DEFAULT);
        std::vector<std::string> names;
        hsize_t idx = 0;
        H5Aiterate2(o, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, add_attribute, &names);
        H5Oclose(o);
        check(names.size() == many, "attribute count");
        benchmark::DoNotOptimize(names.data());
    }
    H5Fclose(f);
    state.SetItemsProcessed(state.iterations() * many);
}

void BM_AttrList_yFile(benchmark::State& state) {
    yhdf5_tools::yFile y;
    y.open(file_path());
    for (auto _ : state) {
        std::vector<std::string> names = y.get_attr_list("/read");
        check(names.size() == many, "attribute count");
        benchmark::DoNotOptimize(names.data());
    }
    state.SetItemsProcessed(state.iterations() * many);
}

void BM_GroupList_Floor(benchmark::State& state) {
    const hid_t f = H5Fopen(file_path().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    for (auto _ : state) {
        const hid_t g = H5Gopen2(f, "/Reads", H5P_DEFAULT);
        std::vector<std::string> names;
        hsize_t idx = 0;
        H5Literate(g, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, add_link, &names);
        H5Gclose(g);
        check(names.size() == many, "link count");
        benchmark::DoNotOptimize(names.data());
    }
    H5Fclose(f);
    state.SetItemsProcessed(state.iterations() * many);
}

void BM_GroupList_yFile(benchmark::State& state) {
    yhdf5_tools::yFile y;
    y.open(file_path());
    for (auto _ : state) {
        std::vector<std::string> names = y.list_group("/Reads");
        check(names.size() == many, "link count");
        benchmark::DoNotOptimize(names.data());
    }
    state.SetItemsProcessed(state.iterations() * many);
}

// One call per name, as the attribute listing used to ask: 5000 of them.
void BM_AttrList_ByIndex_5000(benchmark::State& state) {
    const hid_t f = H5Fopen(file_path().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    for (auto _ : state) {
        const hid_t o = H5Oopen(f, "/fewer", H5P_DEFAULT);
        std::vector<std::string> names;
        for (hsize_t i = 0; i < fewer; ++i) {
            char name[64] = "";
            H5Aget_name_by_idx(o, ".", H5_INDEX_NAME, H5_ITER_NATIVE, i, name, sizeof name,
                               H5P_DEFAULT);
            names.emplace_back(name);
        }
        H5Oclose(o);
        benchmark::DoNotOptimize(names.data());
    }
    H5Fclose(f);
    state.SetItemsProcessed(state.iterations() * fewer);
}

BENCHMARK(BM_AttrList_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttrList_yFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupList_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupList_yFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttrList_ByIndex_5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
