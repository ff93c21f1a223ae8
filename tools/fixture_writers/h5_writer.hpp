// Small HDF5 files of exactly chosen shapes, for the tests of the HDF5 layer.
//
// Everything goes straight through the HDF5 C API, so a fixture says precisely which
// datatype, dataspace and link it stores: scalar, one- and three-element attributes;
// fixed-length, zero-padded and variable-length strings; signed, unsigned, floating and
// enumeration types; one- and two-dimensional, empty, scalar and null dataspaces; soft,
// dangling and external links; compound tables with any columns in any order.
//
// Paths are absolute names inside the file; a parent group is created when missing. Library
// failures throw std::runtime_error naming the call and the path. One thread at a time.
#pragma once

#include <hdf5.h>

#include <string>
#include <vector>

namespace h5_writer {

// A file created (truncated) for writing; closed when the object ends.
class File {
  public:
    explicit File(const std::string& path);
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    hid_t id() const { return _id; }
    void close();

    // Groups, with their missing parents.
    void group(const std::string& path);

    // Attributes of the object at obj_path (a group, "/" included, or a dataset). `dims`
    // empty: scalar dataspace; {n}: one-dimensional. Values are given in memory type
    // mem_type and stored as file_type.
    void attribute(const std::string& obj_path, const std::string& name, hid_t file_type,
                   hid_t mem_type, const std::vector<hsize_t>& dims, const void* data);
    void attr_double(const std::string& obj_path, const std::string& name, double v,
                     hid_t file_type = H5T_IEEE_F64LE);
    void attr_doubles(const std::string& obj_path, const std::string& name,
                      const std::vector<double>& v, hid_t file_type = H5T_IEEE_F64LE);
    void attr_int(const std::string& obj_path, const std::string& name, long long v,
                  hid_t file_type = H5T_STD_I64LE);
    void attr_uint(const std::string& obj_path, const std::string& name, unsigned long long v,
                   hid_t file_type = H5T_STD_U64LE);
    // A fixed-length string of `size` bytes holding `bytes` (padded with zero bytes), with
    // the given padding rule.
    void attr_fixed_string(const std::string& obj_path, const std::string& name,
                           const std::string& bytes, std::size_t size,
                           H5T_str_t pad = H5T_STR_NULLPAD);
    void attr_vlen_string(const std::string& obj_path, const std::string& name,
                          const std::string& text);
    void attr_vlen_strings(const std::string& obj_path, const std::string& name,
                           const std::vector<std::string>& texts);
    // A scalar enumeration attribute (members "a" = 0, "b" = 1) holding 1.
    void attr_enum(const std::string& obj_path, const std::string& name);
    // An attribute with a null dataspace.
    void attr_null(const std::string& obj_path, const std::string& name);

    // Datasets. `dims` as for attributes; data may be null for a null or empty dataspace.
    void dataset(const std::string& path, hid_t file_type, hid_t mem_type,
                 const std::vector<hsize_t>& dims, const void* data);
    void ds_ushorts(const std::string& path, const std::vector<unsigned short>& v,
                    hid_t file_type = H5T_STD_U16LE);
    void ds_doubles(const std::string& path, const std::vector<double>& v,
                    const std::vector<hsize_t>& dims, hid_t file_type = H5T_IEEE_F64LE);
    void ds_ints(const std::string& path, const std::vector<long long>& v,
                 hid_t file_type = H5T_STD_I64LE);
    void ds_null(const std::string& path, hid_t file_type = H5T_STD_I32LE);
    // Fixed-length strings of `size` bytes each (each element padded with zero bytes).
    void ds_fixed_strings(const std::string& path, const std::vector<std::string>& v,
                          std::size_t size, H5T_str_t pad = H5T_STR_NULLPAD);
    void ds_vlen_strings(const std::string& path, const std::vector<std::string>& v);
    // A chunked dataset of unsigned 16-bit values whose extent is n and nothing stored.
    void ds_unwritten_ushorts(const std::string& path, hsize_t n);
    // One-dimensional unsigned 16-bit data kept in the raw file `raw_file` (external
    // storage): n values starting at byte 0.
    void ds_external_ushorts(const std::string& path, const std::string& raw_file, hsize_t n);
    // A virtual dataset of n unsigned 16-bit values mapped from source_path in source_file.
    void ds_virtual_ushorts(const std::string& path, const std::string& source_file,
                            const std::string& source_path, hsize_t n);

    // Links: a soft link at link_path to target (which need not exist); an external link to
    // target_path in target_file.
    void soft_link(const std::string& link_path, const std::string& target);
    void external_link(const std::string& link_path, const std::string& target_file,
                       const std::string& target_path);

  private:
    hid_t parent_of(const std::string& path, std::string& leaf);
    hid_t _id;
};

// One column of a compound table or attribute. The values are given as doubles, integers or
// texts; they are stored as file_type (numbers converted by the library). A nested column
// holds further columns and is stored as a compound of their types.
struct Column {
    enum class Kind { real, integer, text, nested };
    std::string name;
    Kind kind;
    hid_t file_type;      // real and integer: a predefined type, such as H5T_IEEE_F32LE
    long long text_size;  // text: bytes of a fixed-length string, or < 0 for variable length
    std::vector<double> reals;
    std::vector<long long> integers;
    std::vector<std::string> texts;
    std::vector<Column> columns;
};

Column real_col(const std::string& name, std::vector<double> v, hid_t file_type = H5T_IEEE_F64LE);
Column int_col(const std::string& name, std::vector<long long> v, hid_t file_type = H5T_STD_I64LE);
// Variable-length strings (size < 0) or fixed-length strings of `size` bytes.
Column text_col(const std::string& name, std::vector<std::string> v, long long size = -1);
Column nested_col(const std::string& name, std::vector<Column> columns);

// A one-dimensional compound dataset with one element per row (every column of one table
// holds the same number of values), columns stored packed in the order given.
void compound_dataset(File& f, const std::string& path, const std::vector<Column>& columns);
// The same as an attribute of obj_path.
void compound_attribute(File& f, const std::string& obj_path, const std::string& name,
                        const std::vector<Column>& columns);

}  // namespace h5_writer
