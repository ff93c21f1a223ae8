// make_fast5: writes synthetic single-read fast5 files (development tool).
//
// Each read holds a template strand, a hairpin of events at one high abasic level and a
// complement strand, with the raw samples that the events summarise. The reads are
// deterministic for a given seed: read k of a run uses seed + k - 1.
//
//   make_fast5 --out DIR [--reads N] [--events E] [--template-events T]
//              [--hairpin-events H] [--samples-per-event S] [--seed X] [--prefix P]
//              [--float-means] [--no-hairpin] [--vary] [--chunk-rows C] [--gzip L]
//
// writes DIR/P_1.fast5 .. DIR/P_N.fast5 and prints each path. --vary draws each read's layout
// from its seed (hairpin place, length and level, the strands' ranges, further islands)
// instead of taking it from the options. --chunk-rows and --gzip store the Events table and
// the raw samples in chunks, gzip-compressed at level L, as instruments commonly write them.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <tclap/CmdLine.h>

#include "fast5_writer.hpp"

namespace {

// Creates `dir` and its missing parents.
bool make_dirs(const std::string& dir) {
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        std::string prefix = dir.substr(0, pos);
        if (not prefix.empty() and mkdir(prefix.c_str(), 0777) != 0 and errno != EEXIST) {
            std::cerr << "make_fast5: cannot create " << prefix << ": " << std::strerror(errno)
                      << "\n";
            return false;
        }
        if (pos == std::string::npos) {
            return true;
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    TCLAP::CmdLine cmd("Write synthetic single-read fast5 files", ' ', "0.1");
    TCLAP::ValueArg<std::string> out("o", "out", "output directory (created when missing)", true,
                                     "", "DIR", cmd);
    TCLAP::ValueArg<unsigned> reads("n", "reads", "number of reads (files)", false, 3, "N", cmd);
    TCLAP::ValueArg<unsigned> events("e", "events", "events per read", false, 1000, "E", cmd);
    TCLAP::ValueArg<int> template_events("t", "template-events",
                                         "events before the hairpin (default 45% of the events)",
                                         false, -1, "T", cmd);
    TCLAP::ValueArg<unsigned> hairpin_events("", "hairpin-events",
                                             "events of the hairpin (0: max(10, events/50 + 1))",
                                             false, 0, "H", cmd);
    TCLAP::SwitchArg no_hairpin("", "no-hairpin", "no hairpin: one strand of ordinary events", cmd);
    TCLAP::ValueArg<unsigned> samples("s", "samples-per-event",
                                      "raw samples per event (0: no raw read)", false, 8, "S", cmd);
    TCLAP::ValueArg<unsigned long long> seed("", "seed", "seed of the first read", false, 1, "X",
                                             cmd);
    TCLAP::ValueArg<std::string> prefix("p", "prefix", "file name prefix", false, "read", "P", cmd);
    TCLAP::SwitchArg float_means("", "float-means", "store means and spreads as 32-bit floats",
                                 cmd);
    TCLAP::SwitchArg vary("", "vary",
                          "draw each read's layout from its seed: hairpin place, length and "
                          "level, ranges of the means, further islands",
                          cmd);
    TCLAP::ValueArg<unsigned> chunk_rows(
        "", "chunk-rows", "store tables and samples in chunks of C rows (0: contiguous)", false, 0,
        "C", cmd);
    TCLAP::ValueArg<unsigned> gzip("", "gzip",
                                   "gzip-compress every chunk at level L, 1 to 9 (chunks of 8192 "
                                   "rows unless --chunk-rows says otherwise)",
                                   false, 0, "L", cmd);
    cmd.parse(argc, argv);

    if (vary.getValue() and
        (template_events.isSet() or hairpin_events.isSet() or no_hairpin.getValue())) {
        std::cerr << "make_fast5: --vary draws the hairpin itself; it takes no --template-events, "
                     "--hairpin-events or --no-hairpin\n";
        return 1;
    }
    if (gzip.getValue() > 9) {
        std::cerr << "make_fast5: --gzip takes a level from 1 to 9\n";
        return 1;
    }
    fast5_writer::Storage storage;
    storage.chunk_rows = chunk_rows.getValue();
    storage.deflate_level = gzip.getValue();
    if (storage.deflate_level != 0 and storage.chunk_rows == 0) {
        storage.chunk_rows = fast5_writer::chunked_gzip().chunk_rows;
    }

    if (not make_dirs(out.getValue())) {
        return 1;
    }
    try {
        for (unsigned k = 1; k <= reads.getValue(); ++k) {
            fast5_writer::Hairpin_Params p;
            if (vary.getValue()) {
                p = fast5_writer::varied_hairpin(events.getValue(), seed.getValue() + k - 1,
                                                 samples.getValue());
            } else {
                p.events = events.getValue();
                p.template_events = template_events.getValue() >= 0
                                        ? static_cast<unsigned>(template_events.getValue())
                                        : p.events * 45 / 100;
                p.hairpin_events = hairpin_events.getValue();
                if (no_hairpin.getValue()) {
                    // A hairpin at the ordinary level of the strand: no abasic island.
                    p.hairpin_level = 90.0;
                }
                p.samples_per_event = samples.getValue();
                p.seed = seed.getValue() + k - 1;
            }
            p.events_storage = storage;
            p.signal_storage = storage;
            p.info.read_number = k;
            p.info.start_time = 1000 + 100000LL * (k - 1);
            char id[40];
            std::snprintf(id, sizeof id, "5e1d0c7a-0000-4000-8000-%012u", k);
            p.info.read_id = id;
            if (float_means.getValue()) {
                p.layout.mean = fast5_writer::Stored::f32;
                p.layout.spread = fast5_writer::Stored::f32;
            }
            const std::string path =
                out.getValue() + "/" + prefix.getValue() + "_" + std::to_string(k) + ".fast5";
            fast5_writer::write_fast5(path, fast5_writer::hairpin_read(p));
            std::cout << path << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "make_fast5: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
