// Events tables whose stored layout, number types or storage are damaged, beside tables laid
// out in unusual but sound ways, through every reader that local mode uses: the records
// (get_eventdetection_events, as the output reloads them), the means alone
// (get_eventdetection_means, as the analysis reads them), the summary in both of its forms, and the
// local event output itself.
//
// A damaged table is refused before anything of it is read, with a message naming the table
// and what is wrong, and the run goes on with the next file; a sound table reads exactly as the
// library's own conversion reads it. Each table is written in the layer's own conversion's
// form (standard little-endian numbers) and in one that only the library converts (a
// big-endian spread), so both ways of reading are covered. The damaged layouts are made by
// patching the written type message or chunk index, as a bad disk or transfer would: the
// library builds no such type itself. Run under AddressSanitizer, a read outside a row fails the
// test.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "engine_test_fixture.hpp"
#include "fast5_writer.hpp"
#include "yFast5_Summary.hpp"
#include "yfast5.hpp"

namespace {

namespace fw = fast5_writer;
using engine_test::Capture;
using engine_test::lines;
using Summary = yFast5_Summary<float, 6>;
using Entry = yfast5::EventDetection_Event_Entry;

// One member of a stored row: its name, stored type and byte offset.
struct Member {
    const char* name;
    hid_t type;
    std::size_t offset;
};

// A stored row: its size and members, in the order they are inserted into the type.
struct Row_Layout {
    std::size_t size;
    std::vector<Member> members;
};

// A patch of the written type message: the member `name` at `offset` becomes `new_name` at
// `new_offset`.
struct Patch {
    std::string name;
    std::uint32_t offset;
    std::string new_name;
    std::uint32_t new_offset;
};

// The events of the fixture read: a hairpin in the middle, `template_events` events in the
// template strand. Small enough to write and read in a moment.
fw::Hairpin_Params fixture_read() {
    fw::Hairpin_Params p;
    p.template_events = 100 + 4;
    p.hairpin_events = 10;
    p.events = 2 * p.template_events + 10;
    p.samples_per_event = 0;
    p.seed = 7;
    return p;
}

const char* const events_path = "/Analyses/EventDetection_000/Reads/Read_1/Events";

// Writes the fixture read with its Events table stored in `layout`: the read group, its
// attributes and the channel as a fast5 file has them, the table written here with the
// library, row by row converted from the read's values by the library itself. Members that
// are not mean, stdv, start or length hold a value of their own.
void write_read(const std::string& path, const Row_Layout& layout, const fw::Storage& storage,
                H5Z_filter_t filter = 0) {
    fw::Fast5_Layout fast5 = fw::hairpin_read(fixture_read());
    std::vector<fw::Column> cols = *fast5.event_detection->events;
    fast5.event_detection->events.reset();
    fw::File w(path);
    w.write(fast5);

    struct Mem_Row {
        double mean, stdv, other;
        long long start, length;
    };
    const std::size_t n = cols.front().values.size();
    std::vector<Mem_Row> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = {fw::find_column(cols, "mean")->values[i],
                   fw::find_column(cols, "stdv")->values[i], 0.25 * static_cast<double>(i),
                   static_cast<long long>(fw::find_column(cols, "start")->values[i]),
                   static_cast<long long>(fw::find_column(cols, "length")->values[i])};
    }
    const hid_t file_type = H5Tcreate(H5T_COMPOUND, layout.size);
    const hid_t mem_type = H5Tcreate(H5T_COMPOUND, sizeof(Mem_Row));
    for (const Member& m : layout.members) {
        ASSERT_GE(H5Tinsert(file_type, m.name, m.offset, m.type), 0) << m.name;
        const std::string name = m.name;
        std::size_t at = HOFFSET(Mem_Row, other);
        hid_t native = H5T_NATIVE_DOUBLE;
        if (name == "mean") {
            at = HOFFSET(Mem_Row, mean);
        } else if (name == "stdv") {
            at = HOFFSET(Mem_Row, stdv);
        } else if (name == "start" || name == "length") {
            at = name == "start" ? HOFFSET(Mem_Row, start) : HOFFSET(Mem_Row, length);
            native = H5T_NATIVE_LLONG;
        }
        ASSERT_GE(H5Tinsert(mem_type, m.name, at, native), 0) << m.name;
    }
    const hsize_t dims = n;
    const hsize_t max_dims = storage.chunk_rows != 0 ? H5S_UNLIMITED : n;
    const hid_t space = H5Screate_simple(1, &dims, &max_dims);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (storage.chunk_rows != 0) {
        H5Pset_chunk(dcpl, 1, &storage.chunk_rows);
        if (storage.deflate_level != 0)
            H5Pset_deflate(dcpl, storage.deflate_level);
        if (filter != 0)
            H5Pset_filter(dcpl, filter, H5Z_FLAG_MANDATORY, 0, nullptr);
    }
    const hid_t ds =
        H5Dcreate2(w.id(), events_path, file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GT(ds, 0);
    EXPECT_GE(H5Dwrite(ds, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()), 0);
    H5Dclose(ds);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Tclose(mem_type);
    H5Tclose(file_type);
}

// Replaces the bytes `from`, which must occur exactly once in the file at `path`, by `to`.
void patch_bytes(const std::string& path, const std::string& from, const std::string& to) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(from, at + 1), std::string::npos);
    bytes.replace(at, from.size(), to);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `n` bytes of `v`, least significant first.
std::string little_endian(std::uint64_t v, int n) {
    std::string s;
    for (int k = 0; k < n; ++k)
        s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return s;
}

// Applies `patch` to the compound type message of the file at `path`. A member of such a
// message is stored as its name, zero-padded to a multiple of 8 bytes, then its offset in 4
// little-endian bytes; the pair must occur exactly once in the file.
void patch_member(const std::string& path, const Patch& patch) {
    ASSERT_EQ(patch.name.size(), patch.new_name.size());
    auto encode = [](const std::string& name, std::uint32_t offset) {
        std::string s = name;
        s.resize((name.size() / 8 + 1) * 8, '\0');
        return s + little_endian(offset, 4);
    };
    patch_bytes(path, encode(patch.name, patch.offset), encode(patch.new_name, patch.new_offset));
}

// Replaces bytes of the type of the member `name` at `offset` in the compound type message of
// the file at `path`, from byte `at` of the member's type on. In the message each member's
// name and offset (as patch_member finds them) are followed by 28 bytes of array dimensions
// and then by the member's own type message: its class and flags in 4 bytes, its size in 4,
// then for a number its bit offset (2 bytes) and precision (2), and for a floating-point
// number further the exponent's position and size and the mantissa's position and size (a
// byte each).
void patch_member_type(const std::string& path, const std::string& name, std::uint32_t offset,
                       std::size_t at, const std::string& bytes) {
    std::string all;
    {
        std::ifstream in(path, std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string member = name;
    member.resize((name.size() / 8 + 1) * 8, '\0');
    member += little_endian(offset, 4);
    const std::size_t found = all.find(member);
    ASSERT_NE(found, std::string::npos);
    ASSERT_EQ(all.find(member, found + 1), std::string::npos);
    const std::size_t type_at = found + member.size() + 28;
    ASSERT_LE(type_at + at + bytes.size(), all.size());
    all.replace(type_at + at, bytes.size(), bytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(all.data(), static_cast<std::streamsize>(all.size()));
}

// Rewrites the key of the chunk that begins at row `first` in the chunk index of the table in
// the file at `path`: its stored size and its filter mask. A key of the index holds the
// chunk's size in 4 bytes, its filter mask in 4 (0 as written), then its first row and the
// row's first byte, 8 bytes each; the library tells the size as written. Every copy of the
// key in the file is rewritten (the library may leave an older copy of an index node behind).
void patch_chunk_key(const std::string& path, hsize_t first, std::uint32_t size,
                     std::uint32_t mask) {
    hsize_t stored = 0;
    {
        const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t ds = H5Dopen2(f, events_path, H5P_DEFAULT);
        unsigned filter_mask = 0;
        haddr_t address = 0;
        EXPECT_GE(H5Dget_chunk_info_by_coord(ds, &first, &filter_mask, &address, &stored), 0);
        H5Dclose(ds);
        H5Fclose(f);
    }
    const std::string key = little_endian(stored, 4) + little_endian(0, 4) +
                            little_endian(first, 8) + little_endian(0, 8);
    std::string all;
    {
        std::ifstream in(path, std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t found = all.find(key);
    ASSERT_NE(found, std::string::npos);
    for (; found != std::string::npos; found = all.find(key, found + 1))
        all.replace(found, 8, little_endian(size, 4) + little_endian(mask, 4));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(all.data(), static_cast<std::streamsize>(all.size()));
}

// A filter that the library applies only while the fixture is written: registered for the
// write (it passes chunks through unchanged) and unregistered afterwards, so that the file
// names a filter which the reading library cannot apply.
constexpr H5Z_filter_t absent_filter = 307;

size_t pass_through(unsigned, size_t, const unsigned[], size_t nbytes, size_t*, void**) {
    return nbytes;
}

// The records of the table as the library converts them: one read through a memory compound
// of the record's four members.
std::vector<Entry> library_records(const std::string& path, const char* spread) {
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t ds = H5Dopen2(f, events_path, H5P_DEFAULT);
    const hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(Entry));
    H5Tinsert(mem, "mean", HOFFSET(Entry, mean), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem, spread, HOFFSET(Entry, stdv), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem, "start", HOFFSET(Entry, start), H5T_NATIVE_LLONG);
    H5Tinsert(mem, "length", HOFFSET(Entry, length), H5T_NATIVE_LLONG);
    const hid_t space = H5Dget_space(ds);
    std::vector<Entry> res(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)), Entry{});
    EXPECT_GE(H5Dread(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, res.data()), 0);
    H5Sclose(space);
    H5Tclose(mem);
    H5Dclose(ds);
    H5Fclose(f);
    return res;
}

// Bit for bit.
void expect_same(const std::vector<Entry>& got, const std::vector<Entry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(Entry)), 0)
            << "row " << i << ": " << got[i].mean << " " << got[i].stdv << " " << got[i].start
            << " " << got[i].length << " against " << want[i].mean << " " << want[i].stdv << " "
            << want[i].start << " " << want[i].length;
    }
}

// Which output of local mode a file goes through.
enum class Output { raw, events };

// The two stored forms of every table: the layer converts the first, the library the second.
enum class Form { by_layer, by_library };

// The layout with the spread stored big-endian in the library's form: no longer a form that
// the layer converts, so the whole table goes to the library.
Row_Layout in_form(Row_Layout layout, Form form) {
    if (form == Form::by_library) {
        for (Member& m : layout.members) {
            if (std::string(m.name) == "stdv")
                m.type = H5T_IEEE_F64BE;
        }
    }
    return layout;
}

struct Table_Case {
    const char* name;
    Row_Layout layout;
    std::vector<Patch> patches;
    fw::Storage storage;
    // The refusal's message; empty for a sound table.
    std::string refusal;
    // Whether the library itself refuses the type, as it decodes it.
    bool refused_by_library = false;
    // Damage done to the written file after the patches (empty: none).
    std::function<void(const std::string& path)> damage = {};
    // A filter of the table's pipeline besides the storage's (0: none).
    H5Z_filter_t filter = 0;
};

// mean, stdv, start, length, packed: the common Events table.
Row_Layout standard(std::vector<Member> more = {}, std::size_t more_bytes = 0) {
    Row_Layout l{32,
                 {{"mean", H5T_IEEE_F64LE, 0},
                  {"stdv", H5T_IEEE_F64LE, 8},
                  {"start", H5T_STD_U64LE, 16},
                  {"length", H5T_STD_U64LE, 24}}};
    l.size += more_bytes;
    l.members.insert(l.members.end(), more.begin(), more.end());
    return l;
}

// The refusal of the table, with what is wrong.
std::string table_refusal(const std::string& reason) {
    return std::string(events_path) + ": " + reason;
}

std::vector<Table_Case> table_cases() {
    const fw::Storage contiguous;
    const fw::Storage gzip = fw::chunked_gzip(64);
    return {
        // Damaged layouts.
        {"member past the row",
         standard(),
         {{"mean", 0, "mean", 4096}},
         contiguous,
         table_refusal(
             "member \"mean\" (offset 4096, size 8) lies outside the stored row of 32 bytes")},
        {"member reaching past the row",
         standard(),
         {{"length", 24, "length", 28}},
         contiguous,
         table_refusal(
             "member \"length\" (offset 28, size 8) lies outside the stored row of 32 bytes")},
        {"offset near 2^32",
         standard(),
         {{"length", 24, "length", 0xfffffff0u}},
         gzip,
         table_refusal("member \"length\" (offset 4294967280, size 8) lies outside the stored "
                       "row of 32 bytes")},
        {"1-byte member moved past the row's end",
         {25,
          {{"mean", H5T_IEEE_F64LE, 0},
           {"stdv", H5T_IEEE_F64LE, 8},
           {"start", H5T_STD_U64LE, 16},
           {"length", H5T_STD_U8LE, 24}}},
         {{"length", 24, "length", 25}},
         contiguous,
         table_refusal(
             "member \"length\" (offset 25, size 1) lies outside the stored row of 25 bytes")},
        {"two members with one name",
         standard({{"mea2", H5T_IEEE_F64LE, 32}}, 8),
         {{"mea2", 32, "mean", 32}},
         contiguous,
         table_refusal("member name \"mean\" appears more than once in the stored row")},
        {"overlapping members",
         standard(),
         {{"length", 24, "length", 4}},
         contiguous,
         // The library refuses a type whose members overlap as it decodes it, when the
         // existence of the table is first asked: the read group's path, then its text.
         "/Analyses/EventDetection_000/Reads/Read_1/: error in H5Oopen",
         true},
        {"unread member past the row",
         standard({{"move", H5T_STD_U8LE, 32}}, 1),
         {{"move", 32, "move", 64}},
         contiguous,
         table_refusal(
             "member \"move\" (offset 64, size 1) lies outside the stored row of 33 bytes")},
        // Damaged number types and storage, each made by changing 1 to 4 bytes of a file
        // that the library writes.
        {"integer of precision 0",
         {28,
          {{"mean", H5T_IEEE_F64LE, 0},
           {"stdv", H5T_IEEE_F64LE, 8},
           {"start", H5T_STD_I32LE, 16},
           {"length", H5T_STD_U64LE, 20}}},
         {},
         contiguous,
         table_refusal("member \"start\" has a number type whose bits do not fit its bytes: its "
                       "precision is 0 bits"),
         false,
         [](const std::string& path) {
             patch_member_type(path, "start", 16, 10, std::string(2, '\0'));
         }},
        {"integer bits past its bytes",
         standard(),
         {},
         contiguous,
         table_refusal("member \"length\" has a number type whose bits do not fit its bytes: its "
                       "64 bits from bit 8 pass its 8 bytes"),
         false,
         [](const std::string& path) { patch_member_type(path, "length", 24, 8, "\x08"); }},
        {"mantissa outside the precision",
         standard(),
         {},
         gzip,
         table_refusal("member \"mean\" has a number type whose bits do not fit its bytes: its "
                       "mantissa (bits 200 to 251) lies outside its precision of 64 bits"),
         false,
         [](const std::string& path) { patch_member_type(path, "mean", 0, 14, "\xc8"); }},
        {"sign outside the precision",
         standard(),
         {},
         contiguous,
         table_refusal("member \"mean\" has a number type whose bits do not fit its bytes: its "
                       "sign bit 64 lies outside its precision of 64 bits"),
         false,
         [](const std::string& path) { patch_member_type(path, "mean", 0, 2, "\x40"); }},
        {"exponent wider than a conversion takes",
         standard(),
         {},
         contiguous,
         table_refusal("member \"mean\" has a number type whose bits do not fit its bytes: its "
                       "exponent has 43 bits; a conversion takes 1 to 16"),
         false,
         [](const std::string& path) {
             // Exponent at bits 20 to 62, mantissa at bits 0 to 19: apart, inside 64 bits.
             patch_member_type(path, "mean", 0, 12, std::string("\x14\x2b\x00\x14", 4));
         }},
        {"exponent over the mantissa",
         standard(),
         {},
         contiguous,
         table_refusal("member \"mean\" has a number type whose bits do not fit its bytes: its "
                       "sign, exponent and mantissa overlap"),
         false,
         [](const std::string& path) { patch_member_type(path, "mean", 0, 12, "\x28"); }},
        {"short unfiltered chunk",
         standard(),
         {},
         {16, 0},
         table_refusal("chunk 3 (elements 48 to 63) is stored in 384 bytes, but an unfiltered "
                       "chunk takes 512"),
         false,
         [](const std::string& path) { patch_chunk_key(path, 48, 384, 0); }},
        {"compressed chunk marked as stored without its filter",
         standard(),
         {},
         gzip,
         table_refusal("chunk 1 (elements 64 to 127) is stored in 1000 bytes, but without its "
                       "compression it takes 2048"),
         false,
         [](const std::string& path) { patch_chunk_key(path, 64, 1000, 1); }},
        {"compressed chunk reaching past the file's end",
         standard(),
         {},
         gzip,
         table_refusal("chunk 2 (elements 128 to 191) is stored in 2147483647 bytes, past the end "
                       "of its file"),
         false,
         [](const std::string& path) { patch_chunk_key(path, 128, 0x7fffffff, 0); }},
        {"filter the library cannot apply",
         standard(),
         {},
         {64, 0},
         table_refusal("dataset is stored with filter 307, which the HDF5 library cannot apply "
                       "here"),
         false,
         {},
         absent_filter},
        // Sound layouts that no common writer makes.
        {"padding between members",
         {48,
          {{"mean", H5T_IEEE_F64LE, 4},
           {"stdv", H5T_IEEE_F64LE, 15},
           {"start", H5T_STD_I32LE, 27},
           {"length", H5T_STD_U16LE, 40}}},
         {},
         contiguous,
         ""},
        {"1-byte member at the row's very end",
         {21,
          {{"mean", H5T_IEEE_F64LE, 0},
           {"stdv", H5T_IEEE_F64LE, 8},
           {"start", H5T_STD_U32LE, 16},
           {"length", H5T_STD_U8LE, 20}}},
         {},
         contiguous,
         ""},
        {"1-byte member at the row's very end, in gzip chunks",
         {21,
          {{"mean", H5T_IEEE_F64LE, 0},
           {"stdv", H5T_IEEE_F64LE, 8},
           {"start", H5T_STD_U32LE, 16},
           {"length", H5T_STD_U8LE, 20}}},
         {},
         gzip,
         ""},
        {"members in any order",
         {25,
          {{"mean", H5T_IEEE_F64LE, 17},
           {"stdv", H5T_IEEE_F64LE, 1},
           {"start", H5T_STD_I64LE, 9},
           {"length", H5T_STD_I8LE, 0}}},
         {},
         contiguous,
         ""},
    };
}

class Damaged_Tables_Test : public engine_test::Engine_Test {
  protected:
    void SetUp() override {
        engine_test::Engine_Test::SetUp();
        write_read(ref, standard(), {});
        std::vector<Summary> one;
        one.emplace_back(ref, Pore_Model_Map<float, 6>{}, false, Summary::Rows::release);
        Capture out(std::cout), log(std::clog);
        engine.filt_events_op(one);
        ref_means = lines(out.text());
        ASSERT_GE(ref_means.size(), 3u);
        ref_means.resize(ref_means.size() - 2);  // "" and "PEND"
    }

    // Writes the case's table in `form` and reads it through every reader.
    void check_table(const Table_Case& c, Form form) {
        const std::string path =
            dir / (std::string(c.name) + (form == Form::by_layer ? "-l" : "-b") + ".fast5");
        if (c.filter != 0) {
            const H5Z_class2_t filter{H5Z_CLASS_T_VERS, c.filter, 1,       1,
                                      "pass-through",   nullptr,  nullptr, pass_through};
            ASSERT_GE(H5Zregister(&filter), 0);
        }
        write_read(path, in_form(c.layout, form), c.storage, c.filter);
        if (c.filter != 0) {
            ASSERT_GE(H5Zunregister(c.filter), 0);
        }
        for (const Patch& p : c.patches)
            patch_member(path, p);
        if (c.damage)
            c.damage(path);
        const std::string& refusal = c.refusal;

        {
            yfast5::yFile f(path, false);
            std::size_t rows = 0;
            if (refusal.empty()) {
                const std::vector<Entry> want = library_records(path, "stdv");
                expect_same(f.get_eventdetection_events("000", "", 100000, &rows), want);
                EXPECT_EQ(rows, want.size());
                const std::vector<double> means = f.get_eventdetection_means("000", "", 100000);
                ASSERT_EQ(means.size(), want.size());
                for (std::size_t i = 0; i < means.size(); ++i)
                    ASSERT_EQ(std::memcmp(&means[i], &want[i].mean, sizeof(double)), 0) << i;
            } else {
                for (int reader = 0; reader < 2; ++reader) {
                    try {
                        if (reader == 0)
                            f.get_eventdetection_events("000", "", 100000, &rows);
                        else
                            f.get_eventdetection_means("000", "", 100000, &rows);
                        ADD_FAILURE() << "the damaged table was read";
                    } catch (const yhdf5_tools::Exception& e) {
                        EXPECT_EQ(e.what(), refusal);
                    }
                }
            }
        }

        // The summaries, as local mode (rows released) and the others (rows kept) make them:
        // a refused table is a read without events in use, logged with the refusal.
        for (Summary::Rows rows_form : {Summary::Rows::release, Summary::Rows::keep}) {
            Capture log(std::clog);
            const Summary s(path, {}, false, rows_form);
            const Summary want(ref, {}, false, rows_form);
            if (refusal.empty()) {
                EXPECT_EQ(s.num_ed_events, want.num_ed_events);
                EXPECT_EQ(s.strand_bounds, want.strand_bounds);
                EXPECT_GT(s.num_ed_events, 0u);
            } else {
                EXPECT_EQ(s.num_ed_events, 0u);
                EXPECT_NE(log.text().find(path + ": HDF5 error: " + refusal), std::string::npos)
                    << log.text();
            }
        }

        // Local mode's event output: the table's values or its refusal, then the next file's
        // values.
        std::vector<Summary> summaries;
        summaries.emplace_back(path, Pore_Model_Map<float, 6>{}, false, Summary::Rows::release);
        summaries.emplace_back(ref, Pore_Model_Map<float, 6>{}, false, Summary::Rows::release);
        Capture out(std::cout), log(std::clog);
        engine.filt_events_op(summaries);
        std::vector<std::string> want;
        if (refusal.empty())
            want = ref_means;
        else
            want.push_back("hdf5 error: " + refusal);
        want.insert(want.end(), ref_means.begin(), ref_means.end());
        want.push_back("");
        want.push_back("PEND");
        EXPECT_EQ(lines(out.text()), want);
    }

    // A read in the standard layout with the same values: what a sound table must give, and
    // the file after each table in local mode's output.
    const std::string ref = dir / "reference.fast5";
    // Its template means as local mode writes them.
    std::vector<std::string> ref_means;
};

TEST_F(Damaged_Tables_Test, DamagedLayoutsAreRefusedAndSoundOnesReadAsTheLibraryReadsThem) {
    for (const Table_Case& c : table_cases()) {
        for (Form form : {Form::by_layer, Form::by_library}) {
            SCOPED_TRACE(std::string(c.name) +
                         (form == Form::by_layer ? ", by the layer" : ", by the library"));
            if (c.refused_by_library) {
                // The library's failed open of such a table leaks what it had decoded and keeps
                // the file from closing: in a process of its own, so that the leak checker of
                // this one sees only ours.
                EXPECT_EXIT(
                    {
                        check_table(c, form);
                        std::fflush(nullptr);
                        _exit(::testing::Test::HasFailure() ? 1 : 0);
                    },
                    ::testing::ExitedWithCode(0), "");
            } else {
                check_table(c, form);
            }
        }
    }
}

// Storage that declares more than its file can give: a chunked dataset whose dataspace has
// lost its rank (the library would read its one element by sizes from nowhere, many gigabytes
// for a file of a few kilobytes), and a compressed table whose rows claim 16 MB each (more than
// deflate can make of what the file stores). Each is refused before anything is allocated for
// it, and the next file is read. In a child process under a limit of its address space, so
// that a regression fails the test instead of taking the machine's memory.
TEST_F(Damaged_Tables_Test, StorageThatClaimsMoreThanItsFileIsRefusedBeforeAnyAllocation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with the sanitizers' shadow memory";
#else
    struct Row {
        const char* name;
        std::function<void(const std::string& path)> write;
        Output output;
        std::string refusal;
    };
    const std::size_t events =
        fw::hairpin_read(fixture_read()).event_detection->events->front().rows();
    const Row rows[] = {
        {"chunks of another rank than the data",
         [](const std::string& path) {
             fw::Fast5_Layout fast5;
             fw::Raw_Read raw;
             raw.signal.assign(40, 7);
             raw.signal_storage = {8, 0};
             fast5.raw_reads.push_back(raw);
             fw::write_fast5(path, fast5);
             // The dataspace message: version 1, rank 1, maximum dimensions present, five
             // bytes reserved, then the extent (40) and the maximum (unlimited), 8 bytes each.
             const std::string space = std::string("\x01\x01\x01", 3) + std::string(5, '\0') +
                                       little_endian(40, 8) + std::string(8, '\xff');
             std::string rank_0 = space;
             rank_0[1] = '\0';
             patch_bytes(path, space, rank_0);
         },
         Output::raw,
         "/Raw/Reads/Read_1/Signal: dataset is stored in chunks of rank 1, but its dataspace "
         "has rank 0"},
        {"compressed rows of 16 MB",
         [](const std::string& path) {
             write_read(path, standard(), fw::chunked_gzip(64));
             // The compound type message: version 1 and class 6, four members, then the size
             // of a row (32) in 4 bytes. Its members still lie inside the larger row.
             const std::string type = std::string("\x16\x04\x00\x00", 4);
             patch_bytes(path, type + little_endian(32, 4), type + little_endian(16u << 20, 4));
         },
         Output::events,
         std::string(events_path) + ": dataset declares " + std::to_string(events) +
             " elements, but its file holds data for at most 0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bad_dir = dir.mkdir(std::string(r.name) + "/bad");
        const std::string good_dir = dir.mkdir(std::string(r.name) + "/good");
        r.write(bad_dir + "/read.fast5");
        if (r.output == Output::raw)
            engine_test::write_raw_reads(good_dir + "/good.fast5", {{"G", {100, 200}}});
        else
            write_read(good_dir + "/good.fast5", standard(), {});
        const std::string want =
            r.output == Output::raw
                ? "hdf5 error: " + r.refusal +
                      "\ndedi> raw_samples_read_name_list=G\ndedi> raw_samples/G/size=2\n"
                      "dedi> LOCAL mode raw output...\n"
                : "hdf5 error: " + r.refusal + "\n" +
                      [this] {
                          std::string means;
                          for (const std::string& m : ref_means)
                              means += m + "\n";
                          return means;
                      }() +
                      "\nPEND\n";
        auto child = [&]() {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlimit limit{static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (512u << 20),
                               RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(3);
            std::string text;
            {
                Capture out(std::cout), log(std::clog);
                std::list<std::string> files;
                engine.init_files(files, {bad_dir, good_dir});
                if (r.output == Output::raw) {
                    engine.raw_op(files, 0);
                } else {
                    std::vector<Summary> summaries;
                    for (const std::string& f : files)
                        summaries.emplace_back(f, Pore_Model_Map<float, 6>{}, false,
                                               Summary::Rows::release);
                    engine.filt_events_op(summaries);
                }
                text = out.text();
            }
            std::fputs(text.c_str(), stderr);
            _exit(text.size() >= want.size() &&
                          text.compare(text.size() - want.size(), want.size(), want) == 0
                      ? 0
                      : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
#endif
}

}  // namespace
