// Small fast5 fixtures and a scratch directory for the engine's tests.
#pragma once

#include <cstddef>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fast5_writer.hpp"
#include "scratch_dir.hpp"

namespace engine_test {

using scratch_dir::Scratch_Dir;
using scratch_dir::Working_Dir;

// Sends a stream's output to a string while alive.
class Capture {
  public:
    explicit Capture(std::ostream& os) : _os(os), _old(os.rdbuf(_buf.rdbuf())) {}
    ~Capture() { _os.rdbuf(_old); }
    std::string text() const { return _buf.str(); }

  private:
    std::ostream& _os;
    std::ostringstream _buf;
    std::streambuf* _old;
};

// The text of a float as the engine writes an event mean.
inline std::string float_text(double v) {
    std::ostringstream os;
    os << static_cast<float>(v);
    return os.str();
}

// A read whose hairpin leaves `count` events in its template strand (the strand detection
// trims 50 events at the start and before the hairpin). No raw read. Returns the template
// means as floats, the values the engine streams.
inline std::vector<float> write_template_read(const std::string& path, unsigned count,
                                              unsigned long long seed = 1) {
    fast5_writer::Hairpin_Params p;
    p.template_events = 100 + count;
    p.hairpin_events = 10;
    p.events = 2 * p.template_events + 10;  // hairpin right in the middle
    p.samples_per_event = 0;
    p.seed = seed;
    fast5_writer::Fast5_Layout fast5 = fast5_writer::hairpin_read(p);
    fast5_writer::write_fast5(path, fast5);
    const fast5_writer::Column* mean =
        fast5_writer::find_column(*fast5.event_detection->events, "mean");
    std::vector<float> out;
    for (unsigned i = 50; i < 50 + count; ++i)
        out.push_back(static_cast<float>(mean->values[i]));
    return out;
}

// The same read; returns its template means as the engine writes them.
inline std::vector<std::string> write_hairpin_read(const std::string& path, unsigned template_count,
                                                   unsigned long long seed = 1) {
    std::vector<std::string> out;
    for (float m : write_template_read(path, template_count, seed))
        out.push_back(float_text(m));
    return out;
}

// A read without a hairpin: its analysis finds no template strand.
inline void write_read_without_hairpin(const std::string& path) {
    fast5_writer::Hairpin_Params p;
    p.events = 300;
    p.template_events = 150;
    p.hairpin_level = 90.0;
    p.samples_per_event = 0;
    fast5_writer::write_fast5(path, fast5_writer::hairpin_read(p));
}

// A file with only raw reads (name and int16 samples each) and the default calibration
// (offset 10, range 1400, digitisation 8192).
inline void write_raw_reads(
    const std::string& path,
    const std::vector<std::pair<std::string, std::vector<long long>>>& reads,
    bool with_version = true) {
    fast5_writer::Fast5_Layout fast5;
    if (!with_version)
        fast5.file_version.reset();
    for (const auto& r : reads) {
        fast5_writer::Raw_Read raw;
        raw.name = r.first;
        raw.signal = r.second;
        fast5.raw_reads.push_back(raw);
    }
    fast5_writer::write_fast5(path, fast5);
}

// The current of a raw sample under the default calibration, as the engine logs it.
inline std::string current_text(long long raw) {
    const fast5_writer::Channel c;
    return float_text(
        static_cast<float>(((static_cast<float>(raw) + c.offset) * c.range) / c.digitisation));
}

// The lines of `text`, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// How many times `what` occurs in `text` (overlapping occurrences each count).
inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace engine_test
