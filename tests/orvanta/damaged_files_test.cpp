// One damaged or unusual input file never ends a local run. Each row puts such a file in one
// input directory and a good file in the next, then runs discovery and the raw or event
// output as the program's local mode does: the row's file shows its values or its message,
// and the good file's output follows. Every engine here runs with its pause set to 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedi.hpp"
#include "engine_fixtures.hpp"
#include "engine_test_fixture.hpp"
#include "fast5_writer.hpp"
#include "logger.hpp"

// The library reports the close of some damaged files as failed after it has torn them down.
// No small file provokes that, so in this test the close of every file whose name holds
// "close_fails" does the real close and then reports the failure, as the library would.
extern "C" herr_t H5Fclose(hid_t file_id) {
    using Close = herr_t (*)(hid_t);
    static const Close real_close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "H5Fclose"));
    char name[4096] = "";
    const bool fail =
        H5Fget_name(file_id, name, sizeof name) > 0 && std::strstr(name, "close_fails") != nullptr;
    const herr_t res = real_close(file_id);
    return fail ? -1 : res;
}

namespace {

namespace fw = fast5_writer;
using engine_test::Capture;
using engine_test::lines;
using fw::Stored;
using Summary = yFast5_Summary<float, 6>;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The values that raw_op logged, in order, each without its " (local)".
std::vector<std::string> logged_samples(const std::string& log) {
    std::vector<std::string> out;
    for (const std::string& l : lines(log)) {
        const std::size_t at = l.find(" raw_op ");
        if (at != std::string::npos && ends_with(l, " (local)"))
            out.push_back(l.substr(at + 8, l.size() - at - 8 - 8));
    }
    return out;
}

std::string float_text(double v) {
    return engine_test::float_text(v);
}

const fw::Channel plain{"1", 1.0, 0.0, 1.0, 4000.0};

// A one-read raw file whose "Signal" is stored as `type` (numbers given as doubles).
void write_signal(const std::string& path, Stored type, const std::vector<double>& values,
                  const fw::Channel& ch = plain) {
    fw::Fast5_Layout layout;
    layout.channel_id = fw::channel_attrs(ch);
    layout.raw_reads.push_back({"Read_1", {}, Stored::i16, false, {}});
    fw::File w(path);
    w.write(layout);
    w.dataset("/Raw/Reads/Read_1/Signal", type, values);
}

// A filter that the library applies only while a fixture is written: registered for the
// write (it passes chunks through unchanged) and unregistered afterwards, so that the file
// names a filter which the reading library cannot apply.
constexpr H5Z_filter_t absent_filter = 307;

size_t pass_through(unsigned, size_t, const unsigned[], size_t nbytes, size_t*, void**) {
    return nbytes;
}

// A one-read raw file whose chunked int16 "Signal" declares `extent` samples and stores the
// first `written` of them, `value` each, compressed when `deflate` >= 0, through the filter
// `filter` too when it is not 0.
void write_chunked_signal(const std::string& path, hsize_t extent, hsize_t written, hsize_t chunk,
                          int deflate, short value = 0, H5Z_filter_t filter = 0) {
    fw::Fast5_Layout layout;
    layout.channel_id = fw::channel_attrs(plain);
    layout.raw_reads.push_back({"Read_1", {}, Stored::i16, false, {}});
    fw::File w(path);
    w.write(layout);
    const hid_t space = H5Screate_simple(1, &extent, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, &chunk);
    if (deflate >= 0)
        H5Pset_deflate(dcpl, static_cast<unsigned>(deflate));
    if (filter != 0)
        H5Pset_filter(dcpl, filter, H5Z_FLAG_MANDATORY, 0, nullptr);
    const hid_t ds = H5Dcreate2(w.id(), "/Raw/Reads/Read_1/Signal", H5T_STD_I16LE, space,
                                H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GT(ds, 0);
    if (written != 0) {
        const std::vector<short> data(written, value);
        const hsize_t start = 0;
        const hid_t mem = H5Screate_simple(1, &written, nullptr);
        H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &written, nullptr);
        EXPECT_GE(H5Dwrite(ds, H5T_NATIVE_SHORT, mem, space, H5P_DEFAULT, data.data()), 0);
        H5Sclose(mem);
    }
    H5Dclose(ds);
    H5Pclose(dcpl);
    H5Sclose(space);
}

// Replaces bytes of the file at `path` from byte `at` after `marker`, which must occur exactly
// once in it, by `bytes`.
void patch_after(const std::string& path, const std::string& marker, std::size_t at,
                 const std::string& bytes) {
    std::string all = engine_test::read_text(path);
    const std::size_t found = all.find(marker);
    ASSERT_NE(found, std::string::npos);
    ASSERT_EQ(all.find(marker, found + 1), std::string::npos);
    ASSERT_LE(found + marker.size() + at + bytes.size(), all.size());
    all.replace(found + marker.size() + at, bytes.size(), bytes);
    engine_test::write_text(path, all);
}

// Replaces every occurrence of `from` (at least one) in the file at `path` by `to`, of the same
// length.
void patch_all(const std::string& path, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string all = engine_test::read_text(path);
    std::size_t found = all.find(from);
    ASSERT_NE(found, std::string::npos);
    for (; found != std::string::npos; found = all.find(from, found + 1))
        all.replace(found, to.size(), to);
    engine_test::write_text(path, all);
}

// `n` bytes of `v`, least significant first.
std::string little_endian(std::uint64_t v, int n) {
    std::string s;
    for (int k = 0; k < n; ++k)
        s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return s;
}

// Byte 10 of a number's type message, after its class, flags and size, is where its precision
// (2 bytes) begins.
constexpr std::size_t precision_at = 10;

// Replaces the file at `path` with a FIFO that nobody writes: opening it for reading would
// wait for ever.
void swap_for_fifo(const std::string& path) {
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

// While alive, releases an open that blocks on the FIFO at `path` for more than 10 s (by
// opening its other end once), so that a run that would hang fails instead.
class Fifo_Watchdog {
  public:
    explicit Fifo_Watchdog(const std::string& path)
        : _thread([this, path] {
              std::unique_lock<std::mutex> lock(_mutex);
              if (!_done_cv.wait_for(lock, std::chrono::seconds(10), [this] { return _done; })) {
                  _fired = true;
                  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                  if (fd >= 0)
                      ::close(fd);
              }
          }) {}
    ~Fifo_Watchdog() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
        }
        _done_cv.notify_all();
        _thread.join();
        EXPECT_FALSE(_fired) << "an open of the FIFO blocked";
    }

  private:
    std::mutex _mutex;
    std::condition_variable _done_cv;
    bool _done = false;
    bool _fired = false;
    std::thread _thread;
};

class Damaged_Files_Test : public engine_test::Engine_Test {};

enum class Output { raw, events };

using File_Step = std::function<void(const std::string& path)>;

struct Row {
    std::string name;
    Output output;
    // Writes the row's file.
    File_Step write;
    // Runs between discovery and the output's reading (empty: nothing).
    File_Step after_discovery;
    // Raw rows: the values logged for the row's file, in order.
    std::vector<std::string> samples;
    // The end of the row's "hdf5 error: " line on standard output, or empty.
    std::string stdout_tail;
    // The end of the warning that names the row's file as unreadable, or empty.
    std::string warning_tail;
    bool discovered;
};

// A file whose samples are logged.
Row values(std::string name, File_Step write, std::vector<std::string> samples) {
    return {std::move(name), Output::raw, std::move(write), {}, std::move(samples), "", "", true};
}
// A file that the output reports as failed.
Row failure(std::string name, Output output, File_Step write, std::string stdout_tail,
            File_Step after_discovery = {}) {
    return {std::move(name),
            output,
            std::move(write),
            std::move(after_discovery),
            {},
            std::move(stdout_tail),
            "",
            true};
}
// A file that discovery skips as unreadable.
Row unreadable(std::string name, File_Step write, std::string warning_tail) {
    return {std::move(name),         Output::raw, std::move(write), {}, {}, "",
            std::move(warning_tail), false};
}

TEST_F(Damaged_Files_Test, OneBadFileNeverEndsTheRun) {
    const std::string no_current = ", so no raw sample can be converted to current";
    const double nan = std::nan("");
    const fw::Channel scaled{"1", 4.0, 10.0, 2.0, 4000.0};
    const Row rows[] = {
        // Stored Signal types: each sample keeps its value (offset 0, range 1 and
        // digitisation 1 make the current the stored value).
        values("int16",
               [](auto& p) {
                   write_signal(p, Stored::i16, {-32768, -5, 0, 740});
               },
               {"-32768", "-5", "0", "740"}),
        values("int32",
               [](auto& p) {
                   write_signal(p, Stored::i32, {40000, -5, 100, 70000});
               },
               {"40000", "-5", "100", "70000"}),
        values("uint32",
               [](auto& p) {
                   write_signal(p, Stored::u32, {70000, 0, 4294967295.0});
               },
               {"70000", "0", float_text(4294967295.0)}),
        values("float32",
               [](auto& p) {
                   write_signal(p, Stored::f32, {-100.75, -1.5, 0.25, 7.875});
               },
               {"-100.75", "-1.5", "0.25", "7.875"}),
        values("float32 calibrated",
               [scaled](auto& p) {
                   write_signal(p, Stored::f32, {-100.75, 7.875}, scaled);
               },
               {"-45.375", "8.9375"}),
        // Calibrations that give no current: the message, and no sample of the file.
        failure(
            "digitisation 0", Output::raw,
            [](auto& p) {
                write_signal(p, Stored::i16, {1, 2}, {"1", 0.0, 0.0, 1.0, 4000.0});
            },
            "/UniqueGlobalKey/channel_id/digitisation: digitisation is 0" + no_current),
        failure(
            "digitisation NaN", Output::raw,
            [nan](auto& p) {
                write_signal(p, Stored::i16, {1, 2}, {"1", nan, 0.0, 1.0, 4000.0});
            },
            "/UniqueGlobalKey/channel_id/digitisation: digitisation is nan" + no_current),
        // A small file declaring half a billion samples that were never written.
        failure(
            "huge declared Signal", Output::raw,
            [](auto& p) {
                write_chunked_signal(p, 500000000, 0, 1024, -1);
                struct stat st;
                ASSERT_EQ(::stat(p.c_str(), &st), 0);
                EXPECT_LT(st.st_size, 64 * 1024);
            },
            "/Raw/Reads/Read_1/Signal: dataset declares 500000000 elements, but its file "
            "holds data for at most 0"),
        // Number types whose bits do not fit their bytes, each made by changing two bytes of
        // the written type: refused before the library converts anything of them.
        failure(
            "digitisation of precision 0", Output::raw,
            [](auto& p) {
                write_signal(p, Stored::i16, {1, 2});
                // An attribute's message holds its name, zero-padded to 16 bytes here, and
                // then its type.
                patch_after(p, std::string("digitisation") + std::string(4, '\0'), precision_at,
                            std::string(2, '\0'));
            },
            "/UniqueGlobalKey/channel_id/digitisation: attribute has a number type whose bits do "
            "not fit its bytes: its precision is 0 bits"),
        failure(
            "Signal of precision 0", Output::raw,
            [](auto& p) {
                write_signal(p, Stored::i32, {1, 2});
                // The type of the samples: a little-endian signed 4-byte integer of 32 bits.
                patch_after(p, std::string("\x10\x08\x00\x00\x04\x00\x00\x00", 8), 2,
                            std::string(2, '\0'));
            },
            "/Raw/Reads/Read_1/Signal: dataset has a number type whose bits do not fit its bytes: "
            "its precision is 0 bits"),
        // A Signal stored through a filter that the library cannot apply, declaring far more
        // samples than it holds: refused before anything is allocated for them.
        failure(
            "Signal behind a filter the library cannot apply", Output::raw,
            [](auto& p) {
                const H5Z_class2_t filter{H5Z_CLASS_T_VERS, absent_filter, 1,       1,
                                          "pass-through",   nullptr,       nullptr, pass_through};
                ASSERT_GE(H5Zregister(&filter), 0);
                write_chunked_signal(p, 1200000000, 16, 1024, -1, 7, absent_filter);
                ASSERT_GE(H5Zunregister(absent_filter), 0);
            },
            "/Raw/Reads/Read_1/Signal: dataset is stored with filter 307, which the HDF5 library "
            "cannot apply here"),
        // An unfiltered Signal in 300 chunks (the last one half used), one of them stored
        // short: too many chunks to look each up, so their total is compared with whole
        // chunks. What the file stores still holds the 599 samples.
        failure(
            "one short chunk among 300", Output::raw,
            [](auto& p) {
                write_chunked_signal(p, 599, 599, 2, -1, 7);
                // The chunk's key in the chunk index (in every node that holds it): its size
                // in 4 bytes, its filter mask in 4, its first sample and the sample's first
                // byte in 8 each.
                const std::string place =
                    little_endian(0, 4) + little_endian(100, 8) + little_endian(0, 8);
                patch_all(p, little_endian(4, 4) + place, little_endian(2, 4) + place);
            },
            "/Raw/Reads/Read_1/Signal: the 300 chunks of the dataset are stored in 1198 bytes, but "
            "unfiltered they take 4 each"),
        // A file that the library opens but cannot close.
        unreadable(
            "close fails",
            [](auto& p) {
                const std::string written = p + ".tmp";  // the writer's close must work
                engine_test::write_raw_reads(written, {{"B", {1, 2}}});
                ASSERT_EQ(std::rename(written.c_str(), p.c_str()), 0);
            },
            ": error in H5Fclose"),
        // Found as a good file, then replaced by a FIFO before it is read again.
        failure(
            "FIFO swap, raw", Output::raw,
            [](auto& p) {
                engine_test::write_raw_reads(p, {{"B", {1, 2}}});
            },
            ": not a regular file", swap_for_fifo),
        failure(
            "FIFO swap, events", Output::events,
            [](auto& p) { engine_test::write_hairpin_read(p, 3, 7); }, ": not a regular file",
            swap_for_fifo),
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bad_dir = dir.mkdir(std::to_string(&r - rows) + "/bad");
        const std::string good_dir = dir.mkdir(std::to_string(&r - rows) + "/good");
        const std::string path = bad_dir + (r.discovered ? "/read.fast5" : "/close_fails.fast5");
        r.write(path);
        const std::string good = good_dir + "/good.fast5";
        std::vector<std::string> good_means;
        if (r.output == Output::raw)
            engine_test::write_raw_reads(good, {{"G", {100, 200}}});
        else
            good_means = engine_test::write_hairpin_read(good, 3, 1);

        Capture out(std::cout), log(std::clog);
        std::list<std::string> files;
        engine.init_files(files, {bad_dir, good_dir});
        const std::list<std::string> want_files =
            r.discovered ? std::list<std::string>{path, good} : std::list<std::string>{good};
        EXPECT_EQ(files, want_files);
        std::unique_ptr<Fifo_Watchdog> watchdog;
        if (r.output == Output::raw) {
            if (r.after_discovery) {
                r.after_discovery(path);
                watchdog.reset(new Fifo_Watchdog(path));
            }
            engine.raw_op(files, 0);
        } else {
            // As in local mode: every file is summarised, then the output reopens each.
            std::vector<Summary> summaries;
            const auto models = engine.init_models();
            for (const std::string& f : files)
                summaries.push_back(Summary(f, models, false));
            if (r.after_discovery) {
                r.after_discovery(path);
                watchdog.reset(new Fifo_Watchdog(path));
            }
            engine.filt_events_op(summaries);
        }
        watchdog.reset();

        const std::vector<std::string> got = lines(out.text());
        // The row's own line, if any, then the good file's output.
        std::size_t after = 0;
        if (!r.stdout_tail.empty()) {
            std::size_t at = 0;
            while (at < got.size() &&
                   !(got[at].rfind("hdf5 error: ", 0) == 0 && ends_with(got[at], r.stdout_tail)))
                ++at;
            ASSERT_LT(at, got.size()) << out.text();
            EXPECT_EQ(engine_test::count(out.text(), "hdf5 error: "), 1u) << out.text();
            after = at + 1;
        } else {
            EXPECT_EQ(engine_test::count(out.text(), "hdf5 error: "), 0u) << out.text();
        }
        if (r.output == Output::raw) {
            const std::vector<std::string> good_tail = {"dedi> raw_samples_read_name_list=G",
                                                        "dedi> raw_samples/G/size=2",
                                                        "dedi> LOCAL mode raw output..."};
            ASSERT_GE(got.size(), after + good_tail.size()) << out.text();
            EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), good_tail) << out.text();
            std::vector<std::string> want = r.samples;
            want.push_back(engine_test::current_text(100));
            want.push_back(engine_test::current_text(200));
            EXPECT_EQ(logged_samples(log.text()), want);
        } else {
            std::vector<std::string> want(got.begin() + static_cast<std::ptrdiff_t>(after),
                                          got.end());
            good_means.push_back("");
            good_means.push_back("PEND");
            EXPECT_EQ(want, good_means) << out.text();
        }
        if (!r.warning_tail.empty()) {
            const std::string prefix = "ignoring unreadable file [" + path + "]: ";
            const auto log_lines = lines(log.text());
            std::size_t n = 0;
            for (const std::string& l : log_lines) {
                if (l.find(prefix) != std::string::npos) {
                    ++n;
                    EXPECT_NE(l.find("= dedi.1 "), std::string::npos) << l;  // a warning
                    EXPECT_TRUE(ends_with(l, path + r.warning_tail)) << l;
                }
            }
            EXPECT_EQ(n, 1u) << log.text();
        }
    }
}

// A read that cannot get its memory fails its own file, reported like the other failures of
// the file layer, and the next file is read. The memory limit is set in a child process.
TEST_F(Damaged_Files_Test, AReadThatCannotGetItsMemoryFailsOnlyItsFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with the sanitizers' shadow memory";
#else
    struct Row {
        const char* name;
        hsize_t samples;
    };
    // With 60 MB of address space to spare: 50 million compressed samples cannot be read at
    // all (100 MB), and 20 million (40 MB) read but cannot be converted to current (80 MB
    // more). Both allocations are too large for the malloc's spare per-thread heaps (64 MB),
    // which need no new address space.
    const Row rows[] = {{"samples", 50000000}, {"current", 20000000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bad_dir = dir.mkdir(std::string(r.name) + "/bad");
        const std::string good_dir = dir.mkdir(std::string(r.name) + "/good");
        write_chunked_signal(bad_dir + "/big.fast5", r.samples, r.samples, 1000000, 1, 3);
        engine_test::write_raw_reads(good_dir + "/good.fast5", {{"G", {100, 200}}});
        // Logged values would be millions of lines: only the good file's are wanted.
        logger::Logger::set_facility_level("dedi", logger::warning);
        auto child = [&]() {
            std::list<std::string> files;
            std::string text;
            {
                Capture out(std::cout);
                engine.init_files(files, {bad_dir, good_dir});
                long pages = 0;
                std::ifstream("/proc/self/statm") >> pages;
                const rlim_t spare = 60u << 20;
                const rlimit limit{static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + spare,
                                   RLIM_INFINITY};
                if (setrlimit(RLIMIT_AS, &limit) != 0)
                    _exit(3);
                engine.raw_op(files, 0);
                text = out.text();
            }
            const bool ok =
                text.find(
                    "\nhdf5 error: /Raw/Reads/Read_1/Signal: not enough memory to "
                    "read the data\n") != std::string::npos &&
                ends_with(text,
                          "dedi> raw_samples_read_name_list=G\ndedi> raw_samples/G/size=2\n"
                          "dedi> LOCAL mode raw output...\n");
            std::fputs(text.c_str(), stderr);
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
#endif
}

}  // namespace
