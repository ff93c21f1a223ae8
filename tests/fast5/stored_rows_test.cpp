// Tables of numbers read from their stored rows: the layer converts the mapped members itself
// (standard little-endian floats into doubles, integers into long long) and must give the very
// records that the library's own conversion gives, for every stored type and value, in every
// layout (member order, extra and unread columns, chunks, compression, row limits).
#include "yhdf5_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace {

using yhdf5_tools::Compound_Map;
using yhdf5_tools::yFile;

// Every standard stored number, with the values at the edges of its range.
struct Row {
    float f32;
    double f64;
    std::uint64_t u64;
    std::int64_t i64;
    std::uint32_t u32;
    std::int32_t i32;
    std::uint16_t u16;
    std::int16_t i16;
    std::uint8_t u8;
    std::int8_t i8;
    char tag[3];
};

std::vector<Row> edge_rows() {
    using F = std::numeric_limits<float>;
    using D = std::numeric_limits<double>;
    const float f32s[] = {0.0f,           -0.0f,           1.5f,     F::quiet_NaN(), F::infinity(),
                          -F::infinity(), F::denorm_min(), F::max(), -F::lowest(),   60.25f};
    const double f64s[] = {0.0,      -0.0,   2.5,   D::quiet_NaN(), -D::infinity(), D::denorm_min(),
                           D::max(), 1e-300, -7.75, 210.0};
    const std::uint64_t u64s[] = {0,          1,         INT64_MAX,  std::uint64_t(INT64_MAX) + 1,
                                  UINT64_MAX, 12345,     1ULL << 53, UINT64_MAX - 1,
                                  7,          1ULL << 62};
    const std::int64_t i64s[] = {INT64_MIN, -1, 0, INT64_MAX, 42, -42, INT64_MIN + 1, 1, 2, 3};
    std::vector<Row> rows;
    for (int i = 0; i < 10; ++i) {
        Row r{};
        r.f32 = f32s[i];
        r.f64 = f64s[i];
        r.u64 = u64s[i];
        r.i64 = i64s[i];
        r.u32 = i % 2 ? UINT32_MAX - i : i;
        r.i32 = i % 2 ? INT32_MIN + i : INT32_MAX - i;
        r.u16 = i % 2 ? UINT16_MAX - i : i;
        r.i16 = i % 2 ? INT16_MIN + i : INT16_MAX - i;
        r.u8 = i % 2 ? UINT8_MAX - i : i;
        r.i8 = i % 2 ? INT8_MIN + i : INT8_MAX - i;
        r.tag[0] = char('a' + i);
        rows.push_back(r);
    }
    return rows;
}

// (name, memory type, offset) of each Row member, in declaration order.
struct Member {
    const char* name;
    hid_t type;
    std::size_t offset;
};
std::vector<Member> row_members() {
    return {{"f32", H5T_IEEE_F32LE, HOFFSET(Row, f32)}, {"f64", H5T_IEEE_F64LE, HOFFSET(Row, f64)},
            {"u64", H5T_STD_U64LE, HOFFSET(Row, u64)},  {"i64", H5T_STD_I64LE, HOFFSET(Row, i64)},
            {"u32", H5T_STD_U32LE, HOFFSET(Row, u32)},  {"i32", H5T_STD_I32LE, HOFFSET(Row, i32)},
            {"u16", H5T_STD_U16LE, HOFFSET(Row, u16)},  {"i16", H5T_STD_I16LE, HOFFSET(Row, i16)},
            {"u8", H5T_STD_U8LE, HOFFSET(Row, u8)},     {"i8", H5T_STD_I8LE, HOFFSET(Row, i8)}};
}

// Writes `rows` (repeated to n rows) as the one-dimensional compound dataset `name`, members
// packed in the order of `order` (indices into row_members()), plus a fixed-length text and,
// when `vlen`, a variable-length text column; stored in chunks of `chunk` rows when not 0,
// gzip-compressed when `gzip`.
void write_table(hid_t file, const char* name, const std::vector<Row>& rows, std::size_t n,
                 const std::vector<int>& order, hsize_t chunk = 0, bool gzip = false,
                 bool vlen = false) {
    const std::vector<Member> members = row_members();
    hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, 3);
    hid_t vtext = H5Tcopy(H5T_C_S1);
    H5Tset_size(vtext, H5T_VARIABLE);
    struct Mem_Row {
        Row row;
        const char* v;
    };
    hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(Mem_Row));
    std::size_t size = 0;
    for (int k : order) {
        size += H5Tget_size(members[k].type);
    }
    size += 3 + (vlen ? sizeof(const char*) : 0);
    hid_t file_type = H5Tcreate(H5T_COMPOUND, size);
    std::size_t at = 0;
    for (int k : order) {
        H5Tinsert(mem, members[k].name, members[k].offset, members[k].type);
        H5Tinsert(file_type, members[k].name, at, members[k].type);
        at += H5Tget_size(members[k].type);
    }
    H5Tinsert(mem, "tag", HOFFSET(Row, tag), text);
    H5Tinsert(file_type, "tag", at, text);
    at += 3;
    if (vlen) {
        H5Tinsert(mem, "note", HOFFSET(Mem_Row, v), vtext);
        H5Tinsert(file_type, "note", at, vtext);
    }
    std::vector<Mem_Row> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i].row = rows[i % rows.size()];
        data[i].v = "note";
    }
    const hsize_t dims = n;
    const hsize_t max_dims = chunk != 0 ? H5S_UNLIMITED : n;
    hid_t space = H5Screate_simple(1, &dims, &max_dims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (chunk != 0) {
        H5Pset_chunk(dcpl, 1, &chunk);
        if (gzip) {
            H5Pset_deflate(dcpl, 1);
        }
    }
    hid_t ds = H5Dcreate2(file, name, file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    if (n > 0) {
        H5Dwrite(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
    }
    H5Dclose(ds);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Tclose(file_type);
    H5Tclose(mem);
    H5Tclose(vtext);
    H5Tclose(text);
}

// Records of up to five numbers; members the map leaves out stay value-initialised.
struct Record {
    double d0;
    long long l0;
    double d1;
    long long l1;
    long long l2;
};

// A mapped member: the file member's name, and which record member it fills.
struct Mapped {
    const char* name;
    int member;  // 0 d0, 1 l0, 2 d1, 3 l1, 4 l2
};

Compound_Map map_of(const std::vector<Mapped>& mapped) {
    Compound_Map m;
    for (const Mapped& x : mapped) {
        switch (x.member) {
            case 0:
                m.add_member(x.name, &Record::d0);
                break;
            case 1:
                m.add_member(x.name, &Record::l0);
                break;
            case 2:
                m.add_member(x.name, &Record::d1);
                break;
            case 3:
                m.add_member(x.name, &Record::l1);
                break;
            default:
                m.add_member(x.name, &Record::l2);
                break;
        }
    }
    return m;
}

// The records as the library's own conversion gives them: one H5Dread of the first `rows`
// rows through a memory compound of the mapped members.
std::vector<Record> library_records(const std::string& file, const char* name,
                                    const std::vector<Mapped>& mapped, hsize_t rows) {
    const std::size_t offsets[] = {HOFFSET(Record, d0), HOFFSET(Record, l0), HOFFSET(Record, d1),
                                   HOFFSET(Record, l1), HOFFSET(Record, l2)};
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
    hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(Record));
    for (const Mapped& x : mapped) {
        H5Tinsert(mem, x.name, offsets[x.member],
                  x.member == 0 or x.member == 2 ? H5T_NATIVE_DOUBLE : H5T_NATIVE_LLONG);
    }
    hid_t space = H5Dget_space(ds);
    const hsize_t first = 0;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, &first, nullptr, &rows, nullptr);
    hid_t mem_space = H5Screate_simple(1, &rows, nullptr);
    std::vector<Record> res(rows, Record{});
    if (rows > 0) {
        EXPECT_GE(H5Dread(ds, mem, mem_space, space, H5P_DEFAULT, res.data()), 0);
    }
    H5Sclose(mem_space);
    H5Sclose(space);
    H5Tclose(mem);
    H5Dclose(ds);
    H5Fclose(f);
    return res;
}

// Bit for bit, NaN payloads and the sign of zero included.
void expect_same(const std::vector<Record>& got, const std::vector<Record>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(Record)), 0)
            << "record " << i << ": " << got[i].d0 << " " << got[i].l0 << " " << got[i].d1 << " "
            << got[i].l1 << " " << got[i].l2 << " against " << want[i].d0 << " " << want[i].l0
            << " " << want[i].d1 << " " << want[i].l1 << " " << want[i].l2;
    }
}

class StoredRowsTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir_ / name; }
    scratch_dir::Scratch_Dir dir_{"stored_rows_test"};
};

// Each map is read with yFile::read and with read_first_rows, and against the library's
// conversion of the same rows.
void expect_reads_as_library(const std::string& file, const char* name,
                             const std::vector<Mapped>& mapped, hsize_t table_rows) {
    yFile y;
    y.open(file);
    Compound_Map m = map_of(mapped);
    std::vector<Record> whole{Record{9, 9, 9, 9, 9}};
    y.read(name, whole, m);
    expect_same(whole, library_records(file, name, mapped, table_rows));
    for (hsize_t limit : {hsize_t(0), hsize_t(1), table_rows / 3 + 1, table_rows + 5}) {
        std::vector<Record> part;
        EXPECT_EQ(y.read_first_rows(name, limit, part, m), table_rows);
        expect_same(part, library_records(file, name, mapped, std::min(limit, table_rows)));
    }
    y.close();
}

TEST_F(StoredRowsTest, EveryStoredNumberAsTheLibraryConvertsIt) {
    const std::string file = path("edges.h5");
    {
        hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        write_table(f, "/natural", edge_rows(), 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        write_table(f, "/reversed", edge_rows(), 10, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
        H5Fclose(f);
    }
    const char* ints[] = {"u64", "i64", "u32", "i32", "u16", "i16", "u8", "i8"};
    for (const char* table : {"/natural", "/reversed"}) {
        SCOPED_TRACE(table);
        // One member at a time, in each member of the record.
        for (const char* real : {"f32", "f64"}) {
            SCOPED_TRACE(real);
            expect_reads_as_library(file, table, {{real, 0}}, 10);
            expect_reads_as_library(file, table, {{real, 2}}, 10);
        }
        for (const char* integer : ints) {
            SCOPED_TRACE(integer);
            expect_reads_as_library(file, table, {{integer, 1}}, 10);
            expect_reads_as_library(file, table, {{integer, 4}}, 10);
        }
        // Maps of two to five members, the four of an Events table among them.
        expect_reads_as_library(file, table, {{"f64", 0}, {"u64", 1}, {"i64", 3}, {"f32", 2}}, 10);
        expect_reads_as_library(file, table, {{"f32", 0}, {"i64", 1}, {"u32", 3}, {"f64", 2}}, 10);
        expect_reads_as_library(file, table, {{"f32", 2}, {"i8", 3}}, 10);
        expect_reads_as_library(file, table,
                                {{"u16", 4}, {"f64", 0}, {"i32", 1}, {"f32", 2}, {"u8", 3}}, 10);
        expect_reads_as_library(file, table, {{"i16", 4}, {"u64", 1}, {"f64", 2}}, 10);
        // Conversions the layer leaves to the library: a float into an integer member, an
        // integer into a double.
        expect_reads_as_library(file, table, {{"f64", 1}, {"i32", 0}}, 10);
        expect_reads_as_library(file, table, {{"f64", 0}, {"u64", 1}, {"u32", 2}, {"f32", 3}}, 10);
    }
}

TEST_F(StoredRowsTest, MapsThatBuildNoTypeStillFail) {
    // A file member named twice, or a record member filled twice, makes no memory type: the
    // read fails in the library's type building, before anything is read.
    const std::string file = path("maps.h5");
    {
        hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        write_table(f, "/t", edge_rows(), 10, {0, 1, 2, 3});
        H5Fclose(f);
    }
    yFile y;
    y.open(file);
    const std::vector<std::vector<Mapped>> maps = {
        {{"f64", 0}, {"f64", 2}}, {{"u64", 1}, {"i64", 1}}, {{"f32", 0}, {"f64", 0}}};
    for (const std::vector<Mapped>& mapped : maps) {
        Compound_Map m = map_of(mapped);
        std::vector<Record> records;
        try {
            y.read("/t", records, m);
            ADD_FAILURE() << "a map without a type was read";
        } catch (const yhdf5_tools::Exception& e) {
            EXPECT_STREQ(e.what(), "/t: error in H5Tinsert");
        }
    }
    y.close();
}

TEST_F(StoredRowsTest, ChunksCompressionStripsAndLimits) {
    // More rows than one strip holds, in chunks that strips must not split, compressed or not,
    // and a table that the layer leaves to the library (a variable-length text column).
    const std::string file = path("big.h5");
    const std::size_t n = 70001;
    {
        hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        write_table(f, "/contiguous", edge_rows(), n, {1, 2, 3, 0, 4});
        write_table(f, "/chunked", edge_rows(), n, {1, 2, 3, 0, 4}, 4999);
        write_table(f, "/gzip", edge_rows(), n, {3, 1, 2, 0}, 8192, true);
        write_table(f, "/large_chunks", edge_rows(), n, {1, 2, 3, 0}, 65536, true);
        write_table(f, "/with_vlen", edge_rows(), 1000, {1, 2, 3, 0}, 0, false, true);
        write_table(f, "/empty", edge_rows(), 0, {1, 2, 3, 0}, 16, true);
        H5Fclose(f);
    }
    const std::vector<Mapped> events = {{"f64", 0}, {"u64", 1}, {"i64", 3}, {"f32", 2}};
    for (const char* table : {"/contiguous", "/chunked", "/gzip", "/large_chunks"}) {
        SCOPED_TRACE(table);
        expect_reads_as_library(file, table, events, n);
        expect_reads_as_library(file, table, {{"u64", 1}, {"f64", 0}}, n);
    }
    expect_reads_as_library(file, "/with_vlen", events, 1000);
    expect_reads_as_library(file, "/empty", events, 0);
}

TEST_F(StoredRowsTest, ReusedAndFailedReads) {
    const std::string file = path("small.h5");
    {
        hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        write_table(f, "/t", edge_rows(), 10, {0, 1, 2, 3});
        H5Fclose(f);
    }
    yFile y;
    y.open(file);
    // A longer vector from before is replaced whole; unmapped members are value-initialised.
    std::vector<Record> records(20, Record{9, 9, 9, 9, 9});
    Compound_Map m = map_of({{"f64", 2}, {"i64", 3}});
    y.read("/t", records, m);
    expect_same(records, library_records(file, "/t", {{"f64", 2}, {"i64", 3}}, 10));
    // A map member the table lacks fails before anything is read; the vector holds one
    // value-initialised record per row.
    Compound_Map missing = map_of({{"f64", 2}, {"nothing", 3}});
    records.assign(3, Record{9, 9, 9, 9, 9});
    try {
        y.read("/t", records, missing);
        ADD_FAILURE() << "a missing member was read";
    } catch (const yhdf5_tools::Exception& e) {
        EXPECT_STREQ(e.what(), "/t: error in H5Tget_member_index");
    }
    expect_same(records, std::vector<Record>(10, Record{}));
    y.close();
}

}  // namespace
