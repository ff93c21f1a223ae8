/*
 * Writes HDF5 test files through the HDF5 C API: `File` owns one file opened with truncation,
 * creates missing parent groups on demand and adds attributes, datasets (numbers, fixed or
 * variable-length strings, enums, null dataspaces, unwritten, external and virtual layouts) and
 * soft or external links. Every handle is held by an `Id` that closes it at scope end, and every
 * failing HDF5 call becomes a std::runtime_error through `check_id` or `check`. A write takes one
 * path: the parent is resolved, a dataspace and type are built, the object is created, and data
 * are written only when a buffer is given. Compound tables go from `Column` lists to a packed file
 * type, a packed memory type and a row buffer, which `compound_dataset` or `compound_attribute`
 * then writes.
 */
#include "h5_writer.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace h5_writer {

namespace {

// HDF5 reports failure with a negative identifier; this turns it into an exception naming the call
// and the path, and otherwise passes the identifier through so calls can be wrapped inline.
hid_t check_id(hid_t id, const char* call, const std::string& path) {
    if (id < 0) {
        throw std::runtime_error(std::string("h5_writer: ") + call + " failed for " + path);
    }
    return id;
}

void check(herr_t r, const char* call, const std::string& path) {
    if (r < 0) {
        throw std::runtime_error(std::string("h5_writer: ") + call + " failed for " + path);
    }
}

// Owns one identifier and closes it with `closer`.
struct Id {
    hid_t id;
    // The matching H5?close function (H5Sclose, H5Tclose, ...), since each kind of identifier
    // needs its own closer.
    herr_t (*closer)(hid_t);
    Id(hid_t _id, herr_t (*_closer)(hid_t)) : id(_id), closer(_closer) {}
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    // Moving leaves the source at -1 so only one `Id` closes the handle; `std::vector<Id>` in
    // `compound_of` and the by-value returns below rely on it, because copying is deleted.
    Id(Id&& o) noexcept : id(o.id), closer(o.closer) { o.id = -1; }
    ~Id() {
        if (id >= 0) {
            closer(id);
        }
    }
};

// No dimensions give a scalar dataspace; otherwise the null maximum makes the extent fixed at
// `dims`.
Id make_space(const std::vector<hsize_t>& dims, const std::string& path) {
    if (dims.empty()) {
        return Id(check_id(H5Screate(H5S_SCALAR), "H5Screate", path), H5Sclose);
    }
    return Id(check_id(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                       "H5Screate_simple", path),
              H5Sclose);
}

// A negative size selects a variable-length string; any other size gives a fixed-length,
// zero-padded one, whose padding some callers override afterwards.
Id make_string_type(long long size, const std::string& path) {
    Id t(check_id(H5Tcopy(H5T_C_S1), "H5Tcopy", path), H5Tclose);
    if (size < 0) {
        check(H5Tset_size(t.id, H5T_VARIABLE), "H5Tset_size", path);
    } else {
        check(H5Tset_size(t.id, static_cast<std::size_t>(size)), "H5Tset_size", path);
        check(H5Tset_strpad(t.id, H5T_STR_NULLPAD), "H5Tset_strpad", path);
    }
    return t;
}

// "/Raw/Reads/Read_1" gives "/Raw/Reads"; "/Raw" gives "/" because its only slash is at position
// 0.
std::string parent_path(const std::string& path) {
    const std::size_t pos = path.rfind('/');
    return pos == 0 ? "/" : path.substr(0, pos);
}

}  // namespace

File::File(const std::string& path) {
    // H5F_ACC_TRUNC empties any existing file of that name.
    _id = check_id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate",
                   path);
}

File::~File() {
    if (_id >= 0) {
        // The result is not checked here, since a destructor must not throw; `close` is the
        // checked way.
        H5Fclose(_id);
    }
}

void File::close() {
    if (_id >= 0) {
        check(H5Fclose(_id), "H5Fclose", "file");
        // Reset so the destructor does not close the file a second time.
        _id = -1;
    }
}

void File::group(const std::string& path) {
    // The root always exists, and an existing link stops the recursion, so calling this on an
    // existing path changes nothing.
    if (path == "/" or H5Lexists(_id, path.c_str(), H5P_DEFAULT) > 0) {
        return;
    }
    // Parents are created first because H5Gcreate2 with default properties does not create
    // intermediate groups; the new group's handle is closed at once by `g`.
    group(parent_path(path));
    Id g(check_id(H5Gcreate2(_id, path.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                  "H5Gcreate2", path),
         H5Gclose);
}

// The parent group of `path` (created when missing), open; `leaf` gets the last name.
hid_t File::parent_of(const std::string& path, std::string& leaf) {
    // E.g. "/Raw/Reads/Read_1/Signal" opens "/Raw/Reads/Read_1" and sets `leaf` to "Signal"; the
    // caller owns the returned handle and must close it with H5Oclose.
    const std::string parent = parent_path(path);
    group(parent);
    leaf = path.substr(path.rfind('/') + 1);
    return check_id(H5Oopen(_id, parent.c_str(), H5P_DEFAULT), "H5Oopen", parent);
}

void File::attribute(const std::string& obj_path, const std::string& name, hid_t file_type,
                     hid_t mem_type, const std::vector<hsize_t>& dims, const void* data) {
    // "object@name" only labels error messages.
    const std::string where = obj_path + "@" + name;
    // A missing object is created as a group, so attributes can be written before any dataset
    // exists at that path.
    if (H5Lexists(_id, obj_path.c_str(), H5P_DEFAULT) <= 0 and obj_path != "/") {
        group(obj_path);
    }
    Id obj(check_id(H5Oopen(_id, obj_path.c_str(), H5P_DEFAULT), "H5Oopen", obj_path), H5Oclose);
    Id space = make_space(dims, where);
    Id attr(
        check_id(H5Acreate2(obj.id, name.c_str(), file_type, space.id, H5P_DEFAULT, H5P_DEFAULT),
                 "H5Acreate2", where),
        H5Aclose);
    // With a null buffer the attribute exists but holds no written values.
    if (data != nullptr) {
        check(H5Awrite(attr.id, mem_type, data), "H5Awrite", where);
    }
}

void File::attr_double(const std::string& obj_path, const std::string& name, double v,
                       hid_t file_type) {
    // The value is passed as a native double and HDF5 converts it to `file_type` on write, e.g. to
    // a 32-bit float.
    attribute(obj_path, name, file_type, H5T_NATIVE_DOUBLE, {}, &v);
}

void File::attr_doubles(const std::string& obj_path, const std::string& name,
                        const std::vector<double>& v, hid_t file_type) {
    attribute(obj_path, name, file_type, H5T_NATIVE_DOUBLE, {v.size()}, v.data());
}

void File::attr_int(const std::string& obj_path, const std::string& name, long long v,
                    hid_t file_type) {
    attribute(obj_path, name, file_type, H5T_NATIVE_LLONG, {}, &v);
}

void File::attr_uint(const std::string& obj_path, const std::string& name, unsigned long long v,
                     hid_t file_type) {
    attribute(obj_path, name, file_type, H5T_NATIVE_ULLONG, {}, &v);
}

void File::attr_fixed_string(const std::string& obj_path, const std::string& name,
                             const std::string& bytes, std::size_t size, H5T_str_t pad) {
    Id t = make_string_type(static_cast<long long>(size), name);
    check(H5Tset_strpad(t.id, pad), "H5Tset_strpad", name);
    std::string buf(bytes);
    // Pads with zero bytes or truncates to exactly `size`: "abc" with size 5 becomes "abc\0\0",
    // with size 2 "ab".
    buf.resize(size, '\0');
    attribute(obj_path, name, t.id, t.id, {}, buf.data());
}

void File::attr_vlen_string(const std::string& obj_path, const std::string& name,
                            const std::string& text) {
    Id t = make_string_type(-1, name);
    const char* p = text.c_str();
    // A variable-length string buffer is an array of char pointers, so the address of one pointer
    // is passed; it points into `text`, which outlives the write.
    attribute(obj_path, name, t.id, t.id, {}, &p);
}

void File::attr_vlen_strings(const std::string& obj_path, const std::string& name,
                             const std::vector<std::string>& texts) {
    Id t = make_string_type(-1, name);
    std::vector<const char*> p;
    for (const auto& s : texts) {
        p.push_back(s.c_str());
    }
    // A one-dimensional attribute of texts.size() strings, each pointer into an element of
    // `texts`.
    attribute(obj_path, name, t.id, t.id, {texts.size()}, p.data());
}

void File::attr_enum(const std::string& obj_path, const std::string& name) {
    // An enum type over native int with members a = 0 and b = 1; the stored value is b.
    Id t(check_id(H5Tenum_create(H5T_NATIVE_INT), "H5Tenum_create", name), H5Tclose);
    int a = 0;
    int b = 1;
    check(H5Tenum_insert(t.id, "a", &a), "H5Tenum_insert", name);
    check(H5Tenum_insert(t.id, "b", &b), "H5Tenum_insert", name);
    attribute(obj_path, name, t.id, t.id, {}, &b);
}

// Unlike `attribute`, the object must already exist, and a null dataspace holds no elements, so
// nothing is written.
void File::attr_null(const std::string& obj_path, const std::string& name) {
    Id obj(check_id(H5Oopen(_id, obj_path.c_str(), H5P_DEFAULT), "H5Oopen", obj_path), H5Oclose);
    Id space(check_id(H5Screate(H5S_NULL), "H5Screate", name), H5Sclose);
    Id attr(check_id(
                H5Acreate2(obj.id, name.c_str(), H5T_STD_I32LE, space.id, H5P_DEFAULT, H5P_DEFAULT),
                "H5Acreate2", name),
            H5Aclose);
}

void File::dataset(const std::string& path, hid_t file_type, hid_t mem_type,
                   const std::vector<hsize_t>& dims, const void* data) {
    std::string leaf;
    Id parent(parent_of(path, leaf), H5Oclose);
    Id space = make_space(dims, path);
    Id ds(check_id(H5Dcreate2(parent.id, leaf.c_str(), file_type, space.id, H5P_DEFAULT,
                              H5P_DEFAULT, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
    // Callers pass null for empty vectors, leaving a zero-length dataset that is created but never
    // written.
    if (data != nullptr) {
        check(H5Dwrite(ds.id, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dwrite", path);
    }
}

void File::ds_ushorts(const std::string& path, const std::vector<unsigned short>& v,
                      hid_t file_type) {
    dataset(path, file_type, H5T_NATIVE_USHORT, {v.size()}, v.empty() ? nullptr : v.data());
}

void File::ds_doubles(const std::string& path, const std::vector<double>& v,
                      const std::vector<hsize_t>& dims, hid_t file_type) {
    // `dims` is given separately from `v`, so the product of `dims` must equal v.size(): H5Dwrite
    // reads that many doubles from `v`.
    dataset(path, file_type, H5T_NATIVE_DOUBLE, dims, v.empty() ? nullptr : v.data());
}

void File::ds_ints(const std::string& path, const std::vector<long long>& v, hid_t file_type) {
    dataset(path, file_type, H5T_NATIVE_LLONG, {v.size()}, v.empty() ? nullptr : v.data());
}

// A dataset with a null dataspace, which has a type but no elements.
void File::ds_null(const std::string& path, hid_t file_type) {
    std::string leaf;
    Id parent(parent_of(path, leaf), H5Oclose);
    Id space(check_id(H5Screate(H5S_NULL), "H5Screate", path), H5Sclose);
    Id ds(check_id(H5Dcreate2(parent.id, leaf.c_str(), file_type, space.id, H5P_DEFAULT,
                              H5P_DEFAULT, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
}

void File::ds_fixed_strings(const std::string& path, const std::vector<std::string>& v,
                            std::size_t size, H5T_str_t pad) {
    Id t = make_string_type(static_cast<long long>(size), path);
    check(H5Tset_strpad(t.id, pad), "H5Tset_strpad", path);
    std::string buf;
    // Each text is padded or cut to `size` bytes and concatenated: {"ab", "cde"} with size 3 gives
    // "ab\0cde", six bytes.
    for (const auto& s : v) {
        std::string e(s);
        e.resize(size, '\0');
        buf += e;
    }
    dataset(path, t.id, t.id, {v.size()}, v.empty() ? nullptr : buf.data());
}

void File::ds_vlen_strings(const std::string& path, const std::vector<std::string>& v) {
    Id t = make_string_type(-1, path);
    std::vector<const char*> p;
    for (const auto& s : v) {
        p.push_back(s.c_str());
    }
    dataset(path, t.id, t.id, {v.size()}, v.empty() ? nullptr : p.data());
}

// Chunked storage whose chunks are never written, so the dataset has an extent but no stored data.
void File::ds_unwritten_ushorts(const std::string& path, hsize_t n) {
    std::string leaf;
    Id parent(parent_of(path, leaf), H5Oclose);
    const hsize_t dims[1] = {n};
    Id space(check_id(H5Screate_simple(1, dims, nullptr), "H5Screate_simple", path), H5Sclose);
    Id dcpl(check_id(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate", path), H5Pclose);
    const hsize_t chunk[1] = {1024};
    check(H5Pset_chunk(dcpl.id, 1, chunk), "H5Pset_chunk", path);
    Id ds(check_id(H5Dcreate2(parent.id, leaf.c_str(), H5T_STD_U16LE, space.id, H5P_DEFAULT,
                              dcpl.id, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
}

void File::ds_external_ushorts(const std::string& path, const std::string& raw_file, hsize_t n) {
    std::string leaf;
    Id parent(parent_of(path, leaf), H5Oclose);
    const hsize_t dims[1] = {n};
    Id space(check_id(H5Screate_simple(1, dims, nullptr), "H5Screate_simple", path), H5Sclose);
    Id dcpl(check_id(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate", path), H5Pclose);
    // The external file supplies n * 2 bytes from offset 0, two bytes per 16-bit element: n = 1000
    // maps 2000 bytes.
    check(H5Pset_external(dcpl.id, raw_file.c_str(), 0, n * 2), "H5Pset_external", path);
    Id ds(check_id(H5Dcreate2(parent.id, leaf.c_str(), H5T_STD_U16LE, space.id, H5P_DEFAULT,
                              dcpl.id, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
}

void File::ds_virtual_ushorts(const std::string& path, const std::string& source_file,
                              const std::string& source_path, hsize_t n) {
    std::string leaf;
    Id parent(parent_of(path, leaf), H5Oclose);
    const hsize_t dims[1] = {n};
    Id space(check_id(H5Screate_simple(1, dims, nullptr), "H5Screate_simple", path), H5Sclose);
    Id src_space(check_id(H5Screate_simple(1, dims, nullptr), "H5Screate_simple", path), H5Sclose);
    Id dcpl(check_id(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate", path), H5Pclose);
    // The whole n-element selection of the new dataset maps onto the whole n-element selection of
    // `source_path` in `source_file`.
    check(H5Pset_virtual(dcpl.id, space.id, source_file.c_str(), source_path.c_str(), src_space.id),
          "H5Pset_virtual", path);
    Id ds(check_id(H5Dcreate2(parent.id, leaf.c_str(), H5T_STD_U16LE, space.id, H5P_DEFAULT,
                              dcpl.id, H5P_DEFAULT),
                   "H5Dcreate2", path),
          H5Dclose);
}

void File::soft_link(const std::string& link_path, const std::string& target) {
    // Only the parent group is created; H5Lcreate_soft stores `target` as a path, which need not
    // exist.
    group(parent_path(link_path));
    check(H5Lcreate_soft(target.c_str(), _id, link_path.c_str(), H5P_DEFAULT, H5P_DEFAULT),
          "H5Lcreate_soft", link_path);
}

void File::external_link(const std::string& link_path, const std::string& target_file,
                         const std::string& target_path) {
    group(parent_path(link_path));
    // The link records the file name and path; the target file is not opened when the link is
    // created.
    check(H5Lcreate_external(target_file.c_str(), target_path.c_str(), _id, link_path.c_str(),
                             H5P_DEFAULT, H5P_DEFAULT),
          "H5Lcreate_external", link_path);
}

// ---------------------------------------------------------------------------------------------
// Compound tables

Column real_col(const std::string& name, std::vector<double> v, hid_t file_type) {
    // The aggregate fills name, kind, file type, text size, then the reals, integers, texts and
    // nested columns in that order; only the vector matching the kind is filled.
    Column c{name, Column::Kind::real, file_type, 0, std::move(v), {}, {}, {}};
    return c;
}

Column int_col(const std::string& name, std::vector<long long> v, hid_t file_type) {
    Column c{name, Column::Kind::integer, file_type, 0, {}, std::move(v), {}, {}};
    return c;
}

Column text_col(const std::string& name, std::vector<std::string> v, long long size) {
    // `size` follows `make_string_type`: negative means variable-length, otherwise the fixed byte
    // length; no file type is needed because strings use the same type in file and memory.
    Column c{name, Column::Kind::text, -1, size, {}, {}, std::move(v), {}};
    return c;
}

Column nested_col(const std::string& name, std::vector<Column> columns) {
    Column c{name, Column::Kind::nested, -1, 0, {}, {}, {}, std::move(columns)};
    return c;
}

namespace {

// Only the first column counts; a later column with fewer rows makes `fill_row` throw
// std::out_of_range through `.at`.
std::size_t rows_of(const Column& c) {
    switch (c.kind) {
        case Column::Kind::real:
            return c.reals.size();
        case Column::Kind::integer:
            return c.integers.size();
        case Column::Kind::text:
            return c.texts.size();
        case Column::Kind::nested:
            // A nested column has as many rows as its first member, and none when it has no
            // members.
            return c.columns.empty() ? 0 : rows_of(c.columns[0]);
    }
    return 0;
}

// File and memory types of a list of columns: packed compounds, members in column order.
struct Table_Types {
    Id file;
    Id mem;
};

// Declared ahead because `compound_of` and `member_type` call each other for nested columns.
Id member_type(const Column& c, bool file, const std::string& where);

// Members are packed with no alignment gaps: a 32-bit float file member and a u64 give a 12-byte
// file compound at offsets 0 and 4, while the memory compound of the same columns is 16 bytes, a
// native double and a long long.
Id compound_of(const std::vector<Column>& columns, bool file, const std::string& where) {
    std::vector<Id> members;
    std::size_t size = 0;
    for (const auto& c : columns) {
        members.push_back(member_type(c, file, where));
        size += H5Tget_size(members.back().id);
    }
    Id res(check_id(H5Tcreate(H5T_COMPOUND, size), "H5Tcreate", where), H5Tclose);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        check(H5Tinsert(res.id, columns[i].name.c_str(), offset, members[i].id), "H5Tinsert",
              where);
        offset += H5Tget_size(members[i].id);
    }
    return res;
}

Id member_type(const Column& c, bool file, const std::string& where) {
    switch (c.kind) {
        case Column::Kind::real:
            // The file type takes the column's stored type, the memory type its native double, so
            // HDF5 converts each value on write.
            return Id(check_id(H5Tcopy(file ? c.file_type : H5T_NATIVE_DOUBLE), "H5Tcopy", where),
                      H5Tclose);
        case Column::Kind::integer:
            return Id(check_id(H5Tcopy(file ? c.file_type : H5T_NATIVE_LLONG), "H5Tcopy", where),
                      H5Tclose);
        case Column::Kind::text:
            // Strings ignore `file`: the same string type describes both sides.
            return make_string_type(c.text_size, where);
        case Column::Kind::nested:
            return compound_of(c.columns, file, where);
    }
    // Reached only for a kind outside the enumerators handled above.
    throw std::logic_error("h5_writer: unknown column kind");
}

// Writes row `row` of `columns` at `out`, laid out as compound_of(columns, false).
std::size_t fill_row(const std::vector<Column>& columns, std::size_t row, char* out) {
    std::size_t offset = 0;
    for (const auto& c : columns) {
        switch (c.kind) {
            case Column::Kind::real:
                std::memcpy(out + offset, &c.reals.at(row), sizeof(double));
                offset += sizeof(double);
                break;
            case Column::Kind::integer:
                std::memcpy(out + offset, &c.integers.at(row), sizeof(long long));
                offset += sizeof(long long);
                break;
            case Column::Kind::text:
                if (c.text_size < 0) {
                    const char* p = c.texts.at(row).c_str();
                    // The pointer refers into the column's own string, so `columns` must stay
                    // alive until the buffer is written.
                    std::memcpy(out + offset, &p, sizeof(p));
                    offset += sizeof(p);
                } else {
                    std::string e = c.texts.at(row);
                    e.resize(static_cast<std::size_t>(c.text_size), '\0');
                    std::memcpy(out + offset, e.data(), e.size());
                    offset += e.size();
                }
                break;
            case Column::Kind::nested:
                // Nested members take the same row from their own columns, packed in place right
                // after the preceding members.
                offset += fill_row(c.columns, row, out + offset);
                break;
        }
    }
    return offset;
}

std::vector<char> table_buffer(const std::vector<Column>& columns, hid_t mem_type,
                               std::size_t& rows) {
    rows = columns.empty() ? 0 : rows_of(columns[0]);
    const std::size_t size = H5Tget_size(mem_type);
    // The extra byte keeps the buffer non-empty, so data() is not null even for zero rows.
    std::vector<char> buf(rows * size + 1);
    for (std::size_t r = 0; r < rows; ++r) {
        fill_row(columns, r, buf.data() + r * size);
    }
    return buf;
}

}  // namespace

void compound_dataset(File& f, const std::string& path, const std::vector<Column>& columns) {
    // The file type decides how values are stored, the memory type describes the buffer; H5Dwrite
    // converts between them member by member.
    Id file_type = compound_of(columns, true, path);
    Id mem_type = compound_of(columns, false, path);
    std::size_t rows = 0;
    std::vector<char> buf = table_buffer(columns, mem_type.id, rows);
    f.dataset(path, file_type.id, mem_type.id, {rows}, buf.data());
}

void compound_attribute(File& f, const std::string& obj_path, const std::string& name,
                        const std::vector<Column>& columns) {
    Id file_type = compound_of(columns, true, name);
    Id mem_type = compound_of(columns, false, name);
    std::size_t rows = 0;
    std::vector<char> buf = table_buffer(columns, mem_type.id, rows);
    // One row becomes a scalar attribute, any other count a one-dimensional attribute of that many
    // elements, including zero.
    if (rows == 1) {
        f.attribute(obj_path, name, file_type.id, mem_type.id, {}, buf.data());
    } else {
        f.attribute(obj_path, name, file_type.id, mem_type.id, {rows}, buf.data());
    }
}

}  // namespace h5_writer
