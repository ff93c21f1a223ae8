// The read summary's analysis against its least-work floor, over 200 distinct reads of
// 100000 events each (bench/bench_data.sh: hairpin place, length and level, strand ranges and
// further islands drawn per read), stored contiguous (c100k) and in gzip-compressed chunks
// (z100k). One iteration analyses every read of the set once, in the set's order.
//
//   BM_Summary    yFast5_Summary<float,6>(path, models, false): open, find the read, load the
//                 rows in use, read the attributes, level, islands, hairpin, bounds
//   BM_Floor      bench/min_work.hpp: open, name the read, one read of the rows in use in their
//                 stored type into a reused buffer, those rows as event records (mean, stdv,
//                 start, length) into records reused from read to read, the same level,
//                 islands, hairpin, bounds
//
// A summary's answer holds its records: every row in use stays with it as an event record,
// which its callers may read (ed_events()). So the floor makes those records too, for the rows
// in use; it may reuse their storage from read to read, where each summary owns a new vector.
//
//   <build>/bench/summary_bench --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <hdf5.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_sets.hpp"
#include "min_work.hpp"
#include "yFast5_Summary.hpp"

namespace {

const std::vector<std::string>& set_files(const std::string& set) {
    static std::map<std::string, std::vector<std::string>> sets;
    auto it = sets.find(set);
    if (it == sets.end()) {
        it = sets.emplace(set, bench_sets::files(set)).first;
    }
    return it->second;
}

using Floor_Reader = min_work::Records_Of_Read<yfast5::EventDetection_Event_Entry>;

bool floor_read(const std::string& path, Floor_Reader& reader, min_work::Strands& strands) {
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    min_work::check(file > 0, "H5Fopen");
    reader.read(file);
    H5Fclose(file);
    return strands.analyse_records(reader.records(), reader.rows());
}

// Whether the summary holds the same records as the floor, bit for bit.
bool same_records(const yFast5_Summary<float, 6>& s, const Floor_Reader& reader) {
    if (not s.ed_events_ptr or s.ed_events().size() != reader.rows()) {
        return false;
    }
    for (std::size_t i = 0; i < reader.rows(); ++i) {
        const auto& a = s.ed_events()[i];
        const auto& b = reader.records()[i];
        if (std::memcmp(&a.mean, &b.mean, sizeof a.mean) != 0 or
            std::memcmp(&a.stdv, &b.stdv, sizeof a.stdv) != 0 or a.start != b.start or
            a.length != b.length) {
            return false;
        }
    }
    return true;
}

// The floor must reach the program's answer on every read of the set: the same records, the
// same reads with a template strand, with the same bounds.
void check_same_answers(const std::string& set) {
    static std::map<std::string, bool> checked;
    if (checked[set]) {
        return;
    }
    const Pore_Model_Map<float> models;
    Floor_Reader reader;
    min_work::Strands strands;
    for (const std::string& path : set_files(set)) {
        yFast5_Summary<float, 6> s(path, models, false);
        const bool has_template = floor_read(path, reader, strands);
        const unsigned* b = strands.bounds();
        if (not same_records(s, reader) or has_template != (s.num_ed_events != 0) or
            (has_template and (b[0] != s.strand_bounds[0] or b[1] != s.strand_bounds[1] or
                               b[2] != s.strand_bounds[2] or b[3] != s.strand_bounds[3]))) {
            std::fprintf(stderr, "summary_bench: the floor's answer differs on %s\n", path.c_str());
            std::exit(1);
        }
    }
    checked[set] = true;
}

void BM_Summary(benchmark::State& state, const std::string& set) {
    const std::vector<std::string>& files = set_files(set);
    check_same_answers(set);
    const Pore_Model_Map<float> models;
    unsigned with_template = 0;
    for (auto _ : state) {
        with_template = 0;
        for (const std::string& path : files) {
            yFast5_Summary<float, 6> s(path, models, false);
            with_template += s.num_ed_events != 0;
            benchmark::DoNotOptimize(s.strand_bounds.data());
        }
    }
    state.counters["reads"] = static_cast<double>(files.size());
    state.counters["with_template"] = with_template;
    state.counters["per_read"] = benchmark::Counter(
        static_cast<double>(files.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Floor(benchmark::State& state, const std::string& set) {
    const std::vector<std::string>& files = set_files(set);
    check_same_answers(set);
    Floor_Reader reader;
    min_work::Strands strands;
    unsigned with_template = 0;
    for (auto _ : state) {
        with_template = 0;
        for (const std::string& path : files) {
            with_template += floor_read(path, reader, strands);
            benchmark::DoNotOptimize(strands.bounds());
        }
    }
    state.counters["reads"] = static_cast<double>(files.size());
    state.counters["with_template"] = with_template;
    state.counters["per_read"] = benchmark::Counter(
        static_cast<double>(files.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Floor, c100k, std::string("c100k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Summary, c100k, std::string("c100k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, z100k, std::string("z100k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Summary, z100k, std::string("z100k"))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The program's summaries log what they find in each read; the benchmark's own output
    // stays readable without them.
    logger::Logger::set_default_level(logger::error);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
