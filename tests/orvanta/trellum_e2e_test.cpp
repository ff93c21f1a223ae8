// The trellum program end to end: its command line, and local mode on fixture directories.
// Each test runs the built binary in a scratch working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "engine_fixtures.hpp"
#include "fs_support.hpp"

namespace {

using child_process::Child;
using child_process::Output;
using engine_test::count;
using engine_test::Scratch_Dir;

struct Outcome {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    bool signaled = false;
    std::string out, err;
};

// Runs trellum with `args` in `cwd`, its standard output and error as given; the text of each
// that goes to a regular file is read back and the file removed. Kills it after a minute, so
// that a hang fails the test rather than the suite.
Outcome run_trellum_with(const std::string& cwd, const std::vector<std::string>& args,
                         const Output& out, const Output& err,
                         const child_process::Limits& limits = {}) {
    Outcome r;
    Child child(TRELLUM_BIN, args, cwd, out, err, limits);
    if (!child.started()) {
        ADD_FAILURE() << "trellum could not be started";
        return r;
    }
    if (!child.wait(60)) {
        child.kill_and_reap();
        ADD_FAILURE() << "trellum did not end within a minute";
    }
    const int st = child.status();
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    r.signaled = WIFSIGNALED(st);
    for (const auto& [output, text] :
         {std::make_pair(&out, &r.out), std::make_pair(&err, &r.err)}) {
        if (output->kind == Output::Kind::file && std::filesystem::is_regular_file(output->path)) {
            *text = engine_test::read_text(output->path);
            unlink(output->path.c_str());
        }
    }
    return r;
}

// The same with standard output and error to files beside the working directory's entries.
Outcome run_trellum(const std::string& cwd, const std::vector<std::string>& args) {
    return run_trellum_with(cwd, args, Output::file(cwd + "/.stdout"),
                            Output::file(cwd + "/.stderr"));
}

// Writes a read with three template events to `dir`/raw/ (its means to `*means`) and runs
// trellum in local mode on it, standard output to a pipe.
Child paced_run(const Scratch_Dir& dir, std::vector<std::string>* means) {
    dir.mkdir("raw");
    *means = engine_test::write_hairpin_read(dir / "raw/r.fast5", 3);
    return Child(TRELLUM_BIN, {"-s", "l", "-m", "raw", "-e", "mean"}, dir.path(), Output::pipe(),
                 Output::null());
}

// Reads `fd` a byte at a time until what was read holds `text` or the input ends.
std::string read_through(int fd, const std::string& text) {
    std::string got;
    char c;
    while (got.find(text) == std::string::npos && read(fd, &c, 1) == 1)
        got += c;
    return got;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v)
        s += e + "\n";
    return s;
}

const std::string banner = "Trellum in local mode\n";
const std::string looking = "dedi> Looking for fast5 files...\n";

// ---------------------------------------------------------------------------------------
// Command line

TEST(Trellum_Command_Line, HelpAndVersion) {
    Scratch_Dir dir;
    Outcome help = run_trellum(dir.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part :
         {"Read or simulate DNA measurements and serve them", "--log <string>",
          "-p <int>,  --port <int>", "DNA server's TCP port.", "-s <string>,  --srv <string>",
          "l: In local mode (doesn't serve);", "z: zMQ server mode (to do)",
          "-m <file>,  --mes <file>", "Accepts directories or fast5 files.",
          "-e <string>,  --event <string>", "-r,  --raw", "Sequencer outputs raw data samples.",
          "--version", "-h,  --help"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;

    Outcome version = run_trellum(dir.path(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("version: 0.1"), std::string::npos) << version.out;
}

TEST(Trellum_Command_Line, MalformedCommandLineIsRefusedByTheParser) {
    Scratch_Dir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", "notanumber"}, {"--nosuchoption"}, {"-s"}}) {
        Outcome r = run_trellum(dir.path(), args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.out.find("Trellum"), std::string::npos);
    }
}

TEST(Trellum_Command_Line, UnknownServerModeFailsNamingTheMode) {
    Scratch_Dir dir;
    for (const std::string mode : {"L", "local", "r", "z", ""}) {
        Outcome r = run_trellum(dir.path(), {"-s", mode, "-m", dir.path()});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_NE(r.err.find("'" + mode + "'"), std::string::npos) << r.err;
    }
}

TEST(Trellum_Command_Line, BadLogLevelEndsInOrder) {
    Scratch_Dir dir;
    for (const std::string opt : {"bogus", "dedi:Info", "dedi:"}) {
        Outcome r = run_trellum(dir.path(), {"-s", "l", "--log", "info", "--log", opt});
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_FALSE(r.signaled) << opt;
        const std::string level =
            opt.substr(opt.find(':') == std::string::npos ? 0 : opt.find(':') + 1);
        EXPECT_NE(r.err.find("could not parse log level: " + level + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Trellum_Command_Line, LocalModeWithoutInputsOnlyAnnounces) {
    Scratch_Dir dir;
    Outcome r = run_trellum(dir.path(), {"-s", "l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "");
}

// An input that cannot be opened as a directory ends the run before any output, with the
// system's reason; "not a directory" is kept for what is not one.
TEST(Trellum_Command_Line, InputThatCannotBeOpenedAsADirectoryFails) {
    Scratch_Dir dir;
    engine_test::write_hairpin_read(dir / "single.fast5", 1);
    const std::string locked = dir.mkdir("locked");
    engine_test::write_hairpin_read(locked + "/inside.fast5", 1);
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // Root opens a directory whatever its mode: the run then drops to an unprivileged user
    // (who may still pass through the scratch directory, never read the locked one).
    child_process::Limits as_user;
    if (geteuid() == 0) {
        as_user.user = 65534;
        ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    }
    struct Case {
        std::string input, message;
        child_process::Limits limits;
    };
    const Case cases[] = {
        {"missing", "cannot open directory missing: " + std::string(std::strerror(ENOENT)), {}},
        {"single.fast5", "not a directory: single.fast5", {}},
        {"locked", "cannot open directory locked: " + std::string(std::strerror(EACCES)), as_user},
    };
    for (const Case& c : cases) {
        Outcome r = run_trellum_with(dir.path(), {"-s", "l", "-m", c.input, "-e", "mean"},
                                     Output::file(dir / ".stdout"), Output::file(dir / ".stderr"),
                                     c.limits);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.out, banner + looking);
        EXPECT_NE(r.err.find("Sorry, I don't know how to handle individual fast5 files yet!\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\ntrellum: " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "trellum: "), 1u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "reads.dat"));
    }
    chmod(locked.c_str(), 0755);
}

TEST(Trellum_Command_Line, EventOptionWithoutMeanFails) {
    Scratch_Dir dir;
    dir.mkdir("in");
    engine_test::write_hairpin_read(dir / "in/a.fast5", 1);
    Outcome r = run_trellum(dir.path(), {"-s", "l", "-m", "in", "-e", "all", "-e", "stddev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + looking + "This event option does not exist\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "reads.dat"));
}

// ---------------------------------------------------------------------------------------
// Local mode

// One directory holding good reads, a read without a template strand, a file that is not
// HDF5 and a subdirectory; the output follows the directory's own order.
TEST(Trellum_Local, EventMeansOfADirectory) {
    Scratch_Dir dir;
    dir.mkdir("raw/sub");
    std::map<std::string, std::vector<std::string>> means;
    means["raw/good1.fast5"] = engine_test::write_hairpin_read(dir / "raw/good1.fast5", 2, 1);
    means["raw/good2.h5"] = engine_test::write_hairpin_read(dir / "raw/good2.h5", 1, 2);
    engine_test::write_read_without_hairpin(dir / "raw/flat.fast5");
    engine_test::write_text(dir / "raw/notes.fast5", "plain text\n");

    std::string want_values;
    std::size_t summaries = 0;
    for (const std::string& name : list_directory(dir / "raw")) {
        const std::string rel = "raw/" + name;
        if (means.count(rel))
            want_values += joined(means[rel]);
        if (name.find('.') != 0 && name != "sub" && name != "notes.fast5")
            ++summaries;
    }
    ASSERT_EQ(summaries, 3u);

    for (const auto& event_args :
         {std::vector<std::string>{"-e", "mean"}, {"-e", "all", "-e", "mean"}}) {
        std::vector<std::string> args{"-s", "l", "-m", "raw"};
        args.insert(args.end(), event_args.begin(), event_args.end());
        Outcome r = run_trellum(dir.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner + looking + want_values + "\nPEND\n");
        EXPECT_EQ(engine_test::read_text(dir / "reads.dat"), want_values);
        EXPECT_EQ(count(r.err, "raw/flat.fast5: no template strand detected\n"), 1u) << r.err;
        for (std::size_t i = 0; i < summaries; ++i)
            EXPECT_EQ(count(r.err, " filt_events_op Size of file[" + std::to_string(i) + "] = "),
                      1u);
        EXPECT_EQ(count(r.err, "First event of strand[0] = none, the strand is empty\n"), 1u);
        // No debug lines at the default level.
        EXPECT_EQ(count(r.err, "= dedi.5 "), 0u);
    }
}

TEST(Trellum_Local, TwoDirectoriesInTheGivenOrder) {
    Scratch_Dir dir;
    dir.mkdir("a");
    dir.mkdir("b");
    auto ma = engine_test::write_hairpin_read(dir / "a/x.fast5", 1, 5);
    auto mb = engine_test::write_hairpin_read(dir / "b/y.fast5", 1, 6);
    Outcome r = run_trellum(dir.path(), {"-s", "l", "-m", "b/", "-m", "a", "-e", "mean", "--log",
                                         "dedi:debug2", "--log", "info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + looking + joined(mb) + joined(ma) + "\nPEND\n");
    // dedi logs at debug2, every other facility at info.
    const std::size_t added_b = r.err.find(" init_files adding input file [b/y.fast5]\n");
    const std::size_t added_a = r.err.find(" init_files adding input file [a/x.fast5]\n");
    ASSERT_NE(added_b, std::string::npos) << r.err;
    ASSERT_NE(added_a, std::string::npos) << r.err;
    EXPECT_LT(added_b, added_a);
    EXPECT_NE(r.err.find("= dedi.5 dedi_discovery.hpp:"), std::string::npos);
    EXPECT_EQ(count(r.err, "= Fast5_Summary.3 "), 0u) << r.err;

    Outcome debug = run_trellum(dir.path(), {"-s", "l", "-m", "a", "-e", "mean", "--log", "debug"});
    EXPECT_EQ(debug.status, 0);
    EXPECT_NE(debug.err.find("= Fast5_Summary.3 "), std::string::npos) << debug.err;
    EXPECT_EQ(count(debug.err, "= dedi.5 "), 0u);
}

TEST(Trellum_Local, RawSamplesOfAFileWithTwoReads) {
    Scratch_Dir dir;
    dir.mkdir("raw");
    engine_test::write_raw_reads(dir / "raw/two.fast5", {{"Read_1", {100, 250}}, {"Read_2", {7}}});
    Outcome plain = run_trellum(dir.path(), {"-s", "l", "-m", "raw"});
    Outcome with_r = run_trellum(dir.path(), {"-s", "l", "-m", "raw", "-r"});
    for (const Outcome* r : {&plain, &with_r}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->out, banner + looking +
                              "dedi> Executing raw_op...\n"
                              "dedi> raw_samples_read_name_list=Read_1,Read_2\n"
                              "dedi> raw_samples/Read_1/size=2\n"
                              "dedi> LOCAL mode raw output...\n"
                              "dedi> raw_samples/Read_2/size=1\n"
                              "dedi> LOCAL mode raw output...\n");
        std::vector<std::string> samples;
        std::istringstream err(r->err);
        for (std::string l; std::getline(err, l);)
            if (l.size() > 8 && l.compare(l.size() - 8, 8, " (local)") == 0)
                samples.push_back(l.substr(l.find(" raw_op ") + 8));
        EXPECT_EQ(samples, (std::vector<std::string>{engine_test::current_text(100) + " (local)",
                                                     engine_test::current_text(250) + " (local)",
                                                     engine_test::current_text(7) + " (local)"}));
    }
    EXPECT_EQ(plain.err, with_r.err);
    EXPECT_FALSE(std::filesystem::exists(dir / "reads.dat"));
}

// A reader on the other end of a pipe gets each value as it is written, not at the end.
TEST(Trellum_Local, EachPacedValueLeavesAtOnce) {
    Scratch_Dir dir;
    std::vector<std::string> means;
    Child child = paced_run(dir, &means);
    ASSERT_TRUE(child.started());
    std::string got = read_through(child.output_fd(), means[0] + "\n");
    // Two more values, half a second apart, are still to come.
    EXPECT_FALSE(child.ended()) << "the first value arrived only at the end";
    char c;
    while (read(child.output_fd(), &c, 1) == 1)
        got += c;
    child.close_output();
    int st = -1;
    EXPECT_TRUE(child.wait(60, &st)) << "trellum did not end";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(got, banner + looking + joined(means) + "\nPEND\n");
}

// When the reader at the other end of standard output goes away, the run ends there instead
// of pacing the rest of its values into a closed pipe.
TEST(Trellum_Local, EndsWhenItsReaderGoesAway) {
    Scratch_Dir dir;
    std::vector<std::string> means;
    Child child = paced_run(dir, &means);
    ASSERT_TRUE(child.started());
    read_through(child.output_fd(), means[0] + "\n");
    child.close_output();
    int st = -1;
    EXPECT_TRUE(child.wait(60, &st)) << "trellum did not end";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << "status " << st;
    // reads.dat holds what was written before the reader left.
    EXPECT_EQ(engine_test::read_text(dir / "reads.dat").rfind(means[0] + "\n", 0), 0u);
}

// ---------------------------------------------------------------------------------------
// Local mode: outputs that fail

// A tmpfs of one page mounted on `where`, in a mount namespace of this process's own, so that
// the machine never sees it and it goes with the process whatever happens; filled up to the
// last byte. Only where the system lets the test mount (root, or the like); mounted() says.
class Full_File_System {
  public:
    explicit Full_File_System(const std::string& where) : _where(where) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("trellum-test", where.c_str(), "tmpfs", 0, "size=4k") != 0) {
            _why_not = std::strerror(errno);
            return;
        }
        _mounted = true;
        const int fd = open((where + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        const char block[512] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        if (fd >= 0)
            close(fd);
    }
    ~Full_File_System() {
        if (_mounted)
            umount2(_where.c_str(), MNT_DETACH);
    }
    Full_File_System(const Full_File_System&) = delete;
    Full_File_System& operator=(const Full_File_System&) = delete;

    bool mounted() const { return _mounted; }
    const std::string& why_not() const { return _why_not; }

  private:
    std::string _where, _why_not;
    bool _mounted = false;
};

// Runs the event output in `cwd`, where every write of reads.dat fails for want of space,
// on the read written to `dir`/raw/: the failure is said once, standard output still carries
// every value and the run ends with status 1.
void expect_reads_dat_full(const Scratch_Dir& dir, const std::string& cwd) {
    dir.mkdir("raw");
    const auto means = engine_test::write_hairpin_read(dir / "raw/r.fast5", 2);
    Outcome r = run_trellum_with(cwd, {"-s", "l", "-m", dir / "raw", "-e", "mean"},
                                 Output::file(dir / ".stdout"), Output::file(dir / ".stderr"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + looking + joined(means) + "\nPEND\n");
    EXPECT_EQ(count(r.err, "\ntrellum: cannot write reads.dat: " +
                               std::string(std::strerror(ENOSPC)) + "\n"),
              1u)
        << r.err;
    EXPECT_EQ(count(r.err, "trellum: "), 1u) << r.err;
}

TEST(Trellum_Local, FullFileSystemUnderTheWorkingDirectory) {
    Scratch_Dir dir;
    const std::string cwd = dir.mkdir("small");
    Full_File_System full(cwd);
    if (!full.mounted())
        GTEST_SKIP() << "no tmpfs may be mounted here (" << full.why_not()
                     << "); ReadsDatOnAFullDevice shows the same with /dev/full";
    const int probe = open((cwd + "/probe").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(write(probe, "x", 1), -1) << "the file system is not full";
    close(probe);
    unlink((cwd + "/probe").c_str());

    expect_reads_dat_full(dir, cwd);
    EXPECT_EQ(std::filesystem::file_size(cwd + "/reads.dat"), 0u);
}

TEST(Trellum_Local, ReadsDatOnAFullDevice) {
    Scratch_Dir dir;
    const std::string cwd = dir.mkdir("wd");
    std::filesystem::create_symlink("/dev/full", cwd + "/reads.dat");
    expect_reads_dat_full(dir, cwd);
}

// A standard stream that fails or was closed at start: standard output's failure is said
// once and ends the run with status 1 while reads.dat holds every value; a closed stream's
// number is never taken by a file of the run (a closed standard error would else receive
// reads.dat, or reads.dat the log). In raw output the log is the output: its first failed
// sample ends the run, said on standard output, and the samples after it are not paced out.
TEST(Trellum_Local, FailedOrClosedStandardStreams) {
    Scratch_Dir dir;
    dir.mkdir("raw");
    const auto means = engine_test::write_hairpin_read(dir / "raw/r.fast5", 2);
    dir.mkdir("samples");
    engine_test::write_raw_reads(dir / "samples/s.fast5", {{"R", {100, 200}}, {"S", {7}}});
    const std::string out_file = dir / ".stdout", err_file = dir / ".stderr";
    auto cannot = [](const char* name, int err) {
        return "trellum: cannot write " + std::string(name) + ": " + std::strerror(err) + "\n";
    };
    const std::vector<std::string> events{"-s", "l", "-m", "raw", "-e", "mean"};
    const std::vector<std::string> raw{"-s", "l", "-m", "samples"};
    const std::string raw_until_first_sample = banner + looking +
                                               "dedi> Executing raw_op...\n"
                                               "dedi> raw_samples_read_name_list=R,S\n"
                                               "dedi> raw_samples/R/size=2\n"
                                               "dedi> LOCAL mode raw output...\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Output out, err;
        int status;
        std::string said;           // the one "trellum: " line on standard error, if any
        std::string want_out = {};  // all of standard output, when it is a file
    };
    const Case cases[] = {
        {"standard output closed", events, Output::closed(), Output::file(err_file), 1,
         cannot("standard output", EBADF)},
        {"standard output full", events, Output::file("/dev/full"), Output::file(err_file), 1,
         cannot("standard output", ENOSPC)},
        {"standard output closed, raw samples", raw, Output::closed(), Output::file(err_file), 1,
         cannot("standard output", EBADF)},
        {"standard error closed", events, Output::file(out_file), Output::closed(), 0, "",
         banner + looking + joined(means) + "\nPEND\n"},
        {"standard error full, raw samples", raw, Output::file(out_file), Output::file("/dev/full"),
         1, "", raw_until_first_sample + cannot("standard error", ENOSPC)},
        {"standard error closed, raw samples", raw, Output::file(out_file), Output::closed(), 1, "",
         raw_until_first_sample + cannot("standard error", EBADF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "reads.dat");
        Outcome r = run_trellum_with(dir.path(), c.args, c.out, c.err);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err.kind == Output::Kind::file && c.err.path == err_file) {
            EXPECT_EQ(count(r.err, "trellum: "), c.said.empty() ? 0u : 1u) << r.err;
            EXPECT_EQ(count(r.err, c.said), 1u) << r.err;
        }
        if (c.out.kind == Output::Kind::file && c.out.path == out_file) {
            EXPECT_EQ(r.out, c.want_out);
        }
        if (c.args == events) {
            EXPECT_EQ(engine_test::read_text(dir / "reads.dat"), joined(means));
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "reads.dat"));
        }
    }
}

}  // namespace
