#include "yhdf5_stored_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace yhdf5_tools {
namespace detail {

namespace {

// ---------------------------------------------------------------------------------------------
// The stored layout, checked before anything of a table is read

// One member of a stored row as the file describes it.
struct Stored_Member {
    std::string name;
    std::size_t offset;
    std::size_t size;
};

std::string member_text(const Stored_Member& m) {
    return "\"" + m.name + "\" (offset " + std::to_string(m.offset) + ", size " +
           std::to_string(m.size) + ")";
}

// Refuses a compound type `type_id` of `row_size` bytes whose members do not fit its rows as
// a type that the library builds always does: each member wholly inside the row, no byte or
// name shared. Nested compound members are checked as rows of their own; their names are
// shown after the outer member's name and a dot (`prefix`).
void check_layout(hid_t type_id, std::size_t row_size, const std::string& prefix) {
    if (row_size == 0) {
        throw Exception("the stored row is 0 bytes long");
    }
    const int n = Util::wrap(H5Tget_nmembers, type_id);
    std::vector<Stored_Member> members;
    for (int i = 0; i < n; ++i) {
        const unsigned index = static_cast<unsigned>(i);
        std::unique_ptr<char, herr_t (*)(void*)> name(
            Util::wrap(H5Tget_member_name, type_id, index), H5free_memory);
        // Never fails for the index of an existing member (and 0 is a valid offset).
        const std::size_t offset = H5Tget_member_offset(type_id, index);
        HDF_Object_Holder member_type(Util::wrap(H5Tget_member_type, type_id, index),
                                      Util::wrapped_closer(H5Tclose));
        const std::size_t size = Util::wrap(H5Tget_size, member_type.id);
        Stored_Member m{prefix + name.get(), offset, size};
        // Computed so that no sum can wrap around: a member's end is never formed.
        if (offset > row_size or size > row_size - offset) {
            throw Exception("member " + member_text(m) + " lies outside the stored row of " +
                            std::to_string(row_size) + " bytes");
        }
        if (Util::wrap(H5Tget_class, member_type.id) == H5T_COMPOUND) {
            check_layout(member_type.id, size, m.name + ".");
        }
        members.push_back(std::move(m));
    }
    std::vector<const Stored_Member*> order;
    for (const Stored_Member& m : members) {
        order.push_back(&m);
    }
    std::sort(order.begin(), order.end(),
              [](const Stored_Member* a, const Stored_Member* b) { return a->name < b->name; });
    for (std::size_t k = 1; k < order.size(); ++k) {
        if (order[k]->name == order[k - 1]->name) {
            throw Exception("member name \"" + order[k]->name +
                            "\" appears more than once in the stored row");
        }
    }
    // By offset, then by size: a member overlaps another exactly when it begins before the
    // end of the one before it (every end lies inside the row, so none wraps).
    std::sort(order.begin(), order.end(), [](const Stored_Member* a, const Stored_Member* b) {
        return a->offset != b->offset ? a->offset < b->offset : a->size < b->size;
    });
    for (std::size_t k = 1; k < order.size(); ++k) {
        const Stored_Member& before = *order[k - 1];
        if (order[k]->offset < before.offset + before.size) {
            throw Exception("members " + member_text(before) + " and " + member_text(*order[k]) +
                            " overlap in the stored row");
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The conversions

// How a mapped member is converted by hand from its stored form, exactly as the library
// converts it: the stored form is a standard little-endian IEEE float or two's-complement
// integer, and the record's member a double (from floats) or a long long (from integers).
enum class Hand_Op : unsigned char {
    none,       // converted by the library
    copy8,      // 64-bit float to double, signed 64-bit integer to long long: the same bytes
    clip64,     // unsigned 64-bit integer: beyond the signed range, the largest long long
    widen_f32,  // 32-bit float to double
    extend,     // 8-, 16- or 32-bit integer, widened with its sign or with zeros
};

// One mapped member read by hand: where it lies in a stored row and in a record.
struct Hand_Column {
    std::size_t row_offset;
    std::size_t record_offset;
    Hand_Op op;
    unsigned shift;  // extend: 64 less the stored bits
    bool is_signed;  // extend
};

namespace {

constexpr bool host_is_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The conversion of a stored member of type `type_id` into the numeric memory type
// `mem_type_id`, or Hand_Op::none when the layer leaves it to the library.
Hand_Column hand_column(hid_t type_id, hid_t mem_type_id) {
    Hand_Column res{0, 0, Hand_Op::none, 0, false};
    const bool to_double = mem_type_id == get_mem_type<double>::id();
    if (not host_is_little_endian or
        (not to_double and mem_type_id != get_mem_type<long long>::id())) {
        return res;
    }
    const H5T_class_t cls = Util::wrap(H5Tget_class, type_id);
    if (cls != (to_double ? H5T_FLOAT : H5T_INTEGER)) {
        return res;
    }
    const std::size_t size = Util::wrap(H5Tget_size, type_id);
    hid_t standard = -1;
    if (to_double) {
        standard = size == 4 ? H5T_IEEE_F32LE : size == 8 ? H5T_IEEE_F64LE : -1;
        res.op = size == 4 ? Hand_Op::widen_f32 : Hand_Op::copy8;
    } else {
        res.is_signed = Util::wrap(H5Tget_sign, type_id) != H5T_SGN_NONE;
        switch (size) {
            case 1:
                standard = res.is_signed ? H5T_STD_I8LE : H5T_STD_U8LE;
                break;
            case 2:
                standard = res.is_signed ? H5T_STD_I16LE : H5T_STD_U16LE;
                break;
            case 4:
                standard = res.is_signed ? H5T_STD_I32LE : H5T_STD_U32LE;
                break;
            case 8:
                standard = res.is_signed ? H5T_STD_I64LE : H5T_STD_U64LE;
                break;
            default:
                break;
        }
        res.op = size == 8 ? (res.is_signed ? Hand_Op::copy8 : Hand_Op::clip64) : Hand_Op::extend;
        res.shift = static_cast<unsigned>(64 - 8 * size);
    }
    // The class and size alone do not make a standard form: byte order, precision, bit offset
    // and padding must be the standard ones too.
    if (standard < 0 or Util::wrap(H5Tequal, type_id, standard) <= 0) {
        res.op = Hand_Op::none;
    }
    return res;
}

// Converts the stored member at `src` into the record's member at `dst`.
template <Hand_Op op>
inline void convert_value(const unsigned char* src, unsigned char* dst, const Hand_Column& c) {
    if constexpr (op == Hand_Op::widen_f32) {
        float f;
        std::memcpy(&f, src, sizeof f);
        const double d = f;
        std::memcpy(dst, &d, sizeof d);
    } else {
        // An 8-byte load also for narrower integers: the member lies inside its row, and the
        // strip buffer has 8 bytes of room past its last row; the bytes beyond the member are
        // shifted out.
        std::uint64_t x;
        std::memcpy(&x, src, sizeof x);
        if constexpr (op == Hand_Op::clip64) {
            x = x > static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::uint64_t>(INT64_MAX)
                                                          : x;
        } else if constexpr (op == Hand_Op::extend) {
            x = c.is_signed
                    ? static_cast<std::uint64_t>(static_cast<std::int64_t>(x << c.shift) >> c.shift)
                    : (x << c.shift) >> c.shift;
        }
        std::memcpy(dst, &x, sizeof x);
    }
}

template <Hand_Op op>
inline void convert_member(const unsigned char* row, unsigned char* record, const Hand_Column& c) {
    convert_value<op>(row + c.row_offset, record + c.record_offset, c);
}

// Converts the members of one or two columns of n rows, in one pass over the rows.
template <Hand_Op op0, Hand_Op op1>
void convert_rows(const unsigned char* rows, std::size_t row_size, std::size_t n,
                  unsigned char* records, std::size_t record_size, const Hand_Column* c) {
    const Hand_Column c0 = c[0];
    const Hand_Column c1 = op1 == Hand_Op::none ? c[0] : c[1];
    for (std::size_t i = 0; i < n; ++i, rows += row_size, records += record_size) {
        convert_member<op0>(rows, records, c0);
        if constexpr (op1 != Hand_Op::none) {
            convert_member<op1>(rows, records, c1);
        }
    }
}

template <Hand_Op op0>
void convert_rows(Hand_Op op1, const unsigned char* rows, std::size_t row_size, std::size_t n,
                  unsigned char* records, std::size_t record_size, const Hand_Column* c) {
    switch (op1) {
        case Hand_Op::none:
            return convert_rows<op0, Hand_Op::none>(rows, row_size, n, records, record_size, c);
        case Hand_Op::copy8:
            return convert_rows<op0, Hand_Op::copy8>(rows, row_size, n, records, record_size, c);
        case Hand_Op::clip64:
            return convert_rows<op0, Hand_Op::clip64>(rows, row_size, n, records, record_size, c);
        case Hand_Op::widen_f32:
            return convert_rows<op0, Hand_Op::widen_f32>(rows, row_size, n, records, record_size,
                                                         c);
        case Hand_Op::extend:
            return convert_rows<op0, Hand_Op::extend>(rows, row_size, n, records, record_size, c);
    }
}

// Four columns of the three most common conversions (an Events table: mean, start, length and
// spread), in one pass over the rows.
template <Hand_Op... ops>
void convert_four(const unsigned char* rows, std::size_t row_size, std::size_t n,
                  unsigned char* records, std::size_t record_size, const Hand_Column* c) {
    static_assert(sizeof...(ops) == 4, "four columns");
    constexpr Hand_Op op[] = {ops...};
    // Each member at its base plus the row's (or record's) distance from the first: the eight
    // bases and two distances stay in registers, where members addressed from the row
    // pointers would need their offsets spilled and reloaded on every row.
    const unsigned char* const s0 = rows + c[0].row_offset;
    const unsigned char* const s1 = rows + c[1].row_offset;
    const unsigned char* const s2 = rows + c[2].row_offset;
    const unsigned char* const s3 = rows + c[3].row_offset;
    unsigned char* const d0 = records + c[0].record_offset;
    unsigned char* const d1 = records + c[1].record_offset;
    unsigned char* const d2 = records + c[2].record_offset;
    unsigned char* const d3 = records + c[3].record_offset;
    const std::size_t row_end = n * row_size;
    for (std::size_t r = 0, d = 0; r != row_end; r += row_size, d += record_size) {
        convert_value<op[0]>(s0 + r, d0 + d, c[0]);
        convert_value<op[1]>(s1 + r, d1 + d, c[1]);
        convert_value<op[2]>(s2 + r, d2 + d, c[2]);
        convert_value<op[3]>(s3 + r, d3 + d, c[3]);
    }
}

// Picks the instance of convert_four for the ops of the four columns (those before the
// sizeof...(ops)-th already in `ops`); false when one of them is not among the three.
template <Hand_Op... ops>
bool convert_four(const Hand_Column* c, const unsigned char* rows, std::size_t row_size,
                  std::size_t n, unsigned char* records, std::size_t record_size) {
    if constexpr (sizeof...(ops) == 4) {
        convert_four<ops...>(rows, row_size, n, records, record_size, c);
        return true;
    } else {
        switch (c[sizeof...(ops)].op) {
            case Hand_Op::copy8:
                return convert_four<ops..., Hand_Op::copy8>(c, rows, row_size, n, records,
                                                            record_size);
            case Hand_Op::clip64:
                return convert_four<ops..., Hand_Op::clip64>(c, rows, row_size, n, records,
                                                             record_size);
            case Hand_Op::widen_f32:
                return convert_four<ops..., Hand_Op::widen_f32>(c, rows, row_size, n, records,
                                                                record_size);
            default:
                return false;
        }
    }
}

// Converts every column: four of the common conversions in one pass, any others two at a
// time, one pass over the rows per pair (one function per pair of conversions keeps the code
// small and the work per member too).
void convert_rows(const std::vector<Hand_Column>& columns, const unsigned char* rows,
                  std::size_t row_size, std::size_t n, unsigned char* records,
                  std::size_t record_size) {
    if (columns.size() == 4 and
        convert_four<>(columns.data(), rows, row_size, n, records, record_size)) {
        return;
    }
    for (std::size_t k = 0; k < columns.size(); k += 2) {
        const Hand_Column* c = &columns[k];
        const Hand_Op op1 = k + 1 < columns.size() ? c[1].op : Hand_Op::none;
        switch (c[0].op) {
            case Hand_Op::copy8:
                convert_rows<Hand_Op::copy8>(op1, rows, row_size, n, records, record_size, c);
                break;
            case Hand_Op::clip64:
                convert_rows<Hand_Op::clip64>(op1, rows, row_size, n, records, record_size, c);
                break;
            case Hand_Op::widen_f32:
                convert_rows<Hand_Op::widen_f32>(op1, rows, row_size, n, records, record_size, c);
                break;
            case Hand_Op::extend:
                convert_rows<Hand_Op::extend>(op1, rows, row_size, n, records, record_size, c);
                break;
            case Hand_Op::none:
                YHDF5_TOOLS_ASSERT(c[0].op != Hand_Op::none);
        }
    }
}

// The stored rows of one strip, reused by the thread from read to read.
std::vector<unsigned char>& strip_buffer() {
    static thread_local std::vector<unsigned char> buf;
    return buf;
}

// Bytes of stored rows read at once: small enough to stay in the processor's cache while the
// strip is converted, large enough that the reads cost little besides the data.
constexpr std::size_t strip_bytes = std::size_t(1) << 18;

// Room past the last row of a strip for the 8-byte load of a narrower member at its end.
constexpr std::size_t strip_tail = sizeof(std::uint64_t);

// The bytes of a strip of `rows` rows of `row_size` bytes and its tail; sizes that do not fit
// in memory's address range are a failed allocation.
std::size_t strip_buffer_bytes(hsize_t rows, std::size_t row_size) {
    if (rows > (SIZE_MAX - strip_tail) / row_size) {
        throw_allocation_failure();
    }
    return static_cast<std::size_t>(rows) * row_size + strip_tail;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stored_Rows

Stored_Rows::Stored_Rows(Reader_Base& reader_base, const Compound_Map::member_ptr_list_type& l)
    : _reader_base(reader_base), _l(l) {
    if (not l.empty() and reader_base.file_dtype_class == H5T_COMPOUND) {
        check_layout(reader_base.file_dtype_id.id, reader_base.file_dtype_size, "");
    }
}

Stored_Rows::~Stored_Rows() = default;

bool Stored_Rows::plan(const std::vector<HDF_Object_Holder>& member_types) {
    YHDF5_TOOLS_ASSERT(member_types.size() == _l.size());
    _columns.clear();
    const Reader_Base& rb = _reader_base;
    if (not rb.is_ds or rb.dspace_class != H5S_SIMPLE or _l.empty() or
        rb.file_dtype_class != H5T_COMPOUND) {
        return false;
    }
    const hid_t file_type = rb.file_dtype_id.id;
    if (Util::wrap(H5Tdetect_class, file_type, H5T_VLEN) > 0 or
        Util::wrap(H5Tdetect_class, file_type, H5T_REFERENCE) > 0) {
        return false;
    }
    std::vector<Hand_Column> columns;
    for (std::size_t k = 0; k < _l.size(); ++k) {
        const Compound_Member_Description* leaf = _l[k].first.back();
        if (_l[k].first.size() != 1 or not leaf->is_numeric()) {
            return false;
        }
        Hand_Column c = hand_column(member_types[k].id, leaf->numeric_type_id);
        if (c.op == Hand_Op::none) {
            return false;
        }
        // A map that names a member twice, or fills one part of the record twice, is no type
        // the library builds: it fails there, as it always has.
        for (std::size_t j = 0; j < k; ++j) {
            const Compound_Member_Description* other = _l[j].first.back();
            const std::size_t a = _l[j].second, b = _l[k].second;
            if (other->name == leaf->name or
                (a < b + sizeof(std::uint64_t) and b < a + sizeof(std::uint64_t))) {
                return false;
            }
        }
        // The member's place in the row, which the layout check has found inside it.
        const int index = Util::wrap(H5Tget_member_index, file_type, leaf->name.c_str());
        c.row_offset = H5Tget_member_offset(file_type, static_cast<unsigned>(index));
        c.record_offset = _l[k].second;
        columns.push_back(c);
    }
    _columns = std::move(columns);
    return true;
}

void Stored_Rows::keep_only(std::size_t member) {
    YHDF5_TOOLS_ASSERT(member < _columns.size());
    _columns = {_columns[member]};
    _columns.front().record_offset = 0;
}

template <typename Use>
void Stored_Rows::for_each_strip(Use&& use) const {
    // Never 0: the layout check refuses rows without bytes.
    const std::size_t row_size = _reader_base.file_dtype_size;
    hsize_t strip_rows = std::max<hsize_t>(1, strip_bytes / row_size);
    // Strips of whole chunks, so that no chunk is decompressed for two strips.
    const hsize_t chunk_rows = _reader_base.chunk_rows;
    if (chunk_rows != 0) {
        strip_rows = chunk_rows <= strip_rows ? strip_rows / chunk_rows * chunk_rows : chunk_rows;
    }
    const hsize_t n = _reader_base.dspace_size;
    std::vector<unsigned char>& buf = strip_buffer();
    // Each strip advances by the rows it holds, which never pass n: no sum can wrap around.
    for (hsize_t first = 0; first < n;) {
        const hsize_t rows = std::min(strip_rows, n - first);
        const std::size_t bytes = strip_buffer_bytes(rows, row_size);
        if (buf.size() < bytes) {
            buf.resize(bytes);
        }
        _reader_base.read_rows(_reader_base.file_dtype_id.id, first, rows, buf.data());
        use(static_cast<const unsigned char*>(buf.data()), first, static_cast<std::size_t>(rows));
        first += rows;
    }
    // A strip buffer far above the usual is not kept for the rest of the thread's life.
    if (buf.size() > 4 * strip_bytes) {
        std::vector<unsigned char>().swap(buf);
    }
}

void Stored_Rows::convert(void* records, std::size_t record_size) const {
    YHDF5_TOOLS_ASSERT(not _columns.empty());
    const std::size_t row_size = _reader_base.file_dtype_size;
    unsigned char* const dest = static_cast<unsigned char*>(records);
    for_each_strip([&](const unsigned char* rows, hsize_t first, std::size_t count) {
        convert_rows(_columns, rows, row_size, count, dest + first * record_size, record_size);
    });
}

void Stored_Rows::convert_in_blocks(void* block, std::size_t block_records, std::size_t record_size,
                                    const std::function<void(std::size_t count)>& take) const {
    YHDF5_TOOLS_ASSERT(not _columns.empty() and block_records > 0);
    const std::size_t row_size = _reader_base.file_dtype_size;
    unsigned char* const dest = static_cast<unsigned char*>(block);
    for_each_strip([&](const unsigned char* rows, hsize_t, std::size_t count) {
        for (std::size_t k = 0; k < count; k += block_records) {
            const std::size_t m = std::min(block_records, count - k);
            convert_rows(_columns, rows + k * row_size, row_size, m, dest, record_size);
            take(m);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Readers that convert by hand only

bool read_records_in_blocks(Reader_Base& reader_base, std::size_t record_size,
                            const Compound_Map& cm, void* block, std::size_t block_records,
                            const std::function<void()>& begin,
                            const std::function<void(std::size_t count)>& take) {
    YHDF5_TOOLS_ASSERT(block_records > 0);
    const Compound_Map::member_ptr_list_type l = cm.get_member_ptr_list();
    Stored_Rows rows(reader_base, l);
    if (not rows.plan(Member_Types(reader_base, l).types)) {
        return false;
    }
    begin();
    rows.convert_in_blocks(block, block_records, record_size, take);
    return true;
}

bool read_member_in_blocks(Reader_Base& reader_base, const Compound_Map& cm, std::size_t member,
                           std::vector<double>& dest) {
    const Compound_Map::member_ptr_list_type l = cm.get_member_ptr_list();
    YHDF5_TOOLS_ASSERT(member < l.size() and l[member].first.back()->is_numeric() and
                       l[member].first.back()->numeric_type_id == get_mem_type<double>::id());
    Stored_Rows rows(reader_base, l);
    if (not rows.plan(Member_Types(reader_base, l).types)) {
        return false;
    }
    // The one column, into values of their own.
    rows.keep_only(member);
    dest.clear();
    dest.reserve(static_cast<std::size_t>(reader_base.dspace_size));
    constexpr std::size_t block_values = 512;
    double block[block_values];
    rows.convert_in_blocks(block, block_values, sizeof(double),
                           [&](std::size_t m) { dest.insert(dest.end(), block, block + m); });
    return true;
}

}  // namespace detail
}  // namespace yhdf5_tools
