// The fast5 readers against the floor of direct HDF5 calls doing the same work on the same
// data: a 100000-event Events table (mean/stdv f64, start/length u64) and a 1000000-sample
// raw read (int16), in one synthetic file written at start-up. The file is opened once;
// each iteration is one reader call.
//
//   BM_EventsYfast5        yfast5::yFile::get_eventdetection_events("000", "")  (default read,
//                          as the read summary asks)
//   BM_EventsYfast5Named   the same with the read named
//   BM_EventsFloor         H5Dopen2 + one H5Dread through a 4-member memory compound
//   BM_RawYfast5           yfast5::yFile::get_raw_samples("")
//   BM_RawFloor            H5Dopen2 + H5Dread into int16 + the three calibration attributes +
//                          the same conversion to float
#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fast5_writer.hpp"
#include "yfast5.hpp"

namespace {

constexpr unsigned n_events = 100000;
constexpr unsigned n_samples = 1000000;

char bench_path[] = "/tmp/fast5_read_bench.XXXXXX";

// The benchmark file, written once and removed at exit.
const char* bench_file() {
    static const bool written = [] {
        int fd = mkstemp(bench_path);
        if (fd < 0) {
            throw std::runtime_error("mkstemp");
        }
        close(fd);
        std::atexit([] { std::remove(bench_path); });
        fast5_writer::Hairpin_Params p;
        p.events = n_events;
        p.template_events = n_events * 45 / 100;
        p.samples_per_event = n_samples / n_events;
        fast5_writer::write_fast5(bench_path, fast5_writer::hairpin_read(p));
        return true;
    }();
    (void)written;
    return bench_path;
}

void check(bool ok, const char* what) {
    if (not ok) {
        throw std::runtime_error(what);
    }
}

void BM_EventsYfast5(benchmark::State& state) {
    yfast5::yFile f(bench_file(), false);
    for (auto _ : state) {
        auto ev = f.get_eventdetection_events("000", "");
        benchmark::DoNotOptimize(ev.data());
        check(ev.size() == n_events, "events");
    }
    state.SetItemsProcessed(state.iterations() * n_events);
}
BENCHMARK(BM_EventsYfast5)->Unit(benchmark::kMillisecond);

void BM_EventsYfast5Named(benchmark::State& state) {
    yfast5::yFile f(bench_file(), false);
    for (auto _ : state) {
        auto ev = f.get_eventdetection_events("000", "Read_1");
        benchmark::DoNotOptimize(ev.data());
        check(ev.size() == n_events, "events");
    }
    state.SetItemsProcessed(state.iterations() * n_events);
}
BENCHMARK(BM_EventsYfast5Named)->Unit(benchmark::kMillisecond);

void BM_EventsFloor(benchmark::State& state) {
    using E = yfast5::EventDetection_Event_Entry;
    hid_t file = H5Fopen(bench_file(), H5F_ACC_RDONLY, H5P_DEFAULT);
    check(file >= 0, "H5Fopen");
    hid_t mt = H5Tcreate(H5T_COMPOUND, sizeof(E));
    H5Tinsert(mt, "mean", HOFFSET(E, mean), H5T_NATIVE_DOUBLE);
    H5Tinsert(mt, "start", HOFFSET(E, start), H5T_NATIVE_LLONG);
    H5Tinsert(mt, "length", HOFFSET(E, length), H5T_NATIVE_LLONG);
    H5Tinsert(mt, "stdv", HOFFSET(E, stdv), H5T_NATIVE_DOUBLE);
    for (auto _ : state) {
        hid_t ds = H5Dopen2(file, "/Analyses/EventDetection_000/Reads/Read_1/Events", H5P_DEFAULT);
        hid_t space = H5Dget_space(ds);
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space, &n, nullptr);
        std::vector<E> ev(n);
        check(H5Dread(ds, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, ev.data()) >= 0, "H5Dread");
        H5Sclose(space);
        H5Dclose(ds);
        benchmark::DoNotOptimize(ev.data());
        check(ev.size() == n_events, "events");
    }
    H5Tclose(mt);
    H5Fclose(file);
    state.SetItemsProcessed(state.iterations() * n_events);
}
BENCHMARK(BM_EventsFloor)->Unit(benchmark::kMillisecond);

void BM_RawYfast5(benchmark::State& state) {
    yfast5::yFile f(bench_file(), false);
    for (auto _ : state) {
        auto raw = f.get_raw_samples("");
        benchmark::DoNotOptimize(raw.data());
        check(raw.size() == n_samples, "samples");
    }
    state.SetItemsProcessed(state.iterations() * n_samples);
}
BENCHMARK(BM_RawYfast5)->Unit(benchmark::kMillisecond);

double read_attr(hid_t file, const char* name) {
    double v = 0;
    hid_t a = H5Aopen_by_name(file, "/UniqueGlobalKey/channel_id", name, H5P_DEFAULT, H5P_DEFAULT);
    check(a >= 0 and H5Aread(a, H5T_NATIVE_DOUBLE, &v) >= 0, "H5Aread");
    H5Aclose(a);
    return v;
}

void BM_RawFloor(benchmark::State& state) {
    hid_t file = H5Fopen(bench_file(), H5F_ACC_RDONLY, H5P_DEFAULT);
    check(file >= 0, "H5Fopen");
    for (auto _ : state) {
        hid_t ds = H5Dopen2(file, "/Raw/Reads/Read_1/Signal", H5P_DEFAULT);
        hid_t space = H5Dget_space(ds);
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space, &n, nullptr);
        std::vector<short> raw(n);
        check(H5Dread(ds, H5T_NATIVE_SHORT, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) >= 0,
              "H5Dread");
        H5Sclose(space);
        H5Dclose(ds);
        const double dig = read_attr(file, "digitisation");
        const double off = read_attr(file, "offset");
        const double rng = read_attr(file, "range");
        std::vector<float> res;
        res.reserve(raw.size());
        for (short r : raw) {
            res.push_back(static_cast<float>(((static_cast<double>(r) + off) * rng) / dig));
        }
        benchmark::DoNotOptimize(res.data());
        check(res.size() == n_samples, "samples");
    }
    H5Fclose(file);
    state.SetItemsProcessed(state.iterations() * n_samples);
}
BENCHMARK(BM_RawFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
