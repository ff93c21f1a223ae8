/*
 * Writes HDF5 files laid out as Fast5 reads, as test fixtures, and builds such layouts from
 * synthetic data. A Fast5_Layout describes root and channel attributes, raw reads and an
 * event-detection table. File::write walks it in a fixed order: for each object, the group first,
 * then its attributes, then its datasets. Values reach disk through encode and put_number, which
 * pack them as little-endian bytes next to a matching HDF5 type, and Id closes each handle when it
 * leaves scope. single_read, hairpin_read and varied_hairpin make layouts from a seeded splitmix64
 * generator, so the same arguments always give the same file; any failing HDF5 call throws
 * std::runtime_error naming the call and the object's path.
 */
#include "fast5_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace fast5_writer {

namespace {

// Every HDF5 failure ends here, e.g. "fast5_writer: H5Dcreate2 failed for
// /Raw/Reads/Read_7/Signal".
[[noreturn]] void fail(const char* call, const std::string& path) {
    throw std::runtime_error(std::string("fast5_writer: ") + call + " failed for " + path);
}

// Checks an identifier-returning call.
hid_t check_id(hid_t id, const char* call, const std::string& path) {
    // HDF5 returns a negative identifier on failure; zero and above are valid.
    if (id < 0) {
        fail(call, path);
    }
    return id;
}

// Checks a status-returning call.
void check(herr_t r, const char* call, const std::string& path) {
    if (r < 0) {
        fail(call, path);
    }
}

// Owns one HDF5 identifier and closes it with `closer`.
class Id {
  public:
    // A negative id means there is nothing to close. attr and scalar_dataset pass -1 for the
    // library's predefined types, which must not be closed.
    Id(hid_t id, herr_t (*closer)(hid_t)) : _id(id), _closer(closer) {}
    ~Id() {
        if (_id >= 0) {
            _closer(_id);
        }
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    // The implicit conversion lets an Id go straight into HDF5 calls.
    operator hid_t() const { return _id; }

  private:
    hid_t _id;
    herr_t (*_closer)(hid_t);
};

// These are the library's own little-endian types. Callers never close them, so Encoded marks them
// as not owned. String types have no entry here and throw.
hid_t std_type(Stored t) {
    switch (t) {
        case Stored::f32:
            return H5T_IEEE_F32LE;
        case Stored::f64:
            return H5T_IEEE_F64LE;
        case Stored::i8:
            return H5T_STD_I8LE;
        case Stored::u8:
            return H5T_STD_U8LE;
        case Stored::i16:
            return H5T_STD_I16LE;
        case Stored::u16:
            return H5T_STD_U16LE;
        case Stored::i32:
            return H5T_STD_I32LE;
        case Stored::u32:
            return H5T_STD_U32LE;
        case Stored::i64:
            return H5T_STD_I64LE;
        case Stored::u64:
            return H5T_STD_U64LE;
        default:
            throw std::logic_error("fast5_writer: not a number type");
    }
}

template <class Dst, class Src>
Dst convert(Src v) {
    // Only the conversion from double to an integer takes the other branch. Example: -1.0 stored
    // as u8 becomes long long -1, then wraps modulo 256 to 255.
    if constexpr (std::is_floating_point_v<Dst> or std::is_integral_v<Src>) {
        return static_cast<Dst>(v);
    } else {
        // Double to integer: go through a 64-bit integer of the value's own sign so that a
        // negative value stored unsigned wraps around instead of being undefined.
        if (v < 0) {
            return static_cast<Dst>(static_cast<long long>(v));
        }
        // A non-negative value goes through unsigned long long, so u64 values above the signed
        // 64-bit range still fit.
        return static_cast<Dst>(static_cast<unsigned long long>(v));
    }
}

template <class Dst, class Src>
void put_as(Src v, unsigned char* out) {
    Dst d = convert<Dst>(v);
    // memcpy has no alignment needs, which matters because table rows are packed and its offsets
    // need not be aligned.
    std::memcpy(out, &d, sizeof d);
}

// Writes the number `v` as stored type `t` at `out` (host order; the host is little-endian,
// checked once in `File`).
template <class Src>
void put_number(Stored t, Src v, unsigned char* out) {
    // The cases must stay in step with std_type, since these bytes are written under the type that
    // std_type gives for `t`.
    switch (t) {
        case Stored::f32:
            return put_as<float>(v, out);
        case Stored::f64:
            return put_as<double>(v, out);
        case Stored::i8:
            return put_as<std::int8_t>(v, out);
        case Stored::u8:
            return put_as<std::uint8_t>(v, out);
        case Stored::i16:
            return put_as<std::int16_t>(v, out);
        case Stored::u16:
            return put_as<std::uint16_t>(v, out);
        case Stored::i32:
            return put_as<std::int32_t>(v, out);
        case Stored::u32:
            return put_as<std::uint32_t>(v, out);
        case Stored::i64:
            return put_as<std::int64_t>(v, out);
        case Stored::u64:
            return put_as<std::uint64_t>(v, out);
        default:
            throw std::logic_error("fast5_writer: not a number type");
    }
}

// A string type: fixed-length of `size` bytes (zero padded), or variable length.
hid_t make_string_type(Stored t, std::size_t size, const std::string& path) {
    // The string type is copied because setting its size changes it. The caller owns the copy:
    // encode marks it owned, and table adds it to owned_types.
    hid_t st = check_id(H5Tcopy(H5T_C_S1), "H5Tcopy", path);
    // An empty fixed string still gets a one-byte type, matching encode and table, which give it
    // one zero byte.
    herr_t r = t == Stored::vlen_string ? H5Tset_size(st, H5T_VARIABLE)
                                        : H5Tset_size(st, std::max<std::size_t>(size, 1));
    // Only fixed strings are null-padded: shorter text is filled with zero bytes up to the type's
    // size.
    if (r >= 0 and t == Stored::fixed_string) {
        r = H5Tset_strpad(st, H5T_STR_NULLPAD);
    }
    // A failure in either setting is reported as H5Tset_size. The copy is closed before the throw.
    if (r < 0) {
        H5Tclose(st);
        fail("H5Tset_size", path);
    }
    return st;
}

// With intermediate groups allowed, creating /a/b/ds also makes a missing /a and /a/b. The caller
// closes the list.
hid_t link_creation_plist(const std::string& path) {
    hid_t lcpl = check_id(H5Pcreate(H5P_LINK_CREATE), "H5Pcreate", path);
    if (H5Pset_create_intermediate_group(lcpl, 1) < 0) {
        H5Pclose(lcpl);
        fail("H5Pset_create_intermediate_group", path);
    }
    return lcpl;
}

// The creation property list and dataspace of a one-dimensional dataset of n rows stored as
// `storage` says; the caller closes both.
struct Layout_Ids {
    hid_t dcpl;
    hid_t space;
};

// deflate_level must lie in 0..9, and compression needs chunking. chunk_rows 0 gives a contiguous
// dataset with fixed maximum n. Any other value gives chunks of that many rows and an unlimited
// maximum. Example: n 500, chunk_rows 1000, level 4 gives dims {500}, unlimited maximum and gzip
// level 4.
Layout_Ids dataset_layout(hsize_t n, const Storage& storage, const std::string& path) {
    if (storage.deflate_level > 9) {
        throw std::invalid_argument("fast5_writer: deflate level above 9: " + path);
    }
    // HDF5 applies filters such as deflate only to chunked datasets.
    if (storage.deflate_level != 0 and storage.chunk_rows == 0) {
        throw std::invalid_argument("fast5_writer: compression needs chunk_rows: " + path);
    }
    hid_t dcpl = check_id(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate", path);
    hsize_t dims[1] = {n};
    hsize_t max_dims[1] = {storage.chunk_rows != 0 ? H5S_UNLIMITED : n};
    if (storage.chunk_rows != 0) {
        hsize_t chunk[1] = {storage.chunk_rows};
        if (H5Pset_chunk(dcpl, 1, chunk) < 0 or
            (storage.deflate_level != 0 and H5Pset_deflate(dcpl, storage.deflate_level) < 0)) {
            // dcpl is closed before the throw. A failing deflate is also reported under
            // H5Pset_chunk.
            H5Pclose(dcpl);
            fail("H5Pset_chunk", path);
        }
    }
    hid_t space = H5Screate_simple(1, dims, max_dims);
    if (space < 0) {
        H5Pclose(dcpl);
        fail("H5Screate_simple", path);
    }
    return {dcpl, space};
}

// Type and bytes of one scalar value.
struct Encoded {
    // Owned types (copied string types) must be closed by the caller, which attr and
    // scalar_dataset do through an Id.
    hid_t type;  // owned when `owned`
    bool owned;
    std::vector<unsigned char> bytes;
    // Set only for variable-length strings, and points into the Value's own string, so the Value
    // must outlive the write. Writers then pass the address of this pointer, because HDF5 reads
    // variable-length strings as an array of char pointers.
    const char* vlen_ptr = nullptr;
};

Encoded encode(const Value& v, const std::string& path) {
    Encoded e{};
    // A string type must carry std::string, and a number type must carry a number; the wrong
    // pairing throws invalid_argument.
    if (is_string(v.type)) {
        const std::string* s = std::get_if<std::string>(&v.v);
        if (s == nullptr) {
            throw std::invalid_argument("fast5_writer: a number given for string " + path);
        }
        e.type = make_string_type(v.type, s->size(), path);
        e.owned = true;
        if (v.type == Stored::vlen_string) {
            e.vlen_ptr = s->c_str();
        } else {
            // The buffer is max(size, 1) zero bytes, the same size make_string_type gave the type,
            // so "" is written as one zero byte.
            e.bytes.assign(std::max<std::size_t>(s->size(), 1), 0);
            std::copy(s->begin(), s->end(), e.bytes.begin());
        }
        return e;
    }
    e.type = std_type(v.type);
    e.owned = false;
    e.bytes.resize(stored_size(v.type));
    // The check happens at run time: the lambda is compiled for every alternative, and only the
    // std::string one throws.
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) {
                throw std::invalid_argument("fast5_writer: a text given for number " + path);
            } else {
                put_number(v.type, x, e.bytes.data());
            }
        },
        v.v);
    return e;
}

void write_numbers(hid_t file, const std::string& path, Stored type,
                   const std::vector<unsigned char>& bytes, std::size_t n, const Storage& storage) {
    // The Ids are declared in this order so that they close in reverse: the dataset first, then
    // the lists and the dataspace.
    const Layout_Ids layout = dataset_layout(n, storage, path);
    Id space(layout.space, H5Sclose);
    Id dcpl(layout.dcpl, H5Pclose);
    Id lcpl(link_creation_plist(path), H5Pclose);
    Id ds(check_id(H5Dcreate2(file, path.c_str(), std_type(type), space, lcpl, dcpl, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
    // With zero rows the dataset is created empty and no write is made.
    if (n > 0) {
        check(H5Dwrite(ds, std_type(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), "H5Dwrite",
              path);
    }
}

template <class Src>
void number_dataset(hid_t file, const std::string& path, Stored type,
                    const std::vector<Src>& values, const Storage& storage) {
    if (is_string(type)) {
        throw std::invalid_argument("fast5_writer: number dataset with a string type: " + path);
    }
    std::size_t sz = stored_size(type);
    // Values are packed back to back, e.g. three values as u16 fill 6 bytes.
    std::vector<unsigned char> bytes(values.size() * sz);
    for (std::size_t i = 0; i < values.size(); ++i) {
        put_number(type, values[i], bytes.data() + i * sz);
    }
    write_numbers(file, path, type, bytes, values.size(), storage);
}

double default_or(const std::vector<double>& v, std::size_t i, double d) {
    // An empty vector means the default for every row. A non-empty one must have a row for each
    // `i`, which event_columns checks.
    return v.empty() ? d : v[i];
}

// Small deterministic generator (splitmix64), so that example data do not depend on the
// standard library's distributions.
struct Rng {
    // Each next() advances this state, so a given starting value always yields the same sequence.
    unsigned long long s;
    unsigned long long next() {
        unsigned long long z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi).
    double uniform(double lo, double hi) {
        // The top 53 bits times 2^-53 give a double in [0, 1), and every step is exactly
        // representable.
        return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53;
    }
};

}  // namespace

bool is_string(Stored t) {
    return t == Stored::fixed_string or t == Stored::vlen_string;
}

// Strings give 0, and no caller uses the size for them: number_dataset rejects string types first,
// and table sizes strings itself.
std::size_t stored_size(Stored t) {
    switch (t) {
        case Stored::i8:
        case Stored::u8:
            return 1;
        case Stored::i16:
        case Stored::u16:
            return 2;
        case Stored::f32:
        case Stored::i32:
        case Stored::u32:
            return 4;
        case Stored::f64:
        case Stored::i64:
        case Stored::u64:
            return 8;
        default:
            return 0;
    }
}

const char* stored_name(Stored t) {
    static const char* const names[] = {"f32", "f64", "i8",  "u8",  "i16",          "u16",
                                        "i32", "u32", "i64", "u64", "fixed_string", "vlen_string"};
    // The array is indexed by the enumerator's integer value, so its order must match the
    // declaration of Stored.
    return names[static_cast<int>(t)];
}

Attr* find_attr(std::vector<Attr>& attrs, const std::string& name) {
    auto it =
        std::find_if(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.name == name; });
    // Returns the first match only. The pointer is invalid after the vector next reallocates.
    return it == attrs.end() ? nullptr : &*it;
}

std::size_t erase_attr(std::vector<Attr>& attrs, const std::string& name) {
    auto n = attrs.size();
    attrs.erase(
        std::remove_if(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.name == name; }),
        attrs.end());
    // Removes every attribute with that name and returns how many there were; 0 when none.
    return n - attrs.size();
}

void set_attr(std::vector<Attr>& attrs, const std::string& name, Value v) {
    // Replaces the value of the first match in place, keeping attribute order; otherwise appends a
    // new attribute at the end.
    if (Attr* a = find_attr(attrs, name)) {
        a->value = std::move(v);
    } else {
        attrs.push_back({name, std::move(v)});
    }
}

Column* find_column(std::vector<Column>& cols, const std::string& name) {
    auto it =
        std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.name == name; });
    return it == cols.end() ? nullptr : &*it;
}

std::size_t erase_column(std::vector<Column>& cols, const std::string& name) {
    auto n = cols.size();
    cols.erase(
        std::remove_if(cols.begin(), cols.end(), [&](const Column& c) { return c.name == name; }),
        cols.end());
    // Like erase_attr: every match goes, and the count is returned.
    return n - cols.size();
}

std::vector<Attr> channel_attrs(const Channel& c) {
    // channel_number is stored as a fixed-length string; the rest are f64.
    return {{"channel_number", fixed_str(c.channel_number)},
            {"digitisation", f64(c.digitisation)},
            {"offset", f64(c.offset)},
            {"range", f64(c.range)},
            {"sampling_rate", f64(c.sampling_rate)}};
}

std::vector<Attr> read_attrs(const Read_Info& r) {
    return {{"read_id", fixed_str(r.read_id)},
            {"read_number", u32(r.read_number)},
            {"scaling_used", u8(r.scaling_used)},
            {"start_mux", u8(r.start_mux)},
            {"start_time", u64(static_cast<unsigned long long>(r.start_time))},
            {"duration", u32(r.duration)},
            {"median_before", f64(r.median_before)},
            {"abasic_found", u8(r.abasic_found)}};
}

std::vector<Attr> raw_read_attrs(const Read_Info& r) {
    // Like read_attrs without scaling_used and abasic_found.
    return {{"read_id", fixed_str(r.read_id)},
            {"read_number", u32(r.read_number)},
            {"start_mux", u8(r.start_mux)},
            {"start_time", u64(static_cast<unsigned long long>(r.start_time))},
            {"duration", u32(r.duration)},
            {"median_before", f64(r.median_before)}};
}

std::vector<Column> event_columns(const Events& ev, const Event_Layout& layout) {
    // mean sets the row count. stdv, start and length must each be empty or exactly as long as
    // mean.
    const std::size_t n = ev.mean.size();
    for (const auto* v : {&ev.stdv, &ev.start, &ev.length}) {
        if (not v->empty() and v->size() != n) {
            throw std::invalid_argument("fast5_writer: event vectors of different sizes");
        }
    }
    Column mean{"mean", layout.mean, ev.mean, {}};
    Column stdv{"stdv", layout.spread, {}, {}};
    Column variance{"variance", layout.spread, {}, {}};
    Column start{"start", layout.start, {}, {}};
    Column length{"length", layout.length, {}, {}};
    double next_start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // An empty stdv gives 1.5 on every row, so variance is 2.25. Variance is always derived
        // from the same value as stdv.
        double s = default_or(ev.stdv, i, 1.5);
        stdv.values.push_back(s);
        variance.values.push_back(s * s);
        double len = default_or(ev.length, i, 10);
        // Without starts, each event begins where the previous one ended. Example: lengths {4, 6,
        // 2} give starts 0, 4, 10.
        double st = default_or(ev.start, i, next_start);
        start.values.push_back(st);
        length.values.push_back(len);
        next_start = st + len;
    }
    std::vector<Column> cols{std::move(mean)};
    // spread_as chooses stdv only, variance only, or, for any other value, both. The order is
    // mean, spread column(s), start, length, and hairpin_read relies on start and length coming
    // last.
    if (layout.spread_as != Spread::variance) {
        cols.push_back(std::move(stdv));
    }
    if (layout.spread_as != Spread::stdv) {
        cols.push_back(std::move(variance));
    }
    cols.push_back(std::move(start));
    cols.push_back(std::move(length));
    return cols;
}

Fast5_Layout single_read(const Events& ev, const std::vector<long long>& raw, const Read_Info& info,
                         const Channel& ch, const Event_Layout& layout) {
    Fast5_Layout fast5;
    fast5.channel_id = channel_attrs(ch);
    // The same name, e.g. "Read_7" for read_number 7, names both the raw-read group and the
    // event-detection read.
    std::string name = "Read_" + std::to_string(info.read_number);
    // The signal is always stored as i16, and has_signal is true even when `raw` is empty.
    fast5.raw_reads.push_back({name, raw, Stored::i16, true, raw_read_attrs(info)});
    fast5.event_detection =
        Event_Detection{"000", name, read_attrs(info), event_columns(ev, layout)};
    return fast5;
}

unsigned hairpin_length(const Hairpin_Params& p) {
    // Default length: events/50 + 1, but at least 10. Examples: 1000 events give 21, and 300 give
    // 10.
    return p.hairpin_events != 0 ? p.hairpin_events : std::max(10u, p.events / 50 + 1);
}

Fast5_Layout hairpin_read(Hairpin_Params p) {
    const unsigned h = hairpin_length(p);
    // The test subtracts so it cannot overflow: template_events plus the hairpin must fit.
    // Example: 1000 events with template 990 and h 21 gives 21 > 10, so it throws.
    if (p.events == 0 or p.template_events > p.events or h > p.events - p.template_events) {
        throw std::invalid_argument("fast5_writer: the hairpin (" + std::to_string(h) +
                                    " events after " + std::to_string(p.template_events) +
                                    ") does not fit in a read of " + std::to_string(p.events) +
                                    " events");
    }
    // Marks the events that are pinned to hairpin_level: the hairpin run, plus every island.
    std::vector<bool> at_level(p.events, false);
    for (unsigned i = p.template_events; i < p.template_events + h; ++i) {
        at_level[i] = true;
    }
    for (const auto& island : p.islands) {
        // Islands are half-open [first, second) and must be non-empty and inside the read.
        if (island.first >= island.second or island.second > p.events) {
            throw std::invalid_argument(
                "fast5_writer: the island [" + std::to_string(island.first) + "," +
                std::to_string(island.second) + ") does not fit in a read of " +
                std::to_string(p.events) + " events");
        }
        for (unsigned i = island.first; i < island.second; ++i) {
            at_level[i] = true;
        }
    }
    Rng rng{p.seed * 0x2545f4914f6cdd1dULL + 17};
    Events ev;
    const unsigned spe = p.samples_per_event;
    // Without samples, events get length 10, the same default event_columns uses.
    const double len = spe != 0 ? spe : 10;
    for (unsigned i = 0; i < p.events; ++i) {
        double mean;
        if (at_level[i]) {
            mean = p.hairpin_level;
        } else if (i < p.template_events) {
            mean = rng.uniform(p.template_means.first, p.template_means.second);
        } else {
            mean = rng.uniform(p.complement_means.first, p.complement_means.second);
        }
        // Whole hundredths, so that 32-bit storage keeps the events of a read apart.
        ev.mean.push_back(std::round(mean * 100.0) / 100.0);
        ev.stdv.push_back(std::round(rng.uniform(0.8, 3.0) * 100.0) / 100.0);
        ev.length.push_back(len);
        // Starts step by the event length from start_time; the duration below is len * events,
        // e.g. 10 * 1000 = 10000.
        ev.start.push_back(static_cast<double>(p.info.start_time) + len * i);
    }
    p.info.duration = static_cast<long long>(len * p.events);

    Fast5_Layout fast5;
    fast5.channel_id = channel_attrs(p.channel);
    std::string name = "Read_" + std::to_string(p.info.read_number);
    // With samples_per_event 0 the layout has no raw read at all.
    if (spe != 0) {
        Raw_Read raw{name, {}, Stored::i16, true, raw_read_attrs(p.info), p.signal_storage};
        raw.signal.reserve(static_cast<std::size_t>(p.events) * spe);
        const Channel& c = p.channel;
        for (unsigned i = 0; i < p.events; ++i) {
            for (unsigned k = 0; k < spe; ++k) {
                // Each sample is drawn within one stdv of the event's mean. Example with
                // digitisation 8192, range 1400, offset 10: a current of 100 becomes 100*8192/1400
                // - 10 = 575.14, rounded to 575.
                double current = ev.mean[i] + rng.uniform(-1.0, 1.0) * ev.stdv[i];
                // Inverse of current = (raw + offset) * range / digitisation.
                raw.signal.push_back(std::llround(current * c.digitisation / c.range - c.offset));
            }
        }
        fast5.raw_reads.push_back(std::move(raw));
    }
    std::vector<Column> columns = event_columns(ev, p.layout);
    // Example: [mean, stdv, start, length] becomes [start, length, mean, stdv].
    if (p.starts_first) {
        // mean, spread(s), start, length: the last two move to the front.
        std::rotate(columns.begin(), columns.end() - 2, columns.end());
    }
    fast5.event_detection =
        Event_Detection{"000", name, read_attrs(p.info), std::move(columns), p.events_storage};
    return fast5;
}

Hairpin_Params varied_hairpin(unsigned events, unsigned long long seed,
                              unsigned samples_per_event) {
    // The 200-event minimum keeps every island position below non-negative: with length at most
    // 40, events - length - below(80) is at least 81.
    if (events < 200) {
        throw std::invalid_argument("fast5_writer: a varied read needs at least 200 events");
    }
    Rng rng{seed * 0x9e3779b97f4a7c15ULL + 5};
    // Returns a value in [0, n) taken by modulo from the next generator output.
    auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng.next() % n); };
    Hairpin_Params p;
    p.events = events;
    p.seed = seed;
    p.samples_per_event = samples_per_event;
    // From a fifth to one in 250 of the events: the 99th percentile then lies at the
    // hairpin's level or among the ordinary means, whichever the read has more of.
    p.hairpin_events = std::max(6u, static_cast<unsigned>(events * rng.uniform(0.004, 0.05)));
    // The template takes 25% to 70% of the read. Example: 1000 events give 250 to 699 template
    // events, and 6 to 49 hairpin events.
    p.template_events = static_cast<unsigned>(events * rng.uniform(0.25, 0.70));
    // Quarters are exact in float too: a level that rounds up to float would lie above the
    // events that gave it, and the hairpin would be no island at all.
    p.hairpin_level = std::round(rng.uniform(150.0, 260.0) * 4.0) / 4.0;
    const double t_low = rng.uniform(50.0, 80.0);
    p.template_means = {t_low, t_low + rng.uniform(25.0, 60.0)};
    const double c_low = rng.uniform(45.0, 75.0);
    p.complement_means = {c_low, c_low + rng.uniform(25.0, 60.0)};
    // Events start first in half of the reads. Mean and spread are stored as f32 in a third of
    // them.
    p.starts_first = below(2) == 1;
    if (below(3) == 0) {
        p.layout.mean = Stored::f32;
        p.layout.spread = Stored::f32;
    }
    const unsigned hairpin_end = p.template_events + p.hairpin_events;
    // Adds 0 to 4 islands, each 5 to 40 events long.
    for (unsigned k = below(5); k > 0; --k) {
        const unsigned length = 5 + below(36);
        unsigned first;
        switch (below(4)) {
            case 0:  // at the start, within the template start margin's reach
                first = below(80);
                break;
            case 1:  // at the end
                first = events - length - below(80);
                break;
            case 2:  // shortly after the hairpin: merges with it
                // This can fall past the read's end; the clamp below pulls it back.
                first = hairpin_end + 1 + below(49);
                break;
            default:  // anywhere
                first = below(events - length);
                break;
        }
        // The clamp keeps every island inside the read, so hairpin_read accepts it.
        first = std::min(first, events - length);
        p.islands.emplace_back(first, first + length);
    }
    return p;
}

Storage chunked_gzip(hsize_t chunk_rows, unsigned deflate_level) {
    // chunk_rows must be non-zero for any deflate_level other than 0, or dataset_layout throws.
    return Storage{chunk_rows, deflate_level};
}

// ---------------------------------------------------------------------------------------

File::File(const std::string& name) : _name(name) {
    const std::uint16_t probe = 1;
    // put_number writes host-order bytes under types declared little-endian, so a host with
    // another byte order is refused here.
    if (*reinterpret_cast<const unsigned char*>(&probe) != 1) {
        throw std::logic_error(
            "fast5_writer: writes little-endian numbers on little-endian hosts only");
    }
    // H5F_ACC_TRUNC replaces any existing file of that name.
    _id = check_id(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate",
                   name);
}

File::~File() {
    if (_id >= 0) {
        H5Fclose(_id);
    }
}

// For "/a/b/c" the loop checks "/a", then "/a/b", then "/a/b/c". Searching from 1 skips the
// leading slash, and the size test skips the root itself.
void File::group(const std::string& path) {
    // Component by component, so that no lookup runs below a missing parent (the library
    // would report that on stderr).
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        // An error from H5Lexists (negative) counts as missing, and the group is created. The new
        // group's Id closes it at once.
        if (prefix.size() > 1 and H5Lexists(_id, prefix.c_str(), H5P_DEFAULT) <= 0) {
            Id g(check_id(H5Gcreate2(_id, prefix.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                          "H5Gcreate2", prefix),
                 H5Gclose);
        }
        // npos means the last prefix was the whole path, so the loop ends.
        if (pos == std::string::npos) {
            return;
        }
    }
}

void File::attr(const std::string& path, const Attr& a) {
    // Errors name the target as path@name, e.g. "/Raw/Reads/Read_7@read_id".
    std::string where = path + "@" + a.name;
    Encoded e = encode(a.value, where);
    Id type_holder(e.owned ? e.type : -1, H5Tclose);
    // The object must already exist, which is why write makes each group before its attributes. An
    // attribute already present makes H5Acreate2 fail and throw.
    Id obj(check_id(H5Oopen(_id, path.c_str(), H5P_DEFAULT), "H5Oopen", where), H5Oclose);
    Id space(check_id(H5Screate(H5S_SCALAR), "H5Screate", where), H5Sclose);
    Id at(check_id(H5Acreate2(obj, a.name.c_str(), e.type, space, H5P_DEFAULT, H5P_DEFAULT),
                   "H5Acreate2", where),
          H5Aclose);
    // Variable-length strings are written from the address of the pointer; every other value is
    // written from its bytes.
    const void* buf = e.vlen_ptr != nullptr ? static_cast<const void*>(&e.vlen_ptr)
                                            : static_cast<const void*>(e.bytes.data());
    check(H5Awrite(at, e.type, buf), "H5Awrite", where);
}

void File::dataset(const std::string& path, Stored type, const std::vector<long long>& values,
                   const Storage& storage) {
    // Each value is converted to `type` as put_number does, e.g. doubles stored as i16 are
    // truncated toward zero.
    number_dataset(_id, path, type, values, storage);
}

void File::dataset(const std::string& path, Stored type, const std::vector<double>& values,
                   const Storage& storage) {
    number_dataset(_id, path, type, values, storage);
}

void File::scalar_dataset(const std::string& path, const Value& v) {
    // Same encoding as attr, written as a scalar dataset. Missing parent groups are created
    // through lcpl.
    Encoded e = encode(v, path);
    Id type_holder(e.owned ? e.type : -1, H5Tclose);
    Id space(check_id(H5Screate(H5S_SCALAR), "H5Screate", path), H5Sclose);
    Id lcpl(link_creation_plist(path), H5Pclose);
    Id ds(check_id(H5Dcreate2(_id, path.c_str(), e.type, space, lcpl, H5P_DEFAULT, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
    const void* buf = e.vlen_ptr != nullptr ? static_cast<const void*>(&e.vlen_ptr)
                                            : static_cast<const void*>(e.bytes.data());
    check(H5Dwrite(ds, e.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf), "H5Dwrite", path);
}

void File::table(const std::string& path, const std::vector<Column>& cols, const Storage& storage) {
    // The row count comes from the first column, and every column must match it.
    const std::size_t n = cols.empty() ? 0 : cols.front().rows();
    for (const Column& c : cols) {
        if (c.rows() != n) {
            throw std::invalid_argument("fast5_writer: columns of different lengths in " + path);
        }
    }
    // Member layout: packed, in column order.
    std::vector<std::size_t> offsets, sizes;
    std::vector<hid_t> owned_types;
    std::vector<hid_t> types;
    std::size_t row = 0;
    for (const Column& c : cols) {
        std::size_t sz;
        hid_t t;
        if (c.type == Stored::vlen_string) {
            t = make_string_type(c.type, 0, path);
            owned_types.push_back(t);
            sz = sizeof(const char*);
        } else if (c.type == Stored::fixed_string) {
            // A fixed-string column is as wide as its longest text, and at least 1 byte.
            std::size_t longest = 1;
            for (const auto& s : c.texts) {
                longest = std::max(longest, s.size());
            }
            t = make_string_type(c.type, longest, path);
            owned_types.push_back(t);
            sz = longest;
        } else {
            t = std_type(c.type);
            sz = stored_size(c.type);
        }
        types.push_back(t);
        offsets.push_back(row);
        sizes.push_back(sz);
        row += sz;
    }
    // Closes the owned string types on every exit from here on, including the throws below.
    struct Closer {
        std::vector<hid_t>& ids;
        ~Closer() {
            for (hid_t t : ids) {
                H5Tclose(t);
            }
        }
    } closer{owned_types};
    // Every member type has a non-zero size, so a zero row means there are no columns.
    if (row == 0) {
        throw std::invalid_argument("fast5_writer: a table needs at least one column: " + path);
    }
    Id ctype(check_id(H5Tcreate(H5T_COMPOUND, row), "H5Tcreate", path), H5Tclose);
    for (std::size_t k = 0; k < cols.size(); ++k) {
        check(H5Tinsert(ctype, cols[k].name.c_str(), offsets[k], types[k]), "H5Tinsert", path);
    }
    // The buffer starts zeroed, so fixed strings shorter than their column come out null-padded,
    // as the type says.
    std::vector<unsigned char> buf(n * row, 0);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char* r = buf.data() + i * row;
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const Column& c = cols[k];
            if (c.type == Stored::vlen_string) {
                // Stores pointers into the columns' own strings, so `cols` must outlive the write
                // below.
                const char* p = c.texts[i].c_str();
                std::memcpy(r + offsets[k], &p, sizeof p);
            } else if (c.type == Stored::fixed_string) {
                std::memcpy(r + offsets[k], c.texts[i].data(), c.texts[i].size());
            } else {
                put_number(c.type, c.values[i], r + offsets[k]);
            }
        }
    }
    const Layout_Ids layout = dataset_layout(n, storage, path);
    Id space(layout.space, H5Sclose);
    Id dcpl(layout.dcpl, H5Pclose);
    Id lcpl(link_creation_plist(path), H5Pclose);
    Id ds(check_id(H5Dcreate2(_id, path.c_str(), ctype, space, lcpl, dcpl, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
    if (n > 0) {
        check(H5Dwrite(ds, ctype, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()), "H5Dwrite", path);
    }
}

// The order matters: each group is made before its attributes are opened, and before the datasets
// below it.
void File::write(const Fast5_Layout& fast5) {
    if (fast5.file_version) {
        if (fast5.file_version_as_dataset) {
            scalar_dataset("/file_version", *fast5.file_version);
        } else {
            // Stored as an attribute of the root group, unless file_version_as_dataset asks for a
            // /file_version dataset.
            attr("/", {"file_version", *fast5.file_version});
        }
    }
    if (fast5.channel_id) {
        const std::string path = "/UniqueGlobalKey/channel_id";
        group(path);
        for (const Attr& a : *fast5.channel_id) {
            attr(path, a);
        }
    }
    for (const Raw_Read& r : fast5.raw_reads) {
        const std::string path = "/Raw/Reads/" + r.name;
        group(path);
        for (const Attr& a : r.attrs) {
            attr(path, a);
        }
        if (r.has_signal) {
            dataset(path + "/Signal", r.signal_type, r.signal, r.signal_storage);
        }
    }
    if (fast5.event_detection) {
        const Event_Detection& ed = *fast5.event_detection;
        // Example: group "000" and read "Read_7" give /Analyses/EventDetection_000/Reads/Read_7.
        const std::string path = "/Analyses/EventDetection_" + ed.group + "/Reads/" + ed.read;
        group(path);
        for (const Attr& a : ed.attrs) {
            attr(path, a);
        }
        if (ed.events) {
            table(path + "/Events", *ed.events, ed.events_storage);
        }
    }
}

void write_fast5(const std::string& file_name, const Fast5_Layout& fast5) {
    // The file closes when `f` goes out of scope, including when write throws.
    File f(file_name);
    f.write(fast5);
}

}  // namespace fast5_writer
