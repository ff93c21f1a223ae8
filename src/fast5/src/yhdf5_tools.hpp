// Read-only access to HDF5 files: path queries, typed reads of numbers, strings and vectors,
// and compound tables read into plain records by member name.
//
// Every failure the layer detects reaches the caller as yhdf5_tools::Exception, whose message
// begins with the calling thread's active path: the path that the last query or read of that
// thread was working on. Nothing in a file's contents ends the process; the assertions below
// guard the caller's own programming errors and stay active in every build.
//
// Threads: a yFile serves one thread at a time; different threads may use different yFile
// objects as far as the HDF5 library itself allows it. The active path is per thread.
//
// Files are never written. A name inside a file is absolute ("/Raw/Reads"). Links into other
// files (external links) are never followed, nor is data stored in other files read: a file
// can only make the layer read the file itself.
#pragma once

// The library's macros (H5P_DEFAULT, H5T_NATIVE_DOUBLE, ...) expand to global names, so the
// header is included at global scope and its names are offered again in namespace hdf5.
#include <hdf5.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace hdf5 {
using ::H5_index_t;
using ::H5_iter_order_t;
using ::H5G_info_t;
using ::H5O_info_t;
using ::H5O_TYPE_DATASET;
using ::H5O_TYPE_GROUP;
using ::H5O_type_t;
using ::H5S_class_t;
using ::H5T_class_t;
using ::H5T_sign_t;
using ::herr_t;
using ::hid_t;
using ::hsize_t;
using ::htri_t;
}  // namespace hdf5

namespace yhdf5_tools {

// The one exception type of the layer. Its message is the thread's active path at
// construction, ": " and the reason.
class Exception : public std::exception {
  public:
    explicit Exception(const std::string& reason);
    const char* what() const noexcept override;

    // The calling thread's active path. Queries and reads assign it (never append, never
    // clear); each thread starts with an empty one.
    static std::string& active_path();

  private:
    std::string _msg;
};

class Compound_Map;

// The numbers of a dataset or attribute, each in a memory type that holds every value of its
// stored type: integers of up to 16 bits in 16 bits of their own signedness, wider integers
// in 64 bits of their signedness, floating-point numbers as double. Any other stored type is
// read as unsigned 16-bit integers, as far as the library converts it. Reading into it picks
// the alternative from the stored type (see yFile::read).
using Number_Vector =
    std::variant<std::vector<short>, std::vector<unsigned short>, std::vector<long long>,
                 std::vector<unsigned long long>, std::vector<double>>;

namespace detail {

// Reports a broken precondition and aborts; used by YHDF5_TOOLS_ASSERT.
[[noreturn]] void assert_fail(const char* expr, const char* file, unsigned line,
                              const char* function);

}  // namespace detail
}  // namespace yhdf5_tools

// Preconditions are programming errors of the caller: checked in every build, NDEBUG or not.
#define YHDF5_TOOLS_ASSERT(expr)   \
    ((expr) ? static_cast<void>(0) \
            : ::yhdf5_tools::detail::assert_fail(#expr, __FILE__, __LINE__, __func__))

namespace yhdf5_tools {
namespace detail {

struct HDF_Object_Holder;

// Checked calls into the library. All members are static.
class Util {
  public:
    // Name text and success test of one library function. The test gets the address of the
    // call's result and reads it with the width and signedness of the function's result type.
    using fcn_info_type = std::pair<const char*, std::function<bool(void*)>>;

    // The row of an HDF5 function; a function without a row is a programming error and
    // surfaces as std::out_of_range. The table is built on first use, then only read.
    static const fcn_info_type& get_fcn_info(void (*fcn_ptr)());

    // Calls f(args...) and returns its result when the function's test accepts it; otherwise
    // throws Exception("error in " + the function's name text).
    template <typename Function, typename... Args>
    static auto wrap(Function f, Args&&... args) -> decltype(f(std::forward<Args>(args)...)) {
        auto res = f(std::forward<Args>(args)...);
        const fcn_info_type& info = get_fcn_info(reinterpret_cast<void (*)()>(f));
        if (not info.second(&res)) {
            throw Exception(std::string("error in ") + info.first);
        }
        return res;
    }

    // A closer for HDF_Object_Holder that closes through wrap, so a failed close throws.
    template <typename Function>
    static std::function<int(hid_t)> wrapped_closer(Function f) {
        return [f](hid_t id) { return wrap(f, id); };
    }

    // A string datatype of sz bytes (zero-terminated ASCII, as H5T_C_S1), or of variable
    // length when sz is negative. The caller owns the result.
    static HDF_Object_Holder make_str_type(long long sz);

    // Gives the string memory type mem_type_id the character set of the stored string type
    // file_type_id. The library converts no text between character sets: a text stored as
    // UTF-8 (as many writers store every text) reads only into a memory type that says UTF-8
    // too. The bytes are taken unchanged either way.
    static void use_stored_cset(hid_t mem_type_id, hid_t file_type_id);

    // Access property lists that refuse to traverse external links (process lifetime, never
    // closed by the layer): for link and object access, groups and datasets.
    static hid_t link_access_plist();
    static hid_t group_access_plist();
    static hid_t dataset_access_plist();

    // The transfer property list of a dataset read into `mem_type_id` of `elements` elements
    // stored in `file_element_size` bytes each: one whose conversion and background buffers
    // the thread keeps from read to read (so the library allocates none per read), or the
    // default list for elements larger than those buffers.
    static hid_t transfer_plist(hid_t mem_type_id, std::size_t file_element_size, hsize_t elements);

    // Whether, since the last call of this function in the calling thread, the library asked
    // to follow an external link through the plists above (and was refused).
    static bool take_refused_external_link();
};

// Move-only owner of one HDF5 identifier. It closes the identifier with its closer when it
// ends; an empty closer means the identifier is not the holder's to close. A failed close
// throws the closer's Exception, except while another exception is already propagating: then
// the close failure is dropped, since the first failure is the one the caller must see.
struct HDF_Object_Holder {
    hid_t id;
    std::function<int(hid_t)> closer;

    HDF_Object_Holder() : id(0) {}
    HDF_Object_Holder(hid_t _id, std::function<int(hid_t)> _closer)
        : id(_id), closer(std::move(_closer)) {}
    HDF_Object_Holder(const HDF_Object_Holder&) = delete;
    HDF_Object_Holder& operator=(const HDF_Object_Holder&) = delete;
    HDF_Object_Holder(HDF_Object_Holder&& other) noexcept : id(0) { swap(other); }
    // Swaps: what this holder held is closed when the source ends.
    HDF_Object_Holder& operator=(HDF_Object_Holder&& other) noexcept {
        if (&other != this) {
            swap(other);
        }
        return *this;
    }
    ~HDF_Object_Holder() noexcept(false);

    // Replaces the contents without closing them; used on empty holders.
    void load(hid_t _id, std::function<int(hid_t)> _closer) {
        id = _id;
        closer = std::move(_closer);
    }
    void load(HDF_Object_Holder&& other) { *this = std::move(other); }

  private:
    void swap(HDF_Object_Holder& other) noexcept {
        std::swap(id, other.id);
        closer.swap(other.closer);
    }
};

// The library's predefined native memory type of T; never closed.
template <typename T>
struct get_mem_type;
template <>
struct get_mem_type<short> {
    static hid_t id() { return H5T_NATIVE_SHORT; }
};
template <>
struct get_mem_type<unsigned short> {
    static hid_t id() { return H5T_NATIVE_USHORT; }
};
template <>
struct get_mem_type<unsigned int> {
    static hid_t id() { return H5T_NATIVE_UINT; }
};
template <>
struct get_mem_type<long long> {
    static hid_t id() { return H5T_NATIVE_LLONG; }
};
template <>
struct get_mem_type<unsigned long long> {
    static hid_t id() { return H5T_NATIVE_ULLONG; }
};
template <>
struct get_mem_type<double> {
    static hid_t id() { return H5T_NATIVE_DOUBLE; }
};

// Byte offset of the data member that mem_ptr designates, measured on a real object.
template <typename T, typename M>
std::size_t offset_of(M T::*mem_ptr) {
    const T obj{};
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(obj.*mem_ptr)) -
                                    reinterpret_cast<const char*>(&obj));
}

template <typename T>
struct is_char_array : std::false_type {};
template <std::size_t N>
struct is_char_array<std::array<char, N>> : std::true_type {};

// One member of a Compound_Map: its name in the file's compound type, its offset in the
// record, and how the record holds it.
struct Compound_Member_Description {
    enum member_kind : int { numeric = 0, char_array = 1, string = 2, compound = 3 };

    member_kind kind;
    std::string name;
    std::size_t offset;
    union {
        hid_t numeric_type_id;                 // numeric: native memory type, not owned
        std::size_t char_array_size;           // char array: length in bytes, at least 1
        const Compound_Map* compound_map_ptr;  // compound: map of the nested record, not owned
    };
    std::size_t compound_size;  // compound: size of the nested record

    Compound_Member_Description(const std::string& _name, std::size_t _offset,
                                hid_t _numeric_type_id)
        : kind(numeric),
          name(_name),
          offset(_offset),
          numeric_type_id(_numeric_type_id),
          compound_size(0) {}
    static Compound_Member_Description make_char_array(const std::string& _name,
                                                       std::size_t _offset, std::size_t _size);
    static Compound_Member_Description make_string(const std::string& _name, std::size_t _offset);
    static Compound_Member_Description make_compound(const std::string& _name, std::size_t _offset,
                                                     const Compound_Map* _map_ptr,
                                                     std::size_t _size);

    bool is_numeric() const { return kind == numeric; }
    bool is_char_array() const { return kind == char_array; }
    bool is_string() const { return kind == string; }
    bool is_compound() const { return kind == compound; }

    // Memory type of a non-compound member; the caller owns it (numeric types are held with
    // an empty closer).
    HDF_Object_Holder get_type() const;

  private:
    Compound_Member_Description(member_kind _kind, const std::string& _name, std::size_t _offset)
        : kind(_kind), name(_name), offset(_offset), numeric_type_id(0), compound_size(0) {}
};

}  // namespace detail

// A plain record type described as an HDF5 compound: which file members fill which record
// members. It holds no HDF5 resources; nested maps must outlive it.
class Compound_Map {
  public:
    using member_path_type = std::deque<const detail::Compound_Member_Description*>;
    using member_ptr_list_type = std::deque<std::pair<member_path_type, std::size_t>>;

    // Adds the record member mem_ptr, filled from the file member `name`: a number (one of the
    // get_mem_type types), a std::array<char, N> (N >= 1) or a std::string.
    template <typename T, typename M>
    void add_member(const std::string& name, M T::*mem_ptr) {
        const std::size_t offset = detail::offset_of(mem_ptr);
        if constexpr (std::is_same<M, std::string>::value) {
            _members.push_back(detail::Compound_Member_Description::make_string(name, offset));
        } else if constexpr (detail::is_char_array<M>::value) {
            static_assert(sizeof(M) >= 1, "a char array member needs at least one byte");
            _members.push_back(
                detail::Compound_Member_Description::make_char_array(name, offset, sizeof(M)));
        } else {
            _members.emplace_back(name, offset, detail::get_mem_type<M>::id());
        }
    }

    // Adds the nested record member mem_ptr, filled from the compound file member `name`
    // through `nested`, which must outlive this map.
    template <typename T, typename M>
    void add_member(const std::string& name, M T::*mem_ptr, const Compound_Map& nested) {
        _members.push_back(detail::Compound_Member_Description::make_compound(
            name, detail::offset_of(mem_ptr), &nested, sizeof(M)));
    }

    const std::vector<detail::Compound_Member_Description>& members() const { return _members; }

    // Every leaf member with its path (outermost member first) and its byte offset in the
    // outermost record, depth first in member order.
    member_ptr_list_type get_member_ptr_list() const;

    // A memory compound of the members that pred accepts (all when pred is empty), at their
    // offsets in a type of size sz when use_offsets, else packed; empty holder when none.
    // adjust, when given, may change the memory type of each accepted char-array or string
    // member before it is inserted.
    detail::HDF_Object_Holder build_type(
        std::size_t sz, const std::function<bool(const detail::Compound_Member_Description&)>& pred,
        bool use_offsets,
        const std::function<void(const detail::Compound_Member_Description&, hid_t)>& adjust =
            nullptr) const;

    // A nest of single-member compounds that selects only the leaf of path l, each of the
    // leaf's size; the leaf type is a copy of leaf_type_id, or the leaf's own type when 0.
    static detail::HDF_Object_Holder build_flat_type(const member_path_type& l, hid_t leaf_type_id);

    // The file's own datatype of the member at path l inside the compound file_type_id.
    static detail::HDF_Object_Holder get_compound_member(hid_t file_type_id,
                                                         const member_path_type& l);

  private:
    std::vector<detail::Compound_Member_Description> _members;
};

namespace detail {

// The attribute or dataset of one read, opened, with its dataspace and file datatype.
// Lives for one read; neither copied nor moved.
struct Reader_Base {
    HDF_Object_Holder obj_id;
    HDF_Object_Holder dspace_id;
    HDF_Object_Holder file_dtype_id;
    // Reads the whole object into buf, converting to mem_type_id.
    std::function<void(hid_t mem_type_id, void* buf)> reader;
    H5S_class_t dspace_class;
    hsize_t dspace_size;
    H5T_class_t file_dtype_class;
    int file_dtype_is_vlen_str;
    std::size_t file_dtype_size;
    bool is_ds;
    // The elements of one chunk of a chunked one-dimensional dataset; 0 for any other storage.
    hsize_t chunk_rows = 0;

    // Opens the child `name` of obj_id: its attribute of that name if it has one, else its
    // dataset of that name.
    Reader_Base(hid_t obj_id, const std::string& name);
    // Narrows a one-dimensional dataset to its first max_rows elements: afterwards the object
    // reads, and describes itself (dspace_id, dspace_size), as if it held only those. A
    // smaller dataset, a scalar or an attribute is left whole.
    void limit_rows(hsize_t max_rows);
    // "dataset" or "attribute", as messages name the object.
    const char* subject() const { return is_ds ? "dataset" : "attribute"; }
    // Reads `count` elements of a one-dimensional dataset from element `first` on into buf,
    // as `mem_type_id`.
    void read_rows(hid_t mem_type_id, hsize_t first, hsize_t count, void* buf) const;
    Reader_Base(const Reader_Base&) = delete;
    Reader_Base& operator=(const Reader_Base&) = delete;
};

// One text per element of a string, integer or floating-point object, or of one member of a
// compound object (mptr_l_ptr: that member's path; null for a plain object).
struct String_reader {
    std::vector<std::string> operator()(Reader_Base& reader_base,
                                        const Compound_Map::member_path_type* mptr_l_ptr) const;
};

// Refuses, before anything is converted, a stored number type (an integer, a floating-point
// number or an enumeration of integers) whose bits do not fit its bytes as the library's
// conversion needs them: a precision of at least 1 bit, wholly inside the type's bytes, and
// for floating-point numbers a sign, exponent and mantissa inside that precision, apart, of
// sizes the conversion takes. The library converts such a type with reads and writes outside
// its buffers. The Exception's reason begins with `subject` (the member or object). Types of other
// classes pass; their conversion, if any, is the library's to refuse.
void check_number_bits(hid_t type_id, const std::string& subject);

// Element categories: 1 numeric, 2 char array, 3 string, 4 compound record.
template <typename T>
struct elem_category : std::integral_constant<int, std::is_arithmetic<T>::value ? 1 : 4> {};
template <std::size_t N>
struct elem_category<std::array<char, N>> : std::integral_constant<int, 2> {};
template <>
struct elem_category<std::string> : std::integral_constant<int, 3> {};

// Fills the reader_base.dspace_size elements at dest.
template <int N, typename T>
struct Reader_helper;

template <typename T>
struct Reader_helper<1, T> {
    void operator()(Reader_Base& reader_base, T* dest) const {
        check_number_bits(reader_base.file_dtype_id.id, reader_base.subject());
        reader_base.reader(get_mem_type<T>::id(), dest);
    }
};

// Character arrays keep a terminating zero byte: at most N - 1 characters of each text.
template <std::size_t N>
struct Reader_helper<2, std::array<char, N>> {
    void operator()(Reader_Base& reader_base, std::array<char, N>* dest) const {
        if (reader_base.file_dtype_class == H5T_STRING and
            reader_base.file_dtype_is_vlen_str == 0) {
            HDF_Object_Holder mem_type_id = Util::make_str_type(static_cast<long long>(N));
            Util::use_stored_cset(mem_type_id.id, reader_base.file_dtype_id.id);
            reader_base.reader(mem_type_id.id, dest);
            return;
        }
        std::vector<std::string> texts = String_reader()(reader_base, nullptr);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            dest[i].fill('\0');
            std::memcpy(dest[i].data(), texts[i].data(), std::min(N - 1, texts[i].size()));
        }
    }
};

template <>
struct Reader_helper<3, std::string> {
    void operator()(Reader_Base& reader_base, std::string* dest) const {
        std::vector<std::string> texts = String_reader()(reader_base, nullptr);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            dest[i] = std::move(texts[i]);
        }
    }
};

// Whether the leaf members of cm together cover every byte of a record of record_size bytes.
bool map_covers_record(const Compound_Map& cm, std::size_t record_size);

// The file's own types of the mapped members of `l`, in its order, looked up by name
// (Compound_Map::get_compound_member): the record reader's check pass, whose failures come
// before anything is read. A failed close of one of them is reported when the object ends.
struct Member_Types {
    std::vector<HDF_Object_Holder> types;

    Member_Types(const Reader_Base& reader_base, const Compound_Map::member_ptr_list_type& l);
    ~Member_Types() noexcept(false);
    Member_Types(const Member_Types&) = delete;
    Member_Types& operator=(const Member_Types&) = delete;
};

// The record reader, see Compound_Map. Every record read first checks the stored layout of
// the table (yhdf5_stored_rows.hpp), so a damaged table is refused before anything is read.
void read_records(Reader_Base& reader_base, void* dest, std::size_t record_size,
                  const Compound_Map& cm);

template <typename T>
struct Reader_helper<4, T> {
    void operator()(Reader_Base& reader_base, T* dest, const Compound_Map& cm) const {
        read_records(reader_base, dest, sizeof(T), cm);
    }
};

// The record reader's way for tables of numbers in standard forms: the stored rows are read
// as they are and converted by the layer, a block of `block_records` records at a time into
// `block`, each block handed to take(count); begin() comes first. False, before anything is
// read and without a call of begin(), when the library must convert (read_records then).
// The layout check and the member checks of read_records come first, with their failures.
// Defined with the conversion, in yhdf5_stored_rows.cpp.
bool read_records_in_blocks(Reader_Base& reader_base, std::size_t record_size,
                            const Compound_Map& cm, void* block, std::size_t block_records,
                            const std::function<void()>& begin,
                            const std::function<void(std::size_t count)>& take);

// dest becomes the values of the member `member` (an index of cm's member list: a number
// read as double) of every record of the table, read as read_records_in_blocks reads the
// records, with the same checks and failures; no other member is converted. False, before
// anything is read, when the table is for read_records.
bool read_member_in_blocks(Reader_Base& reader_base, const Compound_Map& cm, std::size_t member,
                           std::vector<double>& dest);

// dest becomes the records of the table, read in blocks (read_records_in_blocks) and appended,
// so that no record is initialised before it is read; false when the table is for
// read_records. After a failure dest holds one value-initialised record per element.
template <typename T>
bool append_records(Reader_Base& reader_base, std::vector<T>& dest, const Compound_Map& cm) {
    if constexpr (std::is_trivially_copyable<T>::value and
                  std::is_default_constructible<T>::value) {
        constexpr std::size_t block_records = sizeof(T) >= 4096 ? 1 : 4096 / sizeof(T);
        // Value-initialised once: bytes that no mapped member covers stay zero, as in a
        // record of a vector that is resized.
        T block[block_records]{};
        const hsize_t n = reader_base.dspace_size;
        try {
            return read_records_in_blocks(
                reader_base, sizeof(T), cm, block, block_records,
                [&]() {
                    dest.clear();
                    dest.reserve(static_cast<std::size_t>(n));
                },
                [&](std::size_t count) { dest.insert(dest.end(), block, block + count); });
        } catch (...) {
            dest.assign(static_cast<std::size_t>(n), T{});
            throw;
        }
    } else {
        return false;
    }
}

// Lends the reads of the calling thread the size of the file they work in while it lives:
// `size` is where the file's handle keeps the library's answer (0 until it is asked). An
// open file's size is the library's fixed answer, so a handle asks for it once per open
// rather than once per read.
class File_Size_Loan {
  public:
    explicit File_Size_Loan(hsize_t* size);
    ~File_Size_Loan();
    File_Size_Loan(const File_Size_Loan&) = delete;
    File_Size_Loan& operator=(const File_Size_Loan&) = delete;

  private:
    hsize_t* _previous;
};

// Scalar reader: a number from a dataspace of exactly one element.
template <typename T>
struct Reader {
    void operator()(hid_t obj_id, const std::string& name, T& dest) const {
        Reader_Base reader_base(obj_id, name);
        if (reader_base.dspace_size != 1) {
            throw Exception("reading scalar, but dataspace size is not 1");
        }
        check_number_bits(reader_base.file_dtype_id.id, reader_base.subject());
        reader_base.reader(get_mem_type<T>::id(), &dest);
    }
};

template <>
struct Reader<std::string> {
    void operator()(hid_t obj_id, const std::string& name, std::string& dest) const;
};

template <>
struct Reader<Number_Vector> {
    void operator()(hid_t obj_id, const std::string& name, Number_Vector& dest) const;
};

template <typename T>
struct Reader<std::vector<T>> {
    template <typename... Args>
    void operator()(hid_t obj_id, const std::string& name, std::vector<T>& dest,
                    Args&&... args) const {
        Reader_Base reader_base(obj_id, name);
        if constexpr (elem_category<T>::value == 4) {
            if (append_records(reader_base, dest, args...)) {
                return;
            }
        }
        if (overwrites_every_byte(args...)) {
            // A vector of the right size is read into as it is, so a caller that reuses its
            // vector pays no initialisation; after a failure every element is reset.
            dest.resize(reader_base.dspace_size);
            try {
                Reader_helper<elem_category<T>::value, T>()(reader_base, dest.data(),
                                                            std::forward<Args>(args)...);
            } catch (...) {
                std::fill(dest.begin(), dest.end(), T{});
                throw;
            }
            return;
        }
        dest.clear();
        dest.resize(reader_base.dspace_size);
        Reader_helper<elem_category<T>::value, T>()(reader_base, dest.data(),
                                                    std::forward<Args>(args)...);
    }

  private:
    // Whether a successful read writes every element whole: always for numbers, strings and
    // char arrays; for records, when the map covers every byte of a trivially copyable record.
    template <typename... Args>
    static bool overwrites_every_byte(const Args&... args) {
        if constexpr (elem_category<T>::value == 4) {
            return std::is_trivially_copyable<T>::value and map_covers_record(args..., sizeof(T));
        } else {
            return true;
        }
    }
};

}  // namespace detail

// A handle on one HDF5 file. It owns the open file identifier and closes it in close() or,
// when still open, on destruction (which never throws). Between calls no object other than
// the file itself is open through it.
class yFile {
  public:
    yFile() : _file_id(0), _rw(false) {}
    yFile(const yFile&) = delete;
    yFile& operator=(const yFile&) = delete;
    ~yFile();

    bool is_open() const { return _file_id > 0; }
    // Throws Exception(file_name + ": error in H5Fopen"), or (file_name + ": not a regular
    // file") for a FIFO, directory or device, which is never opened; the handle then stays
    // closed.
    void open(const std::string& file_name, bool rw = false);
    // Throws Exception(file_name + ": error in H5Fclose"). The handle is closed either way:
    // after a failed close the library's identifier is unusable.
    void close();

    // Whether `name` is a regular file (or a link to one) that the library opens read-only.
    // Never blocks on special files; leaves nothing open.
    static bool is_valid_file(const std::string& name);
    // (parent path up to and including the last '/', leaf): "/a/b" gives ("/a/", "b").
    static std::pair<std::string, std::string> split_full_name(const std::string& name);

    // Whether every component of full_path_name (begins and ends with '/') is a group.
    bool path_exists(const std::string& full_path_name) const;
    bool check_object_type(const std::string& loc_full_name, H5O_type_t type_id) const;
    bool group_exists(const std::string& loc_full_name) const;
    bool dataset_exists(const std::string& loc_full_name) const;
    // Attributes of groups only: one attached to a dataset answers false.
    bool attribute_exists(const std::string& loc_full_name) const;
    // An attribute (of a group) or a dataset.
    bool exists(const std::string& loc_full_name) const;

    // Link names of a group, in the library's native order over the name index.
    std::vector<std::string> list_group(const std::string& group_full_name) const;
    // Attribute names of a group or dataset.
    std::vector<std::string> get_attr_list(const std::string& loc_full_name) const;
    // Member names of the compound type of a group attribute or a dataset; empty when the
    // type is not compound.
    std::vector<std::string> get_struct_members(const std::string& loc_full_name) const;
    // Whether a group attribute or a dataset holds signed integers; false for any other type
    // and for a name that is neither. Lets a caller read integers in their stored signedness,
    // where a read into the other one would clip (negatives to 0, or large values).
    bool is_signed_integer(const std::string& loc_full_name) const;

    // Reads the attribute (preferred) or dataset loc_full_name into dest: a number from one
    // element, a std::string, a std::vector of numbers, strings, char arrays or records
    // (records need a Compound_Map as the extra argument), or a Number_Vector. Sets the
    // active path to loc_full_name.
    template <typename T, typename... Args>
    void read(const std::string& loc_full_name, T& dest, Args&&... args) const {
        read_object(loc_full_name, [&](hid_t parent_id, const std::string& name) {
            detail::Reader<T>()(parent_id, name, dest, std::forward<Args>(args)...);
        });
    }

    // read() of a vector from the first max_rows elements of a one-dimensional dataset only
    // (all of a smaller dataset, an attribute or a scalar); the rest is never read. Returns
    // the object's full number of elements.
    template <typename T, typename... Args>
    hsize_t read_first_rows(const std::string& loc_full_name, hsize_t max_rows,
                            std::vector<T>& dest, Args&&... args) const {
        hsize_t full_size = 0;
        read_object(loc_full_name, [&](hid_t parent_id, const std::string& name) {
            detail::Reader_Base reader_base(parent_id, name);
            full_size = reader_base.dspace_size;
            reader_base.limit_rows(max_rows);
            if constexpr (detail::elem_category<T>::value == 4) {
                if (detail::append_records(reader_base, dest, args...)) {
                    return;
                }
            }
            dest.clear();
            dest.resize(reader_base.dspace_size);
            detail::Reader_helper<detail::elem_category<T>::value, T>()(
                reader_base, dest.data(), std::forward<Args>(args)...);
        });
        return full_size;
    }

    // The values of one member of the records of a table, where nothing else of them is
    // wanted: read_first_rows(loc_full_name, max_rows, records, cm), with its checks and
    // failures, that keeps of each record only its member `member` (an index of cm's member
    // list: a number read as double) and converts no other member. False, before any element
    // is read, when the table's stored form leaves its conversion to the library: read the
    // records with read_first_rows then. `full_size` receives the object's full number of
    // elements.
    bool read_first_rows_member(const std::string& loc_full_name, hsize_t max_rows,
                                const Compound_Map& cm, std::size_t member,
                                std::vector<double>& dest, hsize_t* full_size) const;

    // Reads of several attributes or datasets of one group, the group opened once for all of
    // them: read(name, dest) is yFile::read(group + name, dest), where `group` ends in '/' and
    // `name` holds none.
    class Group_Reads {
      public:
        Group_Reads(const yFile& file, std::string group) : _file(file), _group(std::move(group)) {
            YHDF5_TOOLS_ASSERT(not _group.empty() and _group[0] == '/' and _group.back() == '/');
        }
        // The same with the group already open in `opened` (as get_attr_list leaves it, or
        // empty: then it is opened by the first read).
        Group_Reads(const yFile& file, std::string group, detail::HDF_Object_Holder opened)
            : Group_Reads(file, std::move(group)) {
            _group_id = std::move(opened);
        }
        template <typename T>
        void read(const std::string& name, T& dest) {
            YHDF5_TOOLS_ASSERT(_file.is_open());
            YHDF5_TOOLS_ASSERT(not name.empty() and name.find('/') == std::string::npos);
            Exception::active_path() = _group + name;
            detail::File_Size_Loan loan(&_file._file_size);
            guard_allocation([&]() {
                if (_group_id.id == 0) {
                    _group_id.load(detail::Util::wrap(H5Oopen, _file._file_id, _group.c_str(),
                                                      detail::Util::link_access_plist()),
                                   detail::Util::wrapped_closer(H5Oclose));
                }
                detail::Reader<T>()(_group_id.id, name, dest);
            });
        }

      private:
        const yFile& _file;
        std::string _group;
        detail::HDF_Object_Holder _group_id;
    };

  protected:
    // Runs f, turning a failed allocation (sizes come from the file) into an Exception.
    template <typename F>
    static void guard_allocation(F&& f);
    // get_struct_members that leaves the attribute or dataset it opened in `keep` (when not
    // null), so that a read of it that follows finds it open.
    std::vector<std::string> get_struct_members(const std::string& loc_full_name,
                                                detail::HDF_Object_Holder* keep) const;
    // get_attr_list that leaves the group or dataset it opened in `keep` (when not null), so
    // that reads of its attributes that follow find it open (Group_Reads).
    std::vector<std::string> get_attr_list(const std::string& loc_full_name,
                                           detail::HDF_Object_Holder* keep) const;

  private:
    // Runs f(parent_id, leaf) for the attribute or dataset loc_full_name, its parent open as
    // parent_id, as every read of the handle runs: with the active path set to loc_full_name,
    // the file's size lent to the read, and a failed allocation turned into an Exception.
    template <typename F>
    void read_object(const std::string& loc_full_name, F&& f) const {
        YHDF5_TOOLS_ASSERT(is_open());
        YHDF5_TOOLS_ASSERT(not loc_full_name.empty() and loc_full_name[0] == '/');
        std::pair<std::string, std::string> names = split_full_name(loc_full_name);
        Exception::active_path() = loc_full_name;
        detail::File_Size_Loan loan(&_file_size);
        guard_allocation([&]() {
            detail::HDF_Object_Holder parent_id(
                detail::Util::wrap(H5Oopen, _file_id, names.first.c_str(),
                                   detail::Util::link_access_plist()),
                detail::Util::wrapped_closer(H5Oclose));
            f(parent_id.id, names.second);
        });
    }

    // What the library answered about a name of the open file: no link, a link to no object,
    // or the object's type. Asked once per name while the file stays open; of the group
    // `parent_id` when it is the open group that holds the link (0: of the file). A group that
    // it opens is left open in `keep` when not null.
    int object_kind(const std::string& loc_full_name, hid_t parent_id,
                    detail::HDF_Object_Holder* keep) const;
    // path_exists, leaving the group of the path in `last` when the walk opened it.
    bool walk(const std::string& full_path_name, detail::HDF_Object_Holder* last) const;

    std::string _file_name;
    hid_t _file_id;
    bool _rw;
    // Facts the queries have learned from the open file, which is opened read-only: object
    // kinds by name, and whether a group has an attribute (by the attribute's full name).
    // Emptied when the file is opened and closed; a failed query learns nothing.
    mutable std::unordered_map<std::string, int> _object_kinds;
    mutable std::unordered_map<std::string, bool> _group_attributes;
    // The file's size as the library gave it to a read (0: not asked since the open), lent to
    // each read (detail::File_Size_Loan).
    mutable hsize_t _file_size = 0;
};

namespace detail {
[[noreturn]] void throw_allocation_failure();
}

template <typename F>
void yFile::guard_allocation(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        detail::throw_allocation_failure();
    } catch (const std::length_error&) {
        detail::throw_allocation_failure();
    }
}

}  // namespace yhdf5_tools
