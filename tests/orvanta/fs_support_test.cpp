/*
 * Tests is_directory and list_directory against real entries made in a scratch directory. The
 * cases are an empty directory, files and subdirectories, paths that are not directories, a
 * symlink to a directory, and a directory the process may not be able to read. A directory's
 * listing holds bare entry names, including "." and "..". Anything that is not a readable
 * directory is reported as no directory and lists nothing.
 */
#include "fs_support.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

class FsSupportTest : public ::testing::Test {
  protected:
    // The listing is sorted before it is compared, so the tests do not depend on the order
    // list_directory returns names in.
    std::vector<std::string> sorted_list(const std::string& path) {
        auto names = list_directory(path);
        std::sort(names.begin(), names.end());
        return names;
    }

    scratch_dir::Scratch_Dir root_{"trellum_fs"};
};

TEST_F(FsSupportTest, EmptyDirectoryListsDotAndDotDot) {
    EXPECT_TRUE(is_directory(root_.path()));
    // Even an empty directory lists two entries, "." and "..".
    EXPECT_EQ(sorted_list(root_.path()), (std::vector<std::string>{".", ".."}));
}

TEST_F(FsSupportTest, ListsBareNamesOfFilesAndSubdirectories) {
    std::ofstream(root_ / "a.fast5") << "x";
    ASSERT_EQ(mkdir((root_ / "sub").c_str(), 0755), 0);
    EXPECT_EQ(sorted_list(root_.path()), (std::vector<std::string>{".", "..", "a.fast5", "sub"}));
    EXPECT_TRUE(is_directory(root_ / "sub"));
}

TEST_F(FsSupportTest, NonDirectoriesAreNotDirectoriesAndListNothing) {
    std::ofstream(root_ / "file") << "x";
    // A regular file, a path that does not exist and the empty string must all give false and an
    // empty list.
    for (const std::string& path : {root_ / "file", root_ / "missing", std::string()}) {
        EXPECT_FALSE(is_directory(path)) << path;
        EXPECT_TRUE(list_directory(path).empty()) << path;
    }
}

TEST_F(FsSupportTest, SymlinkToDirectoryCountsAsDirectory) {
    ASSERT_EQ(mkdir((root_ / "real").c_str(), 0755), 0);
    std::ofstream(root_ / "real/x") << "x";
    // The link points at "real", so both the directory test and the listing follow the link to the
    // directory's contents.
    ASSERT_EQ(symlink((root_ / "real").c_str(), (root_ / "link").c_str()), 0);
    EXPECT_TRUE(is_directory(root_ / "link"));
    EXPECT_EQ(sorted_list(root_ / "link"), (std::vector<std::string>{".", "..", "x"}));
}

TEST_F(FsSupportTest, UnreadableDirectoryAgreesWithWhatTheProcessCanOpen) {
    const std::string locked = root_ / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    std::ofstream(locked + "/x") << "x";
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // Root may open a directory whatever its mode; then it is a directory with entries.
    // Anyone else is refused, and then it is no directory and lists nothing.
    const bool can_open = access(locked.c_str(), R_OK) == 0;
    EXPECT_EQ(is_directory(locked), can_open);
    EXPECT_EQ(list_directory(locked).empty(), !can_open);
    if (can_open) {
        EXPECT_EQ(sorted_list(locked), (std::vector<std::string>{".", "..", "x"}));
    }
    // The mode is put back so the locked directory and its file are readable again once the test
    // ends.
    chmod(locked.c_str(), 0755);
}

}  // namespace
