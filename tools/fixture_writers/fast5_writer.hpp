// Synthetic fast5 files for tests, benchmarks and the example data.
//
// Writes single-read fast5 files straight through the HDF5 C API, in the layout the file
// layer reads: the root attribute "file_version", the channel calibration as attributes of
// "/UniqueGlobalKey/channel_id", raw reads under "/Raw/Reads/<read>/Signal" and one
// event-detection read under "/Analyses/EventDetection_<group>/Reads/<read>" with its
// attributes and its compound "Events" table.
//
// Every value carries the type it is stored with (`Stored`), so a fixture can use the narrow
// types real instruments write (32-bit float means, unsigned 32/64-bit starts and lengths,
// 8-bit flags, signed 16-bit raw samples, fixed-length byte strings) and show that the
// readers convert each of them. Everything else about a fixture is a plain value that the
// test may change before writing: drop an attribute, reorder or add columns, add groups.
//
// Failures of the HDF5 library throw std::runtime_error naming the call and the path; bad
// arguments (sizes that differ, a text for a number) throw std::invalid_argument.
// Threads: call from one thread at a time; the serial HDF5 library is not thread-safe.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fast5_writer {

// How a value is stored in the file. Numbers are little-endian standard types;
// `fixed_string` is a zero-padded fixed-length byte string exactly as long as its text (at
// least one byte; in a table column, as long as the longest text); `vlen_string` is a
// variable-length string.
enum class Stored { f32, f64, i8, u8, i16, u16, i32, u32, i64, u64, fixed_string, vlen_string };

bool is_string(Stored t);
// Size in bytes of one stored number (0 for the string kinds).
std::size_t stored_size(Stored t);
// "f32", "u64", "fixed_string", ...
const char* stored_name(Stored t);

// One value together with the type it is stored with. Numbers are converted to that type
// when written (by C++ conversion: a negative integer stored unsigned wraps around).
struct Value {
    Stored type;
    std::variant<long long, unsigned long long, double, std::string> v;
};

inline Value f32(double x) {
    return {Stored::f32, x};
}
inline Value f64(double x) {
    return {Stored::f64, x};
}
inline Value i8(long long x) {
    return {Stored::i8, x};
}
inline Value u8(long long x) {
    return {Stored::u8, x};
}
inline Value i16(long long x) {
    return {Stored::i16, x};
}
inline Value u16(long long x) {
    return {Stored::u16, x};
}
inline Value i32(long long x) {
    return {Stored::i32, x};
}
inline Value u32(long long x) {
    return {Stored::u32, x};
}
inline Value i64(long long x) {
    return {Stored::i64, x};
}
inline Value u64(unsigned long long x) {
    return {Stored::u64, x};
}
inline Value fixed_str(std::string s) {
    return {Stored::fixed_string, std::move(s)};
}
inline Value vlen_str(std::string s) {
    return {Stored::vlen_string, std::move(s)};
}

struct Attr {
    std::string name;
    Value value;
};

// Finds the attribute `name` in `attrs`; nullptr when absent.
Attr* find_attr(std::vector<Attr>& attrs, const std::string& name);
// Removes every attribute called `name`; returns how many were removed.
std::size_t erase_attr(std::vector<Attr>& attrs, const std::string& name);
// Replaces the attribute `name` (or appends it when absent).
void set_attr(std::vector<Attr>& attrs, const std::string& name, Value v);

// One column of a compound table: numbers in `values`, or texts in `texts` for the string
// kinds. All columns of a table must have the same number of rows.
struct Column {
    std::string name;
    Stored type;
    std::vector<double> values;
    std::vector<std::string> texts;
    std::size_t rows() const { return is_string(type) ? texts.size() : values.size(); }
};

// Finds the column `name`; nullptr when absent.
Column* find_column(std::vector<Column>& cols, const std::string& name);
// Removes every column called `name`; returns how many were removed.
std::size_t erase_column(std::vector<Column>& cols, const std::string& name);

// How a one-dimensional dataset is laid out in the file. The default is one contiguous block.
// With `chunk_rows` > 0 the data are stored in chunks of that many rows (the dataset's
// maximum extent is then unlimited, as in files that are appended to while recording), and
// with `deflate_level` 1 to 9 every chunk is gzip-compressed at that level, as instruments
// commonly store their tables. Compression needs chunks: a level without `chunk_rows` throws
// std::invalid_argument when the dataset is written.
struct Storage {
    hsize_t chunk_rows = 0;
    unsigned deflate_level = 0;
};
// Chunks of 8192 rows, deflate level 1.
Storage chunked_gzip(hsize_t chunk_rows = 8192, unsigned deflate_level = 1);

// ---------------------------------------------------------------------------------------
// The parts of a fast5 file

// A channel's calibration, written as the attributes of "/UniqueGlobalKey/channel_id".
struct Channel {
    std::string channel_number = "42";
    double digitisation = 8192.0;
    double offset = 10.0;
    double range = 1400.0;
    double sampling_rate = 4000.0;
};
// channel_number as a fixed-length string, the four numbers as f64.
std::vector<Attr> channel_attrs(const Channel& c = {});

// A read's attributes, written to its event-detection read group (and, with `raw_read_attrs`,
// to its raw read group).
struct Read_Info {
    std::string read_id = "a3c1e2f0-0000-4000-8000-000000000001";
    long long read_number = 1;
    long long scaling_used = 1;
    long long start_mux = 1;
    long long start_time = 0;
    long long duration = 0;
    double median_before = 210.5;
    unsigned abasic_found = 0;
};
// With the types instruments use: read_id fixed string, read_number u32, scaling_used u8,
// start_mux u8, start_time u64, duration u32, median_before f64, abasic_found u8.
std::vector<Attr> read_attrs(const Read_Info& r = {});
// read_id, read_number, start_mux, start_time, duration, median_before, as above.
std::vector<Attr> raw_read_attrs(const Read_Info& r = {});

// A read's events as the test gives them. Empty optional vectors take defaults: stdv 1.5,
// length 10, start consecutive from 0 (each start the previous start plus its length).
struct Events {
    std::vector<double> mean;
    std::vector<double> stdv;
    std::vector<double> start;
    std::vector<double> length;
};
enum class Spread { stdv, variance, both };
// How an Events table is stored: column types, whether the spread is a standard deviation
// ("stdv"), a variance ("variance", the square of stdv) or both. Columns come in the order
// mean, stdv/variance, start, length; reorder or extend the returned vector as needed.
struct Event_Layout {
    Stored mean = Stored::f64;
    Stored spread = Stored::f64;
    Stored start = Stored::u64;
    Stored length = Stored::u64;
    Spread spread_as = Spread::stdv;
};
// Fills the defaults of `ev` and builds the columns. Throws std::invalid_argument when a
// given optional vector's size differs from that of `mean`.
std::vector<Column> event_columns(const Events& ev, const Event_Layout& layout = {});

struct Raw_Read {
    std::string name = "Read_1";  // child of /Raw/Reads
    std::vector<long long> signal;
    Stored signal_type = Stored::i16;
    bool has_signal = true;  // false: the read group without its "Signal" dataset
    std::vector<Attr> attrs;
    Storage signal_storage = {};
};

struct Event_Detection {
    std::string group = "000";  // suffix after "EventDetection_"
    std::string read = "Read_1";
    std::vector<Attr> attrs;                    // of the read group
    std::optional<std::vector<Column>> events;  // nullopt: no "Events" dataset
    Storage events_storage = {};
};

// A whole file. Absent optionals leave the object out.
struct Fast5_Layout {
    std::optional<Value> file_version = fixed_str("1.0");
    bool file_version_as_dataset = false;  // a root dataset instead of the root attribute
    std::optional<std::vector<Attr>> channel_id = channel_attrs();
    std::vector<Raw_Read> raw_reads;
    std::optional<Event_Detection> event_detection;
};

// A complete one-read file: channel `ch`, one raw read "Read_<read_number>" with `raw`
// (int16), and event-detection group "000" holding that read with `info`'s attributes and
// the events `ev` stored as `layout` says.
Fast5_Layout single_read(const Events& ev, const std::vector<long long>& raw,
                         const Read_Info& info = {}, const Channel& ch = {},
                         const Event_Layout& layout = {});

// A synthetic read as an instrument would record it: template strand, a hairpin of events at
// one high abasic level, complement strand. Deterministic for a given seed.
struct Hairpin_Params {
    unsigned events = 1000;          // all events of the read
    unsigned template_events = 450;  // events before the hairpin
    unsigned hairpin_events = 0;     // 0: max(10, events / 50 + 1)
    unsigned samples_per_event = 8;  // raw samples per event; 0: no raw read
    unsigned long long seed = 1;
    double hairpin_level = 210.0;  // pA; every template/complement mean lies below 130
    Read_Info info;                // start_time and duration are filled in
    Channel channel;
    Event_Layout layout;
    bool starts_first = false;  // Events columns start, length, mean, spread instead
    Storage events_storage;
    Storage signal_storage;
    // Further runs of events at the hairpin level, [first, second) each: abasic islands
    // besides the hairpin (near the ends, close enough to merge, or far off the middle).
    std::vector<std::pair<unsigned, unsigned>> islands;
    // Ranges of the ordinary event means before and after the hairpin, in pA.
    std::pair<double, double> template_means{65.0, 115.0};
    std::pair<double, double> complement_means{55.0, 105.0};
};
// The hairpin occupies events [template_events, template_events + hairpin events). Throws
// std::invalid_argument when it or an island does not fit in `events`.
Fast5_Layout hairpin_read(Hairpin_Params p);
unsigned hairpin_length(const Hairpin_Params& p);

// A read of `events` events whose layout is drawn from `seed`, for inputs that vary the way
// reads from an instrument do: where the hairpin lies and how long it is, its level, the
// ranges of the strands' means, and zero to four further islands (near an end, next to the
// hairpin, or anywhere), and the Events table's layout (column order; 32- or 64-bit means and
// spreads). Some such reads are dropped or have no template strand, as real ones are.
// `events` must be at least 200. Raw samples as `samples_per_event` says.
Hairpin_Params varied_hairpin(unsigned events, unsigned long long seed,
                              unsigned samples_per_event = 0);

// ---------------------------------------------------------------------------------------
// Writing

// An HDF5 file created (truncated) for writing; closed when the object ends. Use it to add
// objects a fast5 cannot express (more groups, odd links) next to or instead of `write`.
class File {
  public:
    explicit File(const std::string& name);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    hid_t id() const { return _id; }
    const std::string& name() const { return _name; }

    // Creates the group `path` and any missing parents; an existing group is left alone.
    void group(const std::string& path);
    // Writes the scalar attribute `a` on the group or dataset `path` ("/" for the root).
    void attr(const std::string& path, const Attr& a);
    // A one-dimensional dataset of numbers (created with its parent groups).
    void dataset(const std::string& path, Stored type, const std::vector<long long>& values,
                 const Storage& storage = {});
    void dataset(const std::string& path, Stored type, const std::vector<double>& values,
                 const Storage& storage = {});
    // A scalar dataset holding one value.
    void scalar_dataset(const std::string& path, const Value& v);
    // A one-dimensional compound dataset with the members in the order of `cols`.
    void table(const std::string& path, const std::vector<Column>& cols,
               const Storage& storage = {});
    // Writes everything `fast5` holds.
    void write(const Fast5_Layout& fast5);

  private:
    std::string _name;
    hid_t _id = -1;
};

// Creates `file_name` and writes `fast5` into it.
void write_fast5(const std::string& file_name, const Fast5_Layout& fast5);

}  // namespace fast5_writer
