// The fast5 schema on top of the read-only HDF5 layer.
//
// `yfast5::yFile` is a fast5 file open for reading. When it is opened it finds the file's raw
// reads (children of "/Raw/Reads" with a "Signal" dataset), its EventDetection groups and its
// Basecall groups (children of "/Analyses" by name prefix), in the order in which the HDF5
// layer lists them: nothing here sorts, so "the first read" of a list is its element 0.
// Its readers return the file version, the channel calibration, a read's raw samples as
// current, a read's event-detection events and a read's attributes.
//
// Ownership and threads: every reader returns a new value owned by the caller. An object is
// used by one thread at a time; the constant path strings may be used from any thread. Every
// failure, including a file without what a reader needs, is a `yhdf5_tools::Exception`.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "yhdf5_tools.hpp"

namespace yfast5 {

// Calibration of the channel that recorded the file: current = (raw + offset) * range /
// digitisation.
struct Channel_Id_Parameters {
    std::string channel_number;
    double digitisation = 0.0;
    double offset = 0.0;
    double range = 0.0;
    double sampling_rate = 0.0;
};

// One row of a read's "Events" table. `stdv` is the event's spread: the stored standard
// deviation, or the square root of the stored variance. Filled by member name, so the table's
// column order and stored types do not matter.
struct EventDetection_Event_Entry {
    double mean;
    double stdv;
    long long start;
    long long length;
};

// Attributes of one event-detection read group. The last three are optional in files:
// absent, `read_id` stays empty, `median_before` is -1.0 and `abasic_found` 0.
struct EventDetection_Event_Parameters {
    std::string read_id;
    long long read_number = 0;
    long long scaling_used = 0;
    long long start_mux = 0;
    long long start_time = 0;
    long long duration = 0;
    double median_before = 0.0;
    unsigned abasic_found = 0;
};

class yFile : public yhdf5_tools::yFile {
  public:
    typedef yhdf5_tools::yFile yBase;

    // A closed file with empty lists.
    yFile() = default;
    // Opens `file_name` (see `open`); a failure of `open` fails the construction and leaves
    // no file open.
    yFile(const std::string& file_name, bool rw);
    yFile(const yFile&) = delete;
    yFile& operator=(const yFile&) = delete;

    // Opens the file through the base (read-only unless `rw`) and runs the detection of raw
    // reads, EventDetection groups and Basecall groups, in that order. Call once, on a closed
    // object. A failure inside detection keeps what was found so far and leaves the file
    // open; the destructor closes it.
    void open(const std::string& file_name, bool rw);
    bool is_open() const { return yBase::is_open(); }

    // ---- Paths. The constant ones are built once, on first use (thread-safe).
    static const std::string& file_version_path();
    static const std::string& channel_id_path();
    static const std::string& raw_samples_root_path();
    static const std::string& eventdetection_root_path();
    static const std::string& eventdetection_group_prefix();
    static const std::string& basecall_root_path();
    static const std::string& basecall_group_prefix();
    // Joined without any check of the arguments; a group is given by its suffix ("000").
    static std::string raw_samples_path(const std::string& read);
    static std::string eventdetection_events_path(const std::string& group,
                                                  const std::string& read);
    static std::string eventdetection_event_params_path(const std::string& group,
                                                        const std::string& read);
    // "BaseCalled_template" (0), "BaseCalled_complement" (1), "BaseCalled_2D" (2).
    static const std::string& basecall_strand_subgroup(unsigned st);

    // ---- Lists found by `open`.
    const std::vector<std::string>& get_raw_samples_read_name_list() const {
        return _raw_samples_read_names;
    }
    const std::vector<std::string>& get_eventdetection_group_list() const { return _ed_groups; }
    bool have_eventdetection_groups() const { return not _ed_groups.empty(); }
    // Reads of an EventDetection group that hold an "Events" dataset, listed anew from the
    // file on every call. An empty `group` means the first group; with no group at all the
    // answer is an empty list.
    std::vector<std::string> get_eventdetection_read_name_list(const std::string& group) const;

    // ---- Readers (an open file). An empty `group` means the first EventDetection group, an
    // empty `read` the first raw read (`get_raw_samples`) or the group's first read with an
    // "Events" dataset (the event-detection readers). Asking for a default of an empty list
    // throws; nothing is ever taken from an empty list.
    std::string file_version() const;
    bool have_channel_id_params() const;
    Channel_Id_Parameters get_channel_id_params() const;
    bool have_raw_samples() const;
    // The samples as current, ((raw + offset) * range) / digitisation in double, rounded to
    // float at the end. Every sample keeps its stored value before the calibration: integers
    // of any width and signedness, and floating-point samples. Fails, naming the attribute
    // and its value, on a digitisation of 0 or a calibration value that is not finite, and
    // on a sample whose current would not be a finite float.
    std::vector<float> get_raw_samples(const std::string& read) const;
    bool have_eventdetection_events(const std::string& group) const;
    // Only the table's first `max_rows` rows are read; `table_rows`, when not null, receives
    // the table's full number of rows.
    std::vector<EventDetection_Event_Entry> get_eventdetection_events(
        const std::string& group, const std::string& read,
        std::size_t max_rows = std::numeric_limits<std::size_t>::max(),
        std::size_t* table_rows = nullptr) const;
    // The means of get_eventdetection_events(group, read, max_rows, table_rows), with its
    // checks and failures, for a caller that wants nothing else of the rows: the other columns
    // are not converted where the table's stored form allows it.
    std::vector<double> get_eventdetection_means(
        const std::string& group, const std::string& read,
        std::size_t max_rows = std::numeric_limits<std::size_t>::max(),
        std::size_t* table_rows = nullptr) const;
    EventDetection_Event_Parameters get_eventdetection_event_params(const std::string& group,
                                                                    const std::string& read) const;

  private:
    // Detection steps, run by `open` only; each appends to its list.
    void detect_raw_samples_read_name_list();
    void detect_eventdetection_group_list();
    void detect_basecall_group_list();
    std::vector<std::string> detect_eventdetection_read_name_list(const std::string& group) const;

    // The group a reader uses: `group`, or the first group (throws when there is none).
    const std::string& resolve_group(const std::string& group) const;
    // The read an event-detection reader uses: `read`, or the group's first read with Events.
    std::string resolve_ed_read(const std::string& group, const std::string& read) const;
    // The Events table of (group, read) as the event readers find and check it: its path,
    // the map that reads its records (mean, start, length, then stdv or variance) and whether
    // the spread is stored as "stdv". The table is left open in `table` for the read.
    std::string events_table(const std::string& group, const std::string& read,
                             yhdf5_tools::detail::HDF_Object_Holder& table,
                             yhdf5_tools::Compound_Map& map, bool& have_stdv) const;

  protected:
    // Found by `open`; unchanged afterwards. The Basecall lists are kept for completeness
    // and read by no operation of the class.
    std::vector<std::string> _raw_samples_read_names;
    std::vector<std::string> _ed_groups;
    std::vector<std::string> _basecall_groups;
    std::array<std::vector<std::string>, 3> _basecall_strand_groups;

  private:
    // The children of "/Analyses" as the EventDetection detection listed them, handed to the
    // Basecall detection that follows it in `open`.
    std::vector<std::string> _analyses_children;
};

}  // namespace yfast5
