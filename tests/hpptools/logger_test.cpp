/*
 * Tests the LOG macro and logger::Logger: line layout, one buffer write per line, per-facility
 * level filtering over a default, skipped evaluation of filtered messages, parsing of level texts
 * and options, and per-thread behaviour. The LoggerTest fixture points std::clog at a CountingBuf,
 * clears the facility map and sets the default to info before each test. Afterwards it restores
 * the old buffer and leaves an empty map with default error. Levels are process-wide, so every
 * test depends on this reset.
 */
#include "logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the writes that reach the stream buffer, to show that a line is handed over whole.
// Like the standard error stream it serialises concurrent writers per call, so a line split
// over two calls could interleave with another thread's line.
class CountingBuf : public std::stringbuf {
  public:
    // Counts xsputn calls plus any overflow call made outside an xsputn.
    int writes = 0;

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(m_);
        ++writes;
        // Marks that an overflow during this call is buffer growth, so it is neither counted again
        // nor locks m_ a second time, which on a non-recursive std::mutex is undefined behaviour.
        in_write_ = true;
        auto r = std::stringbuf::xsputn(s, n);
        in_write_ = false;
        return r;
    }
    int_type overflow(int_type c) override {
        // A single-character put reaches overflow directly and counts as its own write.
        if (in_write_)
            return std::stringbuf::overflow(c);  // growth inside one write
        std::lock_guard<std::mutex> lock(m_);
        ++writes;
        return std::stringbuf::overflow(c);
    }

  private:
    std::mutex m_;
    bool in_write_ = false;
};

// Redirects std::clog for one test and restores the process-wide levels afterwards.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // rdbuf returns the previous buffer, kept so TearDown can put it back.
        old_buf_ = std::clog.rdbuf(&buf_);
        logger::Logger::facility_level_map().clear();
        logger::Logger::set_default_level(logger::info);
    }
    void TearDown() override {
        std::clog.rdbuf(old_buf_);
        logger::Logger::facility_level_map().clear();
        logger::Logger::set_default_level(logger::error);
    }
    std::string logged() const { return buf_.str(); }

    CountingBuf buf_;
    std::streambuf* old_buf_ = nullptr;
};

int init_files_log_line = 0;

void init_files(const std::string& d) {
    // The LOG call sits on the next line, so its line number is this one plus one; the test
    // compares it with the file:line field.
    init_files_log_line = __LINE__ + 1;
    LOG("dedi", logger::debug2) << "dedi> Looking into directory:" << d << std::endl;
}

TEST_F(LoggerTest, LineHasFacilityLevelFileLineFunctionAndMessage) {
    logger::Logger::set_facility_level("dedi", logger::debug2);
    init_files("./data/raw/");
    const std::string line = logged();
    // The facility is followed by its numeric level: debug2 prints as 5.
    const std::string prefix = "= dedi.5 logger_test.cpp:";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const std::string suffix = " init_files dedi> Looking into directory:./data/raw/\n";
    ASSERT_GE(line.size(), prefix.size() + suffix.size());
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
    // Whatever lies between the fixed prefix and suffix must be exactly the line number.
    const std::string line_no =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    EXPECT_EQ(line_no, std::to_string(init_files_log_line));
}

TEST_F(LoggerTest, WholeLineReachesTheStreamInOneWrite) {
    // Despite the embedded newline and several inserts, the text is held until std::endl and
    // handed to the buffer in one write.
    LOG("x", logger::info) << "first part " << 42 << " second part\n"
                           << "more" << std::endl;
    EXPECT_EQ(buf_.writes, 1);
    EXPECT_NE(logged().find("first part 42 second part\nmore\n"), std::string::npos);
}

TEST_F(LoggerTest, LevelFilterPerFacility) {
    struct Case {
        logger::level default_level;
        const char* facility_set;  // nullptr: no facility entry
        int facility_level;
        const char* facility_logged;
        logger::level message_level;
        bool written;
    };
    // A facility entry overrides the default in either direction; others use the default. A
    // message passes when its level is at most the effective one. Trace: the third row sets dedi
    // to error (0), so debug (3) is dropped, while the fourth logs to "other" under debug2 (5) and
    // is written. -1 blocks even error; 7 admits debug2 but not 8.
    const Case cases[] = {
        {logger::info, nullptr, 0, "dedi", logger::info, true},
        {logger::info, nullptr, 0, "dedi", logger::debug, false},
        {logger::debug2, "dedi", logger::error, "dedi", logger::debug, false},
        {logger::debug2, "dedi", logger::error, "other", logger::debug, true},
        {logger::error, "dedi", logger::debug2, "dedi", logger::debug2, true},
        {logger::info, "dedi", -1, "dedi", logger::error, false},
        {logger::info, "dedi", 7, "dedi", logger::debug2, true},
        {logger::info, "dedi", 7, "dedi", static_cast<logger::level>(8), false},
    };
    for (const auto& c : cases) {
        logger::Logger::facility_level_map().clear();
        logger::Logger::set_default_level(c.default_level);
        if (c.facility_set != nullptr) {
            logger::Logger::set_facility_level(c.facility_set,
                                               static_cast<logger::level>(c.facility_level));
        }
        // Empties the buffer so each case sees only its own output.
        buf_.str("");
        LOG(c.facility_logged, c.message_level) << "m" << std::endl;
        EXPECT_EQ(!logged().empty(), c.written)
            << "facility " << c.facility_logged << " level " << c.message_level;
    }
}

TEST_F(LoggerTest, FilteredMessageEvaluatesNoOperand) {
    int evaluated = 0;
    auto side_effect = [&evaluated]() {
        ++evaluated;
        return "x";
    };
    // At the default info a debug message is filtered and the operands after LOG are never
    // evaluated; the info message below evaluates them once.
    LOG("dedi", logger::debug) << side_effect() << std::endl;
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(logged().empty());
    LOG("dedi", logger::info) << side_effect() << std::endl;
    EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, MacroIsOneStatementInsideIfElse) {
    bool else_taken = false;
    // If LOG expanded to an unbraced if, this else would attach to it instead of the outer if.
    if (false)
        LOG("dedi", logger::info) << "not here" << std::endl;
    else
        else_taken = true;
    EXPECT_TRUE(else_taken);
    EXPECT_TRUE(logged().empty());
}

TEST_F(LoggerTest, LevelTextsParse) {
    // Numbers are read as a leading decimal prefix: " 2" and "+4" parse, "2abc" gives 2, "0x10"
    // gives 0. Names match case-sensitively, and empty or out-of-range text throws with the text
    // in the message.
    const std::pair<const char*, int> good[] = {
        {"3", 3},     {"+4", 4},     {" 2", 2},     {"2abc", 2},    {"0x10", 0},
        {"-1", -1},   {"7", 7},      {"error", 0},  {"warning", 1}, {"info", 2},
        {"debug", 3}, {"debug1", 4}, {"debug2", 5},
    };
    for (const auto& [text, value] : good) {
        EXPECT_EQ(logger::Logger::level_from_string(text), value) << text;
    }
    for (const char* bad : {"Info", "", "99999999999", "verbose"}) {
        try {
            logger::Logger::level_from_string(bad);
            ADD_FAILURE() << "no exception for '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("could not parse log level: ") + bad);
        }
    }
}

TEST_F(LoggerTest, OptionStringsSetFacilityOrDefault) {
    std::ostringstream echo;
    // "facility:level" sets a facility and plain text sets the default; each change is echoed to
    // the stream when one is given. ":3" sets the empty-named facility.
    logger::Logger::set_level_from_option("dedi:debug2", &echo);
    EXPECT_EQ(logger::Logger::get_facility_level("dedi"), logger::debug2);
    logger::Logger::set_level_from_option("debug", &echo);
    EXPECT_EQ(logger::Logger::get_default_level(), logger::debug);
    logger::Logger::set_level_from_option(":3", nullptr);
    EXPECT_EQ(logger::Logger::get_facility_level(""), logger::debug);
    EXPECT_EQ(echo.str(), "set log level of 'dedi' to: 5\nset default log level to: 3\n");
    EXPECT_TRUE(logged().empty());
}

TEST_F(LoggerTest, BadOptionThrowsAndLeavesSettings) {
    // Two colons, an empty level and a wrongly cased name each throw before changing any setting.
    const char* bad_options[] = {"a:b:c", "dedi:", "Info"};
    for (const char* opt : bad_options) {
        EXPECT_THROW(logger::Logger::set_level_from_option(opt, nullptr), std::invalid_argument)
            << opt;
    }
    EXPECT_EQ(logger::Logger::get_default_level(), logger::info);
    EXPECT_EQ(logger::Logger::facility_level_map().count("a"), 0u);
    EXPECT_EQ(logger::Logger::facility_level_map().count("dedi"), 0u);

    // Options before the bad one stay applied; the ones after it are not applied.
    EXPECT_THROW(
        logger::Logger::set_levels_from_options({"dedi:debug2", "x:nope", "debug1"}, nullptr),
        std::invalid_argument);
    EXPECT_EQ(logger::Logger::get_facility_level("dedi"), logger::debug2);
    EXPECT_EQ(logger::Logger::get_default_level(), logger::info);
}

TEST_F(LoggerTest, LaterOptionsReplaceEarlierOnes) {
    // Options apply in order, so dedi ends at 1 (warning) and the default at debug. A facility
    // with no entry reports the default.
    logger::Logger::set_levels_from_options({"dedi:debug2", "info", "dedi:1", "debug"}, nullptr);
    EXPECT_EQ(logger::Logger::get_facility_level("dedi"), logger::warning);
    EXPECT_EQ(logger::Logger::get_facility_level("Fast5_Summary"), logger::debug);
}

TEST(LoggerBaseName, SourcePathWithoutSlashIsUsedWhole) {
    // The result is the text after the last slash; a trailing slash leaves an empty string.
    EXPECT_STREQ(logger::detail::base_name("a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(logger::detail::base_name("c.cpp"), "c.cpp");
    EXPECT_STREQ(logger::detail::base_name("dir/"), "");
}

TEST_F(LoggerTest, ThreadsWriteWholeLinesAndKeepTheirOwnLastLevel) {
    constexpr int kLines = 200;
    std::atomic<int> foreign_level_seen{0};
    auto worker = [&](logger::level l, const std::string& tag) {
        for (int i = 0; i < kLines; ++i) {
            LOG("t", l) << tag << "-" << i << "-" << tag << std::endl;
            // The last level is kept per thread, so the other thread's LOG calls never change it.
            if (logger::Logger::thread_local_last_level() != l)
                ++foreign_level_seen;
        }
    };
    std::thread a(worker, logger::error, "aaaa");
    std::thread b(worker, logger::warning, "bbbb");
    a.join();
    b.join();
    EXPECT_EQ(foreign_level_seen.load(), 0);

    std::istringstream lines(logged());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const bool is_a = line.find("aaaa-") != std::string::npos;
        const bool is_b = line.find("bbbb-") != std::string::npos;
        EXPECT_NE(is_a, is_b) << line;
        // Each line carries its tag at both ends, so a line with mixed tags or a foreign ending
        // means two threads interleaved.
        EXPECT_EQ(line.rfind(is_a ? "-aaaa" : "-bbbb"), line.size() - 5) << line;
    }
    // Both error and warning pass the default info, so every one of the lines must appear.
    EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
