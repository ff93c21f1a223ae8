// Reading through yhdf5_tools::yFile::read against the floor of the least work that gives the
// same values, both on a file that is already open and in the page cache:
//   - an "Events"-shaped compound table of 100000 rows (double mean and stdv, 64-bit start and
//     length, and two extra columns that are not read), into a vector of records;
//   - 1000000 unsigned 16-bit samples, into a vector of unsigned short;
// each stored contiguous (/Events, /Signal) and in chunks of 8192 rows compressed with gzip
// level 1 (/EventsZ, /SignalZ), as instruments store them.
// The layer reads into a new vector on every call, as the program's readers do. The floor opens
// the dataset, sizes a reused destination from its dataspace, reads once with conversion
// buffers set once on a transfer list (the records) or in the stored type (the samples), and
// closes.
#include "yhdf5_tools.hpp"

#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "min_work.hpp"

namespace {

constexpr hsize_t event_rows = 100000;
constexpr hsize_t sample_count = 1000000;

struct Event {
    double mean;
    double stdv;
    long long start;
    long long length;
};

void check(bool ok, const char* what) {
    if (not ok) {
        throw std::runtime_error(std::string("hdf5_read_bench: ") + what);
    }
}

// The file: /Events (start, length, mean, stdv, move, p_model_state; packed, on-disk order
// unlike the record's) and /Signal.
std::string make_file() {
    static const std::string path = [] {
        std::string p = "/tmp/trellum_hdf5_read_bench_" + std::to_string(getpid()) + ".h5";
        hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        check(f > 0, "H5Fcreate");
        struct Row {
            long long start;
            long long length;
            double mean;
            double stdv;
            int move;
            double p_model_state;
        };
        std::vector<Row> rows(event_rows);
        for (hsize_t i = 0; i < event_rows; ++i) {
            rows[i] = Row{static_cast<long long>(i * 7), static_cast<long long>(3 + i % 5),
                          80.0 + (i % 100) * 0.5,        1.0 + (i % 7) * 0.1,
                          static_cast<int>(i % 2),       0.5};
        }
        hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(Row));
        H5Tinsert(mem, "start", HOFFSET(Row, start), H5T_NATIVE_LLONG);
        H5Tinsert(mem, "length", HOFFSET(Row, length), H5T_NATIVE_LLONG);
        H5Tinsert(mem, "mean", HOFFSET(Row, mean), H5T_NATIVE_DOUBLE);
        H5Tinsert(mem, "stdv", HOFFSET(Row, stdv), H5T_NATIVE_DOUBLE);
        H5Tinsert(mem, "move", HOFFSET(Row, move), H5T_NATIVE_INT);
        H5Tinsert(mem, "p_model_state", HOFFSET(Row, p_model_state), H5T_NATIVE_DOUBLE);
        hid_t file_type = H5Tcopy(mem);
        check(H5Tpack(file_type) >= 0, "H5Tpack");
        hid_t gzip = H5Pcreate(H5P_DATASET_CREATE);
        const hsize_t chunk = 8192;
        H5Pset_chunk(gzip, 1, &chunk);
        H5Pset_deflate(gzip, 1);
        for (const char* name : {"/Events", "/EventsZ"}) {
            hid_t space = H5Screate_simple(1, &event_rows, nullptr);
            hid_t dcpl = name[7] == 'Z' ? gzip : H5P_DEFAULT;
            hid_t ds = H5Dcreate2(f, name, file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
            check(ds > 0, "H5Dcreate2 Events");
            check(H5Dwrite(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) >= 0,
                  "H5Dwrite Events");
            H5Dclose(ds);
            H5Sclose(space);
        }
        H5Tclose(file_type);
        H5Tclose(mem);

        std::vector<unsigned short> samples(sample_count);
        for (hsize_t i = 0; i < sample_count; ++i) {
            samples[i] = static_cast<unsigned short>(400 + i % 300);
        }
        // Besides contiguous and gzip samples, unfiltered chunks: 62 of 16384 samples (each
        // chunk looked up by the layer before it reads) and 245 of 4096 (the chunks' total
        // compared instead).
        hid_t chunks[2];
        const hsize_t chunk_samples[2] = {16384, 4096};
        for (int i = 0; i < 2; ++i) {
            chunks[i] = H5Pcreate(H5P_DATASET_CREATE);
            H5Pset_chunk(chunks[i], 1, &chunk_samples[i]);
        }
        for (const auto& [name, dcpl] :
             {std::make_pair("/Signal", hid_t(H5P_DEFAULT)), std::make_pair("/SignalZ", gzip),
              std::make_pair("/SignalC", chunks[0]), std::make_pair("/SignalC4", chunks[1])}) {
            hid_t space = H5Screate_simple(1, &sample_count, nullptr);
            hid_t ds = H5Dcreate2(f, name, H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
            check(ds > 0, "H5Dcreate2 Signal");
            check(
                H5Dwrite(ds, H5T_NATIVE_USHORT, H5S_ALL, H5S_ALL, H5P_DEFAULT, samples.data()) >= 0,
                "H5Dwrite Signal");
            H5Dclose(ds);
            H5Sclose(space);
        }
        for (hid_t dcpl : chunks)
            H5Pclose(dcpl);
        H5Pclose(gzip);
        H5Fclose(f);
        return p;
    }();
    return path;
}

// ---- the floor: direct library calls

hsize_t extent(hid_t ds) {
    hid_t space = H5Dget_space(ds);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    H5Sclose(space);
    return n;
}

void BM_Events_Floor(benchmark::State& state, const char* name) {
    hid_t f = H5Fopen(make_file().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const min_work::Converted_Records<Event> converted;
    std::vector<Event> events;
    for (auto _ : state) {
        hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
        events.resize(extent(ds));
        converted.read(ds, H5S_ALL, H5S_ALL, events.data());
        H5Dclose(ds);
        benchmark::DoNotOptimize(events.data());
    }
    check(events.size() == event_rows and events[1].start == 7, "floor events");
    H5Fclose(f);
    state.SetItemsProcessed(state.iterations() * event_rows);
}

// The same records from the table read in its stored type (no conversion by the library)
// and converted by hand.
void BM_Events_FloorStored(benchmark::State& state, const char* name) {
    hid_t f = H5Fopen(make_file().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    min_work::Records_Reader reader;
    std::vector<Event> events;
    for (auto _ : state) {
        hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
        hid_t space = H5Dget_space(ds);
        reader.read(ds, space, extent(ds), events);
        H5Sclose(space);
        H5Dclose(ds);
        benchmark::DoNotOptimize(events.data());
    }
    check(events.size() == event_rows and events[1].start == 7, "floor events");
    H5Fclose(f);
    state.SetItemsProcessed(state.iterations() * event_rows);
}

void BM_Signal_Floor(benchmark::State& state, const char* name) {
    hid_t f = H5Fopen(make_file().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    std::vector<unsigned short> samples;
    for (auto _ : state) {
        hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
        samples.resize(extent(ds));
        check(H5Dread(ds, H5T_NATIVE_USHORT, H5S_ALL, H5S_ALL, H5P_DEFAULT, samples.data()) >= 0,
              "H5Dread");
        H5Dclose(ds);
        benchmark::DoNotOptimize(samples.data());
    }
    check(samples.size() == sample_count and samples[1] == 401, "floor samples");
    H5Fclose(f);
    state.SetItemsProcessed(state.iterations() * sample_count);
}

// ---- the layer, into a new vector each call

void BM_Events_yFile(benchmark::State& state, const char* name) {
    yhdf5_tools::yFile y;
    y.open(make_file());
    std::size_t n = 0;
    for (auto _ : state) {
        yhdf5_tools::Compound_Map m;
        m.add_member("mean", &Event::mean);
        m.add_member("start", &Event::start);
        m.add_member("length", &Event::length);
        m.add_member("stdv", &Event::stdv);
        std::vector<Event> events;
        y.read(name, events, m);
        benchmark::DoNotOptimize(events.data());
        n = events.size();
        check(n == event_rows and events[1].start == 7, "layer events");
    }
    state.SetItemsProcessed(state.iterations() * event_rows);
}

void BM_Signal_yFile(benchmark::State& state, const char* name) {
    yhdf5_tools::yFile y;
    y.open(make_file());
    for (auto _ : state) {
        std::vector<unsigned short> samples;
        y.read(name, samples);
        benchmark::DoNotOptimize(samples.data());
        check(samples.size() == sample_count and samples[1] == 401, "layer samples");
    }
    state.SetItemsProcessed(state.iterations() * sample_count);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Events_Floor, contiguous, "/Events")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Events_FloorStored, contiguous, "/Events")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Events_yFile, contiguous, "/Events")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Events_Floor, gzip, "/EventsZ")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Events_FloorStored, gzip, "/EventsZ")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Events_yFile, gzip, "/EventsZ")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_Floor, contiguous, "/Signal")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_yFile, contiguous, "/Signal")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_Floor, gzip, "/SignalZ")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_yFile, gzip, "/SignalZ")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_Floor, chunks62, "/SignalC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_yFile, chunks62, "/SignalC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_Floor, chunks245, "/SignalC4")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Signal_yFile, chunks245, "/SignalC4")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(make_file().c_str());
    return 0;
}
