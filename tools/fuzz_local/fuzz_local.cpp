// fuzz_local: runs seeded mutants of small fast5 files through local mode (development tool,
// not part of the test suite).
//
//   fuzz_local --out DIR [--mutants N] [--seed S] [--jobs J] [--timeout SECONDS]
//              [--memory MB] [--first I] [--fields] [--compare]
//   fuzz_local --replay FILE
//
// Writes three small fixture reads into DIR/seeds (the Events table and the raw samples
// contiguous, in chunks, and in gzip-compressed chunks), then for each mutant I (from --first
// on) takes fixture I mod 3 and draws from S and I its changes:
//   - byte mutants (the default): one to four changes of its bytes (a random byte, a flipped
//     bit, a value at a type's edge, a 32-bit value such as a size or an offset);
//   - header-field mutants (--fields): one to three of the fields of the header messages that
//     the library wrote for the Events table, the samples and the channel's attributes (the
//     dataspace, the datatype down to each member's and number's bit fields, the fill value,
//     the layout, the filter pipeline and the chunk index), each set to a value at an edge of
//     its width or near its own; the fields are found by reading the fixtures' object headers.
// It runs the mutant through local mode's own path in a child process (this program started
// again, in its internal --child form): discovery of the input directory, the summaries as
// local mode builds them (rows released after the analysis), the event output
// (filt_events_op, "reads.dat" in the child's scratch directory) and the raw output (raw_op),
// with the engine's pause set to 0, the log at info, within a time limit and a memory limit
// (the parent kills a child that runs too long, and stops with SIGABRT one whose resident
// memory grows past the limit, so that its report shows where it was; without
// AddressSanitizer the child's address space is limited to twice that too, so that no
// allocation can take the machine). With --compare each mutant that ends normally runs twice,
// every new allocation of the child filled with 0xa5 the first time and 0x5a the second (and
// the address space laid out anew): output, event output or log lines that differ come from
// memory that nothing wrote. What each child did is sorted into:
//
//   read whole          the run ended normally and no file was refused
//   refused             the run ended normally after refusing the file with a message
//   ended by exception  an exception left local mode (the program would end with status 1)
//   crash, our code     a fatal signal or a sanitizer report whose first frame outside the C
//                       and C++ runtimes is in this program's code
//   crash, libhdf5      the same with that frame inside the HDF5 library
//   hang                still running at the time limit (or out of processor time)
//   blow-up, our code   one allocation beyond the limit asked for by our code, resident memory
//                       grown past the limit while the child was in our code (or with no
//                       report to show where), or a read of ours that failed for want of memory
//   blow-up, libhdf5    the same inside the library
//   uninitialised values  (--compare) the two runs of the mutant gave different output
//
// Every mutant that is not read whole or refused is kept in DIR/findings with the report of
// its child; --replay runs such a file through the same path in this process, with its output
// on the terminal. A run is repeatable: the same seed and indices give the same mutants of the
// fixtures in DIR/seeds, which are written only when they are not there yet. The
// exit status is 0 when every mutant was read whole, refused or crashed the library itself, 1
// when one found a fault of ours (a crash in our code, a hang, a blow-up, an exception that
// ends local mode, or output that depends on uninitialised memory, wherever it came from), 2
// when the run itself failed.
//
// Built in a tree with AddressSanitizer, the children's reports name the frames of our code
// that read outside a buffer even where no signal follows, and the allocator refuses (and
// names who asked for) any one allocation beyond 512 MB. Its options are set below; the
// library leaks on some failed opens, which is not what is looked for.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <hdf5.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tclap/CmdLine.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "dedi.hpp"
#include "fast5_writer.hpp"
#include "logger.hpp"
#include "yFast5_Summary.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = fast5_writer;
using Engine = iseqlib::Dedi_Model<float>;
using Summary = yFast5_Summary<float, 6>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' defaults for this program (ASAN_OPTIONS and UBSAN_OPTIONS still win).
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=512:handle_abort=1";
}
extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Mutants

// splitmix64: small, fast, and the same sequence on every machine.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : _s(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (_s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform enough below n (n > 0) for choosing bytes of a small file.
    std::uint64_t below(std::uint64_t n) { return next() % n; }

  private:
    std::uint64_t _s;
};

struct Fixture {
    std::string name;
    std::string bytes;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The fixtures: one small read (a template strand of a few events, a hairpin, a complement
// strand, two raw samples per event) with its Events table and samples stored contiguous, in
// chunks, and in gzip-compressed chunks; the chunked ones with 32-bit means and starts first,
// as some writers store them.
std::vector<Fixture> write_fixtures(const std::string& dir) {
    struct Kind {
        const char* name;
        fw::Storage storage;
        bool narrow;
    };
    const Kind kinds[] = {{"contiguous", {}, false},
                          {"chunked", {32, 0}, true},
                          {"gzip", fw::chunked_gzip(32, 1), true}};
    std::vector<Fixture> res;
    for (const Kind& k : kinds) {
        fw::Hairpin_Params p;
        p.template_events = 110;
        p.hairpin_events = 10;
        p.events = 2 * p.template_events + 10;
        p.samples_per_event = 2;
        p.seed = 5;
        p.events_storage = k.storage;
        p.signal_storage = k.storage;
        if (k.narrow) {
            p.layout.mean = fw::Stored::f32;
            p.layout.spread = fw::Stored::f32;
            p.layout.start = fw::Stored::u32;
            p.starts_first = true;
        }
        // Written once per directory: the library stamps objects with the time they were
        // made, so a fixture written again differs in those bytes.
        const std::string path = dir + "/" + k.name + ".fast5";
        if (!fs::exists(path))
            fw::write_fast5(path, fw::hairpin_read(p));
        res.push_back({k.name, read_file(path)});
    }
    return res;
}

// Mutant `index` of run `seed`: which fixture, and one to four changes of its bytes.
std::string mutant(const std::vector<Fixture>& fixtures, std::uint64_t seed, std::uint64_t index,
                   std::size_t* fixture) {
    Rng rng(seed * 0x2545f4914f6cdd1dULL ^ (index + 1) * 0x9e3779b97f4a7c15ULL);
    *fixture = static_cast<std::size_t>(index % fixtures.size());
    std::string bytes = fixtures[*fixture].bytes;
    const unsigned changes = 1 + static_cast<unsigned>(rng.below(4));
    static const unsigned char edge_bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
    static const std::uint32_t edge_words[] = {0,           1,           0x7fffffffu, 0x80000000u,
                                               0xffffffffu, 0xfffffff0u, 4096,        0x10000};
    for (unsigned c = 0; c < changes; ++c) {
        const std::size_t at = static_cast<std::size_t>(rng.below(bytes.size()));
        switch (rng.below(4)) {
            case 0:
                bytes[at] = static_cast<char>(rng.below(256));
                break;
            case 1:
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << rng.below(8)));
                break;
            case 2:
                bytes[at] = static_cast<char>(edge_bytes[rng.below(sizeof edge_bytes)]);
                break;
            default: {
                const std::uint32_t w = rng.below(4) == 0
                                            ? static_cast<std::uint32_t>(rng.next())
                                            : edge_words[rng.below(std::size(edge_words))];
                for (std::size_t k = 0; k < 4 && at + k < bytes.size(); ++k)
                    bytes[at + k] = static_cast<char>((w >> (8 * k)) & 0xff);
                break;
            }
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Header fields

// One field of the header messages of a fixture's Events table, samples or channel
// attributes: where it lies in
// the file, how many bytes it takes (little-endian) and what it is.
struct Field {
    std::size_t at;
    unsigned width;
    std::string what;
};

// Reads the header messages that the library wrote for the fixtures (object header version
// 1, the library's default) and lists their fields: the dataspace, datatype (down to each
// member's and number's bit fields), fill value, layout and filter pipeline messages, the
// chunk index (a version 1 B-tree node) of a chunked layout, and the types and dataspaces of
// attributes. Parsing stops at anything it
// does not know; every read is checked against the file's end.
class Field_Finder {
  public:
    explicit Field_Finder(const std::string& bytes) : _b(bytes) {}

    // The fields of the object whose header begins at `address`, named after `object`.
    void object(std::uint64_t address, const std::string& object) {
        _object = object;
        if (!has(address, 16) || _b[address] != 1)
            return;
        const std::uint64_t messages = get(address + 2, 2);
        const std::uint64_t size = get(address + 8, 4);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks{{address + 16, size}};
        std::uint64_t seen = 0;
        // Continuation blocks are followed as the library writes them; at most a few.
        for (std::size_t k = 0; k < blocks.size() && k < 8; ++k) {
            std::uint64_t at = blocks[k].first;
            const std::uint64_t end = blocks[k].first + blocks[k].second;
            while (seen < messages && at + 8 <= end && has(at, 8)) {
                const unsigned type = static_cast<unsigned>(get(at, 2));
                const std::uint64_t length = get(at + 2, 2);
                const std::uint64_t data = at + 8;
                if (!has(data, length))
                    return;
                message(type, data, length, &blocks);
                at = data + length;
                ++seen;
            }
        }
    }

    std::vector<Field> fields;

  private:
    bool has(std::uint64_t at, std::uint64_t n) const {
        return at <= _b.size() && n <= _b.size() - at;
    }
    std::uint64_t get(std::uint64_t at, unsigned width) const {
        std::uint64_t v = 0;
        for (unsigned k = 0; k < width; ++k)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(_b[at + k])) << (8 * k);
        return v;
    }
    void add(std::uint64_t at, unsigned width, const std::string& what) {
        if (has(at, width))
            fields.push_back({static_cast<std::size_t>(at), width, _object + " " + what});
    }

    void message(unsigned type, std::uint64_t at, std::uint64_t length,
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>* blocks) {
        switch (type) {
            case 0x01:
                dataspace(at);
                break;
            case 0x03:
                datatype(at, at + length, "datatype");
                break;
            case 0x05:
                for (unsigned k = 0; k < 4; ++k)
                    add(at + k, 1, "fill value byte " + std::to_string(k));
                if (get(at + 3, 1) != 0)
                    add(at + 4, 4, "fill value size");
                break;
            case 0x08:
                layout(at);
                break;
            case 0x0b:
                pipeline(at, at + length);
                break;
            case 0x0c:
                attribute(at, at + length);
                break;
            case 0x10:
                blocks->push_back({get(at, 8), get(at + 8, 8)});
                break;
            default:
                break;
        }
    }

    // An attribute (version 1): its name, then its type and dataspace, each padded to 8 bytes.
    void attribute(std::uint64_t at, std::uint64_t end) {
        if (get(at, 1) != 1)
            return;
        const std::uint64_t name_size = get(at + 2, 2);
        const std::uint64_t type_size = get(at + 4, 2);
        if (name_size == 0 || !has(at + 8, name_size))
            return;
        const std::string name = _b.substr(at + 8, name_size - 1);
        const std::uint64_t type = at + 8 + (name_size + 7) / 8 * 8;
        datatype(type, std::min(end, type + type_size), "attribute \"" + name + "\" type");
        dataspace(type + (type_size + 7) / 8 * 8, "attribute \"" + name + "\" dataspace");
    }

    void dataspace(std::uint64_t at, const std::string& name = "dataspace") {
        if (get(at, 1) != 1)
            return;
        const unsigned rank = static_cast<unsigned>(get(at + 1, 1));
        const bool max = (get(at + 2, 1) & 1) != 0;
        add(at + 1, 1, name + " rank");
        add(at + 2, 1, name + " flags");
        for (unsigned d = 0; d < rank && d < 4; ++d) {
            add(at + 8 + 8 * d, 8, name + " extent " + std::to_string(d));
            if (max)
                add(at + 8 + 8 * (rank + d), 8, name + " maximum " + std::to_string(d));
        }
    }

    // Returns where the type ends, or 0 when it is not understood.
    std::uint64_t datatype(std::uint64_t at, std::uint64_t end, const std::string& name) {
        if (!has(at, 8) || at + 8 > end)
            return 0;
        const unsigned cls = static_cast<unsigned>(get(at, 1) & 0x0f);
        const unsigned version = static_cast<unsigned>(get(at, 1) >> 4);
        add(at, 1, name + " class and version");
        for (unsigned k = 1; k < 4; ++k)
            add(at + k, 1, name + " class bits " + std::to_string(k - 1));
        add(at + 4, 4, name + " size");
        const std::uint64_t p = at + 8;
        switch (cls) {
            case 0:  // integer
            case 4:  // bitfield
                add(p, 2, name + " bit offset");
                add(p + 2, 2, name + " precision");
                return p + 4;
            case 1:  // floating point
                add(p, 2, name + " bit offset");
                add(p + 2, 2, name + " precision");
                add(p + 4, 1, name + " exponent position");
                add(p + 5, 1, name + " exponent size");
                add(p + 6, 1, name + " mantissa position");
                add(p + 7, 1, name + " mantissa size");
                add(p + 8, 4, name + " exponent bias");
                return p + 12;
            case 3:  // string
                return p;
            case 6: {  // compound
                if (version != 1 && version != 2)
                    return 0;
                const std::uint64_t members = get(at + 1, 2);
                std::uint64_t m = p;
                for (std::uint64_t k = 0; k < members && k < 64; ++k) {
                    std::uint64_t name_end = m;
                    while (name_end < end && has(name_end, 1) && _b[name_end] != '\0')
                        ++name_end;
                    const std::string member = _b.substr(m, name_end - m);
                    m += (name_end - m) / 8 * 8 + 8;
                    add(m, 4, name + " member \"" + member + "\" offset");
                    if (version == 1) {
                        add(m + 4, 1, name + " member \"" + member + "\" dimensionality");
                        m += 32;
                    } else {
                        m += 4;
                    }
                    m = datatype(m, end, "member \"" + member + "\" type");
                    if (m == 0)
                        return 0;
                }
                return m;
            }
            default:
                return 0;
        }
    }

    void layout(std::uint64_t at) {
        if (get(at, 1) != 3)
            return;
        const unsigned cls = static_cast<unsigned>(get(at + 1, 1));
        add(at + 1, 1, "layout class");
        if (cls == 1) {
            add(at + 2, 8, "layout address");
            add(at + 10, 8, "layout size");
        } else if (cls == 2) {
            const unsigned rank = static_cast<unsigned>(get(at + 2, 1));
            add(at + 2, 1, "layout rank");
            add(at + 3, 8, "chunk index address");
            for (unsigned d = 0; d < rank && d < 4; ++d)
                add(at + 11 + 4 * d, 4, "chunk dimension " + std::to_string(d));
            chunk_index(get(at + 3, 8), rank);
        }
    }

    void pipeline(std::uint64_t at, std::uint64_t end) {
        if (get(at, 1) != 1)
            return;
        const unsigned filters = static_cast<unsigned>(get(at + 1, 1));
        add(at + 1, 1, "filter count");
        std::uint64_t f = at + 8;
        for (unsigned k = 0; k < filters && k < 8 && f + 8 <= end; ++k) {
            const std::string name = "filter " + std::to_string(k);
            add(f, 2, name + " id");
            add(f + 2, 2, name + " name length");
            add(f + 4, 2, name + " flags");
            add(f + 6, 2, name + " value count");
            const std::uint64_t name_length = get(f + 2, 2);
            const std::uint64_t values = get(f + 6, 2);
            f += 8 + (name_length + 7) / 8 * 8;
            for (std::uint64_t v = 0; v < values && v < 16; ++v)
                add(f + 4 * v, 4, name + " value " + std::to_string(v));
            f += 4 * (values + values % 2);
        }
    }

    // The leaf node of a chunk index of `rank` dimensions (the element's size counted).
    void chunk_index(std::uint64_t at, unsigned rank) {
        if (!has(at, 24) || _b.compare(at, 4, "TREE") != 0 || rank == 0 || rank > 4)
            return;
        add(at + 4, 1, "chunk index node type");
        add(at + 5, 1, "chunk index level");
        add(at + 6, 2, "chunk index entries");
        add(at + 8, 8, "chunk index left sibling");
        add(at + 16, 8, "chunk index right sibling");
        const std::uint64_t entries = get(at + 6, 2);
        std::uint64_t k = at + 24;
        const std::uint64_t key = 8 + 8 * static_cast<std::uint64_t>(rank);
        for (std::uint64_t e = 0; e <= entries && e < 128; ++e) {
            const std::string name = "chunk " + std::to_string(e);
            add(k, 4, name + " size");
            add(k + 4, 4, name + " filter mask");
            for (unsigned d = 0; d < rank; ++d)
                add(k + 8 + 8 * d, 8, name + " offset " + std::to_string(d));
            if (e == entries)
                break;
            add(k + key, 8, name + " address");
            k += key + 8;
        }
    }

    const std::string& _b;
    std::string _object;
};

// The header fields of the Events table, the samples and the channel's attributes of the
// fixture at `path` (its bytes in `bytes`).
std::vector<Field> header_fields(const std::string& path, const std::string& bytes) {
    Field_Finder finder(bytes);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0)
        throw std::runtime_error("cannot open " + path);
    const std::pair<const char*, const char*> objects[] = {
        {"Events", "/Analyses/EventDetection_000/Reads/Read_1/Events"},
        {"Signal", "/Raw/Reads/Read_1/Signal"},
        {"channel_id", "/UniqueGlobalKey/channel_id"},
    };
    for (const auto& o : objects) {
        H5O_info_t info{};
        if (H5Oget_info_by_name(file, o.second, &info, H5P_DEFAULT) >= 0)
            finder.object(info.addr, o.first);
    }
    H5Fclose(file);
    return finder.fields;
}

// Mutant `index` of run `seed` made of header fields: which fixture, and one to three of its
// fields (`fields`, by fixture) set to a value at an edge of the field's width or near its own.
std::string field_mutant(const std::vector<Fixture>& fixtures,
                         const std::vector<std::vector<Field>>& fields, std::uint64_t seed,
                         std::uint64_t index, std::size_t* fixture, std::string* changed) {
    Rng rng(seed * 0x9e3779b97f4a7c15ULL ^ (index + 1) * 0x2545f4914f6cdd1dULL ^ 0x66696c6473ULL);
    *fixture = static_cast<std::size_t>(index % fixtures.size());
    std::string bytes = fixtures[*fixture].bytes;
    const std::vector<Field>& all = fields[*fixture];
    if (all.empty())
        return bytes;
    const unsigned changes = 1 + static_cast<unsigned>(rng.below(3));
    for (unsigned c = 0; c < changes; ++c) {
        const Field& f = all[rng.below(all.size())];
        const unsigned bits = 8 * f.width;
        const std::uint64_t mask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
        std::uint64_t v = 0;
        for (unsigned k = 0; k < f.width; ++k)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[f.at + k])) << (8 * k);
        std::uint64_t n = 0;
        switch (rng.below(12)) {
            case 0:
                n = 0;
                break;
            case 1:
                n = 1;
                break;
            case 2:
                n = v + 1;
                break;
            case 3:
                n = v - 1;
                break;
            case 4:
                n = v * 2;
                break;
            case 5:
                n = v / 2;
                break;
            case 6:
                n = v ^ (1ULL << rng.below(bits));
                break;
            case 7:
                n = mask;
                break;
            case 8:
                n = mask >> 1;
                break;
            case 9:
                n = (mask >> 1) + 1;
                break;
            case 10:
                n = v + rng.below(512) - 256;
                break;
            default:
                n = rng.next();
                break;
        }
        n &= mask;
        for (unsigned k = 0; k < f.width; ++k)
            bytes[f.at + k] = static_cast<char>((n >> (8 * k)) & 0xff);
        *changed += (changed->empty() ? "" : "; ") + f.what + ": " + std::to_string(v) + " -> " +
                    std::to_string(n);
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The child: local mode's path

void write_text(const char* s) {
    const std::size_t n = std::strlen(s);
    if (::write(2, s, n) < 0) {
        // Nothing more can be reported from a dying process.
    }
}

void write_number(std::uintptr_t v, int base) {
    char buf[32];
    int i = sizeof buf;
    buf[--i] = '\0';
    do {
        buf[--i] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    } while (v != 0 && i > 0);
    write_text(buf + i);
}

// Writes the stack of a fatal signal in the form of the sanitizers' reports ("#k 0xPC in
// SYMBOL (MODULE+0xOFFSET)"), from the interrupted frame on, then dies of the signal.
extern "C" void on_fatal_signal(int sig) {
    write_text("\nfuzz_local: fatal signal ");
    write_number(static_cast<std::uintptr_t>(sig), 10);
    write_text("\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    // The handler's own frame and the C library's signal trampoline come first.
    int first = 0;
    for (int k = 0; k < n; ++k) {
        Dl_info info{};
        if (dladdr(frames[k], &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, "libc.so") != nullptr) {
            first = k + 1;
            break;
        }
    }
    for (int k = first; k < n; ++k) {
        Dl_info info{};
        const bool known = dladdr(frames[k], &info) != 0;
        write_text("    #");
        write_number(static_cast<std::uintptr_t>(k - first), 10);
        write_text(" 0x");
        write_number(reinterpret_cast<std::uintptr_t>(frames[k]), 16);
        write_text(" in ");
        write_text(known && info.dli_sname != nullptr ? info.dli_sname : "?");
        write_text(" (");
        write_text(known && info.dli_fname != nullptr ? info.dli_fname : "?");
        write_text("+0x");
        write_number(reinterpret_cast<std::uintptr_t>(frames[k]) -
                         (known ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0),
                     16);
        write_text(")\n");
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_crash_handlers() {
    // backtrace loads its unwinder on first use, which must not happen in the handler.
    void* warm[1];
    backtrace(warm, 1);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

// Local mode on the files of `input` (a directory): discovery, the summaries as local mode
// builds them, the event output, then the raw output, each as `main` runs it. Returns local
// mode's exit status: 1 when an exception leaves it, as main reports it.
int local_mode(Engine& engine, const Engine::Pore_Model_Map& models, const std::string& input) {
    try {
        std::list<std::string> files;
        engine.init_files(files, {input});
        std::vector<Summary> summaries;
        summaries.reserve(files.size());
        for (const std::string& file : files)
            summaries.push_back(Summary(file, models, false, Summary::Rows::release));
        engine.filt_events_op(summaries);
        engine.raw_op(files, 0);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "trellum: " << e.what() << std::endl;
        return 1;
    } catch (...) {
        std::cout.flush();
        std::cerr << "trellum: unexpected failure" << std::endl;
        return 1;
    }
    std::cout.flush();
    return 0;
}

struct Limits {
    unsigned timeout_s;
    unsigned memory_mb;
};

// The child of one mutant: runs local mode in `work` (its input in work/in), its output to
// work/stdout and work/stderr, within the limits.
[[noreturn]] void run_child(const std::string& work, const Engine::Pore_Model_Map& models,
                            const Limits& limits, int fill) {
    const int out = ::open((work + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((work + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(work.c_str()) != 0)
        _exit(120);
    ::close(out);
    ::close(err);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const rlimit cpu{limits.timeout_s + 1, limits.timeout_s + 2};
    setrlimit(RLIMIT_CPU, &cpu);
    if (!under_asan) {
        // The address space the child already has, and twice the limit on top of it: the
        // parent kills the child at the limit, this stops what grows faster than it looks.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t bytes =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
            (static_cast<rlim_t>(limits.memory_mb) << 21);
        const rlimit as{bytes, bytes};
        setrlimit(RLIMIT_AS, &as);
        install_crash_handlers();
        // Every allocation from now on starts filled with this byte (AddressSanitizer's
        // allocator takes it from its options, which the parent set).
        mallopt(M_PERTURB, fill);
    }
    logger::Logger::set_default_level(logger::info);
    Engine engine;
    engine.delay_us = 0;
    const int status = local_mode(engine, models, "in");
    std::fflush(nullptr);
    _exit(status);
}

// ---------------------------------------------------------------------------------------------
// Sorting what a child did

enum class Outcome {
    read_whole,
    refused,
    ended_by_exception,
    crash_ours,
    crash_hdf5,
    hang,
    memory_ours,
    memory_hdf5,
    uninitialised,
    count_
};

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::read_whole:
            return "read whole";
        case Outcome::refused:
            return "refused";
        case Outcome::ended_by_exception:
            return "ended by exception";
        case Outcome::crash_ours:
            return "crash, our code";
        case Outcome::crash_hdf5:
            return "crash, libhdf5";
        case Outcome::hang:
            return "hang";
        case Outcome::memory_ours:
            return "blow-up, our code";
        case Outcome::memory_hdf5:
            return "blow-up, libhdf5";
        case Outcome::uninitialised:
            return "uninitialised values";
        case Outcome::count_:
            break;
    }
    return "?";
}

const char* outcome_file(Outcome o) {
    switch (o) {
        case Outcome::ended_by_exception:
            return "exception";
        case Outcome::crash_ours:
            return "crash-ours";
        case Outcome::crash_hdf5:
            return "crash-hdf5";
        case Outcome::hang:
            return "hang";
        case Outcome::memory_ours:
            return "memory-ours";
        case Outcome::memory_hdf5:
            return "memory-hdf5";
        case Outcome::uninitialised:
            return "uninitialised";
        default:
            return "other";
    }
}

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// The start of the crash report in a child's error output (the library's own error stacks,
// printed before it, have numbered lines too), or npos.
std::size_t report_start(const std::string& err) {
    std::size_t at = std::string::npos;
    for (const char* marker :
         {"ERROR: AddressSanitizer", "runtime error:", "fuzz_local: fatal signal"})
        at = std::min(at, err.find(marker));
    return at;
}

// Where a crash report's stack is: the first frame outside the C and C++ runtimes and the
// sanitizers decides. `frame` receives that frame's line.
Outcome crash_site(const std::string& report, std::string* frame) {
    static const char* const runtimes[] = {
        "libc.so",      "libc-start", "sysdeps/",   "libstdc++",  "libgcc_s",          "ld-linux",
        "libsanitizer", "libasan",    "libubsan",   "linux-vdso", "libm.so",           "libz.so",
        "libsz.so",     "libaec.so",  "libpthread", "/csu/",      "(<unknown module>)"};
    std::istringstream in(report);
    std::string line;
    bool in_stack = false;
    while (std::getline(in, line)) {
        const std::size_t hash = line.find_first_not_of(' ');
        const bool is_frame = hash != std::string::npos && line[hash] == '#' &&
                              hash + 1 < line.size() &&
                              std::isdigit(static_cast<unsigned char>(line[hash + 1]));
        if (!is_frame) {
            if (in_stack)
                break;  // only the first stack of the report: where it went wrong
            continue;
        }
        in_stack = true;
        bool runtime = false;
        for (const char* r : runtimes)
            runtime = runtime || contains(line, r);
        if (runtime)
            continue;
        *frame = line.substr(hash);
        return contains(line, "libhdf5") ? Outcome::crash_hdf5 : Outcome::crash_ours;
    }
    *frame = "(no frame outside the runtimes)";
    return Outcome::crash_ours;
}

struct Verdict {
    Outcome outcome;
    std::string detail;
};

Verdict judge(int status, const rusage& ru, bool killed_for_time, bool killed_for_memory,
              const std::string& work, const Limits& limits) {
    if (killed_for_time)
        return {Outcome::hang, "still running after " + std::to_string(limits.timeout_s) + " s"};
    const std::string err = read_file(work + "/stderr");
    const std::string out = read_file(work + "/stdout");
    const std::size_t at = report_start(err);
    // Memory grown past the limit: the child was stopped with SIGABRT, whose report shows
    // where it was then. Without a report, where is not known, so it counts as ours.
    if (killed_for_memory) {
        const std::string what = "resident memory past " + std::to_string(limits.memory_mb) + " MB";
        if (at == std::string::npos)
            return {Outcome::memory_ours, what + " (where is not known)"};
        std::string frame;
        const Outcome site = crash_site(err.substr(at), &frame);
        return {site == Outcome::crash_hdf5 ? Outcome::memory_hdf5 : Outcome::memory_ours,
                what + ", at " + frame};
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return {Outcome::hang, "out of processor time"};
    if (at != std::string::npos || WIFSIGNALED(status)) {
        if (at == std::string::npos && WTERMSIG(status) == SIGKILL)
            return {Outcome::memory_ours, "killed (by the system's out-of-memory killer?)"};
        std::string frame;
        const Outcome site =
            crash_site(at == std::string::npos ? std::string() : err.substr(at), &frame);
        // The sanitizer's allocator refuses one allocation beyond its limit, and names who
        // asked for it.
        if (contains(err, "exceeds maximum supported size") ||
            contains(err, "allocation-size-too-big") || contains(err, "out of memory"))
            return {site == Outcome::crash_hdf5 ? Outcome::memory_hdf5 : Outcome::memory_ours,
                    "one allocation beyond the limit: " + frame};
        const std::string sig =
            WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "report";
        return {site, sig + ": " + frame};
    }
    const long peak_mb = ru.ru_maxrss / 1024;
    if (peak_mb > static_cast<long>(limits.memory_mb))
        return {Outcome::memory_ours,
                "peak resident memory " + std::to_string(peak_mb) + " MB (where is not known)"};
    // The layer's own text for an allocation of ours that failed.
    if (contains(out, "not enough memory") || contains(err, "not enough memory"))
        return {Outcome::memory_ours, "a read of ours ran out of memory"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::size_t at = err.rfind("trellum: ");
        return {Outcome::ended_by_exception,
                at == std::string::npos ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : err.substr(at, err.find('\n', at) - at)};
    }
    if (contains(out, "hdf5 error: ") || contains(err, "HDF5 error: ") ||
        contains(err, "ignoring unreadable file"))
        return {Outcome::refused, ""};
    return {Outcome::read_whole, ""};
}

// ---------------------------------------------------------------------------------------------
// The run

// The resident memory of a running child, in MB (0 when it cannot be read).
long resident_mb(pid_t pid) {
    long pages = 0, resident = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> pages >> resident;
    return static_cast<long>(static_cast<long long>(resident) * sysconf(_SC_PAGESIZE) >> 20);
}

struct Slot {
    pid_t pid = 0;
    std::uint64_t index = 0;
    std::size_t fixture = 0;
    std::chrono::steady_clock::time_point started;
    bool killed_for_time = false;
    bool killed_for_memory = false;
    std::chrono::steady_clock::time_point stopped;
    std::string work;
    std::string bytes;
    std::string changed;  // the header fields a field mutant changed
    int pass = 0;         // with --compare: 0, then 1 for the second run of the same mutant
    Outcome first_outcome = Outcome::read_whole;
    std::string first_output;
};

// How a run compares with the second: the byte that fills every new allocation of its child.
constexpr int fill_bytes[2] = {0xa5, 0x5a};

// What a child gave out: its standard output, its event output and its log lines (the
// library's own error stacks left out).
std::string child_output(const std::string& work) {
    std::string log;
    std::istringstream err(read_file(work + "/stderr"));
    std::string line;
    while (std::getline(err, line))
        if (line.rfind("= ", 0) == 0)
            log += line + "\n";
    return read_file(work + "/stdout") + "\n--- reads.dat\n" + read_file(work + "/reads.dat") +
           "\n--- log\n" + log;
}

// The first line in which two outputs differ, for the finding's report.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream in_a(a), in_b(b);
    std::string la, lb;
    for (unsigned n = 1;; ++n) {
        const bool more_a = static_cast<bool>(std::getline(in_a, la));
        const bool more_b = static_cast<bool>(std::getline(in_b, lb));
        if (!more_a && !more_b)
            return "(the same)";
        if (!more_a || !more_b || la != lb)
            return "line " + std::to_string(n) + ": \"" + (more_a ? la : "") + "\" against \"" +
                   (more_b ? lb : "") + "\"";
    }
}

// Starts the child of slot `s`: this program again (`self`), which runs local mode in the
// slot's work directory with every new allocation filled with `fill`. A new program rather
// than a forked copy, so that the allocator's options and the address space's layout are the
// child's own.
pid_t start_child(const std::string& self, const Slot& s, const Limits& limits, int fill) {
    const std::string asan = std::string(std::getenv("ASAN_OPTIONS") != nullptr
                                             ? std::string(std::getenv("ASAN_OPTIONS")) + ":"
                                             : std::string()) +
                             "malloc_fill_byte=" + std::to_string(fill) +
                             ":max_malloc_fill_size=1073741824";
    const std::string timeout = std::to_string(limits.timeout_s);
    const std::string memory = std::to_string(limits.memory_mb);
    const std::string fill_text = std::to_string(fill);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    const char* const argv[] = {self.c_str(),      "--child",   s.work.c_str(),  "--fill",
                                fill_text.c_str(), "--timeout", timeout.c_str(), "--memory",
                                memory.c_str(),    nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(121);
}

int fuzz(const std::string& self, const std::string& out_dir, std::uint64_t mutants,
         std::uint64_t first, std::uint64_t seed, unsigned jobs, const Limits& limits, bool fields,
         bool compare) {
    fs::create_directories(out_dir + "/seeds");
    fs::create_directories(out_dir + "/findings");
    const std::vector<Fixture> fixtures = write_fixtures(out_dir + "/seeds");
    std::vector<std::vector<Field>> fixture_fields;
    if (fields) {
        for (const Fixture& f : fixtures) {
            fixture_fields.push_back(
                header_fields(out_dir + "/seeds/" + f.name + ".fast5", f.bytes));
            if (fixture_fields.back().empty())
                throw std::runtime_error("no header field found in the fixture " + f.name);
        }
    }

    std::vector<Slot> slots(jobs);
    for (unsigned j = 0; j < jobs; ++j) {
        slots[j].work = out_dir + "/work/" + std::to_string(j);
        fs::create_directories(slots[j].work + "/in");
    }
    // Outcomes by fixture.
    std::vector<std::vector<std::uint64_t>> counts(
        fixtures.size(), std::vector<std::uint64_t>(static_cast<int>(Outcome::count_), 0));
    std::uint64_t next = first, done = 0;
    const std::uint64_t end = first + mutants;
    unsigned running = 0;
    bool fork_failed = false;
    long peak_kb = 0;
    const auto began = std::chrono::steady_clock::now();

    std::cout << "fuzz_local: " << (fields ? "header-field" : "byte") << " mutants " << first
              << " to " << end - 1 << " of seed " << seed << ", " << fixtures.size() << " fixtures";
    if (fields) {
        std::cout << " (";
        for (std::size_t k = 0; k < fixtures.size(); ++k)
            std::cout << (k == 0 ? "" : ", ") << fixture_fields[k].size() << " fields";
        std::cout << ")";
    }
    std::cout << ", " << jobs << " jobs, " << limits.timeout_s << " s, " << limits.memory_mb
              << " MB" << (compare ? ", each run twice and compared" : "")
              << (under_asan ? ", AddressSanitizer" : "") << std::endl;
    auto launch = [&](Slot& s) {
        write_file(s.work + "/in/read.fast5", s.bytes);
        fs::remove(s.work + "/reads.dat");
        std::cout.flush();
        std::cerr.flush();
        const pid_t pid = start_child(self, s, limits, fill_bytes[s.pass]);
        if (pid < 0) {
            // No more children: the ones running are still collected.
            std::perror("fuzz_local: fork");
            fork_failed = true;
            next = end;
            return false;
        }
        s.pid = pid;
        s.started = std::chrono::steady_clock::now();
        s.killed_for_time = false;
        s.killed_for_memory = false;
        ++running;
        return true;
    };
    while (next < end || running > 0) {
        for (Slot& s : slots) {
            if (s.pid != 0 || next >= end)
                continue;
            s.index = next++;
            s.changed.clear();
            s.pass = 0;
            s.bytes = fields ? field_mutant(fixtures, fixture_fields, seed, s.index, &s.fixture,
                                            &s.changed)
                             : mutant(fixtures, seed, s.index, &s.fixture);
            if (!launch(s))
                break;
        }
        int status = 0;
        rusage ru{};
        const pid_t pid = wait4(-1, &status, WNOHANG, &ru);
        if (pid > 0) {
            for (Slot& s : slots) {
                if (s.pid != pid)
                    continue;
                s.pid = 0;
                --running;
                Verdict v =
                    judge(status, ru, s.killed_for_time, s.killed_for_memory, s.work, limits);
                peak_kb = std::max<long>(peak_kb, ru.ru_maxrss);
                const bool clean =
                    v.outcome == Outcome::read_whole || v.outcome == Outcome::refused;
                if (compare && clean && s.pass == 0) {
                    // The same mutant again, with other bytes in every new allocation.
                    s.first_outcome = v.outcome;
                    s.first_output = child_output(s.work);
                    s.pass = 1;
                    launch(s);
                    continue;
                }
                if (compare && clean && s.pass == 1) {
                    const std::string output = child_output(s.work);
                    if (v.outcome != s.first_outcome || output != s.first_output)
                        v = {Outcome::uninitialised,
                             "the output depends on what new allocations hold: " +
                                 first_difference(s.first_output, output)};
                }
                ++counts[s.fixture][static_cast<int>(v.outcome)];
                if (v.outcome != Outcome::read_whole && v.outcome != Outcome::refused) {
                    const std::string base = out_dir + "/findings/" + outcome_file(v.outcome) +
                                             "-" + std::to_string(s.index);
                    write_file(base + ".fast5", s.bytes);
                    std::string report = read_file(s.work + "/stderr");
                    if (report.size() > 200000)
                        report = report.substr(report.size() - 200000);
                    write_file(base + ".txt", v.detail + "\n" +
                                                  (s.changed.empty() ? "" : s.changed + "\n") +
                                                  "\n" + report);
                    std::cout << "mutant " << s.index << " (" << fixtures[s.fixture].name
                              << "): " << outcome_name(v.outcome) << ": " << v.detail
                              << (s.changed.empty() ? "" : " [" + s.changed + "]") << std::endl;
                }
                ++done;
                if (done % 1000 == 0)
                    std::cout << "  " << done << " done" << std::endl;
            }
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        for (Slot& s : slots) {
            if (s.pid == 0 || s.killed_for_time)
                continue;
            if (s.killed_for_memory) {
                // Its report written, a child dies of the signal; one that does not is ended.
                if (now - s.stopped > std::chrono::seconds(5))
                    kill(s.pid, SIGKILL);
            } else if (now - s.started > std::chrono::seconds(limits.timeout_s)) {
                kill(s.pid, SIGKILL);
                s.killed_for_time = true;
            } else if (resident_mb(s.pid) > static_cast<long>(limits.memory_mb)) {
                // SIGABRT, so that the child's report shows where it is.
                kill(s.pid, SIGABRT);
                s.killed_for_memory = true;
                s.stopped = now;
            }
        }
        usleep(1000);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << "fuzz_local: " << done << " mutants in " << static_cast<long>(seconds + 0.5)
              << " s" << std::endl;
    std::printf("  largest peak resident memory of a child: %ld MB\n", peak_kb / 1024);
    std::printf("  %-20s %10s", "", "all");
    for (const Fixture& f : fixtures)
        std::printf(" %10s", f.name.c_str());
    std::printf("\n");
    std::uint64_t bad = 0;
    for (int o = 0; o < static_cast<int>(Outcome::count_); ++o) {
        std::uint64_t all = 0;
        for (const auto& c : counts)
            all += c[o];
        std::printf("  %-20s %10llu", outcome_name(static_cast<Outcome>(o)),
                    static_cast<unsigned long long>(all));
        for (const auto& c : counts)
            std::printf(" %10llu", static_cast<unsigned long long>(c[o]));
        std::printf("\n");
        const Outcome outcome = static_cast<Outcome>(o);
        if (outcome != Outcome::read_whole && outcome != Outcome::refused &&
            outcome != Outcome::crash_hdf5 && outcome != Outcome::memory_hdf5)
            bad += all;
    }
    std::fflush(stdout);
    if (fork_failed)
        return 2;
    return bad == 0 ? 0 : 1;
}

// Runs `file` through local mode in this process, output on the terminal.
int replay(const std::string& file) {
    char tmpl[] = "/tmp/fuzz_local-replay-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("fuzz_local: mkdtemp");
        return 2;
    }
    const std::string dir = tmpl;
    fs::create_directories(dir + "/in");
    fs::copy_file(file, dir + "/in/read.fast5");
    if (chdir(dir.c_str()) != 0) {
        std::perror("fuzz_local: chdir");
        return 2;
    }
    logger::Logger::set_default_level(logger::info);
    Engine engine;
    engine.delay_us = 0;
    const int status = local_mode(engine, engine.init_models(), "in");
    std::cout << "fuzz_local: local mode ended with status " << status << " (files in " << dir
              << ")" << std::endl;
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    TCLAP::CmdLine cmd("Run seeded mutants of small fast5 files through local mode", ' ', "0.1");
    TCLAP::ValueArg<std::string> out("o", "out", "directory for fixtures, work and findings", false,
                                     "fuzz-out", "DIR", cmd);
    TCLAP::ValueArg<unsigned long long> mutants("n", "mutants", "number of mutants", false, 10000,
                                                "N", cmd);
    TCLAP::ValueArg<unsigned long long> first("", "first", "index of the first mutant", false, 0,
                                              "I", cmd);
    TCLAP::ValueArg<unsigned long long> seed("s", "seed", "seed of the run", false, 1, "S", cmd);
    TCLAP::ValueArg<unsigned> jobs("j", "jobs", "children at once", false, 8, "J", cmd);
    TCLAP::ValueArg<unsigned> timeout("t", "timeout", "seconds a child may run", false, 20,
                                      "SECONDS", cmd);
    TCLAP::ValueArg<unsigned> memory("", "memory", "resident memory a child may take, MB", false,
                                     512, "MB", cmd);
    TCLAP::ValueArg<std::string> replay_file("", "replay", "run one file through local mode here",
                                             false, "", "FILE", cmd);
    TCLAP::SwitchArg fields("", "fields",
                            "mutate the fields of header messages instead of random bytes", cmd);
    TCLAP::SwitchArg compare("", "compare",
                             "run each mutant twice, new allocations filled differently, and "
                             "compare the outputs",
                             cmd);
    // The child of one mutant, as the run starts it.
    TCLAP::ValueArg<std::string> child("", "child", "(internal) run local mode in DIR", false, "",
                                       "DIR", cmd);
    TCLAP::ValueArg<int> fill("", "fill", "(internal) the byte new allocations are filled with",
                              false, fill_bytes[0], "BYTE", cmd);
    cmd.parse(argc, argv);
    try {
        if (child.isSet()) {
            Engine engine;
            run_child(child.getValue(), engine.init_models(),
                      {timeout.getValue(), memory.getValue()}, fill.getValue());
        }
        if (replay_file.isSet())
            return replay(replay_file.getValue());
        if (jobs.getValue() == 0 || timeout.getValue() == 0) {
            std::cerr << "fuzz_local: --jobs and --timeout must be at least 1" << std::endl;
            return 2;
        }
        return fuzz(fs::read_symlink("/proc/self/exe").string(), out.getValue(), mutants.getValue(),
                    first.getValue(), seed.getValue(), jobs.getValue(),
                    {timeout.getValue(), memory.getValue()}, fields.getValue(), compare.getValue());
    } catch (const std::exception& e) {
        std::cerr << "fuzz_local: " << e.what() << std::endl;
        return 2;
    }
}
