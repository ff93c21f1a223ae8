// A test's scratch directory, and a test's stay in another working directory.
//
// Test code only. The working directory is the whole process's: make and end a Working_Dir
// while no other thread of the test resolves relative paths.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace scratch_dir {

// A fresh directory `<name>-XXXXXX` under the system's temporary directory, removed with its
// contents when the object ends. Throws std::runtime_error when it cannot be made.
class Scratch_Dir {
  public:
    explicit Scratch_Dir(const std::string& name = "trellum-test") {
        std::string tmpl = std::filesystem::temp_directory_path() / (name + "-XXXXXX");
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + tmpl);
        _path = tmpl;
    }
    ~Scratch_Dir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    Scratch_Dir(const Scratch_Dir&) = delete;
    Scratch_Dir& operator=(const Scratch_Dir&) = delete;

    const std::string& path() const { return _path; }
    // The path of `name` inside the directory.
    std::string operator/(const std::string& name) const { return _path + "/" + name; }
    // Makes the directory `name` (with its missing parents) inside; returns its path.
    std::string mkdir(const std::string& name) const {
        std::filesystem::create_directories(*this / name);
        return *this / name;
    }

  private:
    std::string _path;
};

// Makes `dir` the working directory until the object ends, then returns to the one before;
// a failure to return fails the running test.
class Working_Dir {
  public:
    explicit Working_Dir(const std::string& dir) : _old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~Working_Dir() {
        std::error_code ec;
        std::filesystem::current_path(_old, ec);
        if (ec) {
            ADD_FAILURE() << "could not return to " << _old << ": " << ec.message();
        }
    }
    Working_Dir(const Working_Dir&) = delete;
    Working_Dir& operator=(const Working_Dir&) = delete;

  private:
    std::filesystem::path _old;
};

}  // namespace scratch_dir
