// The fast5 readers on the program's own path against the least work that gives the same
// values, over 240 distinct reads (bench/bench_data.sh cmix and zmix: 2000 to 100000 events,
// 8 raw samples per event, layouts drawn per read), stored contiguous (cmix) and in
// gzip-compressed chunks (zmix). Every file is opened once, before timing; one iteration
// reads every read of the set once.
//
//   BM_Events          get_eventdetection_events("000", "", 100000, &rows): the read summary's
//                      reload (default read: the group's reads are listed), a new vector per
//                      call as the reader builds it
//   BM_EventsNamed     the same with the read named, as the summary's analysis asks
//   BM_EventsFloor     H5Dopen2 by path, one read of the rows in use through a memory compound
//                      of the four members into a reused vector, with conversion buffers set
//                      once on a transfer list
//   BM_EventsFloorStored  H5Dopen2, one read of the rows in use in their stored type into a
//                      reused buffer (no conversion), then the four members converted by hand
//                      into a reused vector
//   BM_Raw             get_raw_samples(name), as the raw output asks for each raw read
//   BM_RawFloor        H5Dopen2, one read of the samples in their stored type (int16) into a
//                      reused buffer, the three calibration attributes, the conversion to
//                      current into a reused vector
//   BM_FileTest        yFile::is_valid_file on every file of c10k and c100k, the test that
//                      discovery makes of each file before local mode summarises it (it opens
//                      the file and closes it again); the local-mode floor makes no such test,
//                      so this is the share of local start-up that the floor never pays
//
//   <build>/bench/fast5_read_bench --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <hdf5.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_sets.hpp"
#include "min_work.hpp"
#include "yfast5.hpp"

namespace {

using Entry = yfast5::EventDetection_Event_Entry;
using min_work::check;
using min_work::events_path;

// The files of a set, each opened once by the program's reader and by the floor.
struct Open_Set {
    std::vector<std::unique_ptr<yfast5::yFile>> files;
    std::vector<hid_t> ids;
    std::vector<std::string> ed_reads;   // the first event-detection read of each file
    std::vector<std::string> raw_reads;  // the first raw read of each file
    std::size_t events = 0;              // rows in use, all files
    std::size_t samples = 0;
};

const Open_Set& open_set(const std::string& set) {
    // Never destroyed: the library closes every file itself when it shuts down at exit, before
    // destructors of statics made after its start could run.
    static auto* sets = new std::map<std::string, Open_Set>;
    auto it = sets->find(set);
    if (it != sets->end()) {
        return it->second;
    }
    Open_Set& s = (*sets)[set];
    for (const std::string& path : bench_sets::files(set)) {
        s.files.emplace_back(new yfast5::yFile(path, false));
        s.ids.push_back(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        check(s.ids.back() > 0, "H5Fopen");
        s.ed_reads.push_back(s.files.back()->get_eventdetection_read_name_list("000").at(0));
        s.raw_reads.push_back(s.files.back()->get_raw_samples_read_name_list().at(0));
        std::size_t rows = 0;
        s.events += s.files.back()->get_eventdetection_events("000", "", 100000, &rows).size();
        s.samples += s.files.back()->get_raw_samples("").size();
    }
    return s;
}

void per_item(benchmark::State& state, std::size_t items) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void BM_Events(benchmark::State& state, const std::string& set) {
    const Open_Set& s = open_set(set);
    for (auto _ : state) {
        for (const auto& f : s.files) {
            std::size_t rows = 0;
            auto ev = f->get_eventdetection_events("000", "", 100000, &rows);
            benchmark::DoNotOptimize(ev.data());
        }
    }
    per_item(state, s.events);
}

void BM_EventsNamed(benchmark::State& state, const std::string& set) {
    const Open_Set& s = open_set(set);
    for (auto _ : state) {
        for (std::size_t k = 0; k < s.files.size(); ++k) {
            std::size_t rows = 0;
            auto ev = s.files[k]->get_eventdetection_events("000", s.ed_reads[k], 100000, &rows);
            benchmark::DoNotOptimize(ev.data());
        }
    }
    per_item(state, s.events);
}

void BM_EventsFloor(benchmark::State& state, const std::string& set) {
    const Open_Set& s = open_set(set);
    const min_work::Converted_Records<Entry> converted;
    std::vector<Entry> ev;
    for (auto _ : state) {
        for (std::size_t k = 0; k < s.ids.size(); ++k) {
            hid_t ds = H5Dopen2(s.ids[k], events_path(s.ed_reads[k]).c_str(), H5P_DEFAULT);
            hid_t space = H5Dget_space(ds);
            const hsize_t rows = min_work::select_rows_in_use(space);
            hid_t mem_space = H5Screate_simple(1, &rows, nullptr);
            if (ev.size() < rows) {
                ev.resize(rows);
            }
            converted.read(ds, mem_space, space, ev.data());
            H5Sclose(mem_space);
            H5Sclose(space);
            H5Dclose(ds);
            benchmark::DoNotOptimize(ev.data());
        }
    }
    per_item(state, s.events);
}

void BM_EventsFloorStored(benchmark::State& state, const std::string& set) {
    const Open_Set& s = open_set(set);
    min_work::Records_Reader reader;
    std::vector<Entry> ev;
    for (auto _ : state) {
        for (std::size_t k = 0; k < s.ids.size(); ++k) {
            hid_t ds = H5Dopen2(s.ids[k], events_path(s.ed_reads[k]).c_str(), H5P_DEFAULT);
            hid_t space = H5Dget_space(ds);
            const hsize_t rows = min_work::select_rows_in_use(space);
            reader.read(ds, space, rows, ev);
            H5Sclose(space);
            H5Dclose(ds);
            benchmark::DoNotOptimize(ev.data());
        }
    }
    per_item(state, s.events);
}

void BM_Raw(benchmark::State& state, const std::string& set) {
    const Open_Set& s = open_set(set);
    for (auto _ : state) {
        for (std::size_t k = 0; k < s.files.size(); ++k) {
            auto raw = s.files[k]->get_raw_samples(s.raw_reads[k]);
            benchmark::DoNotOptimize(raw.data());
        }
    }
    per_item(state, s.samples);
}

double read_attr(hid_t file, const char* name) {
    double v = 0;
    hid_t a = H5Aopen_by_name(file, "/UniqueGlobalKey/channel_id", name, H5P_DEFAULT, H5P_DEFAULT);
    check(a > 0 and H5Aread(a, H5T_NATIVE_DOUBLE, &v) >= 0, "H5Aread");
    H5Aclose(a);
    return v;
}

void BM_RawFloor(benchmark::State& state, const std::string& set) {
    const Open_Set& s = open_set(set);
    std::vector<short> raw;
    std::vector<float> current;
    for (auto _ : state) {
        for (std::size_t k = 0; k < s.ids.size(); ++k) {
            const std::string path = "/Raw/Reads/" + s.raw_reads[k] + "/Signal";
            hid_t ds = H5Dopen2(s.ids[k], path.c_str(), H5P_DEFAULT);
            hid_t space = H5Dget_space(ds);
            hsize_t n = 0;
            H5Sget_simple_extent_dims(space, &n, nullptr);
            if (raw.size() < n) {
                raw.resize(n);
                current.resize(n);
            }
            check(H5Dread(ds, H5T_NATIVE_SHORT, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) >= 0,
                  "H5Dread");
            H5Sclose(space);
            H5Dclose(ds);
            const double dig = read_attr(s.ids[k], "digitisation");
            const double off = read_attr(s.ids[k], "offset");
            const double rng = read_attr(s.ids[k], "range");
            // Eight at a time: loops of a fixed length become vector instructions.
            hsize_t i = 0;
            for (; i + 8 <= n; i += 8) {
                for (hsize_t k = 0; k < 8; ++k) {
                    current[i + k] =
                        static_cast<float>(((static_cast<double>(raw[i + k]) + off) * rng) / dig);
                }
            }
            for (; i < n; ++i) {
                current[i] = static_cast<float>(((static_cast<double>(raw[i]) + off) * rng) / dig);
            }
            benchmark::DoNotOptimize(current.data());
        }
    }
    per_item(state, s.samples);
}

void BM_FileTest(benchmark::State& state, const std::string& set) {
    const std::vector<std::string> files = bench_sets::files(set);
    for (auto _ : state) {
        for (const std::string& path : files) {
            check(yhdf5_tools::yFile::is_valid_file(path), "is_valid_file");
        }
    }
    per_item(state, files.size());
}

#define SET_BENCHMARKS(set)                                                                   \
    BENCHMARK_CAPTURE(BM_EventsFloor, set, std::string(#set))->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_EventsFloorStored, set, std::string(#set))                           \
        ->Unit(benchmark::kMillisecond);                                                      \
    BENCHMARK_CAPTURE(BM_Events, set, std::string(#set))->Unit(benchmark::kMillisecond);      \
    BENCHMARK_CAPTURE(BM_EventsNamed, set, std::string(#set))->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_RawFloor, set, std::string(#set))->Unit(benchmark::kMillisecond);    \
    BENCHMARK_CAPTURE(BM_Raw, set, std::string(#set))->Unit(benchmark::kMillisecond)

SET_BENCHMARKS(cmix);
SET_BENCHMARKS(zmix);
BENCHMARK_CAPTURE(BM_FileTest, c10k, std::string("c10k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FileTest, c100k, std::string("c100k"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
