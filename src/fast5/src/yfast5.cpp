#include "yfast5.hpp"

#include <cassert>
#include <cmath>
#include <set>
#include <sstream>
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
// path, which the caller sets to the samples' dataset.
template <typename Sample>
std::vector<float> to_current(const std::vector<Sample>& raw, const Channel_Id_Parameters& p) {
    std::vector<float> res;
    res.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const float v = static_cast<float>(((static_cast<double>(raw[i]) + p.offset) * p.range) /
                                           p.digitisation);
        if (not std::isfinite(v)) {
            throw yhdf5_tools::Exception(
                "sample " + std::to_string(i) + " (stored value " + number_text(raw[i]) +
                ") gives no finite current with offset " + number_text(p.offset) + ", range " +
                number_text(p.range) + " and digitisation " + number_text(p.digitisation));
        }
        res.push_back(v);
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
    for (const auto& g : list_group(eventdetection_root_path())) {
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
    for (const auto& g : list_group(basecall_root_path())) {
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
    const std::string& p = channel_id_path();
    read(p + "/channel_number", res.channel_number);
    read(p + "/digitisation", res.digitisation);
    read(p + "/offset", res.offset);
    read(p + "/range", res.range);
    read(p + "/sampling_rate", res.sampling_rate);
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
        // negative, 32-bit ones keep their high bits, floating-point ones their fraction).
        yhdf5_tools::Number_Vector raw;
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

std::vector<EventDetection_Event_Entry> yFile::get_eventdetection_events(
    const std::string& group, const std::string& read_name, std::size_t max_rows,
    std::size_t* table_rows) const {
    const std::string& g = resolve_group(group);
    const std::string path = eventdetection_events_path(g, resolve_ed_read(g, read_name));
    auto members = get_struct_members(path);
    if (members.size() < 4) {
        throw yhdf5_tools::Exception("struct_member_names.size() >= 4");
    }
    bool have_stdv = false;
    bool have_variance = false;
    for (const auto& m : members) {
        have_stdv = have_stdv or m == "stdv";
        have_variance = have_variance or m == "variance";
    }
    if (not have_stdv and not have_variance) {
        throw yhdf5_tools::Exception("Events has neither a stdv nor a variance member");
    }
    yhdf5_tools::Compound_Map m;
    m.add_member("mean", &EventDetection_Event_Entry::mean);
    m.add_member("start", &EventDetection_Event_Entry::start);
    m.add_member("length", &EventDetection_Event_Entry::length);
    m.add_member(have_stdv ? "stdv" : "variance", &EventDetection_Event_Entry::stdv);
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
    auto names = get_attr_list(path);
    std::set<std::string> attrs(names.begin(), names.end());
    read(path + "/read_number", res.read_number);
    read(path + "/scaling_used", res.scaling_used);
    read(path + "/start_mux", res.start_mux);
    read(path + "/start_time", res.start_time);
    read(path + "/duration", res.duration);
    if (attrs.count("read_id") != 0) {
        read(path + "/read_id", res.read_id);
    }
    res.median_before = -1.0;
    if (attrs.count("median_before") != 0) {
        read(path + "/median_before", res.median_before);
    }
    res.abasic_found = 0;
    if (attrs.count("abasic_found") != 0) {
        read(path + "/abasic_found", res.abasic_found);
    }
    return res;
}

}  // namespace yfast5
