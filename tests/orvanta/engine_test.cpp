// The engine's input discovery and local output, and the value texts and sending of the TCP
// stream. Every engine here runs with its pause set to 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "dedi.hpp"
#include "engine_fixtures.hpp"
#include "engine_test_fixture.hpp"
#include "fs_support.hpp"
#include "logger.hpp"
#include "seqsrv_stream.hpp"

namespace {

using engine_test::Capture;
using engine_test::count;
using engine_test::Engine_Test;
using engine_test::lines;
using Engine = iseqlib::Dedi_Model<float>;
using Summary = yFast5_Summary<float, 6>;

// Checks the state of a freshly built engine (rand_count 2, server mode, the one default read
// directory, delay_us 500000) and that init_models returns three models keyed by file name, the
// template model on strand 0 and both complement models on strand 1.
TEST(Dedi_Model, DefaultsAndModels) {
    Engine e;
    EXPECT_EQ(e.rand_count, 2u);
    EXPECT_EQ(e.run_mode, "server");
    EXPECT_EQ(e.read_dirs, std::vector<std::string>{"./data/raw/"});
    EXPECT_EQ(e.delay_us, 500000u);

    auto models = e.init_models();
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models.at("t.006.ont.model").strand(), 0);
    EXPECT_EQ(models.at("c.p1.006.ont.model").strand(), 1);
    EXPECT_EQ(models.at("c.p2.006.ont.model").strand(), 1);
    EXPECT_NO_THROW(models.at("t.006.ont.model").state(4095));
}

// Each case prints a vector with a separator: an empty vector gives empty text, one element gives
// no separator, and three elements give exactly two separators.
TEST(Dedi_Model, PrintVectorPutsSeparatorBetweenElementsOnly) {
    struct Case {
        std::vector<std::string> v;
        std::string sep, want;
    };
    const Case cases[] = {
        {{}, ",", ""},
        {{"a"}, ",", "a"},
        {{"Read_1", "Read_2", "Read_3"}, ",", "Read_1,Read_2,Read_3"},
        {{"x", "y"}, " | ", "x | y"},
    };
    // A new ostringstream for each case keeps one case's text from running into the next.
    for (const Case& c : cases) {
        std::ostringstream os;
        Engine::_print_vector(os, c.v, c.sep);
        EXPECT_EQ(os.str(), c.want);
    }
    std::ostringstream os;
    // The int vector shows that _print_vector accepts element types other than string.
    Engine::_print_vector(os, std::vector<int>{1, 2, 3}, ",");
    EXPECT_EQ(os.str(), "1,2,3");
}

// ---------------------------------------------------------------------------------------
// init_files

TEST_F(Engine_Test, InitFilesTakesReadableHdf5FilesInDirectoryOrder) {
    // The directory holds two valid HDF5 files with different suffixes, a .fast5 file holding
    // plain text, and a subdirectory; the debug2 level makes init_files log its decision for every
    // entry.
    const std::string d = dir.mkdir("in");
    engine_test::write_hairpin_read(d + "/a.fast5", 1);
    engine_test::write_hairpin_read(d + "/b.h5", 1);        // any name will do
    engine_test::write_text(d + "/c.fast5", "not hdf5\n");  // the name alone is not enough
    dir.mkdir("in/sub");
    logger::Logger::set_facility_level("dedi", logger::debug2);

    std::vector<std::string> want_files, want_log;
    // The expectations follow list_directory's own order rather than a sorted order, so the test
    // holds however the file system orders entries; ".", ".." and "sub" are all expected to be
    // reported as subdirectories.
    for (const std::string& name : list_directory(d)) {
        const std::string path = d + "/" + name;
        if (name == "." || name == ".." || name == "sub") {
            want_log.push_back("ignoring subdirectory [" + path + "]");
        } else if (name == "c.fast5") {
            want_log.push_back("ignoring file [" + path + "]");
        } else {
            want_files.push_back(path);
            want_log.push_back("adding input file [" + path + "]");
        }
    }

    // Both spellings must give identical paths, so no separator is added when the given directory
    // already ends with '/'.
    for (const std::string& given : {d, d + "/"}) {  // one trailing '/' or none: same paths
        std::list<std::string> files;
        Capture out(std::cout), log(std::clog);
        engine.init_files(files, {given});
        EXPECT_EQ(out.text(), "dedi> Looking for fast5 files...\n");
        EXPECT_EQ(std::vector<std::string>(files.begin(), files.end()), want_files);
        std::vector<std::string> got_log;
        for (const std::string& l : lines(log.text())) {
            // Every log line must come from facility dedi at level 5 in dedi_discovery.hpp; only
            // the text after " init_files " (12 characters) is compared.
            ASSERT_EQ(l.rfind("= dedi.5 dedi_discovery.hpp:", 0), 0u) << l;
            got_log.push_back(l.substr(l.find(" init_files ") + 12));
        }
        ASSERT_FALSE(got_log.empty());
        // The first log line repeats the directory exactly as given, trailing slash included.
        EXPECT_EQ(got_log.front(), "dedi> Looking into directory:" + given);
        EXPECT_EQ(std::vector<std::string>(got_log.begin() + 1, got_log.end()), want_log);
    }
}

// init_files appends to the list it is given and keeps "earlier"; directories are taken in
// argument order, so d2's file comes first.
TEST_F(Engine_Test, InitFilesAppendsAcrossDirectoriesAndKeepsTheList) {
    const std::string d1 = dir.mkdir("one"), d2 = dir.mkdir("two");
    engine_test::write_hairpin_read(d1 + "/x.fast5", 1);
    engine_test::write_hairpin_read(d2 + "/y.fast5", 1);
    std::list<std::string> files{"earlier"};
    Capture out(std::cout);
    // With "//" only nothing is added, so the path keeps a double slash, d1 + "//x.fast5".
    engine.init_files(files, {d2, d1 + "//"});
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.end()),
              (std::vector<std::string>{"earlier", d2 + "/y.fast5", d1 + "//x.fast5"}));
}

// An empty directory list still prints the announcement, but nothing is logged and the list stays
// empty.
TEST_F(Engine_Test, InitFilesWithNoDirectoriesOnlyAnnounces) {
    std::list<std::string> files;
    Capture out(std::cout), log(std::clog);
    engine.init_files(files, {});
    EXPECT_EQ(out.text(), "dedi> Looking for fast5 files...\n");
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(log.text(), "");
}

// The input's reason is the system's: "not a directory" only for what is not one.
TEST_F(Engine_Test, InitFilesStopsAtAnInputThatCannotBeOpenedAsADirectory) {
    const std::string d = dir.mkdir("in");
    engine_test::write_hairpin_read(d + "/a.fast5", 1);
    engine_test::write_hairpin_read(dir / "single.fast5", 1);
    struct Case {
        std::string bad;
        int error;
        std::string what;
    };
    // A missing path reports ENOENT with the system's text; a regular file, and a path that
    // continues below one, both report ENOTDIR with the shorter "not a directory" message.
    const Case cases[] = {
        {dir / "missing", ENOENT,
         "cannot open directory " + dir / "missing" + ": " + std::strerror(ENOENT)},
        {dir / "single.fast5", ENOTDIR, "not a directory: " + dir / "single.fast5"},
        {dir / "single.fast5/x", ENOTDIR, "not a directory: " + dir / "single.fast5/x"},
    };
    for (const Case& c : cases) {
        std::list<std::string> files;
        Capture out(std::cout), log(std::clog);
        try {
            // The bad input sits between two copies of d; afterwards the list holds a.fast5 once,
            // so the scan stops at the bad input, the second d is never read, and entries added
            // before the throw stay.
            engine.init_files(files, {d, c.bad, d});
            ADD_FAILURE() << "no exception for " << c.bad;
        } catch (const iseqlib::Not_A_Directory& e) {
            EXPECT_EQ(e.path(), c.bad);
            EXPECT_EQ(e.error(), c.error) << c.bad;
            EXPECT_EQ(std::string(e.what()), c.what);
        }
        EXPECT_EQ(std::vector<std::string>(files.begin(), files.end()),
                  std::vector<std::string>{d + "/a.fast5"});
        // In every case, even for a missing path, a level-1 line says individual fast5 files
        // cannot yet be handled.
        EXPECT_NE(log.text().find("= dedi.1 dedi_discovery.hpp:"), std::string::npos);
        EXPECT_NE(
            log.text().find(
                " init_files Sorry, I don't know how to handle individual fast5 files yet!\n"),
            std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// filt_events_op

std::vector<Summary> summarise(const std::vector<std::string>& files) {
    // Each file is summarised with an empty model map, so the summaries carry events but no
    // models.
    Pore_Model_Map<float, 6> models;
    std::vector<Summary> out;
    for (const std::string& f : files)
        out.push_back(Summary(f, models, false));
    return out;
}

// Flattens the groups into one text with every value followed by "\n", the body expected on
// standard output and in reads.dat.
std::string joined(const std::vector<std::vector<std::string>>& groups) {
    std::string s;
    for (const auto& g : groups)
        for (const auto& v : g)
            s += v + "\n";
    return s;
}

// r1 has 3 template events and r2 has 2, with different seeds so the two reads' values differ;
// standard output must be all template means in file order, then a blank line and PEND, and
// reads.dat the same values without the marker.
TEST_F(Engine_Test, EventOutputWritesTemplateMeansToStdoutAndReadsDat) {
    auto m1 = engine_test::write_hairpin_read(dir / "r1.fast5", 3, 1);
    auto m2 = engine_test::write_hairpin_read(dir / "r2.fast5", 2, 2);
    auto summaries = summarise({dir / "r1.fast5", dir / "r2.fast5"});
    ASSERT_GT(summaries[0].num_ed_events, 0u);

    Capture out(std::cout), log(std::clog), err(std::cerr);
    engine.filt_events_op(summaries);
    EXPECT_EQ(out.text(), joined({m1, m2}) + "\nPEND\n");
    EXPECT_EQ(engine_test::read_text("reads.dat"), joined({m1, m2}));
    EXPECT_FALSE(engine.output_failed());
    EXPECT_EQ(err.text(), "");
    // The summary's own event count is logged for the first file.
    EXPECT_NE(log.text().find(" filt_events_op Size of file[0] = " +
                              std::to_string(summaries[0].num_ed_events) + "\n"),
              std::string::npos);
    // The template count logged for the second file equals the 2 events its read was written with.
    EXPECT_NE(log.text().find(" filt_events_op Size of file[1] strand [0] = 2\n"),
              std::string::npos);
    // Both the first event and the first event-mean of strand 0 are logged as the first template
    // mean in float text.
    EXPECT_NE(log.text().find(" filt_events_op First event of strand[0] = " + m1[0] + "\n"),
              std::string::npos);
    EXPECT_NE(log.text().find(" filt_events_op First event-mean of strand[0] = " + m1[0] + "\n"),
              std::string::npos);
    // The complement strand is counted, never written.
    EXPECT_NE(log.text().find(" filt_events_op Size of file[0] strand [1] = 13\n"),
              std::string::npos);
}

// With no summaries the output is only the end marker, and reads.dat is truncated rather than
// appended to: its old line is gone.
TEST_F(Engine_Test, EventOutputOfNoSummariesIsTheEndMarkerAndAnEmptyFile) {
    std::vector<Summary> none;
    engine_test::write_text("reads.dat", "old contents\n");
    Capture out(std::cout);
    engine.filt_events_op(none);
    EXPECT_EQ(out.text(), "\nPEND\n");
    EXPECT_EQ(engine_test::read_text("reads.dat"), "");
}

// A read written with hairpin_level 90 yields no template strand; for both strands the log states
// the size 0 and says the strand is empty instead of showing a first event.
TEST_F(Engine_Test, EventOutputSaysWhenAStrandIsEmpty) {
    engine_test::write_read_without_hairpin(dir / "flat.fast5");
    auto summaries = summarise({dir / "flat.fast5"});
    Capture out(std::cout), log(std::clog);
    engine.filt_events_op(summaries);
    EXPECT_EQ(out.text(), "\nPEND\n");
    for (int j = 0; j < 2; ++j) {
        const std::string s = std::to_string(j);
        EXPECT_NE(log.text().find("Size of file[0] strand [" + s + "] = 0\n"), std::string::npos);
        EXPECT_NE(log.text().find("First event of strand[" + s + "] = none, the strand is empty\n"),
                  std::string::npos);
        EXPECT_NE(
            log.text().find("First event-mean of strand[" + s + "] = none, the strand is empty\n"),
            std::string::npos);
    }
}

// gone.fast5 is removed after summarising, so its summary exists but its events cannot be read
// again.
TEST_F(Engine_Test, EventOutputSkipsASummaryWhoseEventsCannotBeReloaded) {
    auto m1 = engine_test::write_hairpin_read(dir / "r1.fast5", 2, 1);
    engine_test::write_hairpin_read(dir / "gone.fast5", 2, 2);
    auto m3 = engine_test::write_hairpin_read(dir / "r3.fast5", 2, 3);
    auto summaries = summarise({dir / "r1.fast5", dir / "gone.fast5", dir / "r3.fast5"});
    std::filesystem::remove(dir / "gone.fast5");

    Capture out(std::cout), log(std::clog);
    engine.filt_events_op(summaries);
    const auto got = lines(out.text());
    // Seven lines: r1's two means, one hdf5 error, r3's two means, then the blank line and PEND.
    ASSERT_EQ(got.size(), 2u + 1u + 2u + 2u) << out.text();
    EXPECT_EQ(got[2].rfind("hdf5 error: ", 0), 0u) << got[2];
    EXPECT_EQ(count(out.text(), "hdf5 error: "), 1u);
    // The error line takes the missing read's place on standard output, while reads.dat receives
    // only the two readable reads.
    EXPECT_EQ(out.text(), joined({m1}) + got[2] + "\n" + joined({m3}) + "\nPEND\n");
    EXPECT_EQ(engine_test::read_text("reads.dat"), joined({m1, m3}));
}

// Makes every write to a stream fail while alive, as a device that refuses it would, with
// `err` as the system's reason.
class Failing_Stream {
  public:
    // Members are built in declaration order, so _buf exists before _old's initialiser installs
    // its address; the destructor puts the stream's old buffer back.
    Failing_Stream(std::ostream& os, int err) : _os(os), _buf(err), _old(os.rdbuf(&_buf)) {}
    ~Failing_Stream() { _os.rdbuf(_old); }

  private:
    struct Buf : std::streambuf {
        explicit Buf(int e) : err(e) {}
        // Buf sets no put area, so every character reaches overflow, which fails and leaves err in
        // errno for any caller reading the reason from it.
        int_type overflow(int_type) override {
            errno = err;
            return traits_type::eof();
        }
        // A flush fails the same way, so flushing the stream reports the same reason as writing.
        int sync() override {
            errno = err;
            return -1;
        }
        int err;
    };
    std::ostream& _os;
    Buf _buf;
    std::streambuf* _old;
};

// One output that cannot be created or written is said once, with the system's reason, and
// the other still receives every value; the engine then reports the failure to its caller.
TEST_F(Engine_Test, EventOutputGoesOnWhenAnOutputFails) {
    auto m1 = engine_test::write_hairpin_read(dir / "r1.fast5", 3, 1);
    auto m2 = engine_test::write_hairpin_read(dir / "r2.fast5", 2, 2);
    const std::string values = joined({m1, m2});
    const std::string no_space = std::strerror(ENOSPC);
    struct Case {
        const char* name;
        bool reads_is_directory, reads_is_full, stdout_fails;
        std::string want_err;
    };
    // A directory named reads.dat cannot be opened (EISDIR); a symlink to /dev/full opens but
    // refuses writes (ENOSPC); Failing_Stream makes standard output fail with EIO; when both fail,
    // the standard-output message comes first.
    const Case cases[] = {
        {"reads.dat is a directory", true, false, false,
         "trellum: cannot create reads.dat: " + std::string(std::strerror(EISDIR)) + "\n"},
        {"reads.dat on a full device", false, true, false,
         "trellum: cannot write reads.dat: " + no_space + "\n"},
        {"standard output fails", false, false, true,
         "trellum: cannot write standard output: " + std::string(std::strerror(EIO)) + "\n"},
        {"both fail", false, true, true,
         "trellum: cannot write standard output: " + std::string(std::strerror(EIO)) +
             "\ntrellum: cannot write reads.dat: " + no_space + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left at reads.dat, whether a directory, a symlink or a
        // file.
        std::filesystem::remove_all("reads.dat");
        if (c.reads_is_directory)
            dir.mkdir("reads.dat");
        if (c.reads_is_full)
            std::filesystem::create_symlink("/dev/full", "reads.dat");
        auto summaries = summarise({dir / "r1.fast5", dir / "r2.fast5"});
        // A new engine for each case, so one case's failure does not show up in the next case's
        // output_failed; its delay is zeroed as the fixture engine's is.
        Engine fresh;
        fresh.delay_us = 0;
        std::string out_text, err_text;
        {
            Capture out(std::cout), err(std::cerr);
            std::unique_ptr<Failing_Stream> failing;
            if (c.stdout_fails)
                failing.reset(new Failing_Stream(std::cout, EIO));
            fresh.filt_events_op(summaries);
            // Puts cout back on the capture buffer before the captured texts are taken.
            failing.reset();
            out_text = out.text();
            err_text = err.text();
        }
        EXPECT_EQ(err_text, c.want_err);
        EXPECT_TRUE(fresh.output_failed());
        // A working standard output still receives every value and the end marker even when
        // reads.dat failed.
        if (!c.stdout_fails) {
            EXPECT_EQ(out_text, values + "\nPEND\n");
        }
        // Likewise a working reads.dat receives every value when only standard output failed.
        if (!c.reads_is_directory && !c.reads_is_full) {
            EXPECT_EQ(engine_test::read_text("reads.dat"), values);
        }
    }
    // Leaves no directory or symlink named reads.dat behind in the working directory.
    std::filesystem::remove_all("reads.dat");
}

// ---------------------------------------------------------------------------------------
// raw_op

TEST_F(Engine_Test, RawOutputLogsEverySampleOfEveryRead) {
    engine_test::write_raw_reads(dir / "two.fast5", {{"Read_7", {100, 200}}, {"Read_8", {-5}}});
    std::list<std::string> files{dir / "two.fast5"};
    Capture out(std::cout), log(std::clog);
    // Socket 0 selects local output: samples go to the log marked "(local)", unlike the socket
    // test, where they are marked "(server)".
    engine.raw_op(files, 0);
    // The name list is printed once for each file, comma-joined, and each read then gives its size
    // line and the local-mode line.
    EXPECT_EQ(out.text(),
              "dedi> Executing raw_op...\n"
              "dedi> raw_samples_read_name_list=Read_7,Read_8\n"
              "dedi> raw_samples/Read_7/size=2\n"
              "dedi> LOCAL mode raw output...\n"
              "dedi> raw_samples/Read_8/size=1\n"
              "dedi> LOCAL mode raw output...\n");
    // Each sample is one log line; the text after " raw_op " (8 characters) is compared, e.g. 100
    // gives (100 + 10) * 1400 / 8192 = 18.798828125, written as "18.7988 (local)".
    std::vector<std::string> samples;
    for (const std::string& l : lines(log.text()))
        samples.push_back(l.substr(l.find(" raw_op ") + 8));
    EXPECT_EQ(samples, (std::vector<std::string>{engine_test::current_text(100) + " (local)",
                                                 engine_test::current_text(200) + " (local)",
                                                 engine_test::current_text(-5) + " (local)"}));
}

TEST_F(Engine_Test, RawOutputSkipsAnUnreadableFileAndGoesOn) {
    engine_test::write_raw_reads(dir / "a.fast5", {{"A", {1}}});
    engine_test::write_text(dir / "bad.fast5", "not hdf5");
    engine_test::write_raw_reads(dir / "c.fast5", {{"C", {2}}});
    engine_test::write_hairpin_read(dir / "noraw.fast5", 1);  // no raw read: nothing shown
    std::list<std::string> files{dir / "a.fast5", dir / "bad.fast5", dir / "noraw.fast5",
                                 dir / "c.fast5"};
    Capture out(std::cout), log(std::clog);
    engine.raw_op(files, 0);
    const auto got = lines(out.text());
    // Eight lines: "Executing", then A's name list, size and local-mode lines, the one hdf5 error
    // for bad.fast5, then the same three lines for C; noraw.fast5 adds none.
    ASSERT_EQ(got.size(), 8u) << out.text();
    EXPECT_EQ(got[1], "dedi> raw_samples_read_name_list=A");
    EXPECT_EQ(got[4].rfind("hdf5 error: ", 0), 0u) << got[4];
    EXPECT_EQ(got[5], "dedi> raw_samples_read_name_list=C");
    EXPECT_EQ(count(out.text(), "hdf5 error: "), 1u);
}

// Standard output fails with ENOSPC across two files: the failure is said once on standard error,
// output_failed is set, and all three samples are still logged.
TEST_F(Engine_Test, RawOutputSaysOnceThatStandardOutputFailedAndGoesOn) {
    engine_test::write_raw_reads(dir / "a.fast5", {{"A", {1, 2}}});
    engine_test::write_raw_reads(dir / "b.fast5", {{"B", {3}}});
    std::list<std::string> files{dir / "a.fast5", dir / "b.fast5"};
    Capture err(std::cerr), log(std::clog);
    {
        Failing_Stream failing(std::cout, ENOSPC);
        engine.raw_op(files, 0);
    }
    EXPECT_EQ(err.text(), "trellum: cannot write standard output: " +
                              std::string(std::strerror(ENOSPC)) + "\n");
    EXPECT_TRUE(engine.output_failed());
    EXPECT_EQ(count(log.text(), " (local)\n"), 3u);
}

// In local raw output the log is the output: the first sample that cannot be written to it
// ends the output, said on standard output since standard error is what failed; the samples
// still to come are not paced into nothing.
TEST_F(Engine_Test, RawOutputEndsAtTheFirstSampleTheLogRefuses) {
    // Failing_Stream is put on clog, so the message names standard error and appears on standard
    // output; nothing is written to cerr, and no sample after the first refusal is attempted.
    engine_test::write_raw_reads(dir / "a.fast5", {{"A", {1, 2}}, {"B", {3}}});
    engine_test::write_raw_reads(dir / "c.fast5", {{"C", {4}}});
    std::list<std::string> files{dir / "a.fast5", dir / "c.fast5"};
    for (const int err : {ENOSPC, EBADF}) {
        SCOPED_TRACE(std::strerror(err));
        Engine fresh;
        fresh.delay_us = 0;
        Capture out(std::cout), say(std::cerr);
        {
            Failing_Stream failing(std::clog, err);
            fresh.raw_op(files, 0);
        }
        EXPECT_EQ(out.text(),
                  "dedi> Executing raw_op...\n"
                  "dedi> raw_samples_read_name_list=A,B\n"
                  "dedi> raw_samples/A/size=2\n"
                  "dedi> LOCAL mode raw output...\n"
                  "trellum: cannot write standard error: " +
                      std::string(std::strerror(err)) + "\n");
        EXPECT_EQ(say.text(), "");
        EXPECT_TRUE(fresh.output_failed());
    }
    // A log that takes the samples again is judged afresh: every sample, nothing said.
    Capture out(std::cout), log(std::clog);
    engine.raw_op(files, 0);
    EXPECT_EQ(count(log.text(), " (local)\n"), 4u);
    EXPECT_EQ(count(out.text(), "trellum: "), 0u);
    EXPECT_FALSE(engine.output_failed());
}

// The version is read for the debug2 line only, and a file without one is processed the
// same way whatever the log level.
TEST_F(Engine_Test, RawOutputDoesNotDependOnTheLogLevel) {
    // nover.fast5 is written without a file version, ver.fast5 with one.
    engine_test::write_raw_reads(dir / "nover.fast5", {{"R", {3, 4}}}, false);
    engine_test::write_raw_reads(dir / "ver.fast5", {{"S", {5}}}, true);
    std::list<std::string> files{dir / "nover.fast5", dir / "ver.fast5"};
    std::string outputs[2], logs[2];
    // Runs once at info and once at debug2; standard output must not differ, and only the debug2
    // log carries file_version lines.
    for (int debug = 0; debug < 2; ++debug) {
        logger::Logger::set_facility_level("dedi", debug ? logger::debug2 : logger::info);
        Capture out(std::cout), log(std::clog);
        engine.raw_op(files, 0);
        outputs[debug] = out.text();
        logs[debug] = log.text();
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(count(outputs[1], "hdf5 error"), 0u);
    EXPECT_EQ(count(logs[0], " (local)\n"), 3u);
    EXPECT_EQ(count(logs[1], " (local)\n"), 3u);
    EXPECT_EQ(count(logs[0], "file_version="), 0u);
    EXPECT_NE(logs[1].find(" raw_op Reading file [" + dir / "nover.fast5" + "]\n"),
              std::string::npos);
    EXPECT_NE(logs[1].find(" raw_op file_version=1.0\n"), std::string::npos);
    // The file without a version is logged as unreadable, with an error text in parentheses.
    const std::size_t bad = logs[1].find(" raw_op file_version=unreadable (");
    ASSERT_NE(bad, std::string::npos) << logs[1];
    // bad points at the space before "raw_op" and the label's "file_version" starts 8 characters
    // later, so searching from bad + 30 skips it and can only find the word again in the error
    // text.
    EXPECT_NE(logs[1].find("file_version", bad + 30), std::string::npos);  // the error text
    // Both files report raw samples, the one without a version included.
    EXPECT_EQ(count(logs[1], " raw_op have_raw_samples=1\n"), 2u);
}

TEST_F(Engine_Test, RawOutputToASocketSendsEventValueTexts) {
    engine_test::write_raw_reads(dir / "r.fast5", {{"R", {100, -10, 30000}}});
    int sv[2];
    // A connected UNIX stream pair: sv[0] is given to raw_op as its socket and sv[1] is read back.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::list<std::string> files{dir / "r.fast5"};
    {
        Capture out(std::cout), log(std::clog);
        engine.raw_op(files, sv[0]);
        EXPECT_EQ(out.text().find("LOCAL"), std::string::npos);
        EXPECT_EQ(count(log.text(), " (server)\n"), 3u);
    }
    // Closing the sending end lets the read loop reach end of file once the buffered bytes are
    // taken; three short texts fit in the socket buffer, so one thread is enough.
    close(sv[0]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    close(sv[1]);
    std::string want;
    const fast5_writer::Channel c;
    // Each expected text comes from the same float calibration formula and event_value_text, and
    // the texts are concatenated with no separator beyond their own endings.
    for (long long r : {100LL, -10LL, 30000LL}) {
        float v =
            static_cast<float>(((static_cast<float>(r) + c.offset) * c.range) / c.digitisation);
        want += seqsrv::event_value_text(v);
    }
    EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------------------
// Value texts and send_msg

TEST(Value_Texts, EventValueText) {
    struct Case {
        double v;
        const char* want;
    };
    // Four decimal places with rounding, so 87.1234567 gives 87.1235, then X and CR LF; the
    // integer part is never cut, so 12345678.0 and 1e20 keep every digit and the end marker.
    const Case cases[] = {
        {87.1234567, "87.1235X\r\n"},
        {-5.0, "-5.0000X\r\n"},
        {0.0, "0.0000X\r\n"},
        {87.0, "87.0000X\r\n"},
        {1234567.5, "1234567.5000X\r\n"},    // 15 characters: the most that ever fitted
        {12345678.0, "12345678.0000X\r\n"},  // used to lose its end marker
        {-1234567.25, "-1234567.2500X\r\n"},
        {1e20, "100000000000000000000.0000X\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(seqsrv::event_value_text(c.v), c.want) << c.v;
    // DBL_MAX has 309 integer digits, so the text is longer than 300 characters and still ends
    // with the fraction and marker.
    for (double v : {DBL_MAX, -DBL_MAX}) {
        const std::string t = seqsrv::event_value_text(v);
        EXPECT_GT(t.size(), 300u);
        EXPECT_EQ(t.substr(t.size() - 8), ".0000X\r\n");
    }
}

// Random values are whole numbers followed by X and a bare LF, unlike event values; the smallest
// 32-bit int is written in full.
TEST(Value_Texts, RandomValueText) {
    EXPECT_EQ(seqsrv::random_value_text(7), "7X\n");
    EXPECT_EQ(seqsrv::random_value_text(0), "0X\n");
    EXPECT_EQ(seqsrv::random_value_text(99), "99X\n");
    EXPECT_EQ(seqsrv::random_value_text(-2147483647 - 1), "-2147483648X\n");
}

TEST(Send_Msg, SendsTheWholeTextInOrder) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Larger than the socket buffers, so that the sender has to resume after partial sends.
    std::string text(4 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    std::string got;
    // Reads on its own thread, since send_text blocks once the socket buffer is full until the
    // reader drains it.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
    });
    seqsrv::send_text(sv[0], text.c_str());
    // Closing the sender after send_text returns gives the reader end of file, so join can finish.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    // EXPECT_TRUE on == keeps a failure from printing both 4 MiB strings; only the sizes are
    // shown.
    EXPECT_TRUE(got == text) << got.size() << " bytes received of " << text.size();
}

TEST(Send_Msg, EmptyTextIsReportedAndNotSent) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    testing::internal::CaptureStdout();
    seqsrv::send_text(sv[0], "");
    // Flushes C stdio so anything buffered reaches the captured descriptor before the capture is
    // collected.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "seqsrv> No message in char* msg.\n");
    close(sv[0]);
    char c;
    // After the sender is closed, read returning 0 means end of file with no byte ever sent.
    EXPECT_EQ(read(sv[1], &c, 1), 0);
    close(sv[1]);
}

TEST(Send_Msg, FailedSendIsReported) {
    int p[2];
    // send on a pipe fails because a pipe is not a socket, and the failure must be reported on
    // standard error with the seqsrv prefix.
    ASSERT_EQ(pipe(p), 0);  // not a socket: send fails
    testing::internal::CaptureStderr();
    seqsrv::send_text(p[1], "7X\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("seqsrv> Send msg error...: ", 0), 0u) << err;
    close(p[0]);
    close(p[1]);
}

}  // namespace
