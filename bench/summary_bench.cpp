// The full analysis of one read of 100000 events (a summary built from a file in the page
// cache) against the floor of reading that read's Events table alone with direct HDF5 calls.
//
//   <build>/bench/summary_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fast5_writer.hpp"
#include "yFast5_Summary.hpp"

namespace {

// One synthetic read of 100000 events with its hairpin in the middle, written once per run.
const std::string& fixture() {
    static const std::string name = [] {
        std::string n = "/tmp/trellum_summary_bench_" + std::to_string(::getpid()) + ".fast5";
        fast5_writer::Hairpin_Params p;
        p.events = 100000;
        p.template_events = 49000;
        p.samples_per_event = 0;
        fast5_writer::write_fast5(n, fast5_writer::hairpin_read(p));
        std::atexit([] { std::remove(fixture().c_str()); });
        return n;
    }();
    return name;
}

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// The floor: open the file, read the whole Events table into the same records, close.
void BM_events_table_direct_hdf5(benchmark::State& state) {
    const std::string& name = fixture();
    const std::string path = "/Analyses/EventDetection_000/Reads/Read_1/Events";
    typedef yfast5::EventDetection_Event_Entry Entry;
    for (auto _ : state) {
        hid_t f = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        check(f >= 0, "H5Fopen");
        hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
        check(d >= 0, "H5Dopen2");
        hid_t s = H5Dget_space(d);
        check(s >= 0, "H5Dget_space");
        hsize_t n = 0;
        check(H5Sget_simple_extent_dims(s, &n, nullptr) == 1, "H5Sget_simple_extent_dims");
        hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(Entry));
        check(t >= 0, "H5Tcreate");
        check(H5Tinsert(t, "mean", HOFFSET(Entry, mean), H5T_NATIVE_DOUBLE) >= 0, "H5Tinsert");
        check(H5Tinsert(t, "stdv", HOFFSET(Entry, stdv), H5T_NATIVE_DOUBLE) >= 0, "H5Tinsert");
        check(H5Tinsert(t, "start", HOFFSET(Entry, start), H5T_NATIVE_LLONG) >= 0, "H5Tinsert");
        check(H5Tinsert(t, "length", HOFFSET(Entry, length), H5T_NATIVE_LLONG) >= 0, "H5Tinsert");
        std::vector<Entry> rows(n);
        check(H5Dread(d, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) >= 0, "H5Dread");
        benchmark::DoNotOptimize(rows.data());
        H5Tclose(t);
        H5Sclose(s);
        H5Dclose(d);
        H5Fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_events_table_direct_hdf5)->Unit(benchmark::kMillisecond);

// The summary: open, find the read, load 100000 events, read the attributes, abasic level,
// islands, hairpin and bounds.
void BM_summary_analysis(benchmark::State& state) {
    const std::string& name = fixture();
    const Pore_Model_Map<float> models;
    for (auto _ : state) {
        yFast5_Summary<float, 6> s(name, models, false);
        if (s.num_ed_events != 100000)
            state.SkipWithError("the fixture read was not analysed");
        benchmark::DoNotOptimize(s.strand_bounds.data());
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_summary_analysis)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
