// Tests of the read-only HDF5 layer on fixture files written by h5_writer.
#include "yhdf5_tools.hpp"

#include "h5_writer.hpp"
#include "scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using yhdf5_tools::Compound_Map;
using yhdf5_tools::Exception;
using yhdf5_tools::yFile;
using yhdf5_tools::detail::HDF_Object_Holder;
using yhdf5_tools::detail::Util;
namespace w = h5_writer;

// The message of the Exception that f throws ("" when it throws none).
template <typename F>
std::string failure_of(F&& f) {
    // Only Exception is caught: any other exception passes through to the caller, where gtest
    // reports it as an unexpected throw. Every Exception message begins with a path and ": ", so a
    // real failure is never the empty string returned for no throw.
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// Number of HDF5 files open in the process.
ssize_t open_file_count() {
    // Passing H5F_OBJ_ALL as the file argument counts file identifiers across every file the
    // library has open, not just one. Tests use this to prove that handles and helpers left
    // nothing behind.
    return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
}

// Base fixture for tests that touch files: each test gets its own scratch directory. Derived
// fixtures must close their yFile before calling this TearDown, or its open-file check fails.
class H5Test : public ::testing::Test {
  protected:
    // Runs after the test body, so handles that are locals of the body are already destroyed. Only
    // members of derived fixtures are still alive here, and those fixtures close them first.
    void TearDown() override { EXPECT_EQ(open_file_count(), 0) << "a test left an HDF5 file open"; }
    // Full path of a file named name inside this test's scratch directory; every fixture file is
    // created and opened through it.
    std::string path(const std::string& name) const { return dir_ / name; }

    // A member, so the directory lives for the whole test, from SetUp through TearDown.
    scratch_dir::Scratch_Dir dir_{"trellum_h5"};
};

// ---------------------------------------------------------------------------------------------
// Errors, the function table and holders

TEST(ExceptionTest, ThreadWithoutPathStartsWithColon) {
    std::string msg;
    // A fresh thread never had its active path set, so the message starts with an empty path and
    // ": ". This shows the active path belongs to each thread, not to the process.
    std::thread([&msg]() { msg = Exception("some reason").what(); }).join();
    EXPECT_EQ(msg, ": some reason");
}

TEST(ExceptionTest, MessageTakesThePathAtConstruction) {
    // active_path() returns an assignable reference to the calling thread's current path.
    Exception::active_path() = "/Raw/";
    Exception e("error in H5Oopen");
    // Changing the path after construction must not reach e: the text was fixed when e was built,
    // so it still reads "/Raw/: error in H5Oopen".
    Exception::active_path() = "/elsewhere";
    EXPECT_STREQ(e.what(), "/Raw/: error in H5Oopen");
}

// A result of the function's own type, from a number (pointers: null for 0).
template <typename R>
R result_from(long long v) {
    // Pointer results carry no number. 0 becomes nullptr and any other value becomes the address
    // of one static char, so only nullness reaches the check.
    if constexpr (std::is_pointer<R>::value) {
        static char c = 0;
        return v == 0 ? nullptr : &c;
    } else {
        // For a 32-bit signed type such as herr_t, 2^31 does not fit. The expected '-' in that
        // column depends on the conversion producing a negative value.
        return static_cast<R>(v);
    }
}

// A row's name text and what its check answers ('+' pass, '-' fail) for the results -1, 0, 1
// and 2^31 of the function's own type. 2^31 tells 64-bit results read whole from results read
// through 32 bits; enumerations are asked only -1, 0 and 1.
struct Table_Row {
    // Name that the function table stores for the function.
    const char* name;
    // One '+' or '-' per tried result, in the order -1, 0, 1, 2^31.
    std::string answers;
    // Expected pattern, compared with answers by the test.
    const char* want;
};

// table_row looks a function up by its address and asks its success check about four results of
// the function's own return type. Example: H5Oopen returns the 64-bit hid_t, so -1, 0, 1 and 2^31
// give "--++".
template <typename R, typename... A>
Table_Row table_row(R (*f)(A...), const char* want) {
    // Casting every function to void(*)() lets one table key functions of all signatures. info
    // pairs the row's name with a check that reads a result through a void pointer.
    const Util::fcn_info_type& info = Util::get_fcn_info(reinterpret_cast<void (*)()>(f));
    std::string answers;
    for (long long v : {-1LL, 0LL, 1LL, 1LL << 31}) {
        // Enumerations skip 2^31, so their answer strings have three characters instead of four.
        if (std::is_enum<R>::value and v == (1LL << 31)) {
            continue;
        }
        R r = result_from<R>(v);
        // The check is handed the address of r and reads it as R. Building r with the function's
        // real return type is what makes the 32- and 64-bit columns differ.
        answers += info.second(&r) ? '+' : '-';
    }
    // The name comes from the table, not from the caller, so a wrong row name shows up in the
    // comparison below.
    return {info.first, answers, want};
}

TEST(FunctionTableTest, EveryRowNameAndSuccessRule) {
    // Worked case for the fourth character: 2^31 turns negative in a 32-bit type, so a ">= 0" rule
    // refuses it.
    const char* const ge0_i32 = "-++-";   // herr_t, htri_t, int: >= 0
    // ssize_t is 64 bits wide here, so 2^31 stays positive and passes.
    const char* const ge0_i64 = "-+++";   // ssize_t: >= 0
    // Identifiers pass only when positive: both -1 and 0 are refused.
    const char* const gt0_id = "--++";    // hid_t: > 0
    const char* const ne_m1 = "-++";      // enumerations: != -1
    // -1 converted to size_t is the largest size, which is > 0 and passes; only 0 fails.
    const char* const gt0_size = "+-++";  // size_t: > 0 (-1 is the largest size)
    // result_from maps -1, 1 and 2^31 to a non-null pointer and 0 to null, which gives the same
    // pattern as gt0_size.
    const char* const not_null = "+-++";  // char*
    // Pairs a computed row with the name the table is expected to hold for that function.
    struct Case {
        Table_Row row;
        const char* name;
    };
    const Case cases[] = {
        {table_row(H5Aclose, ge0_i32), "H5Aclose"},
        {table_row(H5Aexists_by_name, ge0_i32), "H5Aexists_by_name"},
        {table_row(H5Aread, ge0_i32), "H5Aread"},
        {table_row(H5Awrite, ge0_i32), "H5Awrite"},
        {table_row(H5Dclose, ge0_i32), "H5Dclose"},
        {table_row(H5Dread, ge0_i32), "H5Dread"},
        {table_row(H5Dvlen_reclaim, ge0_i32), "H5Dvlen_reclaim"},
        {table_row(H5Dwrite, ge0_i32), "H5Dwrite"},
        {table_row(H5Gclose, ge0_i32), "H5Gclose"},
        {table_row(H5Gget_info, ge0_i32), "H5Gget_info"},
        {table_row(H5Lexists, ge0_i32), "H5Lexists"},
        {table_row(H5Oclose, ge0_i32), "H5Oclose"},
        {table_row(H5Oexists_by_name, ge0_i32), "H5Oexists_by_name"},
        {table_row(H5Oget_info, ge0_i32), "H5Oget_info"},
        {table_row(H5Pclose, ge0_i32), "H5Pclose"},
        {table_row(H5Pset_create_intermediate_group, ge0_i32), "H5Pset_create_intermediate_group"},
        {table_row(H5Sclose, ge0_i32), "H5Sclose"},
        {table_row(H5Sget_simple_extent_dims, ge0_i32), "H5Sget_simple_extent_dims"},
        {table_row(H5Sget_simple_extent_ndims, ge0_i32), "H5Sget_simple_extent_ndims"},
        {table_row(H5Tclose, ge0_i32), "H5Tclose"},
        {table_row(H5Tget_member_index, ge0_i32), "H5Tget_member_index"},
        {table_row(H5Tget_nmembers, ge0_i32), "H5Tget_nmembers"},
        {table_row(H5Tinsert, ge0_i32), "H5Tinsert"},
        {table_row(H5Tis_variable_str, ge0_i32), "H5Tis_variable_str"},
        {table_row(H5Tset_size, ge0_i32), "H5Tset_size"},
        {table_row(H5Aget_name_by_idx, ge0_i64), "H5Aget_name_by_idx"},
        {table_row(H5Lget_name_by_idx, ge0_i64), "H5Lget_name_by_idx"},
        {table_row(H5Acreate2, gt0_id), "H5Acreate2"},
        {table_row(H5Aget_space, gt0_id), "H5Aget_space"},
        {table_row(H5Aget_type, gt0_id), "H5Aget_type"},
        {table_row(H5Aopen, gt0_id), "H5Aopen"},
        {table_row(H5Aopen_by_name, gt0_id), "H5Aopen_by_name"},
        {table_row(H5Dcreate2, gt0_id), "H5Dcreate2"},
        {table_row(H5Dget_space, gt0_id), "H5Dget_space"},
        {table_row(H5Dget_type, gt0_id), "H5Dget_type"},
        {table_row(H5Dopen2, gt0_id), "H5Dopen"},  // the one name without its "2"
        {table_row(H5Gcreate2, gt0_id), "H5Gcreate2"},
        {table_row(H5Gopen2, gt0_id), "H5Gopen2"},
        {table_row(H5Oopen, gt0_id), "H5Oopen"},
        {table_row(H5Pcreate, gt0_id), "H5Pcreate"},
        {table_row(H5Screate, gt0_id), "H5Screate"},
        {table_row(H5Screate_simple, gt0_id), "H5Screate_simple"},
        {table_row(H5Tcopy, gt0_id), "H5Tcopy"},
        {table_row(H5Tcreate, gt0_id), "H5Tcreate"},
        {table_row(H5Tget_member_type, gt0_id), "H5Tget_member_type"},
        {table_row(H5Sget_simple_extent_type, ne_m1), "H5Sget_simple_extent_type"},
        {table_row(H5Tget_class, ne_m1), "H5Tget_class"},
        {table_row(H5Tget_sign, ne_m1), "H5Tget_sign"},
        {table_row(H5Tget_size, gt0_size), "H5Tget_size"},
        {table_row(H5Tget_member_name, not_null), "H5Tget_member_name"},
        // Rows of the calls that keep reads inside the file and read the first rows only.
        {table_row(H5Pset_elink_cb, ge0_i32), "H5Pset_elink_cb"},
        {table_row(H5Pget_external_count, ge0_i32), "H5Pget_external_count"},
        {table_row(H5Sselect_hyperslab, ge0_i32), "H5Sselect_hyperslab"},
        {table_row(H5Dget_create_plist, gt0_id), "H5Dget_create_plist"},
        {table_row(H5Pget_layout, ne_m1), "H5Pget_layout"},
        // Rows of the calls that read a text in its stored character set.
        {table_row(H5Tget_cset, ne_m1), "H5Tget_cset"},
        {table_row(H5Tset_cset, ge0_i32), "H5Tset_cset"},
        // Rows of the calls that compare a declared size with what the file can hold.
        {table_row(H5Iget_file_id, gt0_id), "H5Iget_file_id"},
        {table_row(H5Fclose, ge0_i32), "H5Fclose"},
        {table_row(H5Fget_filesize, ge0_i32), "H5Fget_filesize"},
        {table_row(H5Tdetect_class, ge0_i32), "H5Tdetect_class"},
        {table_row(H5Pget_nfilters, ge0_i32), "H5Pget_nfilters"},
        {table_row(H5Pget_chunk, ge0_i32), "H5Pget_chunk"},
        {table_row(H5Dget_num_chunks, ge0_i32), "H5Dget_num_chunks"},
        {table_row(H5Tequal, ge0_i32), "H5Tequal"},
        {table_row(H5Pset_buffer, ge0_i32), "H5Pset_buffer"},
    };
    // Every row is checked even after a failure; streaming c.name into the message names the row
    // that differs.
    for (const auto& c : cases) {
        EXPECT_STREQ(c.row.name, c.name);
        // A differing pattern means the row's success rule, or the width it reads the result at,
        // is not the expected one.
        EXPECT_EQ(c.row.answers, c.row.want) << c.name;
    }
}

// The result must have the function's exact return type, hence the casts such as htri_t(0) below:
// the check reads the pointed-to value through that type.
template <typename F, typename R>
bool check_passes(F f, R result) {
    // Looks up the function's row and applies its check to the address of the one result.
    return Util::get_fcn_info(reinterpret_cast<void (*)()>(f)).second(&result);
}

TEST(FunctionTableTest, SuccessRules) {
    // Existence answers of 0 (false) are successes; only negative answers fail.
    EXPECT_TRUE(check_passes(H5Lexists, htri_t(0)));
    EXPECT_TRUE(check_passes(H5Oexists_by_name, htri_t(0)));
    EXPECT_TRUE(check_passes(H5Aexists_by_name, htri_t(0)));
    EXPECT_TRUE(check_passes(H5Tis_variable_str, htri_t(0)));
    // The same function refuses a negative answer, which the library uses for errors.
    EXPECT_FALSE(check_passes(H5Lexists, htri_t(-1)));
    // Sizes of names: 0 is a name of no characters.
    EXPECT_TRUE(check_passes(H5Lget_name_by_idx, ssize_t(0)));
    EXPECT_FALSE(check_passes(H5Aget_name_by_idx, ssize_t(-1)));
    // Identifiers must be positive.
    EXPECT_FALSE(check_passes(H5Oopen, hid_t(0)));
    EXPECT_TRUE(check_passes(H5Oopen, hid_t(1)));
    // Enumerations fail only on -1: a null dataspace is a valid answer.
    EXPECT_TRUE(check_passes(H5Sget_simple_extent_type, H5S_NULL));
    // The error member of each enumeration is refused by the "!= -1" rule.
    EXPECT_FALSE(check_passes(H5Sget_simple_extent_type, H5S_NO_CLASS));
    EXPECT_FALSE(check_passes(H5Tget_class, H5T_NO_CLASS));
    EXPECT_FALSE(check_passes(H5Tget_sign, H5T_SGN_ERROR));
    // A size of 0 is a failure.
    EXPECT_FALSE(check_passes(H5Tget_size, std::size_t(0)));
    EXPECT_TRUE(check_passes(H5Tget_size, std::size_t(1)));
    char c = 'x';
    // For text results, null is the library's failure answer and any other pointer passes.
    EXPECT_FALSE(check_passes(H5Tget_member_name, static_cast<char*>(nullptr)));
    EXPECT_TRUE(check_passes(H5Tget_member_name, &c));
}

TEST(FunctionTableTest, FunctionWithoutRowIsOutOfRange) {
    // A function without a row is not given a default rule; the lookup throws std::out_of_range.
    EXPECT_THROW(Util::get_fcn_info(reinterpret_cast<void (*)()>(H5Fopen)), std::out_of_range);
}

TEST(FunctionTableTest, WrapThrowsWithTheRowName) {
    // wrap's message takes this thread's active path as its prefix.
    Exception::active_path() = "/p";
    // 12345 is no identifier of anything.
    EXPECT_EQ(failure_of([] { Util::wrap(H5Tget_class, hid_t(12345)); }),
              "/p: error in H5Tget_class");
    // On success, wrap returns the wrapped call's result unchanged; the class of the native double
    // type is H5T_FLOAT.
    EXPECT_EQ(Util::wrap(H5Tget_class, H5T_NATIVE_DOUBLE), H5T_FLOAT);
}

// A holder closes in its destructor only when its id is positive and a closer is set. Here 0, -5,
// and 7 without a closer close nothing; 7 with a closer is closed once.
TEST(HolderTest, ClosesOnlyPositiveIdentifiersWithACloser) {
    std::vector<hid_t> closed;
    // The recording closer returns 0, which counts as a successful close.
    auto closer = [&closed](hid_t id) {
        closed.push_back(id);
        return 0;
    };
    { HDF_Object_Holder h(0, closer); }
    { HDF_Object_Holder h(-5, closer); }
    { HDF_Object_Holder h(7, nullptr); }
    EXPECT_TRUE(closed.empty());
    {
        HDF_Object_Holder h(7, closer);
        // The holder exposes its identifier directly as the public member id.
        EXPECT_EQ(h.id, 7);
    }
    EXPECT_EQ(closed, std::vector<hid_t>{7});
}

TEST(HolderTest, MovesSwapOwnership) {
    std::vector<hid_t> closed;
    auto closer = [&closed](hid_t id) {
        closed.push_back(id);
        return 0;
    };
    {
        HDF_Object_Holder a(1, closer);
        // The move constructor takes the id and closer and leaves the source with id 0 and no
        // closer, so the source's destructor closes nothing.
        HDF_Object_Holder b(std::move(a));
        EXPECT_EQ(a.id, 0);
        EXPECT_FALSE(a.closer);
        EXPECT_EQ(b.id, 1);
        {
            HDF_Object_Holder c(2, closer);
            // Move assignment swaps the two holders' contents instead of closing the target's old
            // id, so 2 is closed later by b.
            c = std::move(b);  // c's former identifier now sits in b
            EXPECT_EQ(c.id, 1);
            EXPECT_EQ(b.id, 2);
            // Self-move assignment must leave the holder as it was, still owning 1.
            c = std::move(c);
            EXPECT_EQ(c.id, 1);
        }
        // Leaving the inner scope destroyed c, which closed 1; nothing else has closed yet.
        EXPECT_EQ(closed, std::vector<hid_t>{1});
    }
    // b, holding 2 after the swap, closes at the end of the outer scope; a was emptied by the move
    // and closes nothing. That gives the order 1 then 2.
    EXPECT_EQ(closed, (std::vector<hid_t>{1, 2}));
}

// 12345 is not an open object, so H5Oclose fails. The wrapped closer's Exception escapes the
// holder's destructor while no other exception is in flight.
TEST(HolderTest, FailedCloseThrowsFromTheDestructor) {
    Exception::active_path() = "/x";
    EXPECT_EQ(failure_of([] { HDF_Object_Holder h(12345, Util::wrapped_closer(H5Oclose)); }),
              "/x: error in H5Oclose");
}

TEST(HolderTest, FailedCloseDuringAnotherExceptionIsDropped) {
    // Throwing from the destructor here would end the process; the first exception arrives.
    try {
        HDF_Object_Holder h(12345, Util::wrapped_closer(H5Oclose));
        throw std::runtime_error("first");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(H5Test, OpenFailureLeavesTheHandleClosedAndReusable) {
    { w::File f(path("good.h5")); }
    // Failed open: the message carries the active path, then the file name, then the failed call.
    // The handle must stay closed, then open, close and reopen normally.
    yFile y;
    Exception::active_path() = "/before/";
    EXPECT_EQ(failure_of([&] { y.open(path("missing.h5")); }),
              "/before/: " + path("missing.h5") + ": error in H5Fopen");
    EXPECT_FALSE(y.is_open());
    // Proves that the failed open left no state behind that blocks a later open.
    y.open(path("good.h5"));
    EXPECT_TRUE(y.is_open());
    y.close();
    EXPECT_FALSE(y.is_open());
    y.open(path("good.h5"));
    EXPECT_TRUE(y.is_open());
}

TEST_F(H5Test, ActivePathCarriesOverToTheNextFile) {
    {
        w::File f(path("a.h5"));
        f.group("/Raw/Reads/Read_1");
    }
    yFile y;
    y.open(path("a.h5"));
    // Listing sets the active path to the listed group's parent, "/Raw/". That path is this
    // thread's and stays after close, so another handle's failure below starts with it.
    EXPECT_EQ(y.list_group("/Raw/Reads"), std::vector<std::string>{"Read_1"});
    y.close();
    yFile other;
    EXPECT_EQ(failure_of([&] { other.open(path("none.h5")); }),
              "/Raw/: " + path("none.h5") + ": error in H5Fopen");
    // After a read, the read's full name.
    {
        w::File f(path("b.h5"));
        f.attr_int("/Raw", "n", 5);
    }
    yFile b;
    b.open(path("b.h5"));
    long long n = 0;
    // A read sets the active path to the read's full name "/Raw/n", and a later failure anywhere
    // on this thread inherits it.
    b.read("/Raw/n", n);
    b.close();
    EXPECT_EQ(failure_of([&] { other.open(path("none.h5")); }),
              "/Raw/n: " + path("none.h5") + ": error in H5Fopen");
}

// The identifier of the one HDF5 file open in the process, and its file descriptor.
std::pair<hid_t, int> only_open_file() {
    // Fails the test unless the library returns exactly one file identifier.
    hid_t id = -1;
    EXPECT_EQ(H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, 1, &id), 1);
    void* handle = nullptr;
    // The driver handle is read as an int file descriptor, which is what the default POSIX file
    // driver hands back.
    EXPECT_GE(H5Fget_vfd_handle(id, H5P_DEFAULT, &handle), 0);
    return {id, *static_cast<int*>(handle)};
}

// Tests that a failed H5Fclose still leaves the handle closed, so the handle's destructor never
// closes the broken identifier a second time.
TEST_F(H5Test, FailedCloseGivesTheIdentifierUp) {
    { w::File f(path("a.h5")); }
    { w::File f(path("b.h5")); }
    // Taking the descriptor away from the library makes its close of the file fail. What is
    // left of the identifier stays registered in the library until the process ends, so this
    // runs in a child process.
    auto run = [this] {
        std::string message;
        bool still_open = true;
        {
            yFile y;
            y.open(path("a.h5"));
            ::close(only_open_file().second);
            Exception::active_path() = "/";
            message = failure_of([&] { y.close(); });
            // Expected false: close gives the identifier up even when the library's close fails.
            still_open = y.is_open();
        }  // a second close of that identifier would crash
        {
            yFile y;
            y.open(path("b.h5"));
            hid_t ids[2] = {-1, -1};
            // The broken identifier of a.h5 may still be listed next to b.h5's. The checks below
            // close a descriptor only for identifiers whose driver handle can still be fetched and
            // that count as one open file.
            H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, 2, ids);
            for (hid_t id : ids) {
                void* handle = nullptr;
                if (id > 0 and H5Fget_vfd_handle(id, H5P_DEFAULT, &handle) >= 0 and
                    H5Fget_obj_count(id, H5F_OBJ_FILE | H5F_OBJ_LOCAL) == 1) {
                    ::close(*static_cast<int*>(handle));
                }
            }
        }  // the destructor's close fails and is dropped
        // EXPECT_EXIT matches its pattern against the child's stderr, so the findings are printed
        // there and flushed before exiting.
        std::fprintf(stderr, "message=[%s] open=%d\n", message.c_str(), int(still_open));
        std::fflush(stderr);
        // _exit skips atexit handlers, and with them the library's shutdown, which would meet the
        // broken identifier.
        _exit(0);  // the library's own shutdown would meet the broken identifier
    };
    // The statement runs in a child process; the child must exit with code 0 and print the
    // message. The brackets are escaped because the pattern is a regular expression.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                "message=\\[/: " + path("a.h5") + ": error in H5Fclose\\] open=0");
}

TEST_F(H5Test, DestructorDropsAFailedClose) {
    { w::File f(path("a.h5")); }
    auto destroy_open_handle = [&] {
        yFile y;
        y.open(path("a.h5"));
        // Closing the file identifier directly makes the yFile destructor's own close fail.
        ASSERT_GE(H5Fclose(only_open_file().first), 0);  // closed behind the handle's back
    };
    // The destructor drops that failure, so nothing escapes the lambda.
    EXPECT_NO_THROW(destroy_open_handle());
}

TEST_F(H5Test, DestructorClosesTheFile) {
    { w::File f(path("a.h5")); }
    {
        yFile y;
        y.open(path("a.h5"));
        // An open handle accounts for exactly one open file.
        EXPECT_EQ(open_file_count(), 1);
    }
    // Leaving the scope ran the destructor, which closed the file.
    EXPECT_EQ(open_file_count(), 0);
}

// split_full_name cuts after the last '/': the parent keeps its trailing slash and the leaf is the
// rest. So "/Raw/Reads" gives "/Raw/" and "Reads", a name with no slash has an empty parent, and a
// trailing slash gives an empty leaf.
TEST(SplitFullNameTest, Table) {
    struct Case {
        const char* name;
        const char* parent;
        const char* leaf;
    };
    const Case cases[] = {
        {"/file_version", "/", "file_version"},
        {"/Raw/Reads", "/Raw/", "Reads"},
        {"/", "/", ""},
        {"name", "", "name"},
        {"/a/b/", "/a/b/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yFile::split_full_name(c.name),
                  std::make_pair(std::string(c.parent), std::string(c.leaf)))
            << c.name;
    }
}

TEST_F(H5Test, IsValidFile) {
    { w::File f(path("good.h5")); }
    // A temporary ofstream creates an empty file and closes it at the end of the statement.
    std::ofstream(path("empty"));
    std::ofstream(path("text")) << "not an hdf5 file\n";
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("good.h5").c_str(), path("link.h5").c_str()), 0);
    ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
    // The HDF5 signature without the rest: the library tells it is HDF5, then fails to open it.
    { w::File f(path("truncated.h5")); }
    // Cuts the valid file down to 16 bytes. The next line confirms the library still calls it
    // HDF5, so this case really exercises the open that follows the signature check.
    ASSERT_EQ(truncate(path("truncated.h5").c_str(), 16), 0);
    ASSERT_GT(H5Fis_hdf5(path("truncated.h5").c_str()), 0);
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        {"good.h5", true}, {"link.h5", true}, {"missing", false},  {"empty", false},
        {"text", false},   {"dir", false},    {"dangling", false}, {"truncated.h5", false},
    };
    for (const auto& c : cases) {
        // Expected true only for a real HDF5 file or a link to one. Missing names, empty files,
        // text, directories, dangling links and the truncated file give false.
        EXPECT_EQ(yFile::is_valid_file(path(c.name)), c.valid) << c.name;
        // Checked after every case, so a failed validity check must not leave the file it tried
        // open.
        EXPECT_EQ(open_file_count(), 0) << c.name;
    }
}

TEST_F(H5Test, IsValidFileNeverBlocksOnAFifo) {
    // Opening a FIFO for reading blocks until a writer appears, so an unguarded check would hang
    // the test.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(path("fifo").c_str(), path("fifo_link").c_str()), 0);
    for (const char* name : {"fifo", "fifo_link"}) {
        // Runs the check on another thread so the test can time out instead of hanging.
        auto answer =
            std::async(std::launch::async, [&] { return yFile::is_valid_file(path(name)); });
        // After 10 seconds the check counts as blocked. A non-blocking open for writing then
        // releases the blocked reader, because the future's get and destructor would otherwise
        // wait forever.
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Release the blocked open so that the test can end, then fail.
            int fd = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            ::close(fd);
            ADD_FAILURE() << name << ": is_valid_file blocked";
        }
        // get() waits for the thread, which is unblocked by now, and the FIFO must be reported
        // invalid.
        EXPECT_FALSE(answer.get()) << name;
    }
}

// A name that was a regular file when it was found may be something else by the time it is
// opened: a FIFO, a link to one, a directory. Opening it fails at once, never blocks.
TEST_F(H5Test, OpenRefusesAnythingButARegularFile) {
    { w::File f(path("good.h5")); }
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(path("fifo").c_str(), path("fifo_link").c_str()), 0);
    ASSERT_EQ(symlink(path("good.h5").c_str(), path("good_link").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    // The FIFO, a link to it, and a directory must each fail the open at once with "not a regular
    // file".
    for (const char* name : {"fifo", "fifo_link", "dir"}) {
        auto message = std::async(std::launch::async, [&] {
            // Set inside the thread because the active path is per thread; the main thread's value
            // would not show up in this message.
            Exception::active_path() = "/before/";  // the path is the thread's own
            yFile y;
            std::string m = failure_of([&] { y.open(path(name)); });
            // An open that wrongly succeeded returns "open", which cannot match the expected
            // message. The handle's destructor closes it as the thread ends.
            return y.is_open() ? std::string("open") : m;
        });
        if (message.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            int fd = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            ::close(fd);
            ADD_FAILURE() << name << ": open blocked";
        }
        EXPECT_EQ(message.get(), "/before/: " + path(name) + ": not a regular file") << name;
    }
    // A link to a regular file opens like the file.
    yFile y;
    // y is a local of the test body, so its destructor closes the file before TearDown counts open
    // files.
    y.open(path("good_link"));
    EXPECT_TRUE(y.is_open());
}

// ---------------------------------------------------------------------------------------------
// Path queries

class QueryTest : public H5Test {
  protected:
    // Builds q.h5 with groups, attributes, a dataset, and soft and external links; other.h5 is
    // only the external links' target. The writer is closed before the read-only open so the file
    // is complete and held by one handle.
    void SetUp() override {
        H5Test::SetUp();
        {
            // other.h5 must exist before q.h5's external links are written, though queries never
            // follow them.
            w::File other(path("other.h5"));
            other.group("/target");
            other.ds_ushorts("/target/ds", {1, 2, 3});
        }
        w::File f(path("q.h5"));
        f.attr_vlen_string("/", "file_version", "2.0");
        f.group("/g/empty");
        f.attr_int("/g", "count", 3);
        f.attr_double("/g", "level", 1.5);
        f.ds_ushorts("/g/ds", {1, 2, 3});
        f.attr_int("/g/ds", "on_dataset", 1);
        f.soft_link("/soft_g", "/g");
        // Soft links to missing targets, at the root and inside /g.
        f.soft_link("/dangling", "/nowhere");
        f.soft_link("/g/dangling_ds", "/g/nothing");
        f.external_link("/ext", path("other.h5"), "/target");
        f.external_link("/ext_ds", path("other.h5"), "/target/ds");
        // A soft link whose target is an external link, to show that chaining through a soft link
        // does not reach the other file.
        f.soft_link("/soft_ext", "/ext");
        w::compound_dataset(f, "/g/table", {w::real_col("mean", {1.0}), w::int_col("start", {2})});
        w::compound_attribute(f, "/g", "record", {w::int_col("a", {1}), w::real_col("b", {2})});
        // Closed explicitly: the writer's destructor would run only after y_.open, leaving the
        // file open twice.
        f.close();
        y_.open(path("q.h5"));
    }
    void TearDown() override {
        // Closed before the base check of open files.
        y_.close();
        H5Test::TearDown();
    }
    // Opened in SetUp and closed in TearDown, so a test may close and reopen it but must leave it
    // open.
    yFile y_;
};

// Expected answers of group_exists, dataset_exists and attribute_exists for one name.
struct Existence_Case {
    const char* name;
    bool group, dataset, attribute;
};

void expect_existence(const yFile& y, const Existence_Case& c) {
    EXPECT_EQ(y.group_exists(c.name), c.group) << c.name;
    EXPECT_EQ(y.dataset_exists(c.name), c.dataset) << c.name;
    EXPECT_EQ(y.attribute_exists(c.name), c.attribute) << c.name;
    // exists is expected to be true for attributes and datasets only; a group alone never makes it
    // true.
    EXPECT_EQ(y.exists(c.name), c.attribute or c.dataset) << c.name;
}

TEST_F(QueryTest, ExistenceTable) {
    using Case = Existence_Case;
    const Case cases[] = {
        {"/g", true, false, false},
        {"/g/empty", true, false, false},
        {"/g/ds", false, true, false},
        {"/file_version", false, false, true},
        {"/g/count", false, false, true},
        // Attributes of datasets are not found; nothing below a dataset exists.
        {"/g/ds/on_dataset", false, false, false},
        {"/g/ds/x", false, false, false},
        {"/missing", false, false, false},
        {"/missing/x", false, false, false},
        // Soft links lead to their object; a dangling one leads to nothing.
        {"/soft_g", true, false, false},
        {"/soft_g/ds", false, true, false},
        {"/dangling", false, false, false},
        {"/dangling/x", false, false, false},
        {"/g/dangling_ds", false, false, false},
        // External links are not followed, directly or through a soft link.
        {"/ext", false, false, false},
        {"/ext/ds", false, false, false},
        {"/ext_ds", false, false, false},
        {"/soft_ext", false, false, false},
        {"/soft_ext/ds", false, false, false},
    };
    for (const auto& c : cases) {
        expect_existence(y_, c);
    }
    // The handle's file is the only file open after all the queries.
    EXPECT_EQ(open_file_count(), 1);
    // The answers hold when asked again, in the other order (names below others first), and
    // the queries leave no object open between them.
    for (int round = 0; round < 2; ++round) {
        // Walking the cases backwards asks about deep names before their parents. This shows no
        // answer depends on an earlier query having seen the parent.
        for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
            expect_existence(y_, *it);
        }
    }
    // Counting every object type, only the file itself is open; no group, dataset or attribute
    // survived a query.
    EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 1);
}

// What a file's queries learned is the file's own: after a close, another file with the same
// names in other roles answers for itself.
TEST_F(QueryTest, AnswersBelongToTheOpenFile) {
    // Answers from the first file, taken before it is closed.
    const Existence_Case before[] = {{"/g", true, false, false},
                                     {"/g/ds", false, true, false},
                                     {"/g/count", false, false, true},
                                     {"/missing", false, false, false}};
    for (const auto& c : before) {
        expect_existence(y_, c);
    }
    // Reopening on another file, with the same names in swapped roles. Any answer kept from q.h5
    // would now be wrong.
    y_.close();
    {
        w::File f(path("swapped.h5"));
        f.ds_ushorts("/g", {1});
        f.group("/missing/ds");
        f.attr_int("/missing", "count", 1);
    }
    y_.open(path("swapped.h5"));
    const Existence_Case after[] = {
        {"/g", false, true, false},          {"/g/ds", false, false, false},
        {"/g/count", false, false, false},   {"/missing", true, false, false},
        {"/missing/ds", true, false, false}, {"/missing/count", false, false, true}};
    for (const auto& c : after) {
        expect_existence(y_, c);
    }
}

TEST_F(QueryTest, Root) {
    // "/" splits into parent "/" and an empty leaf, and the root is still found as a group.
    EXPECT_TRUE(y_.group_exists("/"));
    EXPECT_FALSE(y_.dataset_exists("/"));
    // An attribute needs a name: the library refuses the empty one.
    EXPECT_EQ(failure_of([&] { y_.attribute_exists("/"); }), "/: error in H5Aexists_by_name");
}

TEST_F(QueryTest, PathExists) {
    // path_exists needs a trailing slash, a precondition the death test checks. A path through a
    // dataset, a missing group or an external link is false.
    EXPECT_TRUE(y_.path_exists("/"));
    EXPECT_TRUE(y_.path_exists("/g/empty/"));
    EXPECT_FALSE(y_.path_exists("/g/ds/"));
    EXPECT_FALSE(y_.path_exists("/g/nothing/"));
    EXPECT_FALSE(y_.path_exists("/ext/"));
    // path_exists leaves its whole argument as the active path, even when the answer is false.
    EXPECT_EQ(Exception::active_path(), "/ext/");
}

TEST_F(QueryTest, QueriesLeaveTheParentPathActive) {
    // The other queries leave the parent of their name active, not the name itself.
    y_.group_exists("/g/ds");
    EXPECT_EQ(Exception::active_path(), "/g/");
    y_.exists("/file_version");
    EXPECT_EQ(Exception::active_path(), "/");
}

// What a later failure's message would begin with, after each operation.
TEST_F(QueryTest, ActivePathAfterEachOperation) {
    // A sentinel set before each case. Operations that must not touch the active path are expected
    // to leave exactly this value.
    const std::string unchanged = "/set/before/";
    struct Case {
        const char* what;
        std::function<void()> op;
        std::string path;
    };
    const Case cases[] = {
        {"path_exists", [&] { y_.path_exists("/g/empty/"); }, "/g/empty/"},
        {"path_exists, missing", [&] { y_.path_exists("/g/nothing/x/"); }, "/g/nothing/x/"},
        {"path_exists of the root", [&] { y_.path_exists("/"); }, "/"},
        {"group_exists", [&] { y_.group_exists("/g/empty"); }, "/g/"},
        {"dataset_exists", [&] { y_.dataset_exists("/g/ds"); }, "/g/"},
        {"attribute_exists", [&] { y_.attribute_exists("/g/count"); }, "/g/"},
        {"attribute_exists, missing parent", [&] { y_.attribute_exists("/none/x/a"); }, "/none/x/"},
        {"exists", [&] { y_.exists("/g/ds"); }, "/g/"},
        {"list_group", [&] { y_.list_group("/g/empty"); }, "/g/"},
        {"get_attr_list", [&] { y_.get_attr_list("/g/ds"); }, "/g/"},
        {"get_struct_members", [&] { y_.get_struct_members("/g/table"); }, "/g/"},
        {"read",
         [&] {
             long long v = 0;
             y_.read("/g/count", v);
         },
         "/g/count"},
        {"check_object_type", [&] { y_.check_object_type("/g/ds", H5O_TYPE_DATASET); }, unchanged},
        {"split_full_name", [&] { yFile::split_full_name("/g/ds"); }, unchanged},
        {"is_valid_file", [&] { yFile::is_valid_file(path("q.h5")); }, unchanged},
        {"close and open",
         [&] {
             y_.close();
             y_.open(path("q.h5"));
         },
         unchanged},
    };
    for (const auto& c : cases) {
        // Reset before every case, so each expected path comes from that operation alone.
        Exception::active_path() = unchanged;
        c.op();
        // Queries and listings leave the parent, path_exists its argument, and read the full name.
        // The other operations leave the path as it was.
        EXPECT_EQ(Exception::active_path(), c.path) << c.what;
    }
}

TEST_F(QueryTest, ListGroup) {
    using ::testing::UnorderedElementsAre;
    // Every link, whatever it leads to, in the library's order.
    EXPECT_THAT(y_.list_group("/g"), UnorderedElementsAre("dangling_ds", "ds", "empty", "table"));
    EXPECT_THAT(y_.list_group("/"),
                UnorderedElementsAre("dangling", "ext", "ext_ds", "g", "soft_ext", "soft_g"));
    EXPECT_TRUE(y_.list_group("/g/empty").empty());
    // A soft link to a group lists the same names in the same order as the group itself.
    EXPECT_EQ(y_.list_group("/soft_g"), y_.list_group("/g"));
}

TEST_F(QueryTest, GetAttrList) {
    // Exact equality: attribute names come in the name index's order, which is alphabetical here.
    EXPECT_EQ(y_.get_attr_list("/g"), (std::vector<std::string>{"count", "level", "record"}));
    EXPECT_EQ(y_.get_attr_list("/g/ds"), std::vector<std::string>{"on_dataset"});
    EXPECT_EQ(y_.get_attr_list("/"), std::vector<std::string>{"file_version"});
    EXPECT_TRUE(y_.get_attr_list("/g/empty").empty());
}

// Names as reading them one by one by their index gives them (name index, native order).
std::vector<std::string> link_names_by_index(hid_t file, const std::string& group) {
    const hid_t g = H5Gopen2(file, group.c_str(), H5P_DEFAULT);
    H5G_info_t info;
    H5Gget_info(g, &info);
    std::vector<std::string> names;
    for (hsize_t i = 0; i < info.nlinks; ++i) {
        char name[256] = "";
        // H5_INDEX_NAME with H5_ITER_NATIVE is the index and order that yFile's listings are
        // expected to reproduce.
        H5Lget_name_by_idx(g, ".", H5_INDEX_NAME, H5_ITER_NATIVE, i, name, sizeof name,
                           H5P_DEFAULT);
        names.push_back(name);
    }
    H5Gclose(g);
    return names;
}

std::vector<std::string> attribute_names_by_index(hid_t file, const std::string& object) {
    // H5Oopen works for groups and datasets alike; num_attrs bounds the index loop.
    const hid_t o = H5Oopen(file, object.c_str(), H5P_DEFAULT);
    H5O_info_t info;
    H5Oget_info(o, &info);
    std::vector<std::string> names;
    for (hsize_t i = 0; i < info.num_attrs; ++i) {
        char name[256] = "";
        H5Aget_name_by_idx(o, ".", H5_INDEX_NAME, H5_ITER_NATIVE, i, name, sizeof name,
                           H5P_DEFAULT);
        names.push_back(name);
    }
    H5Oclose(o);
    return names;
}

// The listings give the names, and their order, that reading them by index gives, in every
// way a file stores links and attributes: symbol tables and attributes in the object header
// (the oldest format), compact and dense link and attribute storage, and groups that also
// track creation order.
TEST_F(H5Test, ListingsFollowTheNameIndexInEveryStorage) {
    // Names in a scrambled order, of different lengths.
    auto names = [](unsigned n) {
        std::vector<std::string> out;
        for (unsigned i = 0; i < n; ++i) {
            // 37 shares no factor with 5, 40 or 60, so k takes every value below n exactly once,
            // in scrambled order. For n = 5, i = 0..4 gives k = 1, 3, 0, 2, 4, and k = 1 yields
            // "bb_919".
            const unsigned k = (i * 37 + 11) % n;
            out.push_back(std::string(1 + k % 5, static_cast<char>('a' + k % 26)) + "_" +
                          std::to_string(k * 7919 % 1000));
        }
        return out;
    };
    // Three groups of different sizes (5, 60 and 40 names) so that more than one storage layout is
    // exercised in each format.
    const std::vector<std::pair<std::string, unsigned>> objects = {
        {"/few", 5}, {"/many", 60}, {"/ordered", 40}};
    // The earliest lower bound stores the groups as symbol tables with header attributes; the
    // latest allows the newer compact and dense layouts.
    for (const bool latest : {false, true}) {
        SCOPED_TRACE(latest ? "latest format" : "oldest format");
        const std::string file = path(latest ? "latest.h5" : "oldest.h5");
        {
            const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
            H5Pset_libver_bounds(fapl, latest ? H5F_LIBVER_LATEST : H5F_LIBVER_EARLIEST,
                                 H5F_LIBVER_LATEST);
            const hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
            for (const auto& o : objects) {
                const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
                if (o.first == "/ordered") {
                    // Only /ordered tracks and indexes link creation order and tracks attribute
                    // creation order. The listings must still follow the name index there.
                    H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
                    H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED);
                }
                const hid_t g = H5Gcreate2(f, o.first.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
                const hid_t space = H5Screate(H5S_SCALAR);
                for (const std::string& n : names(o.second)) {
                    // Each name becomes both a subgroup and an attribute of the group, since links
                    // and attributes are separate namespaces.
                    H5Gclose(H5Gcreate2(g, n.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                    const hid_t a =
                        H5Acreate2(g, n.c_str(), H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
                    H5Aclose(a);
                }
                H5Sclose(space);
                H5Gclose(g);
                H5Pclose(gcpl);
            }
            H5Fclose(f);
            H5Pclose(fapl);
        }
        // A raw library handle to the same file gives the reference listings, while yFile lists
        // through its own handle.
        const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        yFile y;
        y.open(file);
        for (const auto& o : objects) {
            EXPECT_EQ(y.list_group(o.first), link_names_by_index(f, o.first)) << o.first;
            EXPECT_EQ(y.get_attr_list(o.first), attribute_names_by_index(f, o.first)) << o.first;
            // The size checks make sure both listings are complete, not just equal to each other.
            EXPECT_EQ(y.list_group(o.first).size(), o.second);
            EXPECT_EQ(y.get_attr_list(o.first).size(), o.second);
        }
        y.close();
        // The raw handle is closed after y, so TearDown finds no file open.
        H5Fclose(f);
    }
}

TEST_F(QueryTest, GetStructMembers) {
    // Member names of a compound dataset or attribute, in stored order.
    EXPECT_EQ(y_.get_struct_members("/g/table"), (std::vector<std::string>{"mean", "start"}));
    EXPECT_EQ(y_.get_struct_members("/g/record"), (std::vector<std::string>{"a", "b"}));
    // A dataset or attribute of a non-compound type has no members, which gives an empty list
    // rather than an error.
    EXPECT_TRUE(y_.get_struct_members("/g/ds").empty());
    EXPECT_TRUE(y_.get_struct_members("/g/count").empty());
    // The last query was about a name in /g, so its parent is active.
    EXPECT_EQ(Exception::active_path(), "/g/");
}

TEST_F(QueryTest, ListingsOfMissingObjectsFail) {
    struct Case {
        std::function<void(const yFile&)> op;
        const char* message;
    };
    const Case cases[] = {
        {[](const yFile& y) { y.list_group("/g/missing"); }, "/g/: group_exists(group_full_name)"},
        {[](const yFile& y) { y.list_group("/g/ds"); }, "/g/: group_exists(group_full_name)"},
        {[](const yFile& y) { y.list_group("/ext"); }, "/: group_exists(group_full_name)"},
        {[](const yFile& y) { y.get_attr_list("/missing"); },
         "/: group_exists(loc_full_name) or dataset_exists(loc_full_name)"},
        {[](const yFile& y) { y.get_struct_members("/g/none"); },
         "/g/: attribute_exists(loc_full_name) or dataset_exists(loc_full_name)"},
        {[](const yFile& y) { y.get_struct_members("/g/ds/on_dataset"); },
         "/g/ds/: attribute_exists(loc_full_name) or dataset_exists(loc_full_name)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { c.op(y_); }), c.message);
    }
    // The failed listings left nothing open besides the handle's own file.
    EXPECT_EQ(open_file_count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Typed reads

class ReadTest : public H5Test {
  public:
    // Builds r.h5 with scalars and vectors of many stored types, texts of every padding, empty and
    // null shapes, and datasets whose data lies in other files. other.h5 and raw.bin are only the
    // targets of that outside storage.
    void SetUp() override {
        H5Test::SetUp();
        {
            w::File other(path("other.h5"));
            other.ds_ushorts("/ds", {1, 2, 3});
            other.ds_ushorts("/source", {1, 2, 3});
        }
        {
            std::ofstream raw(path("raw.bin"), std::ios::binary);
            // raw.bin holds three unsigned shorts in native byte order as the external storage's
            // raw data.
            const unsigned short v[3] = {1, 2, 3};
            raw.write(reinterpret_cast<const char*>(v), sizeof(v));
        }
        w::File f(path("r.h5"));
        f.attr_fixed_string("/", "file_version", "1.1", 3);
        f.group("/a");
        f.attr_double("/a", "scalar", 4000);
        f.attr_doubles("/a", "one", {0.1});
        f.attr_doubles("/a", "three", {1, 2, 3});
        f.attr_doubles("/a", "none", {});
        f.attr_int("/a", "i32", -7, H5T_STD_I32LE);
        f.attr_uint("/a", "u512", 512, H5T_STD_U16LE);
        f.attr_int("/a", "neg3", -3, H5T_STD_I8LE);
        f.attr_double("/a", "f2_5", 2.5, H5T_IEEE_F32LE);
        f.attr_double("/a", "big", 1234567);
        f.attr_uint("/a", "u64max", 18446744073709551615ULL, H5T_STD_U64LE);
        f.attr_int("/a", "i64min", -9223372036854775807LL - 1, H5T_STD_I64LE);
        f.attr_double("/a", "small", 0.000123456789);
        f.attr_double("/a", "tiny", 1e-5);
        f.attr_fixed_string("/a", "abc", "abc", 8);
        f.attr_fixed_string("/a", "zeros", "", 8);
        f.attr_fixed_string("/a", "spaced", "ab", 6, H5T_STR_SPACEPAD);
        f.attr_vlen_string("/a", "vlen", "a variable text");
        f.attr_vlen_strings("/a", "vlens", {"x", "yy"});
        {
            // Texts stored with the UTF-8 character set, fixed and variable length.
            hid_t fixed = H5Tcopy(H5T_C_S1), vlen = H5Tcopy(H5T_C_S1);
            H5Tset_size(fixed, 8);
            H5Tset_size(vlen, H5T_VARIABLE);
            H5Tset_cset(fixed, H5T_CSET_UTF8);
            H5Tset_cset(vlen, H5T_CSET_UTF8);
            // The literal is split so the hex escape stops where intended: 'a' and 'd' are hex
            // digits and would otherwise join the preceding \x escape. The 7 bytes plus the
            // terminator fill all 8.
            const char fixed_text[8] =
                "r\xc3\xa9"
                "ad_7";
            // Split for the same reason: 'A' is a hex digit.
            const char* vlen_text =
                "\xce\xbc"
                "A read";
            f.attribute("/a", "utf8_fixed", fixed, fixed, {}, fixed_text);
            // Variable-length strings are written from an array of char pointers, so the data is
            // the address of the one pointer.
            f.attribute("/a", "utf8_vlen", vlen, vlen, {}, &vlen_text);
            H5Tclose(fixed);
            H5Tclose(vlen);
        }
        // An attribute of enumeration type, which the string reads below expect to come back
        // empty.
        f.attr_enum("/a", "enum");
        f.attr_null("/a", "null");
        w::compound_attribute(f, "/a", "record", {w::int_col("a", {1})});
        f.ds_ushorts("/d/signal", {10, 20, 30, 65535});
        // A dataset and an attribute both named "both" under /d, holding different values.
        f.ds_doubles("/d/both", {2.5}, {1});
        f.attr_double("/d", "both", 1.5);
        f.ds_ushorts("/d/signal_i16", {1, 2, 3}, H5T_STD_I16LE);
        f.ds_ushorts("/d/empty", {});
        // The scalar dataset is written from the member scalar_, which lives as long as the
        // fixture.
        f.dataset("/d/scalar", H5T_STD_U16LE, H5T_NATIVE_USHORT, {}, &scalar_);
        f.ds_doubles("/d/matrix", {1, 2, 3, 4}, {2, 2});
        f.ds_null("/d/null");
        f.ds_fixed_strings("/d/chars", {"h", "e", "l", "l", "o"}, 1);
        f.ds_fixed_strings("/d/chars_nullterm", {"o", "k"}, 1, H5T_STR_NULLTERM);
        f.ds_fixed_strings("/d/no_chars", {}, 1);
        f.ds_fixed_strings("/d/words", {"abcdef", "ab", ""}, 6);
        f.ds_vlen_strings("/d/vlen5", {"a", "b", "c", "d", "e"});
        f.ds_vlen_strings("/d/vlen_none", {});
        f.ds_ints("/d/ints", {-1, 0, 42});
        // Declares 2^62 elements and writes none; reads must refuse it before allocating.
        f.ds_unwritten_ushorts("/d/huge", hsize_t(1) << 62);
        f.external_link("/d/ext_ds", path("other.h5"), "/ds");
        f.external_link("/ext", path("other.h5"), "/");
        f.ds_external_ushorts("/d/external_storage", path("raw.bin"), 3);
        f.ds_virtual_ushorts("/d/virtual", path("other.h5"), "/source", 3);
        // Closed before y_.open so the fixture file is complete and open once.
        f.close();
        y_.open(path("r.h5"));
    }
    void TearDown() override {
        y_.close();
        H5Test::TearDown();
    }
    template <typename T>
    T read(const std::string& name) {
        T v{};
        y_.read(name, v);
        return v;
    }
    template <typename T>
    std::string read_failure(const std::string& name) {
        return failure_of([&] { read<T>(name); });
    }

    // Holds 77, the value written to /d/scalar during SetUp.
    unsigned short scalar_ = 77;
    yFile y_;
};

TEST_F(ReadTest, Numbers) {
    EXPECT_EQ(read<double>("/a/scalar"), 4000);
    EXPECT_EQ(read<double>("/a/one"), 0.1);
    // The stored 32-bit integer is converted to double by the library during the read.
    EXPECT_EQ(read<double>("/a/i32"), -7.0);  // converted by the library
    EXPECT_EQ(read<long long>("/a/i32"), -7);
    EXPECT_EQ(read<unsigned int>("/a/u512"), 512u);
    EXPECT_EQ(read<long long>("/d/scalar"), 77);
    // A read leaves its full name as the active path.
    EXPECT_EQ(Exception::active_path(), "/d/scalar");
    // An attribute and a dataset of one name: the attribute.
    EXPECT_EQ(read<double>("/d/both"), 1.5);
    // The attribute wins for vector reads too: one element 1.5, not the dataset's 2.5.
    EXPECT_EQ(read<std::vector<double>>("/d/both"), std::vector<double>{1.5});
}

TEST_F(ReadTest, Strings) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"/file_version", "1.1"},
        {"/a/abc", "abc"},
        {"/a/zeros", ""},
        {"/a/spaced", "ab"},
        {"/a/vlen", "a variable text"},
        {"/a/utf8_fixed",
         "r\xc3\xa9"
         "ad_7"},
        {"/a/utf8_vlen",
         "\xce\xbc"
         "A read"},
        {"/a/u512", "512"},
        {"/a/neg3", "-3"},
        {"/a/f2_5", "2.5"},
        {"/a/scalar", "4000"},
        {"/a/one", "0.1"},
        {"/a/big", "1.23457e+06"},
        {"/a/u64max", "18446744073709551615"},
        {"/a/i64min", "-9223372036854775808"},
        {"/a/small", "0.000123457"},
        {"/a/tiny", "1e-05"},
        {"/a/enum", ""},
        {"/d/scalar", "77"},
        // One-dimensional datasets of 1-byte strings read as their characters.
        {"/d/chars", "hello"},
        {"/d/chars_nullterm", "ok"},
        {"/d/no_chars", ""},
    };
    for (const auto& c : cases) {
        // Fixed strings lose their padding, whether zero or space. Numbers are formatted with six
        // significant digits, so 1234567 becomes "1.23457e+06" and 0.000123456789 becomes
        // "0.000123457".
        EXPECT_EQ(read<std::string>(c.name), c.text) << c.name;
    }
}

TEST_F(ReadTest, Vectors) {
    EXPECT_EQ(read<std::vector<unsigned short>>("/d/signal"),
              (std::vector<unsigned short>{10, 20, 30, 65535}));
    // Stored signed 16-bit values are converted to unsigned shorts by the library.
    EXPECT_EQ(read<std::vector<unsigned short>>("/d/signal_i16"),
              (std::vector<unsigned short>{1, 2, 3}));
    // A scalar dataset reads as a vector of one element.
    EXPECT_EQ(read<std::vector<unsigned short>>("/d/scalar"), std::vector<unsigned short>{77});
    EXPECT_EQ(read<std::vector<double>>("/a/three"), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(read<std::vector<long long>>("/d/ints"), (std::vector<long long>{-1, 0, 42}));
    EXPECT_EQ(read<std::vector<std::string>>("/d/words"),
              (std::vector<std::string>{"abcdef", "ab", ""}));
    EXPECT_EQ(read<std::vector<std::string>>("/d/vlen5"),
              (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(read<std::vector<std::string>>("/a/vlens"), (std::vector<std::string>{"x", "yy"}));
    // Numbers read into texts are formatted one per element.
    EXPECT_EQ(read<std::vector<std::string>>("/d/ints"),
              (std::vector<std::string>{"-1", "0", "42"}));
}

// A Number_Vector takes the alternative that holds every value of the stored type.
TEST_F(ReadTest, NumberVectorTakesTheStoredType) {
    using yhdf5_tools::Number_Vector;
    // The alternative follows the stored type: signed 8- and 16-bit give short, 32- and 64-bit
    // signed give long long, unsigned 64-bit gives unsigned long long, and floats give double.
    const std::vector<std::pair<const char*, Number_Vector>> cases = {
        {"/d/signal", std::vector<unsigned short>{10, 20, 30, 65535}},
        {"/d/signal_i16", std::vector<short>{1, 2, 3}},
        {"/a/neg3", std::vector<short>{-3}},
        {"/a/u512", std::vector<unsigned short>{512}},
        {"/a/i32", std::vector<long long>{-7}},
        {"/d/ints", std::vector<long long>{-1, 0, 42}},
        {"/a/i64min", std::vector<long long>{-9223372036854775807LL - 1}},
        {"/a/u64max", std::vector<unsigned long long>{18446744073709551615ULL}},
        {"/a/three", std::vector<double>{1, 2, 3}},
        {"/a/f2_5", std::vector<double>{2.5}},
        {"/d/empty", std::vector<unsigned short>{}},
        {"/d/scalar", std::vector<unsigned short>{77}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read<Number_Vector>(c.first), c.second) << c.first;
    }
    // Types that are not numbers are read as unsigned 16-bit integers, which the library
    // refuses for texts.
    EXPECT_EQ(read_failure<Number_Vector>("/d/words"), "/d/words: error in H5Dread");
    EXPECT_EQ(read_failure<Number_Vector>("/d/matrix"),
              "/d/matrix: reading multi-dimensional extents is not supported");
}

// The bits of every number type that the library's writers make fit: each is read, as an
// attribute and as a dataset, through every reader that converts numbers. Besides the
// standard forms in both byte orders and the native ones, types built with the library's own
// calls: an integer of 12 bits at bit 2 of its 2 bytes, a 16-bit float (as other libraries
// store half precision) and an enumeration of 1-byte integers.
TEST_F(H5Test, NumberTypesOfEveryWriterPassTheBitCheck) {
    struct Type_Case {
        const char* name;
        hid_t type;
    };
    // A 2-byte unsigned integer whose value occupies 12 bits starting at bit 2.
    const hid_t narrow = H5Tcopy(H5T_STD_U16LE);
    ASSERT_GE(H5Tset_precision(narrow, 12), 0);
    ASSERT_GE(H5Tset_offset(narrow, 2), 0);
    const hid_t half = H5Tcopy(H5T_IEEE_F32LE);
    // Sign at bit 15, 5 exponent bits from bit 10, and 10 mantissa bits from bit 0, with an
    // exponent bias of 15.
    ASSERT_GE(H5Tset_fields(half, 15, 10, 5, 0, 10), 0);
    ASSERT_GE(H5Tset_precision(half, 16), 0);
    ASSERT_GE(H5Tset_size(half, 2), 0);
    ASSERT_GE(H5Tset_ebias(half, 15), 0);
    // An enumeration over unsigned 8-bit integers with members "a" to "d" for the values 0 to 3.
    const hid_t enumeration = H5Tenum_create(H5T_STD_U8LE);
    for (unsigned char v = 0; v < 4; ++v) {
        ASSERT_GE(
            H5Tenum_insert(enumeration, std::string(1, static_cast<char>('a' + v)).c_str(), &v), 0);
    }
    const Type_Case types[] = {
        {"i8le", H5T_STD_I8LE},      {"i8be", H5T_STD_I8BE},
        {"u8le", H5T_STD_U8LE},      {"u8be", H5T_STD_U8BE},
        {"i16le", H5T_STD_I16LE},    {"i16be", H5T_STD_I16BE},
        {"u16le", H5T_STD_U16LE},    {"u16be", H5T_STD_U16BE},
        {"i32le", H5T_STD_I32LE},    {"i32be", H5T_STD_I32BE},
        {"u32le", H5T_STD_U32LE},    {"u32be", H5T_STD_U32BE},
        {"i64le", H5T_STD_I64LE},    {"i64be", H5T_STD_I64BE},
        {"u64le", H5T_STD_U64LE},    {"u64be", H5T_STD_U64BE},
        {"f32le", H5T_IEEE_F32LE},   {"f32be", H5T_IEEE_F32BE},
        {"f64le", H5T_IEEE_F64LE},   {"f64be", H5T_IEEE_F64BE},
        {"char", H5T_NATIVE_CHAR},   {"llong", H5T_NATIVE_LLONG},
        {"float", H5T_NATIVE_FLOAT}, {"ldouble", H5T_NATIVE_LDOUBLE},
        {"narrow", narrow},          {"half", half},
        {"enum", enumeration},
    };
    // Only the third value, 3, is checked back; 0 and 1 fill the dataset around it.
    const std::vector<double> values = {0, 1, 3};
    {
        w::File f(path("types.h5"));
        f.group("/a");
        for (const Type_Case& t : types) {
            // The enumeration is written from its own 1-byte values; every other type is written
            // from doubles that the library converts.
            if (t.type == enumeration) {
                const unsigned char e[] = {0, 1, 3};
                f.attribute("/a", t.name, t.type, t.type, {}, &e[2]);
                f.dataset(std::string("/d/") + t.name, t.type, t.type, {3}, e);
            } else {
                f.attribute("/a", t.name, t.type, H5T_NATIVE_DOUBLE, {}, &values[2]);
                f.dataset(std::string("/d/") + t.name, t.type, H5T_NATIVE_DOUBLE, {3},
                          values.data());
            }
        }
    }
    // The types are closed once the file holds copies of them, before reading starts.
    H5Tclose(narrow);
    H5Tclose(half);
    H5Tclose(enumeration);
    yFile y;
    y.open(path("types.h5"));
    for (const Type_Case& t : types) {
        SCOPED_TRACE(t.name);
        const std::string attribute = std::string("/a/") + t.name;
        const std::string dataset = std::string("/d/") + t.name;
        const bool is_enum = std::string(t.name) == "enum";
        double d = 0;
        long long ll = 0;
        std::string text;
        // All three reads share one failure_of, so the first failure stops the rest and its
        // message shows.
        EXPECT_EQ(failure_of([&] {
                      y.read(attribute, d);
                      y.read(attribute, ll);
                      y.read(attribute, text);
                  }),
                  "");
        EXPECT_EQ(d, 3.0);
        EXPECT_EQ(ll, 3);
        // An enumeration converts to numbers as its integers do, and reads as an empty text.
        EXPECT_EQ(text, is_enum ? "" : "3");
        std::vector<double> ds;
        yhdf5_tools::Number_Vector numbers;
        EXPECT_EQ(failure_of([&] {
                      y.read(dataset, ds);
                      y.read(dataset, numbers);
                  }),
                  "");
        EXPECT_EQ(ds, values);
        // Whichever alternative the stored type chose, its third element must convert to 3.
        std::visit(
            [&](const auto& v) {
                ASSERT_EQ(v.size(), 3u);
                EXPECT_EQ(static_cast<double>(v[2]), 3.0);
            },
            numbers);
    }
    y.close();
}

// Elements larger than the conversion buffers that reads keep (1 MB) read as well: such a
// read takes the library's own buffers, which grow to one element.
TEST_F(H5Test, ElementsLargerThanTheConversionBuffers) {
    // One fixed-length element of 1.5 MB, larger than the 1 MB conversion buffers.
    const std::string text(1536 * 1024, 'x');
    {
        w::File f(path("big.h5"));
        f.ds_fixed_strings("/big", {text}, text.size());
        f.ds_fixed_strings("/small", {"abc"}, 3);
    }
    yFile y;
    y.open(path("big.h5"));
    std::string got;
    y.read("/big", got);
    EXPECT_EQ(got, text);
    // A small read after the large one checks that the read path still works normally.
    y.read("/small", got);
    EXPECT_EQ(got, "abc");
    y.close();
}

TEST_F(ReadTest, ZeroElementReads) {
    // The library refuses a null buffer even for nothing; these reads never hand it one.
    EXPECT_TRUE(read<std::vector<unsigned short>>("/d/empty").empty());
    // Attributes go through H5Aread, so the empty case is covered there as well as for datasets.
    EXPECT_TRUE(read<std::vector<double>>("/a/none").empty());  // an attribute: H5Aread
    EXPECT_TRUE(read<std::vector<std::string>>("/d/vlen_none").empty());
    EXPECT_TRUE(read<std::vector<std::string>>("/d/no_chars").empty());
    // Character arrays over an empty variable-length dataset also read as nothing.
    EXPECT_TRUE((read<std::vector<std::array<char, 4>>>("/d/vlen_none").empty()));
}

TEST_F(ReadTest, VectorReadReplacesTheContents) {
    std::vector<unsigned short> v{9, 9, 9, 9, 9, 9};
    // The vector is resized to the dataset's three elements; the extra old values are gone.
    y_.read("/d/signal_i16", v);
    EXPECT_EQ(v, (std::vector<unsigned short>{1, 2, 3}));
}

TEST_F(ReadTest, CharArraysKeepATerminatingZero) {
    using A4 = std::array<char, 4>;
    // Fixed-length strings: one read with a 4-byte zero-terminated type.
    EXPECT_EQ(read<std::vector<A4>>("/d/words"),
              (std::vector<A4>{{'a', 'b', 'c', 0}, {'a', 'b', 0, 0}, {0, 0, 0, 0}}));
    // Variable-length strings and numbers: through their texts.
    EXPECT_EQ(read<std::vector<A4>>("/a/vlens"),
              (std::vector<A4>{{'x', 0, 0, 0}, {'y', 'y', 0, 0}}));
    // Numbers go through their texts: -1 becomes '-', '1', then zeros.
    EXPECT_EQ(read<std::vector<A4>>("/d/ints"),
              (std::vector<A4>{{'-', '1', 0, 0}, {'0', 0, 0, 0}, {'4', '2', 0, 0}}));
    // Fixed-length texts stored as UTF-8 read with their character set, bytes unchanged.
    EXPECT_EQ(read<std::vector<A4>>("/a/utf8_fixed"), (std::vector<A4>{{'r', '\xc3', '\xa9', 0}}));
    using A12 = std::array<char, 12>;
    // 12 bytes hold all 7 bytes of the text, padded with zeros.
    EXPECT_EQ(read<std::vector<A12>>("/a/utf8_fixed"),
              (std::vector<A12>{{'r', '\xc3', '\xa9', 'a', 'd', '_', '7', 0, 0, 0, 0, 0}}));
}

TEST_F(ReadTest, FailureTexts) {
    struct Case {
        std::function<std::string(ReadTest&)> op;
        const char* message;
    };
    const Case cases[] = {
        {[](ReadTest& t) { return t.read_failure<double>("/a/three"); },
         "/a/three: reading scalar, but dataspace size is not 1"},
        {[](ReadTest& t) { return t.read_failure<long long>("/d/empty"); },
         "/d/empty: reading scalar, but dataspace size is not 1"},
        {[](ReadTest& t) { return t.read_failure<double>("/a/abc"); }, "/a/abc: error in H5Aread"},
        {[](ReadTest& t) { return t.read_failure<std::vector<double>>("/d/words"); },
         "/d/words: error in H5Dread"},
        {[](ReadTest& t) { return t.read_failure<std::string>("/d/vlen5"); },
         "/d/vlen5: reading scalar, but dataspace size is not 1"},
        {[](ReadTest& t) { return t.read_failure<std::string>("/d/words"); },
         "/d/words: reading scalar, but dataspace size is not 1"},
        {[](ReadTest& t) { return t.read_failure<std::vector<double>>("/d/matrix"); },
         "/d/matrix: reading multi-dimensional extents is not supported"},
        {[](ReadTest& t) { return t.read_failure<std::string>("/d/matrix"); },
         "/d/matrix: reading multi-dimensional extents is not supported"},
        {[](ReadTest& t) { return t.read_failure<std::vector<long long>>("/d/null"); },
         "/d/null: reading dataspaces other than SCALAR and SIMPLE is not supported"},
        {[](ReadTest& t) { return t.read_failure<double>("/a/null"); },
         "/a/null: reading dataspaces other than SCALAR and SIMPLE is not supported"},
        {[](ReadTest& t) { return t.read_failure<std::string>("/a/record"); },
         "/a/record: (mptr_l_ptr != nullptr) == (reader_base.file_dtype_class == H5T_COMPOUND)"},
        {[](ReadTest& t) { return t.read_failure<double>("/a/missing"); },
         "/a/missing: error in H5Dopen"},
        {[](ReadTest& t) { return t.read_failure<std::string>("/missing/x"); },
         "/missing/x: error in H5Oopen"},
        {[](ReadTest& t) { return t.read_failure<std::string>("/d/signal/x"); },
         "/d/signal/x: error in H5Dopen"},
        // Nothing of another file is read: external links, external and virtual storage.
        {[](ReadTest& t) { return t.read_failure<std::vector<unsigned short>>("/d/ext_ds"); },
         "/d/ext_ds: error in H5Dopen"},
        {[](ReadTest& t) { return t.read_failure<std::vector<unsigned short>>("/ext/ds"); },
         "/ext/ds: error in H5Oopen"},
        {[](ReadTest& t) {
             // External and virtual storage are checked before any data is read.
             return t.read_failure<std::vector<unsigned short>>("/d/external_storage");
         },
         "/d/external_storage: reading data stored in other files is not supported"},
        {[](ReadTest& t) { return t.read_failure<std::vector<unsigned short>>("/d/virtual"); },
         "/d/virtual: reading data stored in other files is not supported"},
        // A size declared by the file that no memory can hold, and no data written: refused
        // before anything is allocated.
        {[](ReadTest& t) { return t.read_failure<std::vector<unsigned short>>("/d/huge"); },
         "/d/huge: dataset declares 4611686018427387904 elements, but its file holds data for "
         "at most 0"},
        {[](ReadTest& t) { return t.read_failure<std::vector<std::string>>("/d/huge"); },
         "/d/huge: dataset declares 4611686018427387904 elements, but its file holds data for "
         "at most 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op(*this), c.message);
    }
    // None of the failures left an object or a second file open.
    EXPECT_EQ(open_file_count(), 1);
}

TEST_F(ReadTest, FailedVectorReadLeavesTheNewSizeReset) {
    std::vector<double> v{1.5};
    // The vector is resized to the dataset's three elements and value-initialised before the
    // library's conversion fails, so zeros remain.
    EXPECT_NE(failure_of([&] { y_.read("/d/words", v); }), "");
    EXPECT_EQ(v, (std::vector<double>{0, 0, 0}));
    v = {1.5, 2.5, 3.5};
    // The same happens for a vector that already had the right size: its old values are reset.
    EXPECT_NE(failure_of([&] { y_.read("/d/words", v); }), "");
    EXPECT_EQ(v, (std::vector<double>{0, 0, 0}));
    std::vector<std::string> texts{"old"};
    EXPECT_NE(failure_of([&] { y_.read("/d/matrix", texts); }), "");
    // The matrix is refused by the shape check, before any resize, so the old contents stay.
    EXPECT_EQ(texts, std::vector<std::string>{"old"});  // failed before the resize
}

TEST_F(ReadTest, ReadLeavesNothingOpen) {
    read<std::vector<std::string>>("/d/vlen5");
    read<std::string>("/a/abc");
    read_failure<double>("/a/three");
    // Counting every object type: after successes and failures alike, only the file remains open.
    EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 1);
}

// ---------------------------------------------------------------------------------------------
// Declared sizes against what the file holds

// How a fixture dataset of unsigned 16-bit values is stored.
struct Storage {
    // Sentinel meaning "every value"; storage_dataset caps it at values.size().
    static constexpr hsize_t all = ~hsize_t(0);
    H5D_layout_t layout = H5D_CONTIGUOUS;
    hsize_t chunk = 0;      // chunked: elements per chunk
    int deflate = -1;       // chunked: compression level, or -1 for none
    bool shuffle = false;   // chunked: byte shuffle before compression
    hsize_t written = all;  // elements written from the start (at most all values)
    hsize_t extent = 0;     // declared extent; 0: as many as there are values
};

// Writes the first `written` of `values` into a dataset `name` declaring `extent` elements.
void storage_dataset(hid_t file, const std::string& name, const std::vector<unsigned short>& values,
                     Storage st) {
    // extent 0 means declare exactly as many elements as there are values.
    const hsize_t extent = st.extent != 0 ? st.extent : values.size();
    const hsize_t written = std::min<hsize_t>(st.written, values.size());
    const hsize_t max_dims[1] = {H5S_UNLIMITED};
    // Chunked datasets get an unlimited maximum, which lets them declare more than was written.
    // Other layouts pass null, which fixes the maximum at the extent.
    const hid_t space = H5Screate_simple(1, &extent, st.layout == H5D_CHUNKED ? max_dims : nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_layout(dcpl, st.layout);
    if (st.layout == H5D_CHUNKED) {
        // The chunk size is a count of elements along the one dimension.
        H5Pset_chunk(dcpl, 1, &st.chunk);
        if (st.shuffle) {
            // Shuffle is added before deflate, so the pipeline shuffles bytes before compressing
            // them.
            H5Pset_shuffle(dcpl);
        }
        if (st.deflate >= 0) {
            H5Pset_deflate(dcpl, static_cast<unsigned>(st.deflate));
        }
    }
    const hid_t ds =
        H5Dcreate2(file, name.c_str(), H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    EXPECT_GT(ds, 0) << name;
    // With nothing to write, no data is stored, and a read has only fill values.
    if (written != 0) {
        const hsize_t start = 0;
        const hid_t mem = H5Screate_simple(1, &written, nullptr);
        const hid_t file_space = H5Dget_space(ds);
        // Selects the first `written` elements of the file space, which mem matches one for one.
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, &start, nullptr, &written, nullptr);
        EXPECT_GE(H5Dwrite(ds, H5T_NATIVE_USHORT, mem, file_space, H5P_DEFAULT, values.data()), 0);
        H5Sclose(file_space);
        H5Sclose(mem);
    }
    H5Dclose(ds);
    H5Pclose(dcpl);
    H5Sclose(space);
}

// Reads whose declared size the file's storage cannot back are refused before anything is
// allocated; real data, compressed or not, reads whole.
TEST_F(H5Test, DeclaredSizesAreComparedWithWhatTheFileHolds) {
    // ramp holds varied values cut to 16 bits, so chunks differ. zeros is a million identical
    // values that compress well.
    std::vector<unsigned short> ramp(20000), small(100), zeros(1000000, 0);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<unsigned short>(i * 7919);
    }
    std::copy_n(ramp.begin(), small.size(), small.begin());
    struct Row {
        const char* name;
        const std::vector<unsigned short>& values;
        Storage st;
        std::string failure;  // empty: reads `values`
    };
    const hsize_t all = Storage::all;
    const Row rows[] = {
        {"contiguous", ramp, {}, ""},
        {"compact", small, {H5D_COMPACT}, ""},
        {"chunked", ramp, {H5D_CHUNKED, 1000}, ""},
        {"chunked_edge", ramp, {H5D_CHUNKED, 3000}, ""},
        {"deflate", ramp, {H5D_CHUNKED, 4096, 6, true}, ""},
        // A million zeros compress to far less than they take in memory, and still read.
        {"deflate_zeros", zeros, {H5D_CHUNKED, 100000, 9}, ""},
        // Declared, never written: nothing but fill values to read.
        {"contiguous_unwritten",
         ramp,
         {H5D_CONTIGUOUS, 0, -1, false, 0},
         "dataset declares 20000 elements, but its file holds data for at most 0"},
        {"chunked_unwritten",
         ramp,
         {H5D_CHUNKED, 1024, -1, false, 0, 500000000},
         "dataset declares 500000000 elements, but its file holds data for at most 0"},
        {"deflate_unwritten",
         ramp,
         {H5D_CHUNKED, 1000, 6, false, 0, 4294967296},
         "dataset declares 4294967296 elements, but its file holds data for at most 0"},
        // Written in part, or declared larger than what was written.
        {"chunked_partly",
         ramp,
         {H5D_CHUNKED, 1000, -1, false, 1000},
         "dataset declares 20000 elements, but its file holds data for at most 1000"},
        {"deflate_partly",
         ramp,
         {H5D_CHUNKED, 1000, 6, false, 2500},
         "dataset declares 20000 elements, but its file holds data for at most 3000"},
        {"chunked_grown",
         ramp,
         {H5D_CHUNKED, 1024, -1, false, all, 4294967295},
         "dataset declares 4294967295 elements, but its file holds data for at most 20480"},
    };
    {
        w::File f(path("sizes.h5"));
        for (const Row& r : rows) {
            // The raw library identifier of the writer's file, used for storage the writer's
            // helpers do not cover.
            storage_dataset(f.id(), r.name, r.values, r.st);
        }
    }
    yFile y;
    y.open(path("sizes.h5"));
    for (const Row& r : rows) {
        const std::string name = std::string("/") + r.name;
        std::vector<unsigned short> got;
        const std::string failure = failure_of([&] { y.read(name, got); });
        if (r.failure.empty()) {
            EXPECT_EQ(failure, "") << name;
            EXPECT_EQ(got, r.values) << name;
        } else {
            EXPECT_EQ(failure, name + ": " + r.failure);
            // Every reader refuses it the same way: texts, numbers of any width.
            std::vector<std::string> texts;
            EXPECT_EQ(failure_of([&] { y.read(name, texts); }), name + ": " + r.failure);
            yhdf5_tools::Number_Vector numbers;
            EXPECT_EQ(failure_of([&] { y.read(name, numbers); }), name + ": " + r.failure);
        }
    }
    y.close();
    // The compressed zeros take much less room than their million elements in memory.
    struct stat st;
    ASSERT_EQ(::stat(path("sizes.h5").c_str(), &st), 0);
    // Proves the compressed zeros really take less space in the file than in memory.
    EXPECT_LT(st.st_size, 1000000);
}

// A handle asks for its file's size once per open: a reopened handle measures its new file.
// A small file read first must not bound what a larger one holds.
TEST_F(H5Test, DeclaredSizesAreComparedWithTheFileNowOpen) {
    {
        w::File f(path("small.h5"));
        f.attr_double("/", "one", 1.5);
    }
    // 1500 doubles take 12000 bytes, more than small.h5 holds, as the assertion below requires.
    std::vector<double> many(1500);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = 0.5 * static_cast<double>(i);
    }
    {
        w::File f(path("large.h5"));
        f.attr_doubles("/", "many", many);
        f.ds_doubles("/values", many, {many.size()});
    }
    struct stat st;
    ASSERT_EQ(::stat(path("small.h5").c_str(), &st), 0);
    // If a size measured on small.h5 were kept, the reads from large.h5 would be refused.
    ASSERT_LT(st.st_size, static_cast<off_t>(many.size() * sizeof(double)));
    yFile y;
    // Two rounds reopen the same handle on each file twice, so each open must measure again.
    for (int round = 0; round < 2; ++round) {
        y.open(path("small.h5"));
        double one = 0;
        y.read("/one", one);
        EXPECT_EQ(one, 1.5);
        y.close();
        y.open(path("large.h5"));
        std::vector<double> got;
        y.read("/many", got);
        EXPECT_EQ(got, many);
        got.clear();
        y.read("/values", got);
        EXPECT_EQ(got, many);
        y.close();
    }
}

class VlenNullTest : public H5Test {};

TEST_F(VlenNullTest, NullElementFailsAndStringsAreReclaimed) {
    {
        w::File f(path("v.h5"));
        // A variable-length string element written as a null pointer reads back as null.
        hid_t t = H5Tcopy(H5T_C_S1);
        H5Tset_size(t, H5T_VARIABLE);
        const char* texts[3] = {"first", nullptr, "third"};
        f.dataset("/v", t, t, {3}, texts);
        H5Tclose(t);
    }
    yFile y;
    y.open(path("v.h5"));
    std::vector<std::string> v;
    // The texts already read are released (LeakSanitizer watches this in the sanitizer build).
    EXPECT_EQ(failure_of([&] { y.read("/v", v); }), "/v: read did not fill buffer");
}

// ---------------------------------------------------------------------------------------------
// Compound tables

struct Event {
    double mean;
    double stdv;
    long long start;
    long long length;
};

// Exact comparison: every expected value is exactly representable even after narrowing to 32-bit
// floats.
bool operator==(const Event& a, const Event& b) {
    return a.mean == b.mean and a.stdv == b.stdv and a.start == b.start and a.length == b.length;
}

// Lets gtest print Events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.mean << "," << e.stdv << "," << e.start << "," << e.length << "}";
}

// Maps the file's column names to members, in an order unlike the struct's, so matching must go by
// name.
Compound_Map event_map() {
    Compound_Map m;
    m.add_member("mean", &Event::mean);
    m.add_member("start", &Event::start);
    m.add_member("length", &Event::length);
    m.add_member("stdv", &Event::stdv);
    return m;
}

class CompoundTest : public H5Test {
  protected:
    // Guarded because y_ is opened only by table() or the test body, and a test that stops early
    // may leave it closed.
    void TearDown() override {
        if (y_.is_open()) {
            y_.close();
        }
        H5Test::TearDown();
    }
    // Writes the columns as dataset /t and opens the file.
    void table(const std::vector<w::Column>& columns) {
        {
            w::File f(path("t.h5"));
            // The writer's scope closes the file before y_ opens it.
            w::compound_dataset(f, "/t", columns);
        }
        y_.open(path("t.h5"));
    }
    yFile y_;
};

// The records the four tests below expect, in row order.
const std::vector<Event> expected_events = {{1.5, 0.25, 10, 3}, {2.5, 0.5, 13, 4}};

TEST_F(CompoundTest, EventsWithExtraColumnsInAnyOrder) {
    // Narrow stored types, columns out of the record's order, and extra columns of other types.
    table({w::int_col("length", {3, 4}, H5T_STD_U32LE), w::text_col("name", {"x", "y"}),
           w::real_col("stdv", {0.25, 0.5}, H5T_IEEE_F32LE),
           w::int_col("move", {0, 1}, H5T_STD_I8LE), w::int_col("start", {10, 13}, H5T_STD_U64LE),
           w::real_col("mean", {1.5, 2.5}, H5T_IEEE_F32LE)});
    std::vector<Event> events;
    Compound_Map m = event_map();
    // Columns are matched by name. Narrow stored types are widened, and columns the map does not
    // name are ignored.
    y_.read("/t", events, m);
    EXPECT_EQ(events, expected_events);
}

TEST_F(CompoundTest, MissingColumnFailsBeforeReading) {
    table({w::real_col("mean", {1.5, 2.5}), w::real_col("stdv", {0.25, 0.5}),
           w::int_col("start", {10, 13})});
    std::vector<Event> events{{9, 9, 9, 9}};
    Compound_Map m = event_map();
    // "length" is missing. The name lookup fails before any data is read.
    EXPECT_EQ(failure_of([&] { y_.read("/t", events, m); }), "/t: error in H5Tget_member_index");
    // The vector was already resized to the two rows and value-initialised when the failure came.
    EXPECT_EQ(events, (std::vector<Event>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
}

TEST_F(CompoundTest, ReusedVectorGetsFreshRecords) {
    table({w::real_col("mean", {1.5, 2.5}), w::real_col("stdv", {0.25, 0.5}),
           w::int_col("start", {10, 13}), w::int_col("length", {3, 4})});
    // A map that covers the whole record overwrites a vector of the right size in place.
    std::vector<Event> events{{9, 9, 9, 9}, {9, 9, 9, 9}};
    Compound_Map m = event_map();
    // A map covering every member overwrites each record in place.
    y_.read("/t", events, m);
    EXPECT_EQ(events, expected_events);
    // A member the map leaves out is value-initialised, not left from before.
    events = {{9, 9, 9, 9}, {9, 9, 9, 9}};
    Compound_Map no_stdv;
    no_stdv.add_member("mean", &Event::mean);
    no_stdv.add_member("start", &Event::start);
    no_stdv.add_member("length", &Event::length);
    y_.read("/t", events, no_stdv);
    // stdv is not in the map, so it is zero in each record, not the old 9.
    EXPECT_EQ(events, (std::vector<Event>{{1.5, 0, 10, 3}, {2.5, 0, 13, 4}}));
    // A failed read resets every record.
    events = {{9, 9, 9, 9}, {9, 9, 9, 9}};
    Compound_Map bad = event_map();
    bad.add_member("missing", &Event::mean);
    EXPECT_NE(failure_of([&] { y_.read("/t", events, bad); }), "");
    // The failed read also leaves every record value-initialised, not partly filled.
    EXPECT_EQ(events, (std::vector<Event>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
}

TEST_F(CompoundTest, EmptyMapReadsNothing) {
    table({w::real_col("mean", {1.5, 2.5})});
    std::vector<Event> events;
    Compound_Map m;
    y_.read("/t", events, m);
    // An empty map still sizes the vector to the table's two rows, with every record
    // value-initialised.
    EXPECT_EQ(events, (std::vector<Event>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
}

TEST_F(CompoundTest, ZeroRowsStillChecksTheNames) {
    table({w::real_col("mean", {}), w::real_col("stdv", {}), w::int_col("start", {}),
           w::int_col("length", {})});
    std::vector<Event> events{{1, 1, 1, 1}};
    Compound_Map m = event_map();
    // Zero rows clear the vector, but the names are still looked up, so an unknown one fails
    // below.
    y_.read("/t", events, m);
    EXPECT_TRUE(events.empty());
    Compound_Map more = event_map();
    more.add_member("extra", &Event::mean);
    EXPECT_EQ(failure_of([&] { y_.read("/t", events, more); }), "/t: error in H5Tget_member_index");
}

struct Labelled {
    std::string id;
    std::array<char, 8> tag;
    std::array<char, 8> code;
    double value;
    // Value-initialised like every unmapped member.
    std::string note;  // not mapped: keeps its value-initialised state
};

TEST_F(CompoundTest, StringAndCharArrayMembers) {
    table({w::text_col("id", {"read_1", "a much longer read identifier"}),
           w::text_col("tag", {"twelve chars", "abc"}),
           w::text_col("code", {"ABCDEFGHIJ", "xy"}, 10), w::real_col("value", {1.0, 2.0}),
           w::int_col("id_number", {1, 2})});
    Compound_Map m;
    m.add_member("id", &Labelled::id);
    m.add_member("tag", &Labelled::tag);    // over variable-length strings: read as text
    m.add_member("code", &Labelled::code);  // over fixed-length strings: the direct read
    m.add_member("value", &Labelled::value);
    std::vector<Labelled> v;
    // Variable-length texts go through a text read. Fixed-length texts go straight into the char
    // arrays.
    y_.read("/t", v, m);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].id, "read_1");
    EXPECT_EQ(v[1].id, "a much longer read identifier");
    // An 8-byte array keeps 7 characters and a zero, so "twelve chars" becomes "twelve ".
    EXPECT_EQ(v[0].tag, (std::array<char, 8>{'t', 'w', 'e', 'l', 'v', 'e', ' ', 0}));
    EXPECT_EQ(v[1].tag, (std::array<char, 8>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    // The 10-byte column is cut to 7 characters plus a zero: "ABCDEFG".
    EXPECT_EQ(v[0].code, (std::array<char, 8>{'A', 'B', 'C', 'D', 'E', 'F', 'G', 0}));
    EXPECT_EQ(v[1].code, (std::array<char, 8>{'x', 'y', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v[0].value, 1.0);
    EXPECT_EQ(v[1].value, 2.0);
    EXPECT_EQ(v[0].note, "");
}

// A char-array member over a fixed-length UTF-8 column is filled by the direct read, in the
// column's character set, as an ASCII one is.
TEST_F(CompoundTest, CharArrayMembersOverUtf8Texts) {
    {
        w::File f(path("t.h5"));
        struct Row {
            char code[10];
            double value;
        };
        // Literals split so that 'a', 'd' and 'A' are not read as part of the hex escapes before
        // them.
        const Row rows[2] = {{"r\xc3\xa9"
                              "ad_7",
                              1.0},
                             {"\xce\xbc"
                              "A",
                              2.0}};
        const hid_t text = H5Tcopy(H5T_C_S1);
        H5Tset_size(text, 10);
        H5Tset_strpad(text, H5T_STR_NULLPAD);
        H5Tset_cset(text, H5T_CSET_UTF8);
        const hid_t row = H5Tcreate(H5T_COMPOUND, sizeof(Row));
        // Members are placed at their offsets within Row, so the written data matches the compound
        // type.
        H5Tinsert(row, "code", HOFFSET(Row, code), text);
        H5Tinsert(row, "value", HOFFSET(Row, value), H5T_NATIVE_DOUBLE);
        f.dataset("/t", row, row, {2}, rows);
        H5Tclose(row);
        H5Tclose(text);
    }
    y_.open(path("t.h5"));
    Compound_Map m;
    m.add_member("code", &Labelled::code);
    m.add_member("value", &Labelled::value);
    std::vector<Labelled> v;
    y_.read("/t", v, m);
    ASSERT_EQ(v.size(), 2u);
    // The direct read keeps the column's bytes unchanged, cut to 7 plus the terminator.
    EXPECT_EQ(v[0].code, (std::array<char, 8>{'r', '\xc3', '\xa9', 'a', 'd', '_', '7', 0}));
    EXPECT_EQ(v[1].code, (std::array<char, 8>{'\xce', '\xbc', 'A', 0, 0, 0, 0, 0}));
    EXPECT_EQ(v[1].value, 2.0);
    // The same column read as text.
    Compound_Map n;
    n.add_member("code", &Labelled::id);
    // The same vector is reused with another map; only id is filled this time.
    y_.read("/t", v, n);
    EXPECT_EQ(v[0].id,
              "r\xc3\xa9"
              "ad_7");
}

TEST_F(CompoundTest, AllStringMapNeedsNoDirectRead) {
    // Numbers and strings of every kind, each read as text into a std::string member.
    table({w::text_col("id", {"r1", "r2"}), w::int_col("value", {-4, 5}),
           w::real_col("note", {0.5, 1234567})});
    Compound_Map m;
    m.add_member("id", &Labelled::id);
    m.add_member("value", &Labelled::note);
    std::vector<Labelled> v;
    // Numbers in std::string members are formatted as texts; no direct read of the record is
    // needed.
    y_.read("/t", v, m);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].id, "r2");
    EXPECT_EQ(v[0].note, "-4");
    Compound_Map n;
    n.add_member("note", &Labelled::id);
    y_.read("/t", v, n);
    EXPECT_EQ(v[0].id, "0.5");
    // Six significant digits, as in the plain string reads: 1234567 becomes "1.23457e+06".
    EXPECT_EQ(v[1].id, "1.23457e+06");
}

struct Inner {
    long long start;
    std::string label;
};

struct Outer {
    double mean;
    Inner inner;
};

TEST_F(CompoundTest, NestedRecords) {
    table({w::nested_col("inner", {w::text_col("label", {"a", "bb"}),
                                   w::int_col("start", {7, 8}, H5T_STD_U32LE)}),
           w::real_col("mean", {1.0, 2.0}, H5T_IEEE_F32LE), w::int_col("flat", {1, 2})});
    Compound_Map inner;
    inner.add_member("start", &Inner::start);
    inner.add_member("label", &Inner::label);
    Compound_Map outer;
    outer.add_member("mean", &Outer::mean);
    // A nested map reads a compound column into a struct member.
    outer.add_member("inner", &Outer::inner, inner);
    std::vector<Outer> v;
    y_.read("/t", v, outer);
    ASSERT_EQ(v.size(), 2u);
    // The nested column's members are matched by name too; the 32-bit stored start is widened.
    EXPECT_EQ(v[0].mean, 1.0);
    EXPECT_EQ(v[1].inner.start, 8);
    EXPECT_EQ(v[1].inner.label, "bb");

    // The shape of the file's type must match the map's.
    Compound_Map flat_as_nested;
    flat_as_nested.add_member("flat", &Outer::inner, inner);
    // A non-compound column mapped as nested fails the class check, whose text appears in the
    // message.
    EXPECT_EQ(failure_of([&] { y_.read("/t", v, flat_as_nested); }),
              "/t: detail::Util::wrap(H5Tget_class, res.id) == H5T_COMPOUND");
    Compound_Map nested_as_number;
    nested_as_number.add_member("inner", &Outer::mean);
    // A compound column mapped onto a number fails the opposite check.
    EXPECT_EQ(failure_of([&] { y_.read("/t", v, nested_as_number); }),
              "/t: detail::Util::wrap(H5Tget_class, res.id) != H5T_COMPOUND");
}

TEST_F(CompoundTest, WrongShapesFail) {
    {
        w::File f(path("t.h5"));
        f.ds_doubles("/plain", {1.0}, {1});
        w::compound_dataset(f, "/t", {w::text_col("mean", {"x"})});
        w::compound_attribute(f, "/", "attr", {w::text_col("mean", {"x"}, 4)});
    }
    y_.open(path("t.h5"));
    std::vector<Event> events;
    Compound_Map m;
    m.add_member("mean", &Event::mean);
    // A non-compound dataset cannot be read through a compound map.
    EXPECT_EQ(failure_of([&] { y_.read("/plain", events, m); }),
              "/plain: detail::Util::wrap(H5Tget_class, res.id) == H5T_COMPOUND");
    // A text column into a double member is refused by the library's conversion, for datasets and
    // attributes alike.
    EXPECT_EQ(failure_of([&] { y_.read("/t", events, m); }), "/t: error in H5Dread");
    EXPECT_EQ(failure_of([&] { y_.read("/attr", events, m); }), "/attr: error in H5Aread");
}

// ---------------------------------------------------------------------------------------------
// Programming errors end the process in every build

using PreconditionDeathTest = H5Test;

// Each EXPECT_DEATH runs its statement in a child process. The handles here stay as they were and
// must still be closed in this process.
TEST_F(PreconditionDeathTest, BrokenPreconditionsAbort) {
    { w::File f(path("a.h5")); }
    yFile closed;
    // A closed handle aborts on queries, close and reads alike.
    EXPECT_DEATH(closed.group_exists("/"), "is_open\\(\\)");
    EXPECT_DEATH(closed.close(), "is_open\\(\\)");
    double d = 0;
    EXPECT_DEATH(closed.read("/x", d), "is_open\\(\\)");
    yFile y;
    y.open(path("a.h5"));
    // Opening an already open handle aborts.
    EXPECT_DEATH(y.open(path("a.h5")), "not is_open\\(\\)");
    // Names must be absolute: "x" breaks the rule that a name begins with '/'.
    EXPECT_DEATH(y.read("x", d), "not loc_full_name.empty\\(\\) and loc_full_name\\[0\\] == '/'");
    EXPECT_DEATH(y.dataset_exists(""), "not loc_full_name.empty\\(\\)");
    // A path without its trailing slash is refused by path_exists.
    EXPECT_DEATH(y.path_exists("/a"), "full_path_name\\[full_path_name.size\\(\\) - 1\\] == '/'");
    {
        hid_t file_id = only_open_file().first;
        hid_t g = H5Oopen(file_id, "/", H5P_DEFAULT);
        // Closing while another object of the file is open aborts. The file's own identifier must
        // be its only one.
        EXPECT_DEATH(y.close(),
                     "H5Fget_obj_count\\(_file_id, H5F_OBJ_ALL \\| H5F_OBJ_LOCAL\\) == 1");
        // The root object opened above is closed, so the final close succeeds.
        H5Oclose(g);
    }
    // A string type of size 0 is a broken precondition.
    EXPECT_DEATH(Util::make_str_type(0), "sz != 0");
    y.close();
}

}  // namespace

int main(int argc, char** argv) {
    // Failures are expected here; the library's own error-stack printing would only add noise.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    // Runs all registered tests and returns nonzero if any fails.
    return RUN_ALL_TESTS();
}
