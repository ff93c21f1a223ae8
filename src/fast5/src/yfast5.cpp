#include "yfast5.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

namespace yfast5 {

namespace {

// The text of a number as a message shows it: "0", "nan", "-inf", "1.5".
template <typename N>
std::string number_text(N x) {
    std::ostringstream oss;
    oss << x;
    return oss.str();
}

// A calibration that turns no sample into a finite current: a digitisation of 0, or any of
// the three values not finite. The message names the attribute and its value.
void check_calibration(const Channel_Id_Parameters& p) {
    auto refuse = [](const char* name, double value) {
        yhdf5_tools::Exception::active_path() = yFile::channel_id_path() + "/" + name;
        throw yhdf5_tools::Exception(std::string(name) + " is " + number_text(value) +
                                     ", so no raw sample can be converted to current");
    };
    if (not std::isfinite(p.digitisation) or p.digitisation == 0.0) {
        refuse("digitisation", p.digitisation);
    }
    if (not std::isfinite(p.offset)) {
        refuse("offset", p.offset);
    }
    if (not std::isfinite(p.range)) {
        refuse("range", p.range);
    }
}

// Converts raw samples to current. The sum and product are formed in double and only the
// quotient is rounded, so the result does not depend on a precomputed range / digitisation.
// Every stored value converts to double exactly (up to 2^53 for 64-bit integers). A sample
// whose current is not a finite float (a stored NaN, or a value the calibration takes out of
// float's range) fails the read: no such value is ever handed on. Failures carry the active
// path, which the caller sets to the samples' dataset. The loop only notes whether a value was
// not finite, so that it stays one simple pass; the first such sample is then looked up for
// the message.
template <typename Sample>
std::vector<float> to_current(const std::vector<Sample>& raw, const Channel_Id_Parameters& p) {
    const std::size_t n = raw.size();
    const double offset = p.offset;
    const double range = p.range;
    const double digitisation = p.digitisation;
    std::vector<float> res;
    res.reserve(n);
    auto current = [&](std::size_t i) {
        return static_cast<float>(((static_cast<double>(raw[i]) + offset) * range) / digitisation);
    };
    // Whether a float is infinite or NaN, from its bits: every exponent bit set.
    auto not_finite = [](float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    };
    // Samples of up to 16 bits stay far from float's limits under most calibrations: when
    // even the largest of them gives a finite current, no sample needs the test.
    bool test_each = true;
    if constexpr (std::is_integral<Sample>::value and sizeof(Sample) <= 2) {
        const double widest = std::max(-static_cast<double>(std::numeric_limits<Sample>::lowest()),
                                       static_cast<double>(std::numeric_limits<Sample>::max()));
        const double largest =
            (widest + std::fabs(offset)) * std::fabs(range) / std::fabs(digitisation);
        test_each = not(largest < 1e38);
    }
    std::uint32_t any_not_finite = 0;
    std::size_t i = 0;
    // A block of samples at a time, in loops of a fixed length that the compiler turns into
    // vector instructions (the same operations, rounded the same way, several at once); each
    // block is then appended whole.
    constexpr std::size_t block = 256;
    float values[block];
    for (; i + block <= n; i += block) {
        for (std::size_t k = 0; k < block; ++k) {
            values[k] = current(i + k);
        }
        if (test_each) {
            for (std::size_t k = 0; k < block; ++k) {
                any_not_finite |= not_finite(values[k]);
            }
        }
        res.insert(res.end(), values, values + block);
    }
    for (; i < n; ++i) {
        res.push_back(current(i));
        any_not_finite |= not_finite(res.back());
    }
    const bool all_finite = any_not_finite == 0;
    if (not all_finite) {
        i = 0;
        while (std::isfinite(res[i])) {
            ++i;
        }
        throw yhdf5_tools::Exception(
            "sample " + std::to_string(i) + " (stored value " + number_text(raw[i]) +
            ") gives no finite current with offset " + number_text(p.offset) + ", range " +
            number_text(p.range) + " and digitisation " + number_text(p.digitisation));
    }
    return res;
}

// Throws for a default asked of an empty list, with `where` (the list's place in the file)
// as the message's path.
[[noreturn]] void throw_no_default(const std::string& where, const std::string& reason) {
    yhdf5_tools::Exception::active_path() = where;
    throw yhdf5_tools::Exception(reason);
}

}  // namespace

yFile::yFile(const std::string& file_name, bool rw) {
    open(file_name, rw);
}

void yFile::open(const std::string& file_name, bool rw) {
    yBase::open(file_name, rw);
    if (yBase::is_open()) {
        detect_raw_samples_read_name_list();
        detect_eventdetection_group_list();
        detect_basecall_group_list();
    }
}

// ---- Paths

const std::string& yFile::file_version_path() {
    static const std::string p("/file_version");
    return p;
}

const std::string& yFile::channel_id_path() {
    static const std::string p("/UniqueGlobalKey/channel_id");
    return p;
}

const std::string& yFile::raw_samples_root_path() {
    static const std::string p("/Raw/Reads");
    return p;
}

const std::string& yFile::eventdetection_root_path() {
    static const std::string p("/Analyses");
    return p;
}

const std::string& yFile::eventdetection_group_prefix() {
    static const std::string p("EventDetection_");
    return p;
}

const std::string& yFile::basecall_root_path() {
    static const std::string p("/Analyses");
    return p;
}

const std::string& yFile::basecall_group_prefix() {
    static const std::string p("Basecall_");
    return p;
}

std::string yFile::raw_samples_path(const std::string& read) {
    return raw_samples_root_path() + "/" + read + "/Signal";
}

std::string yFile::eventdetection_events_path(const std::string& group, const std::string& read) {
    return eventdetection_event_params_path(group, read) + "/Events";
}

std::string yFile::eventdetection_event_params_path(const std::string& group,
                                                    const std::string& read) {
    return eventdetection_root_path() + "/" + eventdetection_group_prefix() + group + "/Reads/" +
           read;
}

const std::string& yFile::basecall_strand_subgroup(unsigned st) {
    static const std::array<std::string, 3> names{
        {"BaseCalled_template", "BaseCalled_complement", "BaseCalled_2D"}};
    assert(st < 3);
    return names[st];
}

// ---- Detection

void yFile::detect_raw_samples_read_name_list() {
    if (not group_exists(raw_samples_root_path())) {
        return;
    }
    for (const auto& n : list_group(raw_samples_root_path())) {
        if (dataset_exists(raw_samples_path(n))) {
            _raw_samples_read_names.push_back(n);
        }
    }
}

void yFile::detect_eventdetection_group_list() {
    if (not group_exists(eventdetection_root_path())) {
        return;
    }
    const std::string& prefix = eventdetection_group_prefix();
    _analyses_children = list_group(eventdetection_root_path());
    for (const auto& g : _analyses_children) {
        if (g.size() > prefix.size() and g.compare(0, prefix.size(), prefix) == 0) {
            _ed_groups.push_back(g.substr(prefix.size()));
        }
    }
}

void yFile::detect_basecall_group_list() {
    if (not group_exists(basecall_root_path())) {
        return;
    }
    const std::string& prefix = basecall_group_prefix();
    // Both kinds of group live in "/Analyses", which the EventDetection step has just listed.
    const std::vector<std::string> children = std::move(_analyses_children);
    _analyses_children.clear();
    for (const auto& g : children) {
        if (g.size() > prefix.size() and g.compare(0, prefix.size(), prefix) == 0) {
            std::string s = g.substr(prefix.size());
            _basecall_groups.push_back(s);
            for (unsigned st = 0; st < 3; ++st) {
                if (group_exists(basecall_root_path() + "/" + g + "/" +
                                 basecall_strand_subgroup(st))) {
                    _basecall_strand_groups[st].push_back(s);
                }
            }
        }
    }
}

std::vector<std::string> yFile::get_eventdetection_read_name_list(const std::string& group) const {
    if (group.empty()) {
        if (_ed_groups.empty()) {
            return {};
        }
        return detect_eventdetection_read_name_list(_ed_groups.front());
    }
    return detect_eventdetection_read_name_list(group);
}

std::vector<std::string> yFile::detect_eventdetection_read_name_list(
    const std::string& group) const {
    std::vector<std::string> res;
    const std::string reads =
        eventdetection_root_path() + "/" + eventdetection_group_prefix() + group + "/Reads";
    if (not group_exists(reads)) {
        return res;
    }
    for (const auto& r : list_group(reads)) {
        if (dataset_exists(reads + "/" + r + "/Events")) {
            res.push_back(r);
        }
    }
    return res;
}

const std::string& yFile::resolve_group(const std::string& group) const {
    if (not group.empty()) {
        return group;
    }
    if (_ed_groups.empty()) {
        throw_no_default(eventdetection_root_path(),
                         "default EventDetection group requested, but the file has none");
    }
    return _ed_groups.front();
}

std::string yFile::resolve_ed_read(const std::string& group, const std::string& read) const {
    if (not read.empty()) {
        return read;
    }
    auto reads = detect_eventdetection_read_name_list(group);
    if (reads.empty()) {
        throw_no_default(
            eventdetection_root_path() + "/" + eventdetection_group_prefix() + group + "/Reads",
            "default EventDetection read requested, but the group has no read with Events");
    }
    return reads.front();
}

// ---- Readers

std::string yFile::file_version() const {
    if (not exists(file_version_path())) {
        throw yhdf5_tools::Exception("yBase::exists(file_version_path())");
    }
    std::string res;
    read(file_version_path(), res);
    return res;
}

bool yFile::have_channel_id_params() const {
    return group_exists(channel_id_path());
}

Channel_Id_Parameters yFile::get_channel_id_params() const {
    Channel_Id_Parameters res;
    Group_Reads attributes(*this, channel_id_path() + "/");
    attributes.read("channel_number", res.channel_number);
    attributes.read("digitisation", res.digitisation);
    attributes.read("offset", res.offset);
    attributes.read("range", res.range);
    attributes.read("sampling_rate", res.sampling_rate);
    return res;
}

bool yFile::have_raw_samples() const {
    return have_channel_id_params() and not _raw_samples_read_names.empty();
}

std::vector<float> yFile::get_raw_samples(const std::string& read_name) const {
    if (read_name.empty() and _raw_samples_read_names.empty()) {
        throw_no_default(raw_samples_root_path(),
                         "default raw read requested, but the file has no raw read with Signal");
    }
    const std::string path =
        raw_samples_path(read_name.empty() ? _raw_samples_read_names.front() : read_name);
    std::vector<float> res;
    // The samples are sized by the file: a conversion buffer that cannot be had fails this
    // read like any other, never the caller's run.
    guard_allocation([&]() {
        // Each sample is read in a type that holds its stored value (signed samples stay
        // negative, 32-bit ones keep their high bits, floating-point ones their fraction),
        // into storage that the thread keeps from read to read.
        static thread_local yhdf5_tools::Number_Vector raw;
        read(path, raw);
        const Channel_Id_Parameters p = get_channel_id_params();
        check_calibration(p);
        // A conversion that fails is a failure of the samples, not of the last attribute.
        yhdf5_tools::Exception::active_path() = path;
        res = std::visit([&](const auto& v) { return to_current(v, p); }, raw);
    });
    return res;
}

bool yFile::have_eventdetection_events(const std::string& group) const {
    if (group.empty() and _ed_groups.empty()) {
        return false;
    }
    return not get_eventdetection_read_name_list(group).empty();
}

std::string yFile::events_table(const std::string& group, const std::string& read_name,
                                yhdf5_tools::detail::HDF_Object_Holder& table,
                                yhdf5_tools::Compound_Map& map, bool& have_stdv) const {
    const std::string& g = resolve_group(group);
    std::string path = eventdetection_events_path(g, resolve_ed_read(g, read_name));
    // The table stays open while it is read: the read then opens it again at little cost.
    auto members = get_struct_members(path, &table);
    if (members.size() < 4) {
        throw yhdf5_tools::Exception("struct_member_names.size() >= 4");
    }
    have_stdv = false;
    bool have_variance = false;
    for (const auto& m : members) {
        have_stdv = have_stdv or m == "stdv";
        have_variance = have_variance or m == "variance";
    }
    if (not have_stdv and not have_variance) {
        throw yhdf5_tools::Exception("Events has neither a stdv nor a variance member");
    }
    // The mean first: get_eventdetection_means reads member 0.
    map.add_member("mean", &EventDetection_Event_Entry::mean);
    map.add_member("start", &EventDetection_Event_Entry::start);
    map.add_member("length", &EventDetection_Event_Entry::length);
    map.add_member(have_stdv ? "stdv" : "variance", &EventDetection_Event_Entry::stdv);
    return path;
}

std::vector<double> yFile::get_eventdetection_means(const std::string& group,
                                                    const std::string& read_name,
                                                    std::size_t max_rows,
                                                    std::size_t* table_rows) const {
    yhdf5_tools::detail::HDF_Object_Holder table;
    yhdf5_tools::Compound_Map m;
    bool have_stdv = false;
    const std::string path = events_table(group, read_name, table, m, have_stdv);
    std::vector<double> res;
    hsize_t rows = 0;
    if (not read_first_rows_member(path, max_rows, m, 0, res, &rows)) {
        // The library converts this table: its records are read whole, as for
        // get_eventdetection_events, with that read's own failures.
        std::vector<EventDetection_Event_Entry> records;
        rows = read_first_rows(path, max_rows, records, m);
        res.reserve(records.size());
        for (const auto& e : records) {
            res.push_back(e.mean);
        }
    }
    if (table_rows != nullptr) {
        *table_rows = static_cast<std::size_t>(rows);
    }
    return res;
}

std::vector<EventDetection_Event_Entry> yFile::get_eventdetection_events(
    const std::string& group, const std::string& read_name, std::size_t max_rows,
    std::size_t* table_rows) const {
    yhdf5_tools::detail::HDF_Object_Holder table;
    yhdf5_tools::Compound_Map m;
    bool have_stdv = false;
    const std::string path = events_table(group, read_name, table, m, have_stdv);
    std::vector<EventDetection_Event_Entry> res;
    const hsize_t rows = read_first_rows(path, max_rows, res, m);
    if (table_rows != nullptr) {
        *table_rows = static_cast<std::size_t>(rows);
    }
    if (not have_stdv) {
        for (auto& e : res) {
            e.stdv = std::sqrt(e.stdv);
        }
    }
    return res;
}

EventDetection_Event_Parameters yFile::get_eventdetection_event_params(
    const std::string& group, const std::string& read_name) const {
    EventDetection_Event_Parameters res;
    const std::string& g = resolve_group(group);
    const std::string path = eventdetection_event_params_path(g, resolve_ed_read(g, read_name));
    // The read group, opened by the listing, serves the attribute reads too.
    yhdf5_tools::detail::HDF_Object_Holder group_id;
    auto names = get_attr_list(path, &group_id);
    std::set<std::string> attrs(names.begin(), names.end());
    Group_Reads attributes(*this, path + "/", std::move(group_id));
    attributes.read("read_number", res.read_number);
    attributes.read("scaling_used", res.scaling_used);
    attributes.read("start_mux", res.start_mux);
    attributes.read("start_time", res.start_time);
    attributes.read("duration", res.duration);
    if (attrs.count("read_id") != 0) {
        attributes.read("read_id", res.read_id);
    }
    res.median_before = -1.0;
    if (attrs.count("median_before") != 0) {
        attributes.read("median_before", res.median_before);
    }
    res.abasic_found = 0;
    if (attrs.count("abasic_found") != 0) {
        attributes.read("abasic_found", res.abasic_found);
    }
    return res;
}

}  // namespace yfast5
