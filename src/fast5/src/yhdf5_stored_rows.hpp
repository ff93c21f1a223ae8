// Tables of numbers converted by the layer itself from their stored rows.
//
// This is the one place where the layer interprets a file's bytes without the library's
// conversion: the rows of a table are read as they are stored and their mapped members
// converted here, with loops made for the standard stored forms. A file is untrusted, so
// every read of records enters through Stored_Rows, whose constructor checks the layout of
// the table's stored rows before anything of the table is read, whichever way the table is
// then converted: the library is not hardened against damaged types either.
//
// Internal to the file layer (yhdf5_tools.cpp and yhdf5_stored_rows.cpp). Threads: an object
// serves one read of one thread; the strip buffer it reads into belongs to the thread.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "yhdf5_tools.hpp"

namespace yhdf5_tools {
namespace detail {

struct Hand_Column;

class Stored_Rows {
  public:
    // Checks the stored layout of the table that reader_base has open, when `l` maps members
    // of it and its type is a compound: the row is at least one byte long, every member
    // (nested ones included) lies wholly inside the row that holds it, no two members share
    // a byte or a name. A table that fails is refused with an Exception that says what is
    // wrong (the message begins with the table's full name), before anything is read. A
    // type of another class is left to the check pass, which fails on it. Both arguments
    // must outlive the object.
    Stored_Rows(Reader_Base& reader_base, const Compound_Map::member_ptr_list_type& l);
    ~Stored_Rows();
    Stored_Rows(const Stored_Rows&) = delete;
    Stored_Rows& operator=(const Stored_Rows&) = delete;

    // Plans the conversion of the members of `l` by the layer, given their types in the file
    // (Member_Types). True when the layer converts them all: a one-dimensional dataset
    // whose stored rows read as they are (no variable-length or reference members), every
    // mapped member a top-level number in a standard form, no member mapped twice. False,
    // with nothing planned, when the library must convert.
    bool plan(const std::vector<HDF_Object_Holder>& member_types);
    // Keeps only the planned conversion of l's member `member`, which then fills the start of
    // records of its own.
    void keep_only(std::size_t member);

    // Reads every row of the table and converts row i into the record at
    // records + i * record_size. Needs a plan.
    void convert(void* records, std::size_t record_size) const;
    // The same, `block_records` records at a time into `block`, each block handed to
    // take(count) once it is filled.
    void convert_in_blocks(void* block, std::size_t block_records, std::size_t record_size,
                           const std::function<void(std::size_t count)>& take) const;

  private:
    // Reads the stored rows strip by strip and hands each strip to use(rows, first, count).
    template <typename Use>
    void for_each_strip(Use&& use) const;

    Reader_Base& _reader_base;
    const Compound_Map::member_ptr_list_type& _l;
    std::vector<Hand_Column> _columns;
};

}  // namespace detail
}  // namespace yhdf5_tools
