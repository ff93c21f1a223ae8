#include "yhdf5_tools.hpp"

#include "yhdf5_stored_rows.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace yhdf5_tools {

Exception::Exception(const std::string& reason) : _msg(active_path() + ": " + reason) {}

const char* Exception::what() const noexcept {
    return _msg.c_str();
}

std::string& Exception::active_path() {
    static thread_local std::string _active_path;
    return _active_path;
}

namespace detail {

void assert_fail(const char* expr, const char* file, unsigned line, const char* function) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::fflush(stderr);
    std::abort();
}

void throw_allocation_failure() {
    throw Exception("not enough memory to read the data");
}

namespace {

enum class rule { ge0, gt0, ne_m1, not_null };

// One row of the function table; the check reads the result as the function's own type.
template <rule r, typename R, typename... A>
std::pair<void (*const)(), Util::fcn_info_type> row(R (*f)(A...), const char* name) {
    std::function<bool(void*)> check;
    if constexpr (r == rule::ge0) {
        static_assert(std::is_signed<R>::value, "ge0 is a test of signed results");
        check = [](void* p) { return *static_cast<R*>(p) >= 0; };
    } else if constexpr (r == rule::gt0) {
        check = [](void* p) { return *static_cast<R*>(p) > 0; };
    } else if constexpr (r == rule::ne_m1) {
        static_assert(std::is_enum<R>::value, "ne_m1 is a test of enumeration results");
        check = [](void* p) { return static_cast<long long>(*static_cast<R*>(p)) != -1; };
    } else {
        static_assert(std::is_pointer<R>::value, "not_null is a test of pointer results");
        check = [](void* p) { return *static_cast<R*>(p) != nullptr; };
    }
    return {reinterpret_cast<void (*)()>(f), Util::fcn_info_type(name, std::move(check))};
}

}  // namespace

const Util::fcn_info_type& Util::get_fcn_info(void (*fcn_ptr)()) {
    static const std::map<void (*)(), fcn_info_type> fcn_info_m = {
        // result >= 0, herr_t / htri_t / int
        row<rule::ge0>(H5Aclose, "H5Aclose"),
        row<rule::ge0>(H5Aexists_by_name, "H5Aexists_by_name"),
        row<rule::ge0>(H5Aread, "H5Aread"),
        row<rule::ge0>(H5Awrite, "H5Awrite"),
        row<rule::ge0>(H5Dclose, "H5Dclose"),
        row<rule::ge0>(H5Dread, "H5Dread"),
        row<rule::ge0>(H5Dvlen_reclaim, "H5Dvlen_reclaim"),
        row<rule::ge0>(H5Dwrite, "H5Dwrite"),
        row<rule::ge0>(H5Gclose, "H5Gclose"),
        row<rule::ge0>(H5Gget_info, "H5Gget_info"),
        row<rule::ge0>(H5Lexists, "H5Lexists"),
        row<rule::ge0>(H5Oclose, "H5Oclose"),
        row<rule::ge0>(H5Oexists_by_name, "H5Oexists_by_name"),
        row<rule::ge0>(H5Oget_info, "H5Oget_info"),
        row<rule::ge0>(H5Pclose, "H5Pclose"),
        row<rule::ge0>(H5Pset_create_intermediate_group, "H5Pset_create_intermediate_group"),
        row<rule::ge0>(H5Sclose, "H5Sclose"),
        row<rule::ge0>(H5Sget_simple_extent_dims, "H5Sget_simple_extent_dims"),
        row<rule::ge0>(H5Sget_simple_extent_ndims, "H5Sget_simple_extent_ndims"),
        row<rule::ge0>(H5Sselect_hyperslab, "H5Sselect_hyperslab"),
        row<rule::ge0>(H5Tclose, "H5Tclose"),
        row<rule::ge0>(H5Tget_member_index, "H5Tget_member_index"),
        row<rule::ge0>(H5Tget_nmembers, "H5Tget_nmembers"),
        row<rule::ge0>(H5Tinsert, "H5Tinsert"),
        row<rule::ge0>(H5Tis_variable_str, "H5Tis_variable_str"),
        row<rule::ge0>(H5Tset_size, "H5Tset_size"),
        // result >= 0, ssize_t
        row<rule::ge0>(H5Aget_name_by_idx, "H5Aget_name_by_idx"),
        row<rule::ge0>(H5Lget_name_by_idx, "H5Lget_name_by_idx"),
        // result > 0, hid_t
        row<rule::gt0>(H5Acreate2, "H5Acreate2"),
        row<rule::gt0>(H5Aget_space, "H5Aget_space"),
        row<rule::gt0>(H5Aget_type, "H5Aget_type"),
        row<rule::gt0>(H5Aopen, "H5Aopen"),
        row<rule::gt0>(H5Aopen_by_name, "H5Aopen_by_name"),
        row<rule::gt0>(H5Dcreate2, "H5Dcreate2"),
        row<rule::gt0>(H5Dget_space, "H5Dget_space"),
        row<rule::gt0>(H5Dget_type, "H5Dget_type"),
        row<rule::gt0>(H5Dopen2, "H5Dopen"),
        row<rule::gt0>(H5Gcreate2, "H5Gcreate2"),
        row<rule::gt0>(H5Gopen2, "H5Gopen2"),
        row<rule::gt0>(H5Oopen, "H5Oopen"),
        row<rule::gt0>(H5Pcreate, "H5Pcreate"),
        row<rule::gt0>(H5Screate, "H5Screate"),
        row<rule::gt0>(H5Screate_simple, "H5Screate_simple"),
        row<rule::gt0>(H5Tcopy, "H5Tcopy"),
        row<rule::gt0>(H5Tcreate, "H5Tcreate"),
        row<rule::gt0>(H5Tget_member_type, "H5Tget_member_type"),
        // result != -1, enumerations
        row<rule::ne_m1>(H5Sget_simple_extent_type, "H5Sget_simple_extent_type"),
        row<rule::ne_m1>(H5Tget_class, "H5Tget_class"),
        row<rule::ne_m1>(H5Tget_sign, "H5Tget_sign"),
        // result > 0, size_t
        row<rule::gt0>(H5Tget_size, "H5Tget_size"),
        // result not null, char*
        row<rule::not_null>(H5Tget_member_name, "H5Tget_member_name"),
        // Keeping reads inside the file: access lists that refuse external links, and the
        // storage of a dataset (virtual, or raw data in external files).
        row<rule::ge0>(H5Pset_elink_cb, "H5Pset_elink_cb"),
        row<rule::gt0>(H5Dget_create_plist, "H5Dget_create_plist"),
        row<rule::ne_m1>(H5Pget_layout, "H5Pget_layout"),
        row<rule::ge0>(H5Pget_external_count, "H5Pget_external_count"),
        row<rule::ne_m1>(H5Tget_cset, "H5Tget_cset"),
        row<rule::ge0>(H5Tset_cset, "H5Tset_cset"),
        // What a dataset or attribute declares against what its file can hold.
        row<rule::gt0>(H5Iget_file_id, "H5Iget_file_id"),
        row<rule::ge0>(H5Fclose, "H5Fclose"),
        row<rule::ge0>(H5Fget_filesize, "H5Fget_filesize"),
        row<rule::ge0>(H5Tdetect_class, "H5Tdetect_class"),
        row<rule::ge0>(H5Pget_nfilters, "H5Pget_nfilters"),
        row<rule::ge0>(H5Pget_filter2, "H5Pget_filter2"),
        row<rule::ge0>(H5Pget_chunk, "H5Pget_chunk"),
        row<rule::ge0>(H5Dget_num_chunks, "H5Dget_num_chunks"),
        // Tables read in their stored form and converted by the layer.
        row<rule::ge0>(H5Tequal, "H5Tequal"),
        // Conversion buffers kept by the thread, instead of the library's per read.
        row<rule::ge0>(H5Pset_buffer, "H5Pset_buffer"),
        // Stored number types whose bits must fit before anything is converted, filters the
        // library must be able to apply, and chunks stored whole.
        row<rule::ge0>(H5Tget_offset, "H5Tget_offset"),
        row<rule::ge0>(H5Tget_fields, "H5Tget_fields"),
        row<rule::gt0>(H5Tget_super, "H5Tget_super"),
        row<rule::ge0>(H5Zfilter_avail, "H5Zfilter_avail"),
        row<rule::ge0>(H5Dget_chunk_info, "H5Dget_chunk_info"),
    };
    return fcn_info_m.at(fcn_ptr);
}

HDF_Object_Holder Util::make_str_type(long long sz) {
    YHDF5_TOOLS_ASSERT(sz != 0);
    HDF_Object_Holder res(wrap(H5Tcopy, H5T_C_S1), wrapped_closer(H5Tclose));
    wrap(H5Tset_size, res.id, sz < 0 ? H5T_VARIABLE : static_cast<std::size_t>(sz));
    return res;
}

void Util::use_stored_cset(hid_t mem_type_id, hid_t file_type_id) {
    wrap(H5Tset_cset, mem_type_id, wrap(H5Tget_cset, file_type_id));
}

namespace {

thread_local bool refused_external_link = false;

// Called by the library before it would open the file an external link names.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t,
                            void*) {
    refused_external_link = true;
    return -1;
}

hid_t make_refusing_plist(hid_t plist_class) {
    HDF_Object_Holder plist(Util::wrap(H5Pcreate, plist_class), Util::wrapped_closer(H5Pclose));
    Util::wrap(H5Pset_elink_cb, plist.id, refuse_external_link, nullptr);
    // Kept for the life of the process; the library releases it when it shuts down.
    const hid_t res = plist.id;
    plist.id = 0;
    return res;
}

struct Access_Plists {
    hid_t lapl;
    hid_t gapl;
    hid_t dapl;
};

const Access_Plists& access_plists() {
    static const Access_Plists plists{make_refusing_plist(H5P_LINK_ACCESS),
                                      make_refusing_plist(H5P_GROUP_ACCESS),
                                      make_refusing_plist(H5P_DATASET_ACCESS)};
    return plists;
}

}  // namespace

hid_t Util::link_access_plist() {
    return access_plists().lapl;
}
hid_t Util::group_access_plist() {
    return access_plists().gapl;
}
hid_t Util::dataset_access_plist() {
    return access_plists().dapl;
}

hid_t Util::transfer_plist(hid_t mem_type_id, std::size_t file_element_size, hsize_t elements) {
    // 1 MB each, as the library's own default; allocated on first use.
    constexpr std::size_t buffer_size = std::size_t(1) << 20;
    struct Buffers {
        hid_t plist = 0;
        std::unique_ptr<unsigned char[]> conversion;
        std::unique_ptr<unsigned char[]> background;
    };
    // The list is never closed: the library releases it when it shuts down, which may come
    // before the thread's objects end. The buffers end with the thread; so does every use of
    // the list.
    static thread_local Buffers buffers;
    const std::size_t mem_element_size = wrap(H5Tget_size, mem_type_id);
    // Elements larger than the buffers would make the read fail where the library's default
    // grows its buffer: those keep the default.
    if (std::max(mem_element_size, file_element_size) > buffer_size) {
        return H5P_DEFAULT;
    }
    if (buffers.plist == 0) {
        HDF_Object_Holder plist(wrap(H5Pcreate, H5P_DATASET_XFER), wrapped_closer(H5Pclose));
        std::unique_ptr<unsigned char[]> conversion(new unsigned char[buffer_size]);
        std::unique_ptr<unsigned char[]> background(new unsigned char[buffer_size]);
        wrap(H5Pset_buffer, plist.id, buffer_size, conversion.get(), background.get());
        buffers.conversion = std::move(conversion);
        buffers.background = std::move(background);
        buffers.plist = plist.id;
        plist.id = 0;
    }
    // The library's own background buffer starts zeroed, and records take the bytes that
    // their members do not cover from it: so does this one, as far as the read may use it.
    // The count is the file's word: compared by division, so that no product wraps around.
    if (wrap(H5Tget_class, mem_type_id) == H5T_COMPOUND) {
        const std::size_t used = elements > buffer_size / mem_element_size
                                     ? buffer_size
                                     : static_cast<std::size_t>(elements) * mem_element_size;
        std::memset(buffers.background.get(), 0, used);
    }
    return buffers.plist;
}

bool Util::take_refused_external_link() {
    const bool res = refused_external_link;
    refused_external_link = false;
    return res;
}

HDF_Object_Holder::~HDF_Object_Holder() noexcept(false) {
    if (id > 0 and closer) {
        const hid_t to_close = id;
        id = 0;
        if (std::uncaught_exceptions() == 0) {
            closer(to_close);
        } else {
            // Another exception is already on its way out: throwing now would end the
            // process, and that exception is the failure the caller needs to see.
            try {
                closer(to_close);
            } catch (...) {
            }
        }
    }
    id = 0;
}

// ---------------------------------------------------------------------------------------------
// Compound maps

Compound_Member_Description Compound_Member_Description::make_char_array(const std::string& _name,
                                                                         std::size_t _offset,
                                                                         std::size_t _size) {
    YHDF5_TOOLS_ASSERT(_size >= 1);
    Compound_Member_Description res(char_array, _name, _offset);
    res.char_array_size = _size;
    return res;
}

Compound_Member_Description Compound_Member_Description::make_string(const std::string& _name,
                                                                     std::size_t _offset) {
    return Compound_Member_Description(string, _name, _offset);
}

Compound_Member_Description Compound_Member_Description::make_compound(const std::string& _name,
                                                                       std::size_t _offset,
                                                                       const Compound_Map* _map_ptr,
                                                                       std::size_t _size) {
    YHDF5_TOOLS_ASSERT(_map_ptr != nullptr);
    Compound_Member_Description res(compound, _name, _offset);
    res.compound_map_ptr = _map_ptr;
    res.compound_size = _size;
    return res;
}

HDF_Object_Holder Compound_Member_Description::get_type() const {
    YHDF5_TOOLS_ASSERT(not is_compound());
    if (is_numeric()) {
        return HDF_Object_Holder(numeric_type_id, nullptr);
    }
    if (is_char_array()) {
        return Util::make_str_type(static_cast<long long>(char_array_size));
    }
    return Util::make_str_type(-1);
}

}  // namespace detail

Compound_Map::member_ptr_list_type Compound_Map::get_member_ptr_list() const {
    member_ptr_list_type res;
    for (const auto& e : _members) {
        if (e.is_compound()) {
            for (auto& sub : e.compound_map_ptr->get_member_ptr_list()) {
                sub.first.push_front(&e);
                res.emplace_back(std::move(sub.first), sub.second + e.offset);
            }
        } else {
            res.emplace_back(member_path_type{&e}, e.offset);
        }
    }
    return res;
}

namespace {

struct Member_Type_Entry {
    std::string name;
    detail::HDF_Object_Holder type;
    std::size_t position;
};

// Closes the entries' types one at a time, outside the vector's (non-throwing) destructor,
// so that a failed close can still be reported.
void close_member_types(std::vector<Member_Type_Entry>& entries) {
    for (auto& e : entries) {
        detail::HDF_Object_Holder to_close(std::move(e.type));
    }
}

}  // namespace

detail::HDF_Object_Holder Compound_Map::build_type(
    std::size_t sz, const std::function<bool(const detail::Compound_Member_Description&)>& pred,
    bool use_offsets,
    const std::function<void(const detail::Compound_Member_Description&, hid_t)>& adjust) const {
    using detail::Util;
    std::vector<Member_Type_Entry> entries;
    std::size_t packed_size = 0;
    for (const auto& e : _members) {
        detail::HDF_Object_Holder type;
        if (e.is_compound()) {
            type = e.compound_map_ptr->build_type(e.compound_size, pred, use_offsets, adjust);
        } else {
            if (pred and not pred(e)) {
                continue;
            }
            type = e.get_type();
            if (adjust and not e.is_numeric()) {
                adjust(e, type.id);
            }
        }
        if (type.id == 0) {
            continue;
        }
        const std::size_t position = use_offsets ? e.offset : packed_size;
        packed_size += H5Tget_size(type.id);
        entries.push_back(Member_Type_Entry{e.name, std::move(type), position});
    }
    if (entries.empty()) {
        return detail::HDF_Object_Holder();
    }
    detail::HDF_Object_Holder res(
        Util::wrap(H5Tcreate, H5T_COMPOUND, use_offsets ? sz : packed_size),
        Util::wrapped_closer(H5Tclose));
    for (const auto& e : entries) {
        Util::wrap(H5Tinsert, res.id, e.name.c_str(), e.position, e.type.id);
    }
    close_member_types(entries);
    return res;
}

detail::HDF_Object_Holder Compound_Map::build_flat_type(const member_path_type& l,
                                                        hid_t leaf_type_id) {
    using detail::Util;
    detail::HDF_Object_Holder res;
    std::size_t sz = 0;
    for (auto it = l.rbegin(); it != l.rend(); ++it) {
        const detail::Compound_Member_Description& e = **it;
        YHDF5_TOOLS_ASSERT((it == l.rbegin()) == (not e.is_compound()));
        YHDF5_TOOLS_ASSERT((it == l.rbegin()) == (res.id == 0));
        YHDF5_TOOLS_ASSERT((it == l.rbegin()) == (sz == 0));
        if (it == l.rbegin()) {
            if (leaf_type_id != 0) {
                res = detail::HDF_Object_Holder(Util::wrap(H5Tcopy, leaf_type_id),
                                                Util::wrapped_closer(H5Tclose));
            } else {
                res = e.get_type();
            }
            sz = Util::wrap(H5Tget_size, res.id);
        }
        detail::HDF_Object_Holder outer(Util::wrap(H5Tcreate, H5T_COMPOUND, sz),
                                        Util::wrapped_closer(H5Tclose));
        Util::wrap(H5Tinsert, outer.id, e.name.c_str(), static_cast<std::size_t>(0), res.id);
        // The type built so far moves into `outer`, which closes it here.
        res = std::move(outer);
    }
    return res;
}

detail::HDF_Object_Holder Compound_Map::get_compound_member(hid_t file_type_id,
                                                            const member_path_type& l) {
    using detail::Util;
    // Each level's member is asked of the type that holds it, not of a copy of the whole
    // (a table's type has many members); only an empty path, whose answer is the type
    // itself, takes a copy.
    detail::HDF_Object_Holder res;
    if (l.empty()) {
        res.load(Util::wrap(H5Tcopy, file_type_id), Util::wrapped_closer(H5Tclose));
    }
    hid_t outer = file_type_id;
    for (const detail::Compound_Member_Description* e : l) {
        if (Util::wrap(H5Tget_class, outer) != H5T_COMPOUND) {
            throw Exception("detail::Util::wrap(H5Tget_class, res.id) == H5T_COMPOUND");
        }
        const int i = Util::wrap(H5Tget_member_index, outer, e->name.c_str());
        detail::HDF_Object_Holder member(
            Util::wrap(H5Tget_member_type, outer, static_cast<unsigned>(i)),
            Util::wrapped_closer(H5Tclose));
        res = std::move(member);
        outer = res.id;
    }
    if (Util::wrap(H5Tget_class, res.id) == H5T_COMPOUND) {
        throw Exception("detail::Util::wrap(H5Tget_class, res.id) != H5T_COMPOUND");
    }
    return res;
}

// ---------------------------------------------------------------------------------------------
// Typed reads

namespace detail {

namespace {

// Raw data of virtual datasets and of datasets with external storage live in other files,
// which the library would open while reading.
void check_data_in_file(hid_t dcpl) {
    if (Util::wrap(H5Pget_layout, dcpl) == H5D_VIRTUAL or
        Util::wrap(H5Pget_external_count, dcpl) > 0) {
        throw Exception("reading data stored in other files is not supported");
    }
}

thread_local hsize_t* lent_file_size = nullptr;

hsize_t file_size_of(hid_t obj_id) {
    if (lent_file_size != nullptr and *lent_file_size != 0) {
        return *lent_file_size;
    }
    HDF_Object_Holder file_id(Util::wrap(H5Iget_file_id, obj_id), Util::wrapped_closer(H5Fclose));
    hsize_t size = 0;
    Util::wrap(H5Fget_filesize, file_id.id, &size);
    if (lent_file_size != nullptr) {
        *lent_file_size = size;
    }
    return size;
}

// What the library does with the chunks of a dataset whose filter pipeline holds only
// filters it can apply.
enum class Filters {
    none,     // no pipeline: chunks are stored as they are
    bounded,  // the library's own filters, whose output is held to deflate's bound
    any,      // a filter that a plugin supplies, which may make anything of a chunk
};

// The filters of a dataset's pipeline (their ids, in pipeline order, in `ids`); a pipeline
// that holds a filter the library cannot apply (one from a plugin that is not installed, or an
// id from damage) is refused before anything is read or allocated: the library would refuse
// only the read itself, after the caller had allocated what the dataset declares.
Filters check_filters(hid_t dcpl, std::vector<H5Z_filter_t>& ids) {
    const int filters = Util::wrap(H5Pget_nfilters, dcpl);
    Filters res = filters > 0 ? Filters::bounded : Filters::none;
    for (int i = 0; i < filters; ++i) {
        unsigned flags = 0;
        std::size_t values = 0;
        unsigned config = 0;
        const H5Z_filter_t filter = Util::wrap(H5Pget_filter2, dcpl, static_cast<unsigned>(i),
                                               &flags, &values, nullptr, 0, nullptr, &config);
        if (Util::wrap(H5Zfilter_avail, filter) == 0) {
            throw Exception("dataset is stored with filter " + std::to_string(filter) +
                            ", which the HDF5 library cannot apply here");
        }
        ids.push_back(filter);
        switch (filter) {
            case H5Z_FILTER_DEFLATE:
            case H5Z_FILTER_SHUFFLE:
            case H5Z_FILTER_FLETCHER32:
            case H5Z_FILTER_SZIP:
            case H5Z_FILTER_NBIT:
            case H5Z_FILTER_SCALEOFFSET:
                break;
            default:
                res = Filters::any;
        }
    }
    return res;
}

// The most elements of a dataset or attribute whose values its file can really hold, so that
// a size declared by damaged metadata, or storage that was never written, is refused before
// anything is allocated for it. Reading more could only be completed with fill values.
// - Data without filters lies in the file byte for byte: its allocated storage (no more than
//   the file's size) holds at most that many bytes of elements. Elements of types with
//   variable-length parts take more bytes in the file than in memory, except variable-length
//   sequences, which may take fewer: for those only one byte per element is assumed.
// - Filtered (compressed) data may decompress to any size: its elements can be no more than
//   the chunks the file has written hold, whatever the compression ratio. Data that only the
//   library's own filters hold is smaller still: deflate cannot shrink data more than 1032
//   times, shuffle and the checksum keep its size, and szip, n-bit and scale-offset are held
//   to the same bound (a chunk that they shrink further, such as a scale-offset chunk of one
//   repeated value, is refused), so the elements can be no more than 1032 times the bytes of
//   the chunks that are stored.
// - An attribute's data lies in its object's header: no more than the file's size.
hsize_t storable_elements(hid_t obj_id, hid_t dcpl, Filters filters, hid_t dspace_id,
                          hid_t file_dtype_id, std::size_t file_dtype_size) {
    const std::size_t unit =
        Util::wrap(H5Tdetect_class, file_dtype_id, H5T_VLEN) > 0 ? 1 : file_dtype_size;
    if (dcpl == 0) {
        return file_size_of(obj_id) / unit;
    }
    if (Util::wrap(H5Pget_layout, dcpl) == H5D_CHUNKED and filters != Filters::none) {
        hsize_t chunk_dims[H5S_MAX_RANK];
        const int rank = Util::wrap(H5Pget_chunk, dcpl, H5S_MAX_RANK, chunk_dims);
        hsize_t chunk_elements = 1;
        for (int i = 0; i < rank; ++i) {
            chunk_elements = chunk_dims[i] != 0 and chunk_elements > UINT64_MAX / chunk_dims[i]
                                 ? UINT64_MAX
                                 : chunk_elements * chunk_dims[i];
        }
        hsize_t chunks = 0;
        Util::wrap(H5Dget_num_chunks, obj_id, dspace_id, &chunks);
        const hsize_t in_chunks = chunks != 0 and chunk_elements > UINT64_MAX / chunks
                                      ? UINT64_MAX
                                      : chunks * chunk_elements;
        if (filters == Filters::any) {
            return in_chunks;
        }
        constexpr hsize_t deflate_most = 1032;
        const hsize_t stored = std::min(H5Dget_storage_size(obj_id), file_size_of(obj_id));
        const hsize_t inflated =
            stored > UINT64_MAX / deflate_most ? UINT64_MAX : stored * deflate_most;
        return std::min(in_chunks, inflated / unit);
    }
    // 0 is also the library's answer on failure: then nothing is known to be stored.
    const hsize_t stored = std::min(H5Dget_storage_size(obj_id), file_size_of(obj_id));
    return stored / unit;
}

// What a chunk's bytes must be when the filters in effect on it (those of `ids` that its
// filter mask does not skip) keep the size of its data: its elements' bytes, and 4 more for a
// checksum. 0 when a filter in effect may change the size (a compressor: only decompressing
// the chunk tells).
hsize_t chunk_stored_bytes(hsize_t chunk_bytes, const std::vector<H5Z_filter_t>& ids,
                           unsigned filter_mask) {
    hsize_t res = chunk_bytes;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i < 32 and (filter_mask >> i & 1u) != 0) {
            continue;
        }
        if (ids[i] == H5Z_FILTER_FLETCHER32) {
            res = res > UINT64_MAX - 4 ? UINT64_MAX : res + 4;
        } else if (ids[i] != H5Z_FILTER_SHUFFLE) {
            return 0;
        }
    }
    return res;
}

// The most chunks that are looked up one by one. The library (1.10) finds the chunk of an
// index by walking the chunk index from its start, so looking up every chunk takes time that
// grows with the square of their count: 0.04 ms for 64 chunks, 0.6 ms for 256, 7 ms for 1000.
constexpr hsize_t chunks_looked_up = 64;

// Every chunk lies inside its file, and chunks stored without a filter that changes their
// size (unfiltered data, or chunks whose filter mask skips the pipeline's compressors) hold
// their elements' bytes whole. The library reads a chunk by the size that the chunk index
// gives: it allocates that size first (gigabytes for a damaged size, whatever the file
// holds), and a chunk shorter than its elements leaves the rest of the chunk's buffer as the
// allocator gave it (values from uninitialised memory); a longer one is not what any writer
// stores. Every allocated chunk is looked up, up to chunks_looked_up of them; beyond that the
// totals are compared (the chunks' stored bytes against the file's size and, unfiltered,
// against whole chunks), which a chunk too short beside one too long by as much would pass.
void check_chunks(hid_t dataset, hid_t dspace_id, hsize_t chunk_rows, std::size_t element_size,
                  const std::vector<H5Z_filter_t>& ids) {
    hsize_t allocated = 0;
    Util::wrap(H5Dget_num_chunks, dataset, dspace_id, &allocated);
    if (allocated == 0 or chunk_rows == 0) {
        return;
    }
    // A chunk of more bytes than any size can say is whole in no file.
    const hsize_t chunk_bytes =
        chunk_rows > UINT64_MAX / element_size ? UINT64_MAX : chunk_rows * element_size;
    const hsize_t file_size = file_size_of(dataset);
    if (allocated <= chunks_looked_up) {
        for (hsize_t i = 0; i < allocated; ++i) {
            hsize_t first = 0;
            unsigned filter_mask = 0;
            haddr_t address = HADDR_UNDEF;
            hsize_t size = 0;
            Util::wrap(H5Dget_chunk_info, dataset, dspace_id, i, &first, &filter_mask, &address,
                       &size);
            const std::string chunk = "chunk " + std::to_string(first / chunk_rows) +
                                      " (elements " + std::to_string(first) + " to " +
                                      std::to_string(first + (chunk_rows - 1)) + ")";
            if (address == HADDR_UNDEF) {
                continue;
            }
            if (address > file_size or size > file_size - address) {
                throw Exception(chunk + " is stored in " + std::to_string(size) +
                                " bytes, past the end of its file");
            }
            const hsize_t whole = chunk_stored_bytes(chunk_bytes, ids, filter_mask);
            if (whole != 0 and size != whole) {
                throw Exception(chunk + " is stored in " + std::to_string(size) + " bytes, but " +
                                (ids.empty() ? "an unfiltered chunk takes "
                                             : "without its compression it takes ") +
                                std::to_string(whole));
            }
        }
        return;
    }
    // The chunks' sizes summed (0 is also the library's answer on failure).
    const hsize_t stored = H5Dget_storage_size(dataset);
    if (stored > file_size) {
        throw Exception("the " + std::to_string(allocated) +
                        " chunks of the dataset are stored in " + std::to_string(stored) +
                        " bytes, more than its file holds");
    }
    if (ids.empty() and
        (chunk_bytes > UINT64_MAX / allocated or stored != allocated * chunk_bytes)) {
        throw Exception("the " + std::to_string(allocated) +
                        " chunks of the dataset are stored in " + std::to_string(stored) +
                        " bytes, but unfiltered they take " + std::to_string(chunk_bytes) +
                        " each");
    }
}

// Exponents of up to 16 bits: every floating-point type in use has at most 15. The library's
// conversion of a float to an integer takes a buffer of 2^(exponent bits) / 8 bytes, into
// which it copies the mantissa.
constexpr std::size_t widest_exponent = 16;

// What is wrong with the bits of the number type `type_id`, or an empty text when they fit.
std::string number_bits_fault(hid_t type_id) {
    const H5T_class_t cls = Util::wrap(H5Tget_class, type_id);
    if (cls == H5T_ENUM) {
        // An enumeration converts as the integers it is made of.
        HDF_Object_Holder base(Util::wrap(H5Tget_super, type_id), Util::wrapped_closer(H5Tclose));
        return number_bits_fault(base.id);
    }
    if (cls != H5T_INTEGER and cls != H5T_FLOAT) {
        return "";
    }
    const std::size_t size = Util::wrap(H5Tget_size, type_id);
    // 0 is also the library's answer on failure: either way no bit can be converted.
    const std::size_t precision = H5Tget_precision(type_id);
    const std::size_t offset = static_cast<std::size_t>(Util::wrap(H5Tget_offset, type_id));
    const std::string in_precision =
        " lies outside its precision of " + std::to_string(precision) + " bits";
    if (precision == 0) {
        return "its precision is 0 bits";
    }
    // Computed so that no sum can wrap around.
    if (size > SIZE_MAX / 8 or offset > 8 * size or precision > 8 * size - offset) {
        return "its " + std::to_string(precision) + " bits from bit " + std::to_string(offset) +
               " pass its " + std::to_string(size) + " bytes";
    }
    if (cls == H5T_INTEGER) {
        return "";
    }
    std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    Util::wrap(H5Tget_fields, type_id, &spos, &epos, &esize, &mpos, &msize);
    auto bits = [](std::size_t pos, std::size_t n) {
        return "(bits " + std::to_string(pos) + " to " + std::to_string(pos + n - 1) + ")";
    };
    // Each field is at most 255 bits from at most bit 255 (a byte each in the type message).
    if (spos >= precision) {
        return "its sign bit " + std::to_string(spos) + in_precision;
    }
    if (esize == 0 or esize > widest_exponent) {
        return "its exponent has " + std::to_string(esize) + " bits; a conversion takes 1 to " +
               std::to_string(widest_exponent);
    }
    if (epos + esize > precision) {
        return "its exponent " + bits(epos, esize) + in_precision;
    }
    if (msize == 0 or msize > (std::size_t(1) << esize)) {
        return "its mantissa has " + std::to_string(msize) + " bits; with an exponent of " +
               std::to_string(esize) + " bits a conversion takes 1 to " +
               std::to_string(std::size_t(1) << esize);
    }
    if (mpos + msize > precision) {
        return "its mantissa " + bits(mpos, msize) + in_precision;
    }
    auto inside = [](std::size_t bit, std::size_t pos, std::size_t n) {
        return bit >= pos and bit < pos + n;
    };
    if (inside(spos, epos, esize) or inside(spos, mpos, msize) or
        (epos < mpos + msize and mpos < epos + esize)) {
        return "its sign, exponent and mantissa overlap";
    }
    if (H5Tget_norm(type_id) == H5T_NORM_ERROR) {
        return "its mantissa's normalisation is unknown";
    }
    return "";
}

}  // namespace

void check_number_bits(hid_t type_id, const std::string& subject) {
    const std::string fault = number_bits_fault(type_id);
    if (not fault.empty()) {
        throw Exception(subject + " has a number type whose bits do not fit its bytes: " + fault);
    }
}

File_Size_Loan::File_Size_Loan(hsize_t* size) : _previous(lent_file_size) {
    lent_file_size = size;
}

File_Size_Loan::~File_Size_Loan() {
    lent_file_size = _previous;
}

Reader_Base::Reader_Base(hid_t obj, const std::string& name)
    : dspace_class(H5S_NO_CLASS),
      dspace_size(0),
      file_dtype_class(H5T_NO_CLASS),
      file_dtype_is_vlen_str(0),
      file_dtype_size(0),
      is_ds(false) {
    HDF_Object_Holder dcpl;  // a dataset's creation properties: where and how its data lie
    const htri_t have_attribute =
        Util::wrap(H5Aexists_by_name, obj, ".", name.c_str(), Util::link_access_plist());
    is_ds = not(have_attribute > 0);
    if (is_ds) {
        obj_id.load(Util::wrap(H5Dopen2, obj, name.c_str(), Util::dataset_access_plist()),
                    Util::wrapped_closer(H5Dclose));
        dcpl.load(Util::wrap(H5Dget_create_plist, obj_id.id), Util::wrapped_closer(H5Pclose));
        check_data_in_file(dcpl.id);
        dspace_id.load(Util::wrap(H5Dget_space, obj_id.id), Util::wrapped_closer(H5Sclose));
        file_dtype_id.load(Util::wrap(H5Dget_type, obj_id.id), Util::wrapped_closer(H5Tclose));
        reader = [this](hid_t mem_type_id, void* buf) {
            // The library refuses a null buffer even when there is nothing to read.
            YHDF5_TOOLS_ASSERT(buf != nullptr or dspace_size == 0);
            char no_data = 0;
            Util::wrap(H5Dread, obj_id.id, mem_type_id, H5S_ALL, H5S_ALL,
                       Util::transfer_plist(mem_type_id, file_dtype_size, dspace_size),
                       buf != nullptr ? buf : &no_data);
        };
    } else {
        obj_id.load(Util::wrap(H5Aopen, obj, name.c_str(), H5P_DEFAULT),
                    Util::wrapped_closer(H5Aclose));
        dspace_id.load(Util::wrap(H5Aget_space, obj_id.id), Util::wrapped_closer(H5Sclose));
        file_dtype_id.load(Util::wrap(H5Aget_type, obj_id.id), Util::wrapped_closer(H5Tclose));
        reader = [this](hid_t mem_type_id, void* buf) {
            YHDF5_TOOLS_ASSERT(buf != nullptr or dspace_size == 0);
            char no_data = 0;
            Util::wrap(H5Aread, obj_id.id, mem_type_id, buf != nullptr ? buf : &no_data);
        };
    }
    dspace_class = Util::wrap(H5Sget_simple_extent_type, dspace_id.id);
    if (dspace_class == H5S_SCALAR) {
        dspace_size = 1;
    } else if (dspace_class == H5S_SIMPLE) {
        const int rank = Util::wrap(H5Sget_simple_extent_ndims, dspace_id.id);
        if (rank != 1) {
            throw Exception("reading multi-dimensional extents is not supported");
        }
        Util::wrap(H5Sget_simple_extent_dims, dspace_id.id, &dspace_size, nullptr);
    } else {
        throw Exception("reading dataspaces other than SCALAR and SIMPLE is not supported");
    }
    file_dtype_class = Util::wrap(H5Tget_class, file_dtype_id.id);
    if (file_dtype_class == H5T_STRING) {
        file_dtype_is_vlen_str = Util::wrap(H5Tis_variable_str, file_dtype_id.id);
    }
    file_dtype_size = Util::wrap(H5Tget_size, file_dtype_id.id);
    std::vector<H5Z_filter_t> filter_ids;
    const Filters filters = is_ds ? check_filters(dcpl.id, filter_ids) : Filters::none;
    const bool chunked = is_ds and Util::wrap(H5Pget_layout, dcpl.id) == H5D_CHUNKED;
    if (chunked) {
        // Chunks of another rank than the data's are damage (no writer can make them); the
        // library reads them by sizes that have nothing to do with the file and can take all
        // of the machine's memory for one element.
        const int space_rank = dspace_class == H5S_SIMPLE ? 1 : 0;
        const int chunk_rank = Util::wrap(H5Pget_chunk, dcpl.id, 0, nullptr);
        if (chunk_rank != space_rank) {
            throw Exception("dataset is stored in chunks of rank " + std::to_string(chunk_rank) +
                            ", but its dataspace has rank " + std::to_string(space_rank));
        }
        if (dspace_class == H5S_SIMPLE) {
            Util::wrap(H5Pget_chunk, dcpl.id, 1, &chunk_rows);
        }
    }
    if (dspace_size != 0) {
        const hsize_t storable = storable_elements(obj_id.id, dcpl.id, filters, dspace_id.id,
                                                   file_dtype_id.id, file_dtype_size);
        if (dspace_size > storable) {
            throw Exception(std::string(subject()) + " declares " + std::to_string(dspace_size) +
                            " elements, but its file holds data for at most " +
                            std::to_string(storable));
        }
        if (chunked) {
            check_chunks(obj_id.id, dspace_id.id, chunk_rows, file_dtype_size, filter_ids);
        }
    }
}

void Reader_Base::limit_rows(hsize_t max_rows) {
    if (not is_ds or dspace_class != H5S_SIMPLE or dspace_size <= max_rows) {
        return;
    }
    // The file's dataspace keeps the selection of the rows to read; dspace_id becomes the
    // memory dataspace of exactly those rows, so that whatever walks the buffer afterwards
    // (vlen reclaim) sees the buffer's own shape.
    const hsize_t first = 0;
    Util::wrap(H5Sselect_hyperslab, dspace_id.id, H5S_SELECT_SET, &first, nullptr, &max_rows,
               nullptr);
    auto file_space = std::make_shared<HDF_Object_Holder>(std::move(dspace_id));
    dspace_id.load(Util::wrap(H5Screate_simple, 1, &max_rows, nullptr),
                   Util::wrapped_closer(H5Sclose));
    dspace_size = max_rows;
    reader = [this, file_space](hid_t mem_type_id, void* buf) {
        YHDF5_TOOLS_ASSERT(buf != nullptr or dspace_size == 0);
        if (dspace_size == 0) {
            return;
        }
        Util::wrap(H5Dread, obj_id.id, mem_type_id, dspace_id.id, file_space->id,
                   Util::transfer_plist(mem_type_id, file_dtype_size, dspace_size), buf);
    };
}

void Reader_Base::read_rows(hid_t mem_type_id, hsize_t first, hsize_t count, void* buf) const {
    YHDF5_TOOLS_ASSERT(is_ds and dspace_class == H5S_SIMPLE and buf != nullptr);
    HDF_Object_Holder file_space(Util::wrap(H5Dget_space, obj_id.id),
                                 Util::wrapped_closer(H5Sclose));
    Util::wrap(H5Sselect_hyperslab, file_space.id, H5S_SELECT_SET, &first, nullptr, &count,
               nullptr);
    HDF_Object_Holder mem_space(Util::wrap(H5Screate_simple, 1, &count, nullptr),
                                Util::wrapped_closer(H5Sclose));
    Util::wrap(H5Dread, obj_id.id, mem_type_id, mem_space.id, file_space.id, H5P_DEFAULT, buf);
}

namespace {

// Releases the strings of a variable-length read. reclaim() reports a failure; the destructor
// (reached only when the read is abandoned) cannot, and drops it.
class Vlen_Reclaimer {
  public:
    Vlen_Reclaimer(hid_t mem_type_id, hid_t dspace_id, void* buf)
        : _mem_type_id(mem_type_id), _dspace_id(dspace_id), _buf(buf) {}
    Vlen_Reclaimer(const Vlen_Reclaimer&) = delete;
    Vlen_Reclaimer& operator=(const Vlen_Reclaimer&) = delete;
    ~Vlen_Reclaimer() {
        if (not _done) {
            H5Dvlen_reclaim(_mem_type_id, _dspace_id, H5P_DEFAULT, _buf);
        }
    }
    void reclaim() {
        _done = true;
        Util::wrap(H5Dvlen_reclaim, _mem_type_id, _dspace_id, H5P_DEFAULT, _buf);
    }

  private:
    hid_t _mem_type_id;
    hid_t _dspace_id;
    void* _buf;
    bool _done = false;
};

// n elements of `size` bytes each, refusing sizes that do not fit in memory's address range.
std::size_t buffer_size(hsize_t n, std::size_t size) {
    if (size != 0 and n > SIZE_MAX / size) {
        throw_allocation_failure();
    }
    return static_cast<std::size_t>(n) * size;
}

template <typename N>
void read_numbers_as_text(Reader_Base& reader_base, const Compound_Map::member_path_type* path,
                          std::vector<std::string>& res) {
    HDF_Object_Holder leaf(get_mem_type<N>::id(), nullptr);
    HDF_Object_Holder mem_type =
        path != nullptr ? Compound_Map::build_flat_type(*path, leaf.id) : std::move(leaf);
    std::vector<N> values(reader_base.dspace_size);
    reader_base.reader(mem_type.id, values.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::ostringstream oss;
        oss << values[i];
        res[i] = oss.str();
    }
}

}  // namespace

std::vector<std::string> String_reader::operator()(
    Reader_Base& reader_base, const Compound_Map::member_path_type* mptr_l_ptr) const {
    const hsize_t n = reader_base.dspace_size;
    std::vector<std::string> res(n);
    if ((mptr_l_ptr != nullptr) != (reader_base.file_dtype_class == H5T_COMPOUND)) {
        throw Exception(
            "(mptr_l_ptr != nullptr) == (reader_base.file_dtype_class == H5T_COMPOUND)");
    }
    HDF_Object_Holder member_type;
    hid_t file_stype_id = reader_base.file_dtype_id.id;
    if (mptr_l_ptr != nullptr) {
        member_type = Compound_Map::get_compound_member(reader_base.file_dtype_id.id, *mptr_l_ptr);
        file_stype_id = member_type.id;
    }
    // With a member path, the leaf type is wrapped so that the read fills only that member.
    auto as_mem_type = [mptr_l_ptr](HDF_Object_Holder& leaf) {
        return mptr_l_ptr != nullptr ? Compound_Map::build_flat_type(*mptr_l_ptr, leaf.id)
                                     : std::move(leaf);
    };
    const H5T_class_t file_stype_class = Util::wrap(H5Tget_class, file_stype_id);
    // A member's bits were checked with the other mapped members (Member_Types).
    if (mptr_l_ptr == nullptr) {
        check_number_bits(file_stype_id, reader_base.subject());
    }
    if (file_stype_class == H5T_STRING and Util::wrap(H5Tis_variable_str, file_stype_id) > 0) {
        HDF_Object_Holder leaf = Util::make_str_type(-1);
        Util::use_stored_cset(leaf.id, file_stype_id);
        HDF_Object_Holder mem_type = as_mem_type(leaf);
        std::vector<char*> buf(std::max<hsize_t>(n, 1), nullptr);
        Vlen_Reclaimer reclaimer(mem_type.id, reader_base.dspace_id.id, buf.data());
        reader_base.reader(mem_type.id, buf.data());
        for (hsize_t i = 0; i < n; ++i) {
            if (buf[i] == nullptr) {
                throw Exception("read did not fill buffer");
            }
            res[i] = buf[i];
        }
        reclaimer.reclaim();
    } else if (file_stype_class == H5T_STRING) {
        const std::size_t s = Util::wrap(H5Tget_size, file_stype_id);
        const std::size_t stride = s + 1;
        HDF_Object_Holder leaf = Util::make_str_type(static_cast<long long>(stride));
        Util::use_stored_cset(leaf.id, file_stype_id);
        HDF_Object_Holder mem_type = as_mem_type(leaf);
        std::vector<char> buf(std::max<std::size_t>(buffer_size(n, stride), 1), '\0');
        reader_base.reader(mem_type.id, buf.data());
        for (hsize_t i = 0; i < n; ++i) {
            std::string text(&buf[i * stride], s);
            while (not text.empty() and text.back() == '\0') {
                text.pop_back();
            }
            res[i] = std::move(text);
        }
    } else if (file_stype_class == H5T_INTEGER) {
        if (Util::wrap(H5Tget_sign, file_stype_id) == H5T_SGN_NONE) {
            read_numbers_as_text<unsigned long long>(reader_base, mptr_l_ptr, res);
        } else {
            read_numbers_as_text<long long>(reader_base, mptr_l_ptr, res);
        }
    } else if (file_stype_class == H5T_FLOAT) {
        read_numbers_as_text<double>(reader_base, mptr_l_ptr, res);
    }
    // Enumerations, bitfields, opaque, references, arrays, sequences and times read as empty
    // texts.
    return res;
}

void Reader<std::string>::operator()(hid_t obj_id, const std::string& name,
                                     std::string& dest) const {
    Reader_Base reader_base(obj_id, name);
    if (reader_base.dspace_size == 1) {
        dest = String_reader()(reader_base, nullptr)[0];
        return;
    }
    if (reader_base.file_dtype_class == H5T_STRING and reader_base.file_dtype_is_vlen_str == 0 and
        reader_base.file_dtype_size == 1) {
        // One character per element. Read with the file's own type, so the stored bytes arrive
        // unchanged: a zero-terminated 1-byte type would leave no room for the character.
        std::string chars(reader_base.dspace_size, '\0');
        reader_base.reader(reader_base.file_dtype_id.id, &chars[0]);
        dest = std::move(chars);
        return;
    }
    throw Exception("reading scalar, but dataspace size is not 1");
}

namespace {

// A destination that already holds the alternative keeps its storage: the read overwrites
// every element, and a caller that reuses its Number_Vector pays for no new memory. After a
// failure every element is reset.
template <std::size_t I>
void read_numbers(Reader_Base& reader_base, Number_Vector& dest) {
    if (dest.index() != I) {
        dest.emplace<I>();
    }
    auto& v = std::get<I>(dest);
    using T = typename std::decay_t<decltype(v)>::value_type;
    v.resize(reader_base.dspace_size);
    try {
        Reader_helper<1, T>()(reader_base, v.data());
    } catch (...) {
        std::fill(v.begin(), v.end(), T{});
        throw;
    }
}

}  // namespace

void Reader<Number_Vector>::operator()(hid_t obj_id, const std::string& name,
                                       Number_Vector& dest) const {
    Reader_Base reader_base(obj_id, name);
    if (reader_base.file_dtype_class == H5T_INTEGER) {
        const bool is_signed =
            Util::wrap(H5Tget_sign, reader_base.file_dtype_id.id) != H5T_SGN_NONE;
        // Up to 16 bits the samples keep their 16-bit type: no widening, and half the memory.
        if (reader_base.file_dtype_size <= 2) {
            is_signed ? read_numbers<0>(reader_base, dest) : read_numbers<1>(reader_base, dest);
        } else {
            is_signed ? read_numbers<2>(reader_base, dest) : read_numbers<3>(reader_base, dest);
        }
    } else if (reader_base.file_dtype_class == H5T_FLOAT) {
        read_numbers<4>(reader_base, dest);
    } else {
        read_numbers<1>(reader_base, dest);
    }
}

bool map_covers_record(const Compound_Map& cm, std::size_t record_size) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& entry : cm.get_member_ptr_list()) {
        const Compound_Member_Description* leaf = entry.first.back();
        std::size_t size = sizeof(std::string);
        if (leaf->is_numeric()) {
            size = H5Tget_size(leaf->numeric_type_id);
        } else if (leaf->is_char_array()) {
            size = leaf->char_array_size;
        }
        ranges.emplace_back(entry.second, entry.second + size);
    }
    std::sort(ranges.begin(), ranges.end());
    std::size_t covered = 0;
    for (const auto& r : ranges) {
        if (r.first > covered) {
            return false;
        }
        covered = std::max(covered, r.second);
    }
    return covered >= record_size;
}

namespace {

// Char arrays read directly over fixed-length strings, with the strings' character set.
using Stored_Csets = std::map<const Compound_Member_Description*, H5T_cset_t>;

// Notes, from the file's types of the mapped members (Member_Types), the members read
// as text and the stored character sets of the char arrays read directly.
void mark_text_members(const Compound_Map::member_ptr_list_type& l,
                       const std::vector<HDF_Object_Holder>& member_types,
                       std::set<const Compound_Member_Description*>& read_as_text,
                       Stored_Csets& stored_csets) {
    for (std::size_t k = 0; k < l.size(); ++k) {
        const Compound_Member_Description* leaf = l[k].first.back();
        const hid_t file_member_type = member_types[k].id;
        if (leaf->is_string()) {
            read_as_text.insert(leaf);
        } else if (leaf->is_char_array() and
                   Util::wrap(H5Tget_class, file_member_type) == H5T_STRING) {
            if (Util::wrap(H5Tis_variable_str, file_member_type) > 0) {
                read_as_text.insert(leaf);
            } else {
                stored_csets[leaf] = Util::wrap(H5Tget_cset, file_member_type);
            }
        }
    }
}

}  // namespace

Member_Types::Member_Types(const Reader_Base& reader_base,
                           const Compound_Map::member_ptr_list_type& l) {
    types.reserve(l.size());
    for (const auto& entry : l) {
        types.push_back(
            Compound_Map::get_compound_member(reader_base.file_dtype_id.id, entry.first));
    }
    // Every mapped member is converted, by the library or by the layer (which converts only
    // standard forms): none before each one's bits are known to fit. Members that the map
    // does not name are never converted.
    for (std::size_t k = 0; k < l.size(); ++k) {
        std::string name;
        for (const Compound_Member_Description* e : l[k].first) {
            name += (name.empty() ? "" : ".") + e->name;
        }
        check_number_bits(types[k].id, "member \"" + name + "\"");
    }
}

Member_Types::~Member_Types() noexcept(false) {
    // One at a time, outside the vector's (non-throwing) destructor, so that a failed close
    // can still be reported.
    for (HDF_Object_Holder& t : types) {
        HDF_Object_Holder to_close(std::move(t));
    }
}

void read_records(Reader_Base& reader_base, void* dest, std::size_t record_size,
                  const Compound_Map& cm) {
    const Compound_Map::member_ptr_list_type l = cm.get_member_ptr_list();
    // The stored layout first, whichever way the rows are then converted.
    Stored_Rows rows(reader_base, l);
    // The check pass: every mapped member must be in the file's type.
    const Member_Types member_types(reader_base, l);
    if (rows.plan(member_types.types)) {
        rows.convert(dest, record_size);
        return;
    }
    std::set<const Compound_Member_Description*> read_as_text;
    Stored_Csets stored_csets;
    mark_text_members(l, member_types.types, read_as_text, stored_csets);
    HDF_Object_Holder mem_type = cm.build_type(
        record_size,
        [&read_as_text](const Compound_Member_Description& e) {
            return read_as_text.count(&e) == 0;
        },
        true,
        [&stored_csets](const Compound_Member_Description& e, hid_t type) {
            const auto it = stored_csets.find(&e);
            if (it != stored_csets.end()) {
                Util::wrap(H5Tset_cset, type, it->second);
            }
        });
    if (mem_type.id != 0) {
        reader_base.reader(mem_type.id, dest);
    }
    char* const records = static_cast<char*>(dest);
    for (const auto& entry : l) {
        const Compound_Member_Description* leaf = entry.first.back();
        if (read_as_text.count(leaf) == 0) {
            continue;
        }
        std::vector<std::string> texts = String_reader()(reader_base, &entry.first);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            char* const member = records + i * record_size + entry.second;
            if (leaf->is_char_array()) {
                std::memset(member, 0, leaf->char_array_size);
                std::memcpy(member, texts[i].data(),
                            std::min(leaf->char_array_size - 1, texts[i].size()));
            } else {
                *reinterpret_cast<std::string*>(member) = std::move(texts[i]);
            }
        }
    }
}

}  // namespace detail

bool yFile::read_first_rows_member(const std::string& loc_full_name, hsize_t max_rows,
                                   const Compound_Map& cm, std::size_t member,
                                   std::vector<double>& dest, hsize_t* full_size) const {
    bool res = false;
    read_object(loc_full_name, [&](hid_t parent_id, const std::string& name) {
        detail::Reader_Base reader_base(parent_id, name);
        *full_size = reader_base.dspace_size;
        reader_base.limit_rows(max_rows);
        res = detail::read_member_in_blocks(reader_base, cm, member, dest);
    });
    return res;
}

// ---------------------------------------------------------------------------------------------
// Files and path queries

using detail::HDF_Object_Holder;
using detail::Util;

namespace {

void close_file(hid_t file_id, const std::string& file_name) {
    if (H5Fclose(file_id) < 0) {
        throw Exception(file_name + ": error in H5Fclose");
    }
}

// A name that leads through an external link answers as not existing: the link is not
// followed (the access lists refuse it) and the refusal is not a failure of the query.
template <typename Function>
bool exists_in_file(Function f, hid_t loc_id, const std::string& name) {
    Util::take_refused_external_link();
    try {
        return Util::wrap(f, loc_id, name.c_str(), Util::link_access_plist()) > 0;
    } catch (const Exception&) {
        if (Util::take_refused_external_link()) {
            return false;
        }
        throw;
    }
}

// The type of the object `name` of loc_id; its opened object is left in `keep` when not null.
H5O_type_t object_type(hid_t loc_id, const char* name, HDF_Object_Holder* keep) {
    HDF_Object_Holder obj_id(Util::wrap(H5Oopen, loc_id, name, Util::link_access_plist()),
                             Util::wrapped_closer(H5Oclose));
    H5O_info_t info;
    Util::wrap(H5Oget_info, obj_id.id, &info);
    if (keep != nullptr) {
        *keep = std::move(obj_id);
    }
    return info.type;
}

constexpr int no_link = -2;
constexpr int no_object = -1;

}  // namespace

int yFile::object_kind(const std::string& loc_full_name, hid_t parent_id,
                       detail::HDF_Object_Holder* keep) const {
    auto it = _object_kinds.find(loc_full_name);
    if (it != _object_kinds.end()) {
        return it->second;
    }
    // Asked of the group that holds the link when it is open (the same answers, without
    // walking the path from the root again), else of the file by the full name.
    const std::size_t slash = loc_full_name.rfind('/');
    const char* leaf = loc_full_name.c_str() + slash + 1;
    const bool relative = parent_id > 0 and *leaf != '\0' and std::strcmp(leaf, ".") != 0;
    const hid_t loc_id = relative ? parent_id : _file_id;
    const std::string& name = relative ? std::string(leaf) : loc_full_name;
    int kind;
    // The root group has no link of its own to look for.
    if (loc_full_name != "/" and not exists_in_file(H5Lexists, loc_id, name)) {
        kind = no_link;
    } else if (not exists_in_file(H5Oexists_by_name, loc_id, name)) {
        kind = no_object;
    } else {
        HDF_Object_Holder opened;
        kind = object_type(loc_id, name.c_str(), &opened);
        if (keep != nullptr and kind == H5O_TYPE_GROUP) {
            *keep = std::move(opened);
        }
    }
    _object_kinds.emplace(loc_full_name, kind);
    return kind;
}

bool yFile::walk(const std::string& full_path_name, detail::HDF_Object_Holder* last) const {
    YHDF5_TOOLS_ASSERT(is_open());
    YHDF5_TOOLS_ASSERT(not full_path_name.empty() and full_path_name[0] == '/' and
                       full_path_name[full_path_name.size() - 1] == '/');
    Exception::active_path() = full_path_name;
    // The group of the prefix just looked up, when this walk opened it.
    HDF_Object_Holder parent;
    for (std::size_t pos = full_path_name.find('/', 1); pos != std::string::npos;
         pos = full_path_name.find('/', pos + 1)) {
        HDF_Object_Holder group;
        if (object_kind(full_path_name.substr(0, pos), parent.id, &group) != H5O_TYPE_GROUP) {
            return false;
        }
        parent = std::move(group);
    }
    if (last != nullptr) {
        *last = std::move(parent);
    }
    return true;
}

yFile::~yFile() {
    if (is_open()) {
        // Nobody can be told here: a failed close is dropped and the identifier forgotten.
        H5Fclose(_file_id);
        _file_id = 0;
    }
}

void yFile::open(const std::string& file_name, bool rw) {
    YHDF5_TOOLS_ASSERT(not is_open());
    _file_name = file_name;
    _rw = rw;
    _object_kinds.clear();
    _group_attributes.clear();
    _file_size = 0;
    // The name may no longer be what it was when the file was found (a file replaced by a
    // FIFO would block the open for ever): only regular files are opened. A name that cannot
    // be examined is left to the library, which fails on it as before.
    struct stat st;
    if (::stat(file_name.c_str(), &st) == 0 and not S_ISREG(st.st_mode)) {
        throw Exception(file_name + ": not a regular file");
    }
    _file_id = H5Fopen(file_name.c_str(), rw ? H5F_ACC_RDWR : H5F_ACC_RDONLY, H5P_DEFAULT);
    if (not(_file_id > 0)) {
        throw Exception(file_name + ": error in H5Fopen");
    }
}

void yFile::close() {
    YHDF5_TOOLS_ASSERT(is_open());
    YHDF5_TOOLS_ASSERT(H5Fget_obj_count(_file_id, H5F_OBJ_ALL | H5F_OBJ_LOCAL) == 1);
    // The library tears the file down even when its close fails, leaving an identifier that
    // must not be used or closed again (a second close crashes): the handle gives it up.
    const hid_t file_id = _file_id;
    _file_id = 0;
    _object_kinds.clear();
    _group_attributes.clear();
    _file_size = 0;
    close_file(file_id, _file_name);
    _file_name.clear();
}

bool yFile::is_valid_file(const std::string& name) {
    // Only regular files: opening a FIFO or a device could block or have effects.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 or not S_ISREG(st.st_mode)) {
        return false;
    }
    {
        std::ifstream ifs(name, std::ios_base::in | std::ios_base::binary);
        if (ifs.fail() or ifs.bad()) {
            return false;
        }
        ifs.peek();
        if (ifs.fail() or ifs.bad()) {
            return false;
        }
    }
    if (H5Fis_hdf5(name.c_str()) <= 0) {
        return false;
    }
    const hid_t file_id = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file_id <= 0) {
        return false;
    }
    close_file(file_id, name);
    return true;
}

std::pair<std::string, std::string> yFile::split_full_name(const std::string& name) {
    const std::size_t pos = name.rfind('/');
    if (pos == std::string::npos) {
        return std::make_pair(std::string(), name);
    }
    return std::make_pair(name.substr(0, pos + 1), name.substr(pos + 1));
}

bool yFile::path_exists(const std::string& full_path_name) const {
    return walk(full_path_name, nullptr);
}

bool yFile::check_object_type(const std::string& loc_full_name, H5O_type_t type_id) const {
    return object_kind(loc_full_name, 0, nullptr) == type_id;
}

bool yFile::group_exists(const std::string& loc_full_name) const {
    YHDF5_TOOLS_ASSERT(is_open());
    YHDF5_TOOLS_ASSERT(not loc_full_name.empty() and loc_full_name[0] == '/');
    const auto names = split_full_name(loc_full_name);
    HDF_Object_Holder parent;
    return walk(names.first, &parent) and
           object_kind(loc_full_name, parent.id, nullptr) == H5O_TYPE_GROUP;
}

bool yFile::dataset_exists(const std::string& loc_full_name) const {
    YHDF5_TOOLS_ASSERT(is_open());
    YHDF5_TOOLS_ASSERT(not loc_full_name.empty() and loc_full_name[0] == '/');
    const auto names = split_full_name(loc_full_name);
    HDF_Object_Holder parent;
    return walk(names.first, &parent) and
           object_kind(loc_full_name, parent.id, nullptr) == H5O_TYPE_DATASET;
}

bool yFile::attribute_exists(const std::string& loc_full_name) const {
    YHDF5_TOOLS_ASSERT(is_open());
    YHDF5_TOOLS_ASSERT(not loc_full_name.empty() and loc_full_name[0] == '/');
    const auto names = split_full_name(loc_full_name);
    HDF_Object_Holder parent;
    if (not walk(names.first, &parent)) {
        return false;
    }
    auto it = _group_attributes.find(loc_full_name);
    if (it != _group_attributes.end()) {
        return it->second;
    }
    const htri_t res =
        parent.id > 0
            ? H5Aexists_by_name(parent.id, ".", names.second.c_str(), Util::link_access_plist())
            : H5Aexists_by_name(_file_id, names.first.c_str(), names.second.c_str(),
                                Util::link_access_plist());
    if (res < 0) {
        throw Exception("error in H5Aexists_by_name");
    }
    _group_attributes.emplace(loc_full_name, res > 0);
    return res > 0;
}

bool yFile::exists(const std::string& loc_full_name) const {
    return attribute_exists(loc_full_name) or dataset_exists(loc_full_name);
}

namespace {

// Names gathered by one pass of the library's iteration. A callback must not throw into the
// library: a failed allocation is kept and stops the iteration.
struct Name_Collector {
    std::vector<std::string>& names;
    bool out_of_memory = false;

    herr_t add(const char* name) noexcept {
        try {
            names.emplace_back(name);
            return 0;
        } catch (...) {
            out_of_memory = true;
            return -1;
        }
    }
};

herr_t collect_link_name(hid_t, const char* name, const H5L_info_t*, void* collector) {
    return static_cast<Name_Collector*>(collector)->add(name);
}

herr_t collect_attribute_name(hid_t, const char* name, const H5A_info_t*, void* collector) {
    return static_cast<Name_Collector*>(collector)->add(name);
}

// Ends a listing of `expected` names: reports a failed iteration under the name of the call
// that reads one name by its index (the listing's failures keep the texts they have always
// had), as does a listing that found fewer names than the object declares; of more, only the
// first `expected` count, as reading them by index would give.
void finish_listing(herr_t iterated, Name_Collector& collector, hsize_t expected,
                    const char* name_call) {
    if (collector.out_of_memory) {
        detail::throw_allocation_failure();
    }
    if (iterated < 0 or collector.names.size() < expected) {
        throw Exception(std::string("error in ") + name_call);
    }
    collector.names.resize(static_cast<std::size_t>(expected));
}

}  // namespace

// Both listings take every name in one pass of the library's iteration, in the order that
// reading the names by index gives (the name index, native order): asking for each name by
// its index makes the library rebuild its table of names on every call, which is quadratic.
std::vector<std::string> yFile::list_group(const std::string& group_full_name) const {
    Exception::active_path() = group_full_name;
    if (not group_exists(group_full_name)) {
        throw Exception("group_exists(group_full_name)");
    }
    std::vector<std::string> res;
    guard_allocation([&]() {
        HDF_Object_Holder group_id(
            Util::wrap(H5Gopen2, _file_id, group_full_name.c_str(), Util::group_access_plist()),
            Util::wrapped_closer(H5Gclose));
        H5G_info_t info;
        Util::wrap(H5Gget_info, group_id.id, &info);
        // The count is the file's word: it bounds nothing allocated.
        Name_Collector collector{res};
        hsize_t idx = 0;
        const herr_t iterated = H5Literate(group_id.id, H5_INDEX_NAME, H5_ITER_NATIVE, &idx,
                                           collect_link_name, &collector);
        finish_listing(iterated, collector, info.nlinks, "H5Lget_name_by_idx");
    });
    return res;
}

std::vector<std::string> yFile::get_attr_list(const std::string& loc_full_name) const {
    return get_attr_list(loc_full_name, nullptr);
}

std::vector<std::string> yFile::get_attr_list(const std::string& loc_full_name,
                                              HDF_Object_Holder* keep) const {
    Exception::active_path() = loc_full_name;
    if (not(group_exists(loc_full_name) or dataset_exists(loc_full_name))) {
        throw Exception("group_exists(loc_full_name) or dataset_exists(loc_full_name)");
    }
    std::vector<std::string> res;
    guard_allocation([&]() {
        HDF_Object_Holder obj_id(
            Util::wrap(H5Oopen, _file_id, loc_full_name.c_str(), Util::link_access_plist()),
            Util::wrapped_closer(H5Oclose));
        H5O_info_t info;
        Util::wrap(H5Oget_info, obj_id.id, &info);
        Name_Collector collector{res};
        hsize_t idx = 0;
        const herr_t iterated = H5Aiterate2(obj_id.id, H5_INDEX_NAME, H5_ITER_NATIVE, &idx,
                                            collect_attribute_name, &collector);
        finish_listing(iterated, collector, info.num_attrs, "H5Aget_name_by_idx");
        if (keep != nullptr) {
            *keep = std::move(obj_id);
        }
    });
    return res;
}

std::vector<std::string> yFile::get_struct_members(const std::string& loc_full_name) const {
    return get_struct_members(loc_full_name, nullptr);
}

std::vector<std::string> yFile::get_struct_members(const std::string& loc_full_name,
                                                   detail::HDF_Object_Holder* keep) const {
    Exception::active_path() = loc_full_name;
    if (not(attribute_exists(loc_full_name) or dataset_exists(loc_full_name))) {
        throw Exception("attribute_exists(loc_full_name) or dataset_exists(loc_full_name)");
    }
    HDF_Object_Holder obj_id;
    HDF_Object_Holder dtype_id;
    if (attribute_exists(loc_full_name)) {
        const auto names = split_full_name(loc_full_name);
        obj_id.load(Util::wrap(H5Aopen_by_name, _file_id, names.first.c_str(), names.second.c_str(),
                               H5P_DEFAULT, Util::link_access_plist()),
                    Util::wrapped_closer(H5Aclose));
        dtype_id.load(Util::wrap(H5Aget_type, obj_id.id), Util::wrapped_closer(H5Tclose));
    } else {
        obj_id.load(Util::wrap(H5Oopen, _file_id, loc_full_name.c_str(), Util::link_access_plist()),
                    Util::wrapped_closer(H5Oclose));
        dtype_id.load(Util::wrap(H5Dget_type, obj_id.id), Util::wrapped_closer(H5Tclose));
    }
    std::vector<std::string> res;
    if (Util::wrap(H5Tget_class, dtype_id.id) == H5T_COMPOUND) {
        const int n = Util::wrap(H5Tget_nmembers, dtype_id.id);
        guard_allocation([&]() {
            for (int i = 0; i < n; ++i) {
                std::unique_ptr<char, herr_t (*)(void*)> name(
                    Util::wrap(H5Tget_member_name, dtype_id.id, static_cast<unsigned>(i)),
                    H5free_memory);
                res.emplace_back(name.get());
            }
        });
    }
    if (keep != nullptr) {
        *keep = std::move(obj_id);
    }
    return res;
}

bool yFile::is_signed_integer(const std::string& loc_full_name) const {
    Exception::active_path() = loc_full_name;
    HDF_Object_Holder obj_id;
    HDF_Object_Holder dtype_id;
    if (attribute_exists(loc_full_name)) {
        const auto names = split_full_name(loc_full_name);
        obj_id.load(Util::wrap(H5Aopen_by_name, _file_id, names.first.c_str(), names.second.c_str(),
                               H5P_DEFAULT, Util::link_access_plist()),
                    Util::wrapped_closer(H5Aclose));
        dtype_id.load(Util::wrap(H5Aget_type, obj_id.id), Util::wrapped_closer(H5Tclose));
    } else if (dataset_exists(loc_full_name)) {
        obj_id.load(Util::wrap(H5Oopen, _file_id, loc_full_name.c_str(), Util::link_access_plist()),
                    Util::wrapped_closer(H5Oclose));
        dtype_id.load(Util::wrap(H5Dget_type, obj_id.id), Util::wrapped_closer(H5Tclose));
    } else {
        return false;
    }
    return Util::wrap(H5Tget_class, dtype_id.id) == H5T_INTEGER and
           Util::wrap(H5Tget_sign, dtype_id.id) == H5T_SGN_2;
}

}  // namespace yhdf5_tools
