// The read summary on fixture files: strand detection on the worked cases, the event cap, the
// failure paths with their log lines, and the reloading of events.
#include <gtest/gtest.h>

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fast5_writer.hpp"
#include "logger.hpp"
#include "scratch_dir.hpp"
#include "yFast5_Summary.hpp"

namespace {

namespace fw = fast5_writer;

typedef yFast5_Summary<float, 6> Summary_F;
typedef yFast5_Summary<int, 6> Summary_I;

// Captures std::clog with "Fast5_Summary" at debug and "main" at warning; restores both.
class Log_Capture {
  public:
    Log_Capture() : _old(std::clog.rdbuf(_buf.rdbuf())) {
        logger::Logger::set_facility_level("Fast5_Summary", logger::debug);
        logger::Logger::set_facility_level("main", logger::warning);
    }
    ~Log_Capture() {
        std::clog.rdbuf(_old);
        logger::Logger::set_facility_level("Fast5_Summary", logger::error);
        logger::Logger::set_facility_level("main", logger::error);
    }
    // Each line as "<facility>.<level> <function> <message>", the file:line part left out.
    // A line not in the form "= <facility>.<level> yFast5_Summary.hpp:<line> ..." is kept
    // whole, so that no expected line matches it.
    std::vector<std::string> lines() const {
        std::vector<std::string> res;
        std::istringstream in(_buf.str());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string eq, fac, where, fn;
            ls >> eq >> fac >> where >> fn;
            std::string rest;
            std::getline(ls, rest);
            if (!rest.empty() && rest[0] == ' ')
                rest.erase(0, 1);
            if (eq != "=" || !is_summary_site(where)) {
                res.push_back("malformed: " + line);
                continue;
            }
            res.push_back(fac + " " + fn + " " + rest);
        }
        return res;
    }
    bool has(const std::string& l) const {
        auto v = lines();
        return std::find(v.begin(), v.end(), l) != v.end();
    }
    // Lines whose "<facility>.<level> <function> " part and message start with `prefix`.
    std::vector<std::string> starting_with(const std::string& prefix) const {
        std::vector<std::string> res;
        for (const auto& l : lines()) {
            if (l.compare(0, prefix.size(), prefix) == 0)
                res.push_back(l);
        }
        return res;
    }
    std::string text() const { return _buf.str(); }

  private:
    // "yFast5_Summary.hpp:" and a line number: the base name of the summary's source.
    static bool is_summary_site(const std::string& where) {
        static const std::string file("yFast5_Summary.hpp:");
        return where.size() > file.size() && where.compare(0, file.size(), file) == 0 &&
               where.find_first_not_of("0123456789", file.size()) == std::string::npos;
    }

    std::ostringstream _buf;
    std::streambuf* _old;
};

// A fresh directory per test.
class Summary_Test : public ::testing::Test {
  protected:
    // `name` may hold one directory level, created here.
    std::string path(const std::string& name) const {
        auto slash = name.find('/');
        if (slash != std::string::npos)
            _dir.mkdir(name.substr(0, slash));
        return _dir / name;
    }

    std::string write(const std::string& name, const std::vector<double>& means) const {
        fw::Events ev;
        ev.mean = means;
        std::string p = path(name);
        fw::write_fast5(p, fw::single_read(ev, {}));
        return p;
    }

    scratch_dir::Scratch_Dir _dir{"summary_test"};
};

// Means of a read of n events: low means below 70 with a fraction, 120.0 on the given runs.
std::vector<double> read_means(unsigned n, const std::vector<std::pair<unsigned, unsigned>>& runs) {
    std::vector<double> m(n);
    for (unsigned i = 0; i < n; ++i)
        m[i] = 40.7 + (i * 7) % 30;
    for (const auto& r : runs) {
        for (unsigned i = r.first; i < r.second; ++i)
            m[i] = 120.0;
    }
    return m;
}

typedef std::vector<std::pair<unsigned, unsigned>> Runs;

fw::Events events_of(const std::vector<double>& means) {
    fw::Events ev;
    ev.mean = means;
    return ev;
}

struct Strand_Case {
    const char* name;
    unsigned n;
    Runs runs;                                      // events at the high level
    std::vector<std::string> found;                 // abasic_island lines, before merging
    std::vector<std::string> merges;                // merge_islands lines
    std::string final_islands;                      // after "final_islands: "
    std::string outcome;                            // the info line of detect_strands, or ""
    std::optional<std::array<unsigned, 4>> bounds;  // nullopt: none written
    std::string hairpin;                            // "" when no hairpin line
};

const std::vector<Strand_Case>& strand_cases() {
    static const std::vector<Strand_Case> cases = {
        {"bounds_80_430_530_920",
         1000,
         {{10, 80}, {480, 520}, {920, 990}},
         {"[10,80]", "[480,520]", "[920,990]"},
         {},
         "[10,80] [480,520] [920,990]",
         "",
         std::array<unsigned, 4>{80, 430, 530, 920},
         "[480,520]"},
        {"merge_chain_then_drop",
         1000,
         {{100, 110}, {150, 160}, {205, 215}},
         {"[100,110]", "[150,160]", "[205,215]"},
         {"[100,110] with [150,160]", "[100,160] with [205,215]"},
         "[100,215]",
         "drop_read read_id=[r] islands=[[100,215]]",
         std::nullopt,
         ""},
        {"merge_at_gap_50",
         500,
         {{200, 210}, {260, 270}},
         {"[200,210]", "[260,270]"},
         {"[200,210] with [260,270]"},
         "[200,270]",
         "",
         std::array<unsigned, 4>{50, 150, 250, 450},
         "[200,270]"},
        {"no_merge_at_gap_51",
         500,
         {{200, 210}, {261, 270}},
         {"[200,210]", "[261,270]"},
         {},
         "[200,210] [261,270]",
         "",
         std::array<unsigned, 4>{50, 211, 311, 450},
         "[261,270]"},
        {"one_low_event_between_runs",
         420,
         {{200, 210}, {211, 220}},
         {"[200,210]", "[211,220]"},
         {"[200,210] with [211,220]"},
         "[200,220]",
         "",
         std::array<unsigned, 4>{50, 150, 250, 370},
         "[200,220]"},
        {"hairpin_tie_takes_earlier",
         1000,
         {{400, 450}, {550, 600}},
         {"[400,450]", "[550,600]"},
         {},
         "[400,450] [550,600]",
         "",
         std::array<unsigned, 4>{50, 350, 450, 950},
         "[400,450]"},
        {"island_over_middle_keyed_by_nearer_end",
         1000,
         {{450, 560}},
         {"[450,560]"},
         {},
         "[450,560]",
         "",
         std::array<unsigned, 4>{50, 400, 500, 950},
         "[450,560]"},
        {"key_equal_to_n_over_6_kept",
         600,
         {{400, 420}},
         {"[400,420]"},
         {},
         "[400,420]",
         "",
         std::array<unsigned, 4>{50, 350, 450, 550},
         "[400,420]"},
        {"key_above_n_over_6_dropped",
         600,
         {{401, 420}},
         {"[401,420]"},
         {},
         "[401,420]",
         "drop_read read_id=[r] islands=[[401,420]]",
         std::nullopt,
         ""},
        {"two_far_islands_dropped",
         1000,
         {{10, 80}, {900, 990}},
         {"[10,80]", "[900,990]"},
         {},
         "[10,80] [900,990]",
         "drop_read read_id=[r] islands=[[10,80] [900,990]]",
         std::nullopt,
         ""},
        {"single_island_complement_starts_inside",
         1000,
         {{470, 530}},
         {"[470,530]"},
         {},
         "[470,530]",
         "",
         std::array<unsigned, 4>{50, 420, 520, 950},
         "[470,530]"},
        {"single_long_island_no_template",
         1000,
         {{20, 600}},
         {"[20,600]"},
         {},
         "[20,600]",
         "",
         std::array<unsigned, 4>{600, 0, 70, 950},
         "[20,600]"},
        {"no_island", 1000, {}, {}, {}, "", "template_only read_id=[r]", std::nullopt, ""},
        // The first-island test reaches to event 99 (tm[0] + tm[2] = 100), and the template
        // then starts at the island's end.
        {"front_island_from_99_moves_template_start",
         1000,
         {{99, 110}, {480, 520}, {890, 900}},
         {"[99,110]", "[480,520]", "[890,900]"},
         {},
         "[99,110] [480,520] [890,900]",
         "",
         std::array<unsigned, 4>{110, 430, 530, 950},
         "[480,520]"},
        // The last-island test: an island ending after n - 100 (900) ends the complement at
        // its start; one starting at 100 is past the first-island reach.
        {"front_from_100_kept_back_past_900_cuts",
         1000,
         {{100, 110}, {480, 520}, {891, 901}},
         {"[100,110]", "[480,520]", "[891,901]"},
         {},
         "[100,110] [480,520] [891,901]",
         "",
         std::array<unsigned, 4>{50, 430, 530, 891},
         "[480,520]"},
        // Islands within the margins themselves: the margins stay (max and min, not the
        // island's ends).
        {"edge_islands_inside_the_margins",
         1000,
         {{0, 5}, {480, 520}, {995, 1000}},
         {"[0,5]", "[480,520]", "[995,1000]"},
         {},
         "[0,5] [480,520] [995,1000]",
         "",
         std::array<unsigned, 4>{50, 430, 530, 950},
         "[480,520]"},
        // An odd count: the middle is 1001 / 2 = 500 (integer division), so both islands have
        // key 50 and the earlier one is the hairpin (a middle of 500.5 or 501 would pick the
        // later one).
        {"odd_count_middle_rounds_down",
         1001,
         {{440, 450}, {550, 560}},
         {"[440,450]", "[550,560]"},
         {},
         "[440,450] [550,560]",
         "",
         std::array<unsigned, 4>{50, 390, 490, 951},
         "[440,450]"},
        {"run_of_4_no_island_5_and_last_are",
         100,
         {{10, 14}, {47, 52}, {95, 100}},
         {"[47,52]", "[95,100]"},
         {"[47,52] with [95,100]"},
         "[47,100]",
         "",
         std::array<unsigned, 4>{100, 0, 97, 47},
         "[47,100]"},
        {"read_shorter_than_both_margins",
         60,
         {{25, 35}},
         {"[25,35]"},
         {},
         "[25,35]",
         "",
         std::array<unsigned, 4>{50, 0, 75, 10},
         "[25,35]"},
        {"read_shorter_than_complement_margin",
         40,
         {{17, 23}},
         {"[17,23]"},
         {},
         "[17,23]",
         "",
         std::array<unsigned, 4>{50, 0, 67, 0},
         "[17,23]"},
    };
    return cases;
}

template <typename Summary>
void check_strand_case(const Strand_Case& c, const std::string& file) {
    SCOPED_TRACE(c.name);
    const std::vector<double> means = read_means(c.n, c.runs);
    Log_Capture log;
    Summary s(file, {}, false);

    EXPECT_EQ(s.read_id, "r");
    ASSERT_TRUE(s.ed_events_ptr);
    ASSERT_EQ(s.ed_events().size(), c.n);
    // The level is the mean at index 99 n / 100 of the ascending order, as T.
    typedef decltype(s.abasic_level) T;
    std::vector<T> sorted;
    for (double m : means)
        sorted.push_back(static_cast<T>(m));
    std::sort(sorted.begin(), sorted.end());
    const T level = sorted[c.n * 99 / 100];
    EXPECT_EQ(s.abasic_level, level);
    std::ostringstream level_text;
    level_text << level;
    std::vector<std::string> found;
    for (const auto& l : log.starting_with("Fast5_Summary.3 find_islands_5_consec abasic_island "))
        found.push_back(l.substr(l.find('[')));
    EXPECT_EQ(found, c.found);
    std::vector<std::string> merges;
    for (const auto& l : log.starting_with("Fast5_Summary.3 detect_strands merge_islands "))
        merges.push_back(l.substr(l.find('[')));
    EXPECT_EQ(merges, c.merges);
    EXPECT_TRUE(log.has("Fast5_Summary.3 detect_strands num_events=" + std::to_string(c.n) +
                        " abasic_level=" + level_text.str()));
    EXPECT_TRUE(log.has("Fast5_Summary.3 detect_strands final_islands: " + c.final_islands))
        << log.text();
    if (!c.outcome.empty()) {
        EXPECT_TRUE(log.has("Fast5_Summary.2 detect_strands " + c.outcome)) << log.text();
    }
    EXPECT_EQ(log.starting_with("Fast5_Summary.2 detect_strands ").size(),
              c.outcome.empty() ? 0u : 1u);
    if (!c.hairpin.empty()) {
        EXPECT_TRUE(log.has("Fast5_Summary.3 detect_strands hairpin_island " + c.hairpin));
    } else {
        EXPECT_TRUE(log.starting_with("Fast5_Summary.3 detect_strands hairpin_island").empty());
    }

    const std::array<unsigned, 4> b = c.bounds ? *c.bounds : std::array<unsigned, 4>{0, 0, 0, 0};
    for (unsigned k = 0; k < 4; ++k)
        EXPECT_EQ(s.strand_bounds[k], b[k]) << "bound " << k;
    const bool has_template = b[0] < b[1];
    EXPECT_EQ(s.num_ed_events, has_template ? c.n : 0u);
    EXPECT_EQ(log.has("Fast5_Summary.2 summarize " + file + ": no template strand detected"),
              !has_template);
    EXPECT_FALSE(s.have_complement);

    // The analysis writes exactly these lines, in this order: the islands as found before
    // any merge line, the merged list, then the outcome.
    std::vector<std::string> expected{"Fast5_Summary.3 detect_strands num_events=" +
                                      std::to_string(c.n) + " abasic_level=" + level_text.str()};
    for (const auto& f : c.found)
        expected.push_back("Fast5_Summary.3 find_islands_5_consec abasic_island " + f);
    for (const auto& m : c.merges)
        expected.push_back("Fast5_Summary.3 detect_strands merge_islands " + m);
    expected.push_back("Fast5_Summary.3 detect_strands final_islands: " + c.final_islands);
    if (!c.outcome.empty())
        expected.push_back("Fast5_Summary.2 detect_strands " + c.outcome);
    else
        expected.push_back("Fast5_Summary.3 detect_strands hairpin_island " + c.hairpin);
    if (!has_template)
        expected.push_back("Fast5_Summary.2 summarize " + file + ": no template strand detected");
    EXPECT_EQ(log.lines(), expected);

    // The strands hold exactly the means of their ranges, cut to the loaded events.
    s.load_events(nullptr);
    for (unsigned st = 0; st < 2; ++st) {
        const unsigned begin = b[2 * st], end = std::min(b[2 * st + 1], c.n);
        const auto& ev = s.events(st).events;
        ASSERT_EQ(ev.size(), begin < end ? end - begin : 0u) << "strand " << st;
        for (unsigned i = begin; i < end; ++i) {
            ASSERT_EQ(ev[i - begin].mean, static_cast<T>(means[i])) << "event " << i;
        }
    }
}

TEST_F(Summary_Test, StrandDetectionWorkedCasesFloat) {
    for (const auto& c : strand_cases())
        check_strand_case<Summary_F>(
            c, write(std::string(c.name) + "_f/r.fast5", read_means(c.n, c.runs)));
}

TEST_F(Summary_Test, StrandDetectionWorkedCasesInt) {
    for (const auto& c : strand_cases())
        check_strand_case<Summary_I>(
            c, write(std::string(c.name) + "_i/r.fast5", read_means(c.n, c.runs)));
}

TEST_F(Summary_Test, BaseFileNameDropsDirectoriesAndOneFast5Suffix) {
    struct Row {
        std::string path;
        std::string base;
    };
    const Row rows[] = {
        {"/nonexistent/data/raw/read7.fast5", "read7"},
        {"read7.fast5", "read7"},
        {"dir/a.h5", "a.h5"},
        {"dir/read7.FAST5", "read7.FAST5"},
        {"dir/x.fast5.fast5", "x.fast5"},
        {"dir/", ""},
        {"dir/.fast5", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        Log_Capture log;
        // None of these exist: the analysis fails on opening, after naming the read.
        Summary_F s(path("missing/" + r.path), {}, false);
        EXPECT_TRUE(s.valid);
        EXPECT_EQ(s.base_file_name, r.base);
        EXPECT_EQ(s.read_id, r.base);
        EXPECT_EQ(s.num_ed_events, 0u);
        EXPECT_FALSE(s.ed_events_ptr);
        auto err = log.starting_with("main.1 summarize " + s.file_name + ": HDF5 error: ");
        EXPECT_EQ(err.size(), 1u) << log.text();
    }
    // A real read keeps the name it is given in its log lines.
    Log_Capture log;
    Summary_F s(write("x.fast5.fast5", read_means(1000, {})), {}, false);
    EXPECT_TRUE(log.has("Fast5_Summary.2 detect_strands template_only read_id=[x.fast5]"))
        << log.text();
}

TEST_F(Summary_Test, KeepsTheFirst100000EventsAndSaysSo) {
    fw::Hairpin_Params hp;
    hp.events = 150000;
    hp.template_events = 50000;  // the hairpin sits in the middle of the 100000 kept events
    hp.samples_per_event = 0;
    fw::Fast5_Layout fast5 = fw::hairpin_read(hp);
    const std::string big = path("big.fast5");
    fw::write_fast5(big, fast5);
    const auto& mean_col = fw::find_column(*fast5.event_detection->events, "mean")->values;

    Log_Capture log;
    Summary_F s(big, {}, false);
    EXPECT_TRUE(
        log.has("Fast5_Summary.2 load_ed_events " + big + ": using only 100000 of 150000 events"))
        << log.text();
    EXPECT_EQ(s.num_ed_events, 100000u);
    ASSERT_EQ(s.ed_events().size(), 100000u);
    // The rows read are exactly the first rows of a whole read of the table.
    const auto whole = yfast5::yFile(big, false).get_eventdetection_events("000", "");
    ASSERT_EQ(whole.size(), 150000u);
    for (std::size_t i = 0; i < 100000; ++i) {
        const auto& a = s.ed_events()[i];
        ASSERT_EQ(a.mean, mean_col[i]) << i;
        ASSERT_EQ(a.mean, whole[i].mean) << i;
        ASSERT_EQ(a.stdv, whole[i].stdv) << i;
        ASSERT_EQ(a.start, whole[i].start) << i;
        ASSERT_EQ(a.length, whole[i].length) << i;
    }
    EXPECT_TRUE(log.has("Fast5_Summary.3 detect_strands num_events=100000 abasic_level=210"));
    const unsigned h = fw::hairpin_length(hp);
    EXPECT_TRUE(log.has("Fast5_Summary.3 detect_strands hairpin_island [50000," +
                        std::to_string(50000 + h) + "]"))
        << log.text();
    EXPECT_EQ(s.strand_bounds[0], 50u);
    EXPECT_EQ(s.strand_bounds[1], 49950u);
    EXPECT_EQ(s.strand_bounds[2], 50050u);
    EXPECT_EQ(s.strand_bounds[3], 99950u);

    // Exactly 100000 rows: no such line.
    fw::Hairpin_Params hp2 = hp;
    hp2.events = 100000;
    const std::string exact = path("exact.fast5");
    fw::write_fast5(exact, fw::hairpin_read(hp2));
    Log_Capture log2;
    Summary_F s2(exact, {}, false);
    EXPECT_EQ(s2.num_ed_events, 100000u);
    EXPECT_TRUE(log2.starting_with("Fast5_Summary.2 load_ed_events").empty()) << log2.text();
}

TEST_F(Summary_Test, FailedAnalysesEndWithCountZeroAndTheirLogLine) {
    // No event-detection group at all.
    {
        fw::Fast5_Layout fast5 = fw::single_read(events_of({1.0}), {});
        fast5.event_detection.reset();
        const std::string p = path("no_ed.fast5");
        fw::write_fast5(p, fast5);
        Log_Capture log;
        Summary_F s(p, {}, false);
        EXPECT_EQ(s.num_ed_events, 0u);
        EXPECT_FALSE(s.ed_events_ptr);
        EXPECT_TRUE(log.has("Fast5_Summary.2 summarize " + p + ": missing eventdetection events"))
            << log.text();
    }
    // A read group without "duration": the attribute read fails after the events are loaded.
    {
        fw::Fast5_Layout fast5 = fw::single_read(events_of(read_means(1000, {{470, 530}})), {});
        fw::erase_attr(fast5.event_detection->attrs, "duration");
        const std::string p = path("no_duration.fast5");
        fw::write_fast5(p, fast5);
        Log_Capture log;
        Summary_F s(p, {}, false);
        EXPECT_EQ(s.num_ed_events, 0u);
        ASSERT_TRUE(s.ed_events_ptr);
        EXPECT_EQ(s.ed_events().size(), 1000u);
        auto err = log.starting_with("main.1 summarize " + p + ": HDF5 error: ");
        ASSERT_EQ(err.size(), 1u) << log.text();
        EXPECT_NE(err[0].find("duration"), std::string::npos) << err[0];
    }
    // Not an HDF5 file.
    {
        const std::string p = path("text.fast5");
        std::FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not hdf5\n", f);
        std::fclose(f);
        Log_Capture log;
        Summary_F s(p, {}, false);
        EXPECT_EQ(s.num_ed_events, 0u);
        EXPECT_EQ(log.starting_with("main.1 summarize " + p + ": HDF5 error: ").size(), 1u);
    }
    // Level exactly 1.0, an empty Events table, and a level of 1 in the integer instance.
    struct Low {
        const char* name;
        std::vector<double> means;
        const char* level_f;
        const char* level_i;
    };
    const Low lows[] = {
        {"level_one.fast5", std::vector<double>(200, 1.0), "1", "1"},
        {"empty.fast5", {}, "0", "0"},
        {"level_one_point_nine.fast5", std::vector<double>(200, 1.9), "1.9", "1"},
    };
    for (const Low& l : lows) {
        SCOPED_TRACE(l.name);
        const std::string p = write(l.name, l.means);
        {
            Log_Capture log;
            Summary_F s(p, {}, false);
            if (std::string(l.level_f) == "1.9") {
                EXPECT_EQ(s.num_ed_events, 0u);  // one island over all: dropped
                EXPECT_TRUE(
                    log.has("Fast5_Summary.2 summarize " + p + ": no template strand detected"));
            } else {
                EXPECT_EQ(s.num_ed_events, 0u);
                EXPECT_TRUE(log.has("Fast5_Summary.2 summarize " + p +
                                    ": abasic level too low: " + l.level_f))
                    << log.text();
                EXPECT_TRUE(log.starting_with("Fast5_Summary.3 detect_strands").empty());
            }
        }
        {
            Log_Capture log;
            Summary_I s(p, {}, false);
            EXPECT_EQ(s.num_ed_events, 0u);
            EXPECT_TRUE(
                log.has("Fast5_Summary.2 summarize " + p + ": abasic level too low: " + l.level_i))
                << log.text();
        }
    }
}

// The analysis names the group's first read with Events to the readers; a reader given the
// empty read name picks that same read. Both ways must give the same rows and fail with the
// same text.
TEST_F(Summary_Test, AnalysesTheGroupsFirstReadWithEvents) {
    const std::string reads = "/Analyses/EventDetection_000/Reads/";
    struct Read {
        std::optional<std::vector<double>> means;  // nullopt: no Events table
        bool duration;                             // the read group has "duration"
    };
    struct Row {
        const char* name;
        Read r1, r2;
        const char* outcome;  // "ok", "hdf5", "missing" or "no template"
    };
    const std::vector<double> island = read_means(1000, {{470, 530}});
    const std::vector<double> flat = read_means(800, {});
    const Row rows[] = {
        {"first_without_events", {std::nullopt, true}, {island, true}, "ok"},
        {"first_without_events_or_duration", {std::nullopt, false}, {island, true}, "ok"},
        {"chosen_read_without_duration", {std::nullopt, true}, {island, false}, "hdf5"},
        {"both_with_events_first_taken", {flat, true}, {island, true}, "no template"},
        {"none_with_events", {std::nullopt, true}, {std::nullopt, true}, "missing"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string p = path(std::string(r.name) + ".fast5");
        {
            fw::File f(p);
            fw::Fast5_Layout base = fw::single_read(events_of({}), {});
            base.event_detection.reset();  // the reads are written below
            f.write(base);
            for (const auto& [name, rd] :
                 {std::make_pair("Read_1", r.r1), std::make_pair("Read_2", r.r2)}) {
                const std::string g = reads + name;
                f.group(g);
                auto attrs = fw::read_attrs();
                if (!rd.duration)
                    fw::erase_attr(attrs, "duration");
                for (const auto& a : attrs)
                    f.attr(g, a);
                if (rd.means)
                    f.table(g + "/Events", fw::event_columns(events_of(*rd.means)));
            }
        }
        // What the readers give for the empty read name.
        const yfast5::yFile direct(p, false);
        ASSERT_EQ(direct.have_eventdetection_events("000"), std::string(r.outcome) != "missing");

        Log_Capture log;
        Summary_F s(p, {}, false);
        const std::string outcome = r.outcome;
        if (outcome == "missing") {
            EXPECT_EQ(log.lines(), std::vector<std::string>{"Fast5_Summary.2 summarize " + p +
                                                            ": missing eventdetection events"});
            EXPECT_FALSE(s.ed_events_ptr);
            EXPECT_EQ(s.num_ed_events, 0u);
            continue;
        }
        const auto rows_read = direct.get_eventdetection_events("000", "");
        ASSERT_TRUE(s.ed_events_ptr);
        ASSERT_EQ(s.ed_events().size(), rows_read.size());
        for (std::size_t i = 0; i < rows_read.size(); ++i)
            ASSERT_EQ(s.ed_events()[i].mean, rows_read[i].mean) << i;
        if (outcome == "hdf5") {
            std::string what;
            try {
                direct.get_eventdetection_event_params("000", "");
            } catch (const yhdf5_tools::Exception& e) {
                what = e.what();
            }
            ASSERT_NE(what.find(reads + "Read_2/duration"), std::string::npos) << what;
            EXPECT_EQ(log.starting_with("main."),
                      std::vector<std::string>{"main.1 summarize " + p + ": HDF5 error: " + what});
            EXPECT_EQ(s.num_ed_events, 0u);
        } else if (outcome == "no template") {
            EXPECT_EQ(s.ed_events().size(), 800u);
            EXPECT_TRUE(log.has("Fast5_Summary.2 detect_strands template_only read_id=[" +
                                std::string(r.name) + "]"));
            EXPECT_TRUE(
                log.has("Fast5_Summary.2 summarize " + p + ": no template strand detected"));
            EXPECT_EQ(s.num_ed_events, 0u);
        } else {
            EXPECT_TRUE(log.starting_with("main.").empty()) << log.text();
            EXPECT_EQ(s.num_ed_events, 1000u);
            EXPECT_EQ(s.strand_bounds[1], 420u);
        }
    }
}

TEST_F(Summary_Test, HaveComplementNeedsTheFlagAndTenEventsPerStrand) {
    // One island [h,h+5) with h = 110 or 109: the template strand is [50, h - 50); the
    // complement strand starts at h + 50 and ends at n - 50, or at the island when the
    // island is within the last 100 events.
    struct Row {
        unsigned n;
        unsigned h;
        bool use_complement;
        unsigned b3;
        bool expected;
    };
    const Row rows[] = {
        {220, 110, true, 170, true},    // 10 and 10
        {220, 110, false, 170, false},  // not asked for
        {219, 110, true, 169, false},   // complement 9
        {200, 110, true, 110, false},   // complement end before its start
        {219, 109, true, 169, false},   // template 9, complement 10
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.n) + " " + std::to_string(r.h));
        const std::string p =
            write("c" + std::to_string(r.n) + "_" + std::to_string(r.h) + ".fast5",
                  read_means(r.n, {{r.h, r.h + 5}}));
        Summary_F s(p, {}, r.use_complement);
        EXPECT_EQ(s.num_ed_events, r.n);
        EXPECT_EQ(s.strand_bounds[0], 50u);
        EXPECT_EQ(s.strand_bounds[1], r.h - 50);
        EXPECT_EQ(s.strand_bounds[2], r.h + 50);
        EXPECT_EQ(s.strand_bounds[3], r.b3);
        EXPECT_EQ(s.have_complement, r.expected);
    }
}

TEST_F(Summary_Test, LoadEventsRebuildsFromTheFileEachTime) {
    const std::vector<double> means = read_means(1000, {{10, 80}, {480, 520}, {920, 990}});
    const std::string p = write("r.fast5", means);
    Summary_F s(p, {}, false);
    ASSERT_EQ(s.num_ed_events, 1000u);
    s.load_events(nullptr);
    s.load_events(nullptr);
    EXPECT_EQ(s.num_ed_events, 1000u);
    ASSERT_EQ(s.events(0).events.size(), 350u);
    ASSERT_EQ(s.events(1).events.size(), 390u);
    EXPECT_EQ(s.events(0).events.front().mean, static_cast<float>(means[80]));
    EXPECT_EQ(s.events(1).events.back().mean, static_cast<float>(means[919]));

    // The file changes: more rows and other means. The count stays; the means are the new ones.
    std::vector<double> changed(1200);
    for (std::size_t i = 0; i < changed.size(); ++i)
        changed[i] = 0.1 + static_cast<double>(i);
    write("r.fast5", changed);
    s.load_events(nullptr);
    EXPECT_EQ(s.num_ed_events, 1000u);
    EXPECT_EQ(s.ed_events().size(), 1000u);
    ASSERT_EQ(s.events(0).events.size(), 350u);
    EXPECT_EQ(s.events(0).events.front().mean, static_cast<float>(80.1));

    s.drop_events();
    EXPECT_FALSE(s.events_ptr[0]);
    EXPECT_FALSE(s.events_ptr[1]);
}

TEST_F(Summary_Test, LoadEventsFailuresReachTheCallerAndInventNothing) {
    const std::vector<double> means = read_means(1000, {{470, 530}});
    const std::string p = write("r.fast5", means);
    Summary_F s(p, {}, false);
    ASSERT_EQ(s.num_ed_events, 1000u);
    s.load_events(nullptr);

    // The table shrank below the count in use: no zero-filled rows, the load fails.
    write("r.fast5", std::vector<double>(999, 50.0));
    EXPECT_THROW(s.load_events(nullptr), yhdf5_tools::Exception);
    EXPECT_FALSE(s.events_ptr[0]);
    EXPECT_FALSE(s.events_ptr[1]);
    EXPECT_EQ(s.num_ed_events, 1000u);
    ASSERT_EQ(s.ed_events().size(), 1000u);
    EXPECT_EQ(s.ed_events()[999].mean, means[999]);

    // The event-detection group is gone.
    fw::Fast5_Layout fast5 = fw::single_read(events_of({1.0}), {});
    fast5.event_detection.reset();
    fw::write_fast5(p, fast5);
    EXPECT_THROW(s.load_events(nullptr), yhdf5_tools::Exception);
    EXPECT_FALSE(s.events_ptr[0]);

    // The file is gone.
    std::remove(p.c_str());
    EXPECT_THROW(s.load_events(nullptr), yhdf5_tools::Exception);
    EXPECT_FALSE(s.events_ptr[0]);
}

TEST_F(Summary_Test, LoadEventsOnAFailedReadTakesTheCountAgain) {
    fw::Events ev;
    ev.mean.assign(150000, 1.0);
    const std::string p = path("flat.fast5");
    fw::write_fast5(p, fw::single_read(ev, {}));
    Log_Capture log;
    Summary_F s(p, {}, false);
    EXPECT_EQ(s.num_ed_events, 0u);
    s.load_events(nullptr);
    EXPECT_EQ(s.num_ed_events, 100000u);
    EXPECT_EQ(log.starting_with("Fast5_Summary.2 load_ed_events " + p +
                                ": using only 100000 of "
                                "150000 events")
                  .size(),
              2u);
    // All bounds start at 0: two empty strands.
    EXPECT_TRUE(s.events(0).events.empty());
    EXPECT_TRUE(s.events(1).events.empty());
}

TEST_F(Summary_Test, LoadEventsCutsStrandsToTheRowsLoaded) {
    // A failed read keeps the bounds its detection wrote: [600, 0) and [70, 950).
    const std::string p = write("r.fast5", read_means(1000, {{20, 600}}));
    Summary_F s(p, {}, false);
    ASSERT_EQ(s.num_ed_events, 0u);
    ASSERT_EQ(s.strand_bounds[2], 70u);
    ASSERT_EQ(s.strand_bounds[3], 950u);
    // Its file now holds 500 rows: the count is taken again and the complement strand ends
    // at the last row loaded.
    std::vector<double> shorter(500);
    for (std::size_t i = 0; i < shorter.size(); ++i)
        shorter[i] = 0.5 + static_cast<double>(i);
    write("r.fast5", shorter);
    s.load_events(nullptr);
    EXPECT_EQ(s.num_ed_events, 500u);
    EXPECT_TRUE(s.events(0).events.empty());
    const auto& c = s.events(1).events;
    ASSERT_EQ(c.size(), 430u);
    EXPECT_EQ(c.front().mean, 70.5f);
    EXPECT_EQ(c.back().mean, 499.5f);
}

// What a summary that releases its rows records of its analysis, and what the same analysis
// with the rows kept records: the count, level (bit for bit), bounds, flags and log lines
// must be equal; the summary that releases its rows holds none, and both later load the same
// strands.
template <typename Summary>
void check_release_is_keep(const std::string& p) {
    Log_Capture keep_log;
    Summary keep(p, {}, true);
    const std::vector<std::string> keep_lines = keep_log.lines();
    Log_Capture release_log;
    Summary release(p, {}, true, Summary::Rows::release);
    const std::vector<std::string> release_lines = release_log.lines();

    EXPECT_FALSE(release.ed_events_ptr);
    EXPECT_EQ(release.num_ed_events, keep.num_ed_events);
    EXPECT_EQ(std::memcmp(&release.abasic_level, &keep.abasic_level, sizeof keep.abasic_level), 0)
        << release.abasic_level << " " << keep.abasic_level;
    EXPECT_EQ(release.strand_bounds, keep.strand_bounds);
    EXPECT_EQ(release.have_complement, keep.have_complement);
    EXPECT_EQ(release_lines, keep_lines);

    bool keep_loads = true;
    try {
        keep.load_events(nullptr);
    } catch (const yhdf5_tools::Exception&) {
        keep_loads = false;
    }
    if (!keep_loads) {
        EXPECT_THROW(release.load_events(nullptr), yhdf5_tools::Exception);
        return;
    }
    release.load_events(nullptr);
    EXPECT_EQ(release.num_ed_events, keep.num_ed_events);
    for (unsigned st = 0; st < 2; ++st) {
        const auto& a = release.events(st).events;
        const auto& b = keep.events(st).events;
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(std::memcmp(&a[i].mean, &b[i].mean, sizeof a[i].mean), 0) << i;
    }
}

TEST_F(Summary_Test, ReleasingTheRowsLeavesTheAnalysisAsItIs) {
    struct Case {
        const char* name;
        fw::Fast5_Layout fast5;
    };
    std::vector<Case> cases;
    // Every worked case of strand detection.
    for (const auto& c : strand_cases())
        cases.push_back({c.name, fw::single_read(events_of(read_means(c.n, c.runs)), {})});
    // Means, spreads and positions in other stored types, some of which only the library
    // converts, and other column orders.
    auto typed = [](const char* name, fw::Event_Layout layout, bool starts_first = false) {
        fw::Hairpin_Params hp;
        hp.samples_per_event = 0;
        hp.layout = layout;
        hp.starts_first = starts_first;
        return Case{name, fw::hairpin_read(hp)};
    };
    cases.push_back(typed("f32_means", {fw::Stored::f32, fw::Stored::f32}, true));
    cases.push_back(typed("i32_means", {fw::Stored::i32, fw::Stored::f64}));
    cases.push_back(typed("u16_means", {fw::Stored::u16, fw::Stored::f32, fw::Stored::i32}));
    cases.push_back(typed("variance", {fw::Stored::f64, fw::Stored::f32, fw::Stored::u32,
                                       fw::Stored::u32, fw::Spread::variance}));
    // A column of texts, which no reader converts to numbers.
    auto text_column = [&typed](const char* name, const char* column, fw::Stored type) {
        Case c = typed(name, {});
        fw::Column& col = *fw::find_column(*c.fast5.event_detection->events, column);
        col.type = type;
        for (double v : col.values)
            col.texts.push_back(std::to_string(v));
        col.values.clear();
        return c;
    };
    cases.push_back(text_column("text_starts", "start", fw::Stored::fixed_string));
    cases.push_back(text_column("text_means", "mean", fw::Stored::vlen_string));
    // Chunked and compressed, and more rows than are used.
    {
        fw::Hairpin_Params hp = fw::varied_hairpin(20000, 7);
        hp.events_storage = fw::chunked_gzip(1000);
        cases.push_back({"gzip", fw::hairpin_read(hp)});
        fw::Hairpin_Params big;
        big.events = 150000;
        big.template_events = 50000;
        big.samples_per_event = 0;
        cases.push_back({"150000_events", fw::hairpin_read(big)});
    }
    // Tables the readers refuse, and reads that fail after their events.
    auto events_without = [](const char* name, const char* column) {
        fw::Fast5_Layout fast5 = fw::single_read(events_of(read_means(1000, {{470, 530}})), {});
        fw::erase_column(*fast5.event_detection->events, column);
        return Case{name, fast5};
    };
    cases.push_back(events_without("no_length", "length"));
    cases.push_back(events_without("no_mean", "mean"));
    cases.push_back(events_without("no_stdv", "stdv"));
    {
        fw::Fast5_Layout three = fw::single_read(events_of(read_means(1000, {{470, 530}})), {});
        auto& cols = *three.event_detection->events;
        fw::erase_column(cols, "stdv");
        cases.push_back({"three_members", three});
        fw::Fast5_Layout no_duration =
            fw::single_read(events_of(read_means(1000, {{470, 530}})), {});
        fw::erase_attr(no_duration.event_detection->attrs, "duration");
        cases.push_back({"no_duration", no_duration});
        fw::Fast5_Layout no_events = fw::single_read(events_of({1.0}), {});
        no_events.event_detection->events.reset();
        cases.push_back({"no_events_table", no_events});
    }
    // Level too low, no rows, NaN means.
    cases.push_back({"level_one", fw::single_read(events_of(std::vector<double>(200, 1.0)), {})});
    cases.push_back({"empty", fw::single_read(events_of({}), {})});
    {
        std::vector<double> means = read_means(1000, {{470, 530}});
        for (std::size_t i = 0; i < means.size(); i += 7)
            means[i] = std::numeric_limits<double>::quiet_NaN();
        cases.push_back({"nan_means", fw::single_read(events_of(means), {})});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path(std::string("release_") + c.name + "/r.fast5");
        fw::write_fast5(p, c.fast5);
        check_release_is_keep<Summary_F>(p);
        check_release_is_keep<Summary_I>(p);
    }
}

TEST_F(Summary_Test, MoveLeavesTheSourceEmpty) {
    const std::string p = write("r.fast5", read_means(1000, {{470, 530}}));
    Summary_F a(p, {}, true);
    a.load_events(nullptr);
    Summary_F b(std::move(a));
    EXPECT_TRUE(a.file_name.empty());
    EXPECT_TRUE(a.base_file_name.empty());
    EXPECT_TRUE(a.read_id.empty());
    EXPECT_FALSE(a.ed_events_ptr);
    EXPECT_FALSE(a.events_ptr[0]);
    EXPECT_FALSE(a.events_ptr[1]);
    // The rest is copied: the source keeps it.
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.num_ed_events, 1000u);
    EXPECT_EQ(a.abasic_level, 120.0f);
    EXPECT_EQ(a.strand_bounds, b.strand_bounds);
    EXPECT_TRUE(a.have_complement);
    EXPECT_EQ(b.file_name, p);
    EXPECT_EQ(b.read_id, "r");
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.num_ed_events, 1000u);
    EXPECT_EQ(b.abasic_level, 120.0f);
    EXPECT_EQ(b.strand_bounds[1], 420u);
    EXPECT_TRUE(b.have_complement);
    EXPECT_EQ(b.events(0).events.size(), 370u);

    std::vector<Summary_F> v;
    v.push_back(std::move(b));
    v.emplace_back(p, Pore_Model_Map<float>(), false);
    EXPECT_EQ(v[0].num_ed_events, 1000u);
    EXPECT_EQ(v[1].strand_bounds[2], 520u);
}

TEST(SummarySettings, HoldTheirValues) {
    EXPECT_EQ(Summary_F::max_ed_events(), 100000u);
    EXPECT_EQ(Summary_F::min_ed_events(), 10u);
    EXPECT_EQ(Summary_F::abasic_level_top_percent(), 1.0);
    EXPECT_EQ(Summary_F::abasic_level_top_offset(), 0.0);
    EXPECT_EQ(Summary_F::trim_margins(), (std::array<unsigned, 4>{50, 50, 50, 50}));
    EXPECT_EQ(Summary_F::eventdetection_group(), "000");
    EXPECT_EQ(Summary_I::max_ed_events(), 100000u);
}

// A summary whose file failed to open, for driving the analysis steps on rows set directly.
template <typename Summary>
Summary unopened() {
    return Summary("/nonexistent/summary_test/unopened.fast5", {}, false);
}

template <typename Summary>
void set_means(Summary& s, const std::vector<double>& means) {
    s.ed_events_ptr.reset(new std::vector<yfast5::EventDetection_Event_Entry>());
    for (double m : means)
        s.ed_events_ptr->push_back(yfast5::EventDetection_Event_Entry{m, 1.0, 0, 1});
}

// The element at index n * 99 / 100 of the ascending order, as T; NaN means ranked lowest.
template <typename T>
T level_by_full_sort(const std::vector<double>& means) {
    std::vector<double> real;
    std::size_t nan = 0;
    for (double m : means) {
        if (std::isnan(m))
            ++nan;
        else
            real.push_back(m);
    }
    std::vector<T> v;
    for (double m : real)
        v.push_back(static_cast<T>(m));
    std::sort(v.begin(), v.end());
    const std::size_t k = means.size() * 99 / 100;
    return k < nan ? std::numeric_limits<T>::quiet_NaN() : v[k - nan];
}

TEST(SummaryLevel, PicksTheElementOfTheFullSortAtThe99thPercentile) {
    struct Row {
        std::vector<double> means;
        float expected;
    };
    std::vector<double> hundred(100), thousand(1000);
    for (int i = 0; i < 100; ++i)
        hundred[i] = 100 - i;
    for (int i = 0; i < 1000; ++i)
        thousand[i] = (i * 37) % 1000;
    const Row rows[] = {
        {{42.5}, 42.5f},
        {hundred, 100.0f},
        {thousand, 990.0f},
        {{}, 0.0f},
    };
    auto s = unopened<Summary_F>();
    for (const Row& r : rows) {
        set_means(s, r.means);
        EXPECT_EQ(s.detect_abasic_level(), r.expected) << r.means.size();
    }

    std::mt19937_64 rng(7);
    auto si = unopened<Summary_I>();
    for (unsigned n : {1u, 2u, 99u, 100u, 101u, 250u, 777u, 1000u, 4099u, 100000u}) {
        std::vector<double> means(n);
        std::uniform_real_distribution<double> u(30.0, 250.0);
        for (double& m : means)
            m = std::round(u(rng) * 4.0) / 4.0;  // many equal means
        set_means(s, means);
        set_means(si, means);
        EXPECT_EQ(s.detect_abasic_level(), level_by_full_sort<float>(means)) << n;
        EXPECT_EQ(si.detect_abasic_level(), level_by_full_sort<int>(means)) << n;
    }
}

TEST(SummaryLevel, NanMeansNeverTakeARealMeansPlace) {
    auto s = unopened<Summary_F>();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 100 events, 1 NaN: the level is the largest real mean (a NaN ranked highest would
    // have been chosen instead).
    std::vector<double> means(100);
    for (int i = 0; i < 100; ++i)
        means[i] = 50.0 + i;
    means[37] = nan;
    set_means(s, means);
    EXPECT_EQ(s.detect_abasic_level(), 149.0f);
    // NaNs in a run of high events break the run: the scan counts them below the level.
    means.assign(100, 60.0);
    for (int i = 40; i < 52; ++i)
        means[i] = 200.0;
    means[45] = nan;
    set_means(s, means);
    s.abasic_level = s.detect_abasic_level();
    EXPECT_EQ(s.abasic_level, 200.0f);
    EXPECT_EQ(s.find_islands_5_consec(),
              (std::vector<std::pair<unsigned, unsigned>>{{40, 45}, {46, 52}}));
    // Only NaN: the level is NaN (not "too low"), no island is found, no template strand.
    set_means(s, std::vector<double>(300, nan));
    EXPECT_TRUE(std::isnan(s.detect_abasic_level()));
    auto si = unopened<Summary_I>();
    set_means(si, std::vector<double>(300, nan));
    EXPECT_EQ(si.detect_abasic_level(), 0);
}

TEST(SummaryLevel, RoundedLevelCanExceedTheMeanThatGaveIt) {
    // 100.00000001 rounds down to the float 100, 99.999999999 up to it: compared in double,
    // the first is at or above the level and the second is not.
    auto s = unopened<Summary_F>();
    std::vector<double> means(100, 50.0);
    for (int i = 10; i < 20; ++i)
        means[i] = 100.00000001;
    means[99] = 99.999999999;
    set_means(s, means);
    s.abasic_level = s.detect_abasic_level();
    EXPECT_EQ(s.abasic_level, 100.0f);
    EXPECT_EQ(s.find_islands_5_consec(), (std::vector<std::pair<unsigned, unsigned>>{{10, 20}}));
}

TEST(SummaryDeathTest, AccessorsGuardTheirPreconditions) {
    auto s = unopened<Summary_F>();
    EXPECT_DEATH(s.ed_events(), "ed_events_ptr");
    EXPECT_DEATH(s.events(0), "events_ptr\\[st\\]");
    EXPECT_DEATH(s.events(2), "st < 2");
}

}  // namespace
