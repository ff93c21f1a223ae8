// The summary of one fast5 read file: its event-detection events (at most the first
// max_ed_events()), abasic level, abasic islands, hairpin and strand bounds, and on request
// the event sequences of its template and complement strands.
//
// A summary is analysed in its constructor; HDF5 and fast5 failures met there never leave the
// constructor: they are logged and give num_ed_events 0, which marks a failed read. Later,
// load_events rereads the file and lets such failures through as yhdf5_tools::Exception.
//
// Ownership and threads: a summary owns its event-detection rows and its two strand event
// sequences; it is move-only and used by one thread at a time. The static settings hold
// constant values and may be read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "alg.hpp"
#include "logger.hpp"
#include "rank_select.hpp"
#include "yEvent.hpp"
#include "yPore_Model.hpp"
#include "yfast5.hpp"

template <typename Float_Type, unsigned Kmer_Len>
class yFast5_Summary {
  public:
    typedef yfast5::EventDetection_Event_Entry ed_event_type;
    typedef yEvent_Sequence<Float_Type, Kmer_Len> event_sequence_type;
    // [first, second): event indices of a run of events at or above the abasic level.
    typedef std::pair<unsigned int, unsigned int> island_type;
    // Whether a summary keeps its event-detection rows after the analysis (ed_events()), or
    // reads only their means for it and keeps none, for callers that would release the rows
    // right away: the analysis, its outcome and its log lines are the same either way.
    enum class Rows { keep, release };

    std::string file_name;
    // file_name after its last '/', without one trailing ".fast5".
    std::string base_file_name;
    bool valid;
    // Event-detection events in use, at most max_ed_events(); 0 marks a failed analysis.
    unsigned num_ed_events;
    std::string read_id;
    Float_Type abasic_level;
    // Indices into ed_events(): [0, 1) the template strand, [2, 3) the complement strand,
    // end exclusive. All start at 0, so a read whose strands are never detected has two empty
    // ranges. Entries 4 and 5 are unused.
    std::array<unsigned, 6> strand_bounds;
    bool have_complement;
    std::unique_ptr<std::vector<ed_event_type>> ed_events_ptr;
    std::array<std::unique_ptr<event_sequence_type>, 2> events_ptr;

    // Analyses the file; `models` is not read. Only exceptions other than
    // yhdf5_tools::Exception leave the constructor. With Rows::release no row is kept:
    // ed_events_ptr stays empty until load_events.
    yFast5_Summary(std::string file_name_, const Pore_Model_Map<Float_Type, Kmer_Len>& models,
                   bool use_complement, Rows rows = Rows::keep)
        : valid(false),
          num_ed_events(0),
          abasic_level(0),
          strand_bounds{{0, 0, 0, 0, 0, 0}},
          have_complement(false),
          _rows(rows) {
        summarize(file_name_, models, use_complement);
    }

    yFast5_Summary(const yFast5_Summary&) = delete;
    yFast5_Summary& operator=(const yFast5_Summary&) = delete;
    yFast5_Summary& operator=(yFast5_Summary&&) = delete;

    // The source keeps empty strings and empty pointers.
    yFast5_Summary(yFast5_Summary&& other)
        : file_name(std::move(other.file_name)),
          base_file_name(std::move(other.base_file_name)),
          valid(other.valid),
          num_ed_events(other.num_ed_events),
          read_id(std::move(other.read_id)),
          abasic_level(other.abasic_level),
          strand_bounds(other.strand_bounds),
          have_complement(other.have_complement),
          ed_events_ptr(std::move(other.ed_events_ptr)),
          events_ptr(std::move(other.events_ptr)),
          _rows(other._rows) {
        other.file_name.clear();
        other.base_file_name.clear();
        other.read_id.clear();
    }

    ~yFast5_Summary() = default;

    // Settings: constant in practice; each returns its own function-local static.
    static unsigned& max_ed_events() {
        static unsigned _max_ed_events = 100000;
        return _max_ed_events;
    }
    static unsigned& min_ed_events() {
        static unsigned _min_ed_events = 10;
        return _min_ed_events;
    }
    static double& abasic_level_top_percent() {
        static double _abasic_level_top_percent = 1.0;
        return _abasic_level_top_percent;
    }
    static double& abasic_level_top_offset() {
        static double _abasic_level_top_offset = 0.0;
        return _abasic_level_top_offset;
    }
    // [0] template start, [1] complement end, [2] template end before the hairpin,
    // [3] complement start past the hairpin's first event.
    static std::array<unsigned, 4>& trim_margins() {
        static std::array<unsigned, 4> _trim_margins{{50, 50, 50, 50}};
        return _trim_margins;
    }
    static std::string& eventdetection_group() {
        static std::string _eventdetection_group("000");
        return _eventdetection_group;
    }

    // The loaded event-detection rows; a programming error before the first load.
    std::vector<ed_event_type>& ed_events() {
        assert(ed_events_ptr);
        return *ed_events_ptr;
    }
    const std::vector<ed_event_type>& ed_events() const {
        assert(ed_events_ptr);
        return *ed_events_ptr;
    }

    // Strand st (0 template, 1 complement) as built by the last load_events.
    event_sequence_type& events(unsigned st) {
        assert(st < 2);
        assert(events_ptr[st]);
        return *events_ptr[st];
    }

    void drop_events() {
        for (unsigned st = 0; st < 2; ++st)
            events_ptr[st].reset();
    }

    // Called by the constructor only.
    void summarize(const std::string& file_name_, const Pore_Model_Map<Float_Type, Kmer_Len>&,
                   bool use_complement) {
        valid = true;
        file_name = file_name_;
        auto slash = file_name.find_last_of('/');
        base_file_name = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
        static const std::string suffix(".fast5");
        if (base_file_name.size() >= suffix.size() &&
            base_file_name.compare(base_file_name.size() - suffix.size(), suffix.size(), suffix) ==
                0) {
            base_file_name.resize(base_file_name.size() - suffix.size());
        }
        read_id = base_file_name;

        yfast5::yFile f;
        try {
            f.open(file_name, false);
            // The group's reads with an Events table, listed once: the first of them is the
            // read that the empty read name stands for in every reader below, so it is named
            // outright instead of being listed again by each of them.
            const std::vector<std::string> reads =
                f.get_eventdetection_read_name_list(eventdetection_group());
            if (reads.empty()) {
                LOG("Fast5_Summary", logger::info)
                    << file_name << ": missing eventdetection events" << std::endl;
                return;
            }
            // The means alone where the rows are released after the analysis.
            std::vector<double> means;
            if (_rows == Rows::keep) {
                load_ed_events(&f, reads.front());
                num_ed_events = static_cast<unsigned>(ed_events().size());
            } else {
                load_ed_events(&f, reads.front(), &means);
                num_ed_events = static_cast<unsigned>(means.size());
            }
            // Read only for its failure: a read group without a required attribute is an
            // unusable read.
            f.get_eventdetection_event_params(eventdetection_group(), reads.front());
            if (_rows == Rows::keep) {
                abasic_level = detect_abasic_level();
            } else {
                abasic_level = detect_abasic_level(Plain_Means{means});
            }
            if (static_cast<double>(abasic_level) <= 1.0) {
                LOG("Fast5_Summary", logger::info)
                    << file_name << ": abasic level too low: " << abasic_level << std::endl;
                num_ed_events = 0;
                return;
            }
            if (_rows == Rows::keep) {
                detect_strands();
            } else {
                detect_strands(Plain_Means{means});
            }
            const unsigned b0 = strand_bounds[0], b1 = strand_bounds[1];
            const unsigned b2 = strand_bounds[2], b3 = strand_bounds[3];
            if (b0 < b1) {
                have_complement = use_complement && b1 - b0 >= min_ed_events() && b3 > b2 &&
                                  b3 - b2 >= min_ed_events();
            } else {
                LOG("Fast5_Summary", logger::info)
                    << file_name << ": no template strand detected" << std::endl;
                num_ed_events = 0;
            }
        } catch (const yhdf5_tools::Exception& e) {
            LOG("main", logger::warning) << file_name << ": HDF5 error: " << e.what() << std::endl;
            num_ed_events = 0;
        }
    }

    // Reads the events of the first read of eventdetection_group() from the open file `f`.
    // The first load with num_ed_events 0 decides the count (at most max_ed_events()); later
    // loads keep it, and fail with yhdf5_tools::Exception when the table no longer holds that
    // many rows rather than inventing any. On failure the previous rows stay loaded.
    void load_ed_events(yfast5::yFile* f) { load_ed_events(f, std::string()); }

  private:
    // `read`: the read of eventdetection_group() to load; empty for its first read with an
    // Events table. Only the first `wanted` rows of the table are read from the file. With
    // `means`, the rows' means alone are read into it and ed_events_ptr is left as it is.
    void load_ed_events(yfast5::yFile* f, const std::string& read,
                        std::vector<double>* means = nullptr) {
        assert(f != nullptr);
        const bool first_load = num_ed_events == 0;
        const std::size_t wanted = first_load ? max_ed_events() : num_ed_events;
        std::size_t table_rows = 0;
        std::unique_ptr<std::vector<ed_event_type>> v;
        if (means != nullptr) {
            *means = f->get_eventdetection_means(eventdetection_group(), read, wanted, &table_rows);
        } else {
            v.reset(new std::vector<ed_event_type>(
                f->get_eventdetection_events(eventdetection_group(), read, wanted, &table_rows)));
        }
        const std::size_t loaded = v ? v->size() : means->size();
        if (!first_load && loaded < num_ed_events) {
            throw yhdf5_tools::Exception("Events table holds fewer rows than the " +
                                         std::to_string(num_ed_events) + " events in use");
        }
        if (v)
            ed_events_ptr = std::move(v);
        if (first_load) {
            if (table_rows > max_ed_events()) {
                LOG("Fast5_Summary", logger::info)
                    << file_name << ": using only " << max_ed_events() << " of " << table_rows
                    << " events" << std::endl;
                num_ed_events = max_ed_events();
            } else {
                num_ed_events = static_cast<unsigned>(table_rows);
            }
        }
        if (means != nullptr)
            means->resize(std::min<std::size_t>(means->size(), num_ed_events));
        else
            ed_events_ptr->resize(std::min<std::size_t>(ed_events_ptr->size(), num_ed_events));
    }

  public:
    // Reopens file_name (the argument is not used), reloads the events and rebuilds both
    // strand sequences from the strand bounds. Failures pass to the caller as
    // yhdf5_tools::Exception and leave no sequence.
    void load_events(yfast5::yFile*) {
        assert(valid);
        drop_events();
        {
            std::unique_ptr<yfast5::yFile> f_p(new yfast5::yFile(file_name, false));
            assert(f_p->is_open());
            load_ed_events(f_p.get());
        }
        const auto& ed = ed_events();
        for (unsigned st = 0; st < 2; ++st) {
            events_ptr[st].reset(new event_sequence_type());
            // Bounds that reach past the loaded rows are cut to them: no row beyond
            // ed_events() is ever read.
            const unsigned begin = strand_bounds[2 * st];
            const unsigned end =
                static_cast<unsigned>(std::min<std::size_t>(strand_bounds[2 * st + 1], ed.size()));
            if (begin < end)
                events_ptr[st]->events.reserve(end - begin);
            for (unsigned i = begin; i < end; ++i)
                events_ptr[st]->events.push_back(
                    yEvent<Float_Type, Kmer_Len>{to_value(ed[i].mean)});
        }
    }

    // The mean at the abasic_level_top_percent() percentile of the loaded events, converted
    // to Float_Type; 0 when no event is loaded (the caller then finds the level too low).
    Float_Type detect_abasic_level() { return detect_abasic_level(Record_Means{ed_events()}); }

    // Maximal runs of at least 5 events whose mean is at or above abasic_level (compared in
    // double; NaN is below), ascending and disjoint.
    std::vector<island_type> find_islands_5_consec() const {
        return find_islands_5_consec(Record_Means{ed_events()});
    }

    // Joins islands at most one margin apart, takes the island nearest the middle as the
    // hairpin and sets strand_bounds[0..3]; a read without islands (template_only) or whose
    // hairpin lies too far from the middle (drop_read) keeps its bounds.
    void detect_strands() { detect_strands(Record_Means{ed_events()}); }

  private:
    // The means of the analysis: of the loaded rows, or read on their own.
    struct Record_Means {
        const std::vector<ed_event_type>& rows;
        std::size_t size() const { return rows.size(); }
        double operator[](std::size_t i) const { return rows[i].mean; }
    };
    struct Plain_Means {
        const std::vector<double>& means;
        std::size_t size() const { return means.size(); }
        double operator[](std::size_t i) const { return means[i]; }
    };

    // The analysis over the means of `ed`; the log sites keep the names of the functions
    // that they belong to.
    template <typename Means>
    Float_Type detect_abasic_level(const Means& ed) {
        const std::size_t n = ed.size();
        if (n == 0)
            return Float_Type(0);
        // NaN means have no place in an ascending order. They are ranked below every other
        // mean, as if they were the lowest values: a NaN then becomes the level only when
        // the top percentile itself is NaN, never in place of a real mean, and the island
        // scan treats NaN as below the level in any case.
        // Every mean is converted and stored; a NaN's place is taken by the next mean. The
        // values go to storage that the thread keeps from summary to summary (the selection
        // may reorder them), so that no summary allocates and zeroes a new vector of its size.
        static thread_local std::vector<Float_Type> values;
        values.resize(n);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double mean = ed[i];
            values[kept] = to_value(mean);
            kept += std::isnan(mean) ? 0 : 1;
        }
        const std::size_t num_nan = n - kept;
        values.resize(kept);
        const double factor = abasic_level_top_percent() / -100.0 + 1.0;
        const double index_d = static_cast<double>(n) * factor;
        std::size_t index = index_d <= 0.0 ? 0 : static_cast<std::size_t>(index_d);
        if (index >= n)
            index = n - 1;
        Float_Type value;
        if (index < num_nan) {
            value = to_value(std::numeric_limits<double>::quiet_NaN());
        } else {
            // The element that a full ascending sort would put there.
            value = rank_select::select(values, index - num_nan);
        }
        return to_value(static_cast<double>(value) + abasic_level_top_offset());
    }

    template <typename Means>
    std::vector<island_type> find_islands_5_consec(const Means& ed) const {
        std::vector<island_type> islands;
        const unsigned n = static_cast<unsigned>(ed.size());
        const double level = static_cast<double>(abasic_level);
        auto is_high = [&](unsigned k) { return ed[k] >= level; };
        unsigned i = 0;
        while (i < n) {
            if (!is_high(i)) {
                ++i;
                continue;
            }
            unsigned j = i + 1;
            while (j < n && is_high(j))
                ++j;
            if (j - i >= 5) {
                islands.emplace_back(i, j);
                LOG("Fast5_Summary", logger::debug)
                    << "abasic_island [" << i << "," << j << "]" << std::endl;
            }
            i = j + 1;
        }
        return islands;
    }

    template <typename Means>
    void detect_strands(const Means& ed) {
        const unsigned n = static_cast<unsigned>(ed.size());
        const auto& tm = trim_margins();
        auto island_fmt = [](const island_type& p) {
            std::ostringstream oss;
            oss << "[" << p.first << "," << p.second << "]";
            return oss.str();
        };
        auto hairpin_key = [&ed](const island_type& p) {
            const std::int64_t m = static_cast<std::int64_t>(ed.size()) / 2;
            const std::int64_t d1 = static_cast<std::int64_t>(p.first) - m;
            const std::int64_t d2 = static_cast<std::int64_t>(p.second) - m;
            const unsigned a = static_cast<unsigned>(d1 < 0 ? -d1 : d1);
            const unsigned b = static_cast<unsigned>(d2 < 0 ? -d2 : d2);
            return std::min(a, b);
        };

        LOG("Fast5_Summary", logger::debug)
            << "num_events=" << n << " abasic_level=" << abasic_level << std::endl;
        auto islands = find_islands_5_consec(ed);

        const unsigned gap = std::max(tm[2], tm[3]);
        std::size_t i = 1;
        while (i < islands.size()) {
            if (islands[i].first <= islands[i - 1].second + gap) {
                LOG("Fast5_Summary", logger::debug)
                    << "merge_islands " << island_fmt(islands[i - 1]) << " with "
                    << island_fmt(islands[i]) << std::endl;
                islands[i - 1].second = islands[i].second;
                islands.erase(islands.begin() + static_cast<std::ptrdiff_t>(i));
                i = 1;
            } else {
                ++i;
            }
        }
        LOG("Fast5_Summary", logger::debug)
            << "final_islands: " << alg::os_join(islands, " ", island_fmt) << std::endl;

        if (islands.empty()) {
            LOG("Fast5_Summary", logger::info)
                << "template_only read_id=[" << read_id << "]" << std::endl;
            return;
        }
        const island_type hairpin = *alg::min_of(islands, hairpin_key);
        if (static_cast<std::uint64_t>(hairpin_key(hairpin)) > static_cast<std::uint64_t>(n) / 6) {
            LOG("Fast5_Summary", logger::info)
                << "drop_read read_id=[" << read_id << "] islands=["
                << alg::os_join(islands, " ", island_fmt) << "]" << std::endl;
            return;
        }
        LOG("Fast5_Summary", logger::debug)
            << "hairpin_island " << island_fmt(hairpin) << std::endl;

        const island_type& front = islands.front();
        const island_type& back = islands.back();
        strand_bounds[0] = tm[0];
        if (front.first < tm[0] + tm[2])
            strand_bounds[0] = std::max(strand_bounds[0], front.second);
        // No template strand when the hairpin starts within the template end margin: the
        // end 0 makes the range empty rather than wrapping below 0.
        strand_bounds[1] = hairpin.first >= tm[2] ? hairpin.first - tm[2] : 0;
        strand_bounds[2] = hairpin.first + tm[3];
        // Likewise no complement strand in a read shorter than the complement end margin.
        strand_bounds[3] = n >= tm[1] ? n - tm[1] : 0;
        // In 64 bits a read shorter than both margins gives a threshold past every index.
        if (static_cast<std::uint64_t>(back.second) >
            static_cast<std::uint64_t>(n) - (static_cast<std::uint64_t>(tm[3]) + tm[1]))
            strand_bounds[3] = std::min(strand_bounds[3], back.first);
    }

  private:
    Rows _rows;

    // An event-detection value as Float_Type: rounding for floating types; truncation
    // toward zero for integer types, where a NaN becomes 0 and values beyond the type's
    // range saturate (a plain conversion would be undefined there).
    static Float_Type to_value(double x) {
        if constexpr (std::is_integral<Float_Type>::value) {
            typedef std::numeric_limits<Float_Type> lim;
            if (std::isnan(x))
                return Float_Type(0);
            if (x >= static_cast<double>(lim::max()))
                return lim::max();
            if (x <= static_cast<double>(lim::min()))
                return lim::min();
            return static_cast<Float_Type>(x);
        } else {
            return static_cast<Float_Type>(x);
        }
    }
};
