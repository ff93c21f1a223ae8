// yfast5::yFile on fixture files written at test time: schema paths, detection of raw reads
// and analysis groups, the readers with their defaults and failures, and the conversion of
// the stored types that instruments use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fast5_writer.hpp"
#include "scratch_dir.hpp"
#include "yfast5.hpp"

namespace fw = fast5_writer;
using fw::Stored;
using yfast5::EventDetection_Event_Entry;

namespace {

// Expected failures would print the library's error stack; keep the test output readable.
class Quiet_HDF5 : public ::testing::Environment {
    // Passing a null handler turns off the automatic printing of the default HDF5 error stack.
    // Registered as a global environment, it runs once before the first test, so every test in the
    // binary runs with printing off.
    void SetUp() override { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }
};
::testing::Environment* const quiet_hdf5 = ::testing::AddGlobalTestEnvironment(new Quiet_HDF5);

// Exposes the lists that no operation of the class reads (the Basecall groups).
class Probe : public yfast5::yFile {
  public:
    using yfast5::yFile::yFile;
    // Returns a reference into this object's own list, which is already filled once the
    // constructor or open has returned. The reference stays valid only as long as the Probe lives.
    const std::vector<std::string>& basecall_groups() const { return _basecall_groups; }
    const std::vector<std::string>& basecall_strand_groups(unsigned st) const {
        // The index st follows the numbering of basecall_strand_subgroup: 0 is the template
        // subgroup, 1 the complement and 2 the 2D one. The .at() call throws std::out_of_range for
        // an index past the container instead of reading beyond it.
        return _basecall_strand_groups.at(st);
    }
};

// Gives each test its own scratch directory, because gtest builds a new fixture object for every
// TEST_F.
class Fast5Test : public ::testing::Test {
  protected:
    // Only joins the name under the scratch directory. Nothing is created on disk until something
    // writes to that path.
    std::string path(const std::string& name) const { return dir / name; }
    // Writes `fast5` to a new file and returns its path.
    std::string write(const fw::Fast5_Layout& fast5, const std::string& name = "read.fast5") {
        // With the default name, a test that writes two files must pass distinct names. That is
        // why the loops below build names such as "v_0.fast5" from the row index.
        std::string p = path(name);
        fw::write_fast5(p, fast5);
        return p;
    }

    // The tag passed here names this fixture's scratch directory.
    scratch_dir::Scratch_Dir dir{"yfast5_test"};
};

// Runs `f` and returns the message of the yhdf5_tools::Exception it throws.
template <typename F>
std::string failure_of(F f) {
    // An exception of any other type is not caught here. It propagates and gtest reports it as a
    // failure of the test.
    try {
        f();
    } catch (const yhdf5_tools::Exception& e) {
        return e.what();
    }
    // Records a non-fatal failure and returns "". The caller's EXPECT_EQ against its expected
    // message then fails as well, so both the missing throw and the mismatch are reported.
    ADD_FAILURE() << "no yhdf5_tools::Exception";
    return "";
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size check comes first, so s.size() - tail.size() cannot wrap around. Example: for "abc"
    // and "bc" the code compares from offset 1 over 2 characters, which gives true.
    return s.size() >= tail.size() and s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The starts exceed the 32-bit unsigned maximum of 4294967295, so they exercise 64-bit start
// columns. The means and stdvs are binary fractions (.25, .5, .75), so they survive 32-bit float
// storage exactly and the tests can compare them with EXPECT_EQ.
fw::Events three_events() {
    fw::Events ev;
    ev.mean = {100.25, 80.5, 212.75};
    ev.stdv = {1.5, 2.25, 0.75};
    ev.start = {5000000000.0, 5000000012.0, 5000000020.0};
    ev.length = {12, 8, 30};
    return ev;
}

// These are the entries that three_events should read back as, row by row, written in the order
// mean, stdv, start, length, which matches three_events field by field.
std::vector<EventDetection_Event_Entry> three_entries() {
    return {{100.25, 1.5, 5000000000LL, 12},
            {80.5, 2.25, 5000000012LL, 8},
            {212.75, 0.75, 5000000020LL, 30}};
}

void expect_entries(const std::vector<EventDetection_Event_Entry>& got,
                    const std::vector<EventDetection_Event_Entry>& want) {
    // A failing ASSERT inside a void helper ends only the helper. Here it keeps the loop from
    // indexing past the end of got when the sizes differ.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].mean, want[i].mean) << "row " << i;
        EXPECT_EQ(got[i].stdv, want[i].stdv) << "row " << i;
        EXPECT_EQ(got[i].start, want[i].start) << "row " << i;
        EXPECT_EQ(got[i].length, want[i].length) << "row " << i;
    }
}

// A file with only what a test adds itself.
fw::Fast5_Layout bare() {
    // Resetting both optional parts leaves a written file with neither /file_version nor the
    // channel_id group, unless the test sets them back.
    fw::Fast5_Layout s;
    s.file_version.reset();
    s.channel_id.reset();
    return s;
}

// Writes at `p` a file of one raw read, "Read_1", whose "Signal" holds `stored` as `type`, with
// the channel's calibration `ch`.
void write_signal(const std::string& p, const fw::Channel& ch, Stored type,
                  const std::vector<double>& stored) {
    // The raw read is declared with its Signal flag false, so the layout writes only the Read_1
    // group. Signal is then written separately with the requested type and double values. That way
    // the test can store fractions, NaN and every Stored type, which the read entry's integer
    // sample list cannot carry.
    fw::Fast5_Layout s = bare();
    s.channel_id = fw::channel_attrs(ch);
    s.raw_reads.push_back({"Read_1", {}, Stored::i16, false, {}});
    // w is a local, so it is destroyed when this function returns, before the caller opens the
    // file.
    fw::File w(p);
    w.write(s);
    w.dataset("/Raw/Reads/Read_1/Signal", type, stored);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Paths

TEST(Fast5Paths, ConstantPathsAndBuilders) {
    using F = yfast5::yFile;
    // Each got is computed once, when the array is built, and then compared with its expected
    // path.
    struct Row {
        std::string got, want;
    } rows[] = {
        {F::file_version_path(), "/file_version"},
        {F::channel_id_path(), "/UniqueGlobalKey/channel_id"},
        {F::raw_samples_root_path(), "/Raw/Reads"},
        {F::eventdetection_root_path(), "/Analyses"},
        {F::eventdetection_group_prefix(), "EventDetection_"},
        {F::basecall_root_path(), "/Analyses"},
        {F::basecall_group_prefix(), "Basecall_"},
        {F::raw_samples_path("Read_7"), "/Raw/Reads/Read_7/Signal"},
        {F::eventdetection_events_path("000", "r1"),
         "/Analyses/EventDetection_000/Reads/r1/Events"},
        {F::eventdetection_event_params_path("000", "r1"), "/Analyses/EventDetection_000/Reads/r1"},
        // No check of the arguments: empty parts are joined as they are.
        {F::eventdetection_events_path("", ""), "/Analyses/EventDetection_/Reads//Events"},
        {F::basecall_strand_subgroup(0), "BaseCalled_template"},
        {F::basecall_strand_subgroup(1), "BaseCalled_complement"},
        {F::basecall_strand_subgroup(2), "BaseCalled_2D"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got, r.want);
    }
    // Built once: every call returns the same object.
    EXPECT_EQ(&F::file_version_path(), &F::file_version_path());
}

// ---------------------------------------------------------------------------------------
// Opening and detection

TEST_F(Fast5Test, FileWithoutRawReadsOrAnalysesOpensWithEmptyLists) {
    // The file has neither /Raw nor /Analyses. Every list comes back empty and every have_ query
    // false. An empty group name gives an empty list or false here rather than the failure that
    // the default readers raise.
    Probe f(write(bare()), false);
    EXPECT_TRUE(f.is_open());
    EXPECT_TRUE(f.get_raw_samples_read_name_list().empty());
    EXPECT_TRUE(f.get_eventdetection_group_list().empty());
    EXPECT_FALSE(f.have_eventdetection_groups());
    EXPECT_TRUE(f.basecall_groups().empty());
    EXPECT_TRUE(f.get_eventdetection_read_name_list("").empty());
    EXPECT_FALSE(f.have_eventdetection_events(""));
    // The answer is false here, with no raw read and no channel group present.
    EXPECT_FALSE(f.have_raw_samples());
}

TEST_F(Fast5Test, RawReadsAreTheChildrenWithSignalInListingOrder) {
    fw::Fast5_Layout s = bare();
    // Only "Read_nosignal" gets its has-Signal flag false, so four of the five groups hold a
    // Signal dataset.
    for (std::string n : {"Read_9", "Read_10", "Read_2", "Read_nosignal", "Read_1"}) {
        s.raw_reads.push_back({n, {1, 2, 3}, Stored::i16, n != "Read_nosignal", {}});
    }
    std::string p = path("raw.fast5");
    {
        fw::File w(p);
        w.write(s);
        // A dataset directly under /Raw/Reads is no raw read either.
        w.dataset("/Raw/Reads/Read_0", Stored::i16, std::vector<long long>{1});
    }
    // The expected order is taken from list_group itself. This ties the reader's order to the
    // group listing, not to the insertion order above or to any sort.
    Probe f(p, false);
    std::vector<std::string> want;
    for (const auto& n : f.list_group("/Raw/Reads")) {
        if (n != "Read_nosignal" and n != "Read_0") {
            want.push_back(n);
        }
    }
    // The count is four: the five read groups minus Read_nosignal. The dataset Read_0 is filtered
    // out too.
    EXPECT_EQ(want.size(), 4u);
    EXPECT_EQ(f.get_raw_samples_read_name_list(), want);
}

TEST_F(Fast5Test, AnalysisGroupsAreFoundByExactPrefix) {
    std::string p = path("groups.fast5");
    {
        fw::File w(p);
        // Only names that start with "EventDetection_" or "Basecall_" in exactly this case count.
        // "eventdetection_001", "EventDetectionX_002" and "basecall_x2" are decoys, and the bare
        // prefixes "EventDetection_" and "Basecall_" have an empty suffix.
        for (std::string g : {"EventDetection_", "EventDetection_000", "eventdetection_001",
                              "EventDetection_010", "EventDetectionX_002", "Basecall_",
                              "Basecall_x1", "Basecall_1D_000", "basecall_x2", "Other"}) {
            w.group("/Analyses/" + g);
        }
        // A dataset named with the prefix is listed like a group.
        w.dataset("/Analyses/EventDetection_ds", Stored::i16, std::vector<long long>{1});
        // So is a link that leads nowhere: only the link name counts.
        ASSERT_GE(H5Lcreate_soft("/nowhere", w.id(), "/Analyses/EventDetection_dangling",
                                 H5P_DEFAULT, H5P_DEFAULT),
                  0);
        // x1 gets template and 2D subgroups, 1D_000 gets only complement, and "Basecall_" gets
        // none. This makes each strand list different.
        w.group("/Analyses/Basecall_x1/BaseCalled_template");
        w.group("/Analyses/Basecall_x1/BaseCalled_2D");
        w.group("/Analyses/Basecall_1D_000/BaseCalled_complement");
        // A strand subgroup found under the suffix alone does not count.
        w.group("/Analyses/1D_000/BaseCalled_template");
    }
    Probe f(p, false);
    // The lambda mirrors the detection rule: a name must be longer than the prefix and start with
    // it, and the suffix is kept. For example, "Basecall_1D_000" gives "1D_000", while "Basecall_"
    // has the prefix's length and is dropped.
    auto filtered = [&](const std::string& prefix) {
        std::vector<std::string> res;
        for (const auto& n : f.list_group("/Analyses")) {
            if (n.size() > prefix.size() and n.compare(0, prefix.size(), prefix) == 0) {
                res.push_back(n.substr(prefix.size()));
            }
        }
        return res;
    };
    std::vector<std::string> ed = filtered("EventDetection_");
    // Both the dataset and the dangling link count here, because only the name is tested.
    EXPECT_EQ(ed.size(), 4u);  // 000, 010, ds, dangling
    EXPECT_EQ(f.get_eventdetection_group_list(), ed);
    EXPECT_TRUE(f.have_eventdetection_groups());

    std::vector<std::string> bc = filtered("Basecall_");
    EXPECT_EQ(bc.size(), 2u);  // x1, 1D_000
    // The group list holds every prefixed name with a suffix. Each strand list holds only the
    // groups that own that strand's subgroup.
    EXPECT_EQ(f.basecall_groups(), bc);
    EXPECT_EQ(f.basecall_strand_groups(0), std::vector<std::string>{"x1"});
    EXPECT_EQ(f.basecall_strand_groups(1), std::vector<std::string>{"1D_000"});
    EXPECT_EQ(f.basecall_strand_groups(2), std::vector<std::string>{"x1"});
}

TEST_F(Fast5Test, OnlyBasecallGroupsMeansNoEventDetectionGroups) {
    std::string p = path("bc.fast5");
    {
        fw::File w(p);
        w.group("/Analyses/Basecall_000/BaseCalled_template");
    }
    Probe f(p, false);
    // Basecall groups share /Analyses with EventDetection groups but never enter the
    // EventDetection list.
    EXPECT_FALSE(f.have_eventdetection_groups());
    EXPECT_EQ(f.basecall_groups(), std::vector<std::string>{"000"});
    // With no EventDetection group, an empty group name gives false rather than a failure.
    EXPECT_FALSE(f.have_eventdetection_events(""));
}

TEST_F(Fast5Test, EventDetectionReadNamesAreReadsWithEvents) {
    std::string p = path("reads.fast5");
    {
        fw::File w(p);
        // Group 000 gets two reads with Events and one without, group 001 has no Reads group at
        // all, and group 002 has a single read.
        auto cols = fw::event_columns(three_events());
        w.table("/Analyses/EventDetection_000/Reads/Read_3/Events", cols);
        w.group("/Analyses/EventDetection_000/Reads/Read_1");  // no Events
        w.table("/Analyses/EventDetection_000/Reads/Read_5/Events", cols);
        w.group("/Analyses/EventDetection_001");  // no Reads
        w.table("/Analyses/EventDetection_002/Reads/Read_8/Events", cols);
    }
    yfast5::yFile f(p, false);
    std::vector<std::string> want;
    for (const auto& n : f.list_group("/Analyses/EventDetection_000/Reads")) {
        if (n != "Read_1") {
            want.push_back(n);
        }
    }
    // The two reads are Read_3 and Read_5. Read_1 is dropped because it has no Events dataset.
    EXPECT_EQ(want.size(), 2u);
    EXPECT_EQ(f.get_eventdetection_read_name_list("000"), want);
    // Listed anew each time, with the same answer.
    EXPECT_EQ(f.get_eventdetection_read_name_list("000"),
              f.get_eventdetection_read_name_list("000"));
    // An empty group is the first group of the list.
    EXPECT_EQ(f.get_eventdetection_read_name_list(""),
              f.get_eventdetection_read_name_list(f.get_eventdetection_group_list().front()));
    // A group without Reads and a group the file lacks both give an empty list, not a failure.
    EXPECT_TRUE(f.get_eventdetection_read_name_list("001").empty());
    EXPECT_TRUE(f.get_eventdetection_read_name_list("999").empty());
    EXPECT_EQ(f.get_eventdetection_read_name_list("002"), std::vector<std::string>{"Read_8"});

    // An empty name means the first group, 000, which has reads with Events.
    EXPECT_TRUE(f.have_eventdetection_events("000"));
    EXPECT_TRUE(f.have_eventdetection_events(""));
    EXPECT_FALSE(f.have_eventdetection_events("001"));
    EXPECT_FALSE(f.have_eventdetection_events("999"));
}

TEST_F(Fast5Test, GroupWithoutReadsWithEventsHasNoEvents) {
    std::string p = path("noevents.fast5");
    {
        fw::File w(p);
        w.group("/Analyses/EventDetection_000/Reads/Read_1");
    }
    yfast5::yFile f(p, false);
    // The group and its read exist, but without an Events dataset neither the named group nor the
    // default one counts as having events.
    EXPECT_FALSE(f.have_eventdetection_events("000"));
    EXPECT_FALSE(f.have_eventdetection_events(""));
}

TEST_F(Fast5Test, FailedOpenLeavesTheObjectClosedAndEmpty) {
    // A default-constructed Probe holds no file until open is called.
    Probe f;
    std::string missing = dir / "missing.fast5";
    std::string msg = failure_of([&] { f.open(missing, false); });
    // Only the tail of the message is checked, so whatever the message holds before the path is
    // left free.
    EXPECT_TRUE(ends_with(msg, missing + ": error in H5Fopen")) << msg;
    // After the failed open the object still reports closed and all lists empty, the same as
    // before the call.
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(f.get_raw_samples_read_name_list().empty());
    EXPECT_TRUE(f.get_eventdetection_group_list().empty());
    EXPECT_TRUE(f.basecall_groups().empty());

    // A text file is no HDF5 file either.
    std::string text = path("text.fast5");
    // The temporary stream is flushed and closed at the end of this full expression, so the text
    // is on disk before yFile opens it.
    std::ofstream(text) << "not hdf5\n";
    EXPECT_THROW(yfast5::yFile(text, false), yhdf5_tools::Exception);
}

// ---------------------------------------------------------------------------------------
// File version

TEST_F(Fast5Test, FileVersionOfEachStoredForm) {
    // Each row stores the version in one HDF5 form. The expected string shows how each form is
    // rendered; for example, u32 512 reads back as "512".
    struct Row {
        const char* what;
        fw::Value v;
        bool as_dataset;
        std::string want;
    } rows[] = {
        {"fixed-length string", fw::fixed_str("1.0"), false, "1.0"},
        {"variable-length string", fw::vlen_str("2.0"), false, "2.0"},
        {"32-bit float", fw::f32(0.5), false, "0.5"},
        {"64-bit float", fw::f64(0.6), false, "0.6"},
        {"unsigned integer", fw::u32(512), false, "512"},
        {"root dataset", fw::fixed_str("1.1"), true, "1.1"},
    };
    for (const auto& r : rows) {
        fw::Fast5_Layout s = bare();
        s.file_version = r.v;
        // When as_dataset is true, the version is written as a dataset at the root instead of as
        // an attribute.
        s.file_version_as_dataset = r.as_dataset;
        // The pointer difference &r - rows is the row index, 0 to 5, so each row writes and opens
        // its own file.
        yfast5::yFile f(write(s, std::string("v_") + std::to_string(&r - rows) + ".fast5"), false);
        EXPECT_EQ(f.file_version(), r.want) << r.what;
    }
}

TEST_F(Fast5Test, MissingFileVersionFailsAndTheFileStaysUsable) {
    fw::Fast5_Layout s = bare();
    s.channel_id = fw::channel_attrs();
    yfast5::yFile f(write(s), false);
    // The failure leaves the file open. Reading the channel group afterwards still returns "42",
    // the number that channel_attrs() writes when given no arguments.
    EXPECT_EQ(failure_of([&] { f.file_version(); }), "/: yBase::exists(file_version_path())");
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(f.get_channel_id_params().channel_number, "42");
}

// ---------------------------------------------------------------------------------------
// Channel parameters

TEST_F(Fast5Test, ChannelParametersConvertEachStoredType) {
    // The attribute values are listed in the order channel number, digitisation, offset, range,
    // sampling rate, which matches Channel_Id_Parameters.
    struct Row {
        const char* what;
        std::vector<fw::Attr> attrs;
        yfast5::Channel_Id_Parameters want;
    } rows[] = {
        {"64-bit floats, fixed string",
         fw::channel_attrs({"417", 8192.0, -3.5, 1402.882, 4000.0}),
         {"417", 8192.0, -3.5, 1402.882, 4000.0}},
        {"32-bit floats, variable-length string",
         {{"channel_number", fw::vlen_str("12")},
          {"digitisation", fw::f32(8192.0)},
          {"offset", fw::f32(4.0)},
          {"range", fw::f32(1402.882)},
          {"sampling_rate", fw::f32(3012.0)}},
         {"12", 8192.0, 4.0, static_cast<double>(1402.882f), 3012.0}},
        {"integers, numeric channel number",
         {{"channel_number", fw::u16(213)},
          {"digitisation", fw::u16(2048)},
          {"offset", fw::i16(-240)},
          {"range", fw::u32(1500)},
          {"sampling_rate", fw::u64(4000)}},
         {"213", 2048.0, -240.0, 1500.0, 4000.0}},
    };
    for (const auto& r : rows) {
        fw::Fast5_Layout s = bare();
        s.channel_id = r.attrs;
        // The pointer difference &r - rows gives each row its own file name.
        yfast5::yFile f(write(s, std::string("c_") + std::to_string(&r - rows) + ".fast5"), false);
        // This is an ASSERT, so a row whose group is missing stops the test before the field
        // comparisons.
        ASSERT_TRUE(f.have_channel_id_params()) << r.what;
        auto c = f.get_channel_id_params();
        EXPECT_EQ(c.channel_number, r.want.channel_number) << r.what;
        EXPECT_EQ(c.digitisation, r.want.digitisation) << r.what;
        EXPECT_EQ(c.offset, r.want.offset) << r.what;
        EXPECT_EQ(c.range, r.want.range) << r.what;
        EXPECT_EQ(c.sampling_rate, r.want.sampling_rate) << r.what;
    }
}

TEST_F(Fast5Test, ChannelParametersFailAtTheFirstMissingAttribute) {
    // This is the order in which the attributes are expected to be read. The first one missing in
    // this order is the one the failure names.
    const std::vector<std::string> order = {"channel_number", "digitisation", "offset", "range",
                                            "sampling_rate"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Only this one missing, and this one with every later one missing: either way the
        // reading order makes it the one reported.
        for (bool later_too : {false, true}) {
            fw::Fast5_Layout s = bare();
            s.channel_id = fw::channel_attrs();
            // The loop erases order[i] alone, or order[i] through the end. For example, with i = 2
            // and later_too set, offset, range and sampling_rate are erased; without it, only
            // offset is erased.
            for (std::size_t k = i; k < (later_too ? order.size() : i + 1); ++k) {
                fw::erase_attr(*s.channel_id, order[k]);
            }
            yfast5::yFile f(write(s, "c_" + order[i] + (later_too ? "_on" : "") + ".fast5"), false);
            // This stays true with attributes missing, so the check looks at the channel group,
            // not at its five attributes.
            EXPECT_TRUE(f.have_channel_id_params());
            EXPECT_EQ(failure_of([&] { f.get_channel_id_params(); }),
                      "/UniqueGlobalKey/channel_id/" + order[i] + ": error in H5Dopen");
        }
    }
    // With no channel group at all, have_channel_id_params is false and get_channel_id_params
    // throws.
    yfast5::yFile none(write(bare(), "c_none.fast5"), false);
    EXPECT_FALSE(none.have_channel_id_params());
    EXPECT_THROW(none.get_channel_id_params(), yhdf5_tools::Exception);
}

// ---------------------------------------------------------------------------------------
// Raw samples

// Instruments store signed samples; negative ones must not be clipped to 0.
TEST_F(Fast5Test, SignedRawSamplesKeepTheirSign) {
    fw::Fast5_Layout s = bare();
    s.channel_id = fw::channel_attrs({"1", 4.0, 10.0, 2.0, 4000.0});
    s.raw_reads.push_back({"Read_1", {-431, 0, 740}, Stored::i16, true, {}});
    // Worked through the formula: -431 gives (-421 * 2) / 4 = -210.5, 0 gives 5, and 740 gives
    // 375. An empty read name selects the first raw read.
    yfast5::yFile f(write(s), false);
    // ((raw + 10) * 2) / 4
    EXPECT_EQ(f.get_raw_samples(""), (std::vector<float>{-210.5f, 5.0f, 375.0f}));
}

TEST_F(Fast5Test, RawSamplesOfEachSixteenBitStoredType) {
    struct Row {
        Stored type;
        std::vector<long long> stored;
        std::vector<float> want;  // offset 10, range 2, digitisation 4
    } rows[] = {
        {Stored::i16, {-32768, -1, 0, 30, 32767}, {-16379.0f, 4.5f, 5.0f, 20.0f, 16388.5f}},
        {Stored::u16, {0, 30, 32768, 65535}, {5.0f, 20.0f, 16389.0f, 32772.5f}},
        {Stored::i16, {}, {}},
    };
    for (const auto& r : rows) {
        fw::Fast5_Layout s = bare();
        s.channel_id = fw::channel_attrs({"1", 4.0, 10.0, 2.0, 4000.0});
        s.raw_reads.push_back({"Read_1", r.stored, r.type, true, {}});
        yfast5::yFile f(write(s, std::string("raw_") + std::to_string(&r - rows) + ".fast5"),
                        false);
        EXPECT_EQ(f.get_raw_samples("Read_1"), r.want) << fw::stored_name(r.type);
    }
}

// The current is formed in double and rounded to float once; float arithmetic gives other values.
TEST_F(Fast5Test, RawSampleCurrentIsRoundedOnlyAtTheEnd) {
    // None of these values is exact in binary, so rounding at each step in float would show up as
    // a mismatch. The expected value repeats the reader's order of steps: add the offset, multiply
    // by the range, divide by the digitisation.
    const double dig = 8191.0, off = 4.1, rng = 1402.882;
    fw::Fast5_Layout s = bare();
    s.channel_id = fw::channel_attrs({"1", dig, off, rng, 4000.0});
    std::vector<long long> raw;
    // The loop makes 858 samples, from -3000 up to 2999 in steps of 7.
    for (long long r = -3000; r <= 3000; r += 7) {
        raw.push_back(r);
    }
    s.raw_reads.push_back({"Read_1", raw, Stored::i16, true, {}});
    yfast5::yFile f(write(s), false);
    auto got = f.get_raw_samples("");
    ASSERT_EQ(got.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(got[i], static_cast<float>(((static_cast<double>(raw[i]) + off) * rng) / dig))
            << raw[i];
    }
}

// Every stored sample type keeps its value up to the calibration: wider integers are not
// clipped to 16 bits and floating-point samples keep their sign and fraction.
TEST_F(Fast5Test, RawSamplesOfEveryStoredTypeKeepTheirValues) {
    struct Row {
        Stored type;
        std::vector<double> stored;
        fw::Channel ch;
    };
    // With plain calibration (digitisation 1, offset 0, range 1) the current equals the stored
    // value converted to float. The scaled calibration runs the full formula.
    const fw::Channel plain{"1", 1.0, 0.0, 1.0, 4000.0};
    const fw::Channel scaled{"1", 4.0, 10.0, 2.0, 4000.0};
    const Row rows[] = {
        {Stored::i8, {-128, -1, 0, 127}, plain},
        {Stored::u8, {0, 128, 255}, plain},
        {Stored::i16, {-32768, -5, 0, 32767}, plain},
        {Stored::u16, {0, 40000, 65535}, plain},
        {Stored::i32, {40000, -5, 100, 70000}, plain},
        {Stored::i32, {-2147483648.0, 40000, 2147483647.0}, scaled},
        {Stored::u32, {70000, 0, 4294967295.0}, plain},
        {Stored::i64, {-9007199254740992.0, -70000, 1099511627776.0}, plain},
        {Stored::u64, {0, 70000, 9007199254740992.0}, scaled},
        {Stored::f32, {-100.75, -1.5, 0.25, 7.875}, plain},
        {Stored::f32, {-100.75, -1.5, 0.25, 7.875}, scaled},
        {Stored::f64, {-1e10, 0.1, 3.5, 1e-3}, plain},
    };
    for (const Row& r : rows) {
        const std::string label =
            fw::stored_name(r.type) + std::string(" ") + std::to_string(&r - rows);
        const std::string p = path("signal_" + std::to_string(&r - rows) + ".fast5");
        write_signal(p, r.ch, r.type, r.stored);
        yfast5::yFile f(p, false);
        // Read_1 is listed only because write_signal added its Signal dataset after the layout.
        ASSERT_EQ(f.get_raw_samples_read_name_list(), std::vector<std::string>{"Read_1"});
        std::vector<float> want;
        for (double x : r.stored) {
            // The stored value (a float for f32) as a double, calibrated, rounded once.
            const double v = r.type == Stored::f32 ? static_cast<double>(static_cast<float>(x)) : x;
            want.push_back(
                static_cast<float>(((v + r.ch.offset) * r.ch.range) / r.ch.digitisation));
        }
        EXPECT_EQ(f.get_raw_samples(""), want) << label;
    }
}

// n samples of `fill`, with the values of `at` at their indices.
std::vector<double> long_signal(std::size_t n, std::vector<std::pair<std::size_t, double>> at,
                                double fill = 1.0) {
    // Each index in at must be below n, because v[p.first] is not bounds-checked. For example,
    // long_signal(1000, {{700, nan}, {900, inf}}) gives 1000 ones with NaN at 700 and inf at 900.
    std::vector<double> v(n, fill);
    for (const auto& p : at) {
        v[p.first] = p.second;
    }
    return v;
}

// A calibration that gives no current fails the read with the attribute and its value, and a
// sample whose current is not finite fails it too: no inf or NaN sample is handed on.
TEST_F(Fast5Test, RawSamplesWithoutAFiniteCurrentFail) {
    // HUGE_VAL is positive infinity for double.
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Row {
        fw::Channel ch;
        Stored type;
        std::vector<double> stored;
        std::string want;
    };
    const std::string ch = "/UniqueGlobalKey/channel_id/";
    // The first six rows fail on the calibration alone. The message names the attribute and prints
    // its value, including the sign of -0. The empty-Signal row shows that the calibration check
    // runs before any sample is looked at.
    const std::string no_current = ", so no raw sample can be converted to current";
    // A digitisation of 1e-300 passes the calibration check, but stored 3 gives 3e300, beyond
    // float's maximum of about 3.4e38, so the cast is infinite. Stored 0 still gives 0, which is
    // why sample 1 or 513 is the one named. Likewise, 65535 * 1e35 is about 6.6e39 and overflows,
    // while the fill value 1 gives 1e35, which fits. Only the first bad index is reported: 700,
    // not 900.
    const Row rows[] = {
        {{"1", 0.0, 0.0, 1.0, 4000.0},
         Stored::i16,
         {1, 2},
         ch + "digitisation: digitisation is 0" + no_current},
        {{"1", -0.0, 0.0, 1.0, 4000.0},
         Stored::i16,
         {1},
         ch + "digitisation: digitisation is -0" + no_current},
        {{"1", nan, 0.0, 1.0, 4000.0},
         Stored::i16,
         {1},
         ch + "digitisation: digitisation is nan" + no_current},
        {{"1", inf, 0.0, 1.0, 4000.0},
         Stored::i16,
         {1},
         ch + "digitisation: digitisation is inf" + no_current},
        {{"1", 1.0, nan, 1.0, 4000.0}, Stored::i16, {1}, ch + "offset: offset is nan" + no_current},
        {{"1", 1.0, 0.0, -inf, 4000.0}, Stored::i16, {1}, ch + "range: range is -inf" + no_current},
        // The calibration is judged even when there is no sample to convert.
        {{"1", 0.0, 0.0, 1.0, 4000.0},
         Stored::i16,
         {},
         ch + "digitisation: digitisation is 0" + no_current},
        // A stored NaN, and a current beyond float's range.
        {{"1", 1.0, 0.0, 1.0, 4000.0},
         Stored::f32,
         {1.0, nan},
         "/Raw/Reads/Read_1/Signal: sample 1 (stored value nan) gives no finite current with "
         "offset 0, range 1 and digitisation 1"},
        {{"1", 1e-300, 0.0, 1.0, 4000.0},
         Stored::i16,
         {0, 3},
         "/Raw/Reads/Read_1/Signal: sample 1 (stored value 3) gives no finite current with "
         "offset 0, range 1 and digitisation 1e-300"},
        // Long reads: the first such sample is named, wherever it lies among the others.
        {{"1", 1.0, 0.0, 1.0, 4000.0},
         Stored::f32,
         long_signal(1000, {{700, nan}, {900, inf}}),
         "/Raw/Reads/Read_1/Signal: sample 700 (stored value nan) gives no finite current with "
         "offset 0, range 1 and digitisation 1"},
        {{"1", 1e-300, 0.0, 1.0, 4000.0},
         Stored::i16,
         long_signal(600, {{513, 3}, {599, -2}}, 0.0),
         "/Raw/Reads/Read_1/Signal: sample 513 (stored value 3) gives no finite current with "
         "offset 0, range 1 and digitisation 1e-300"},
        {{"1", 1.0, 0.0, 1e35, 4000.0},
         Stored::u16,
         long_signal(300, {{299, 65535}}, 1.0),
         "/Raw/Reads/Read_1/Signal: sample 299 (stored value 65535) gives no finite current "
         "with offset 0, range 1e+35 and digitisation 1"},
    };
    for (const Row& r : rows) {
        const std::string p = path("bad_current_" + std::to_string(&r - rows) + ".fast5");
        write_signal(p, r.ch, r.type, r.stored);
        yfast5::yFile f(p, false);
        // The streamed index &r - rows labels the failing row in the test output.
        EXPECT_EQ(failure_of([&] { f.get_raw_samples(""); }), r.want) << &r - rows;
        // The file stays usable.
        EXPECT_EQ(f.get_channel_id_params().channel_number, "1");
    }
}

// Reads one after another, long and short, of one stored type and of others: each gives its
// own samples, nothing of the one before.
TEST_F(Fast5Test, RawSamplesOfSuccessiveReads) {
    // The reads mix long and short, empty, and different types. The values at the edges (the last
    // one in the first read, the first one in the i32 read) would show up if a previous buffer
    // leaked into the next read.
    const std::vector<std::pair<Stored, std::vector<double>>> reads = {
        {Stored::i16, long_signal(5000, {{4999, -7}}, 3.0)},
        {Stored::i16, {1, 2, 3}},
        {Stored::u16, {65535, 0}},
        {Stored::i16, {}},
        {Stored::i32, long_signal(700, {{0, -70000}}, 9.0)},
        {Stored::i16, {-5}},
    };
    const fw::Channel plain{"1", 1.0, 0.0, 1.0, 4000.0};
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const std::string p = path("successive_" + std::to_string(k) + ".fast5");
        write_signal(p, plain, reads[k].first, reads[k].second);
        yfast5::yFile f(p, false);
        // With plain calibration the current is just the stored value, so the expected samples are
        // the stored doubles converted to float.
        std::vector<float> want(reads[k].second.begin(), reads[k].second.end());
        EXPECT_EQ(f.get_raw_samples(""), want) << k;
    }
}

TEST_F(Fast5Test, RawSamplesOfANamedOrTheFirstRead) {
    fw::Fast5_Layout s = bare();
    s.channel_id = fw::channel_attrs({"1", 1.0, 0.0, 1.0, 4000.0});
    // Read_7 has no Signal, so only Read_5 and Read_6 are listed.
    s.raw_reads.push_back({"Read_5", {5, 5}, Stored::i16, true, {}});
    s.raw_reads.push_back({"Read_6", {6}, Stored::i16, true, {}});
    s.raw_reads.push_back({"Read_7", {}, Stored::i16, false, {}});
    yfast5::yFile f(write(s), false);
    ASSERT_EQ(f.get_raw_samples_read_name_list().size(), 2u);
    EXPECT_TRUE(f.have_raw_samples());
    // The first read is taken from the list rather than assumed to be Read_5, so only the rule
    // "empty name means first listed" is tested.
    const std::string first = f.get_raw_samples_read_name_list().front();
    EXPECT_EQ(f.get_raw_samples(""), f.get_raw_samples(first));
    EXPECT_EQ(f.get_raw_samples("Read_6"), std::vector<float>{6.0f});
    // A read without Signal.
    EXPECT_EQ(failure_of([&] { f.get_raw_samples("Read_7"); }),
              "/Raw/Reads/Read_7/Signal: error in H5Dopen");
}

TEST_F(Fast5Test, RawSamplesNeedChannelParametersAndARead) {
    // Samples but no channel group: the samples read, then the parameters fail.
    fw::Fast5_Layout no_channel = bare();
    no_channel.raw_reads.push_back({"Read_1", {1}, Stored::i16, true, {}});
    yfast5::yFile a(write(no_channel, "a.fast5"), false);
    // This is false although Signal exists, so have_raw_samples also needs the channel group.
    EXPECT_FALSE(a.have_raw_samples());
    EXPECT_EQ(failure_of([&] { a.get_raw_samples(""); }),
              "/UniqueGlobalKey/channel_id/channel_number: error in H5Oopen");

    // A channel group but no raw read: the default read is asked of an empty list.
    fw::Fast5_Layout no_read = bare();
    no_read.channel_id = fw::channel_attrs();
    yfast5::yFile b(write(no_read, "b.fast5"), false);
    // This is false with the channel group present but no raw read.
    EXPECT_FALSE(b.have_raw_samples());
    EXPECT_EQ(failure_of([&] { b.get_raw_samples(""); }),
              "/Raw/Reads: default raw read requested, but the file has no raw read with Signal");
}

// ---------------------------------------------------------------------------------------
// Event-detection events

TEST_F(Fast5Test, EventsConvertEachStoredType) {
    struct Row {
        Stored mean, spread, start, length;
        // The starts of three_events exceed 32 bits. Rows whose start column is u32 or i32 shift
        // them down first, as the loop below does.
        bool big_start;  // starts beyond 32 bits
    } rows[] = {
        {Stored::f64, Stored::f64, Stored::u64, Stored::u64, true},
        {Stored::f32, Stored::f32, Stored::u64, Stored::u32, true},
        {Stored::f32, Stored::f64, Stored::u32, Stored::u32, false},
        {Stored::f64, Stored::f32, Stored::i64, Stored::i32, true},
        {Stored::f32, Stored::f32, Stored::i32, Stored::u16, false},
    };
    for (const auto& r : rows) {
        fw::Events ev = three_events();
        auto want = three_entries();
        if (not r.big_start) {
            for (std::size_t i = 0; i < ev.start.size(); ++i) {
                // Subtracting 4999000000 gives 1000000000, 1000000012 and 1000000020. These fit in
                // u32 (below 4294967295) and in i32 (below 2147483647).
                ev.start[i] -= 4999000000.0;
                want[i].start -= 4999000000LL;
            }
        }
        // The layout's fields are the stored types of mean, spread, start and length, then how the
        // spread is stored.
        fw::Event_Layout layout{r.mean, r.spread, r.start, r.length, fw::Spread::stdv};
        fw::Fast5_Layout s = fw::single_read(ev, {}, {}, {}, layout);
        std::string name = std::string("ev_") + fw::stored_name(r.mean) +
                           fw::stored_name(r.spread) + fw::stored_name(r.start) +
                           fw::stored_name(r.length) + ".fast5";
        yfast5::yFile f(write(s, name), false);
        // The trace adds the file name to every failure reported inside expect_entries.
        SCOPED_TRACE(name);
        expect_entries(f.get_eventdetection_events("000", "Read_1"), want);
    }
}

TEST_F(Fast5Test, EventsSpreadComesFromStdvElseTheRootOfVariance) {
    // Both columns: the stdv column, untouched, even when the variance says otherwise.
    fw::Fast5_Layout both = fw::single_read(three_events(), {}, {}, {}, {});
    auto& cols = *both.event_detection->events;
    // A variance of 100 would give a spread of 10. The result still matches three_entries, which
    // shows that a stdv column wins over a variance column.
    cols.push_back({"variance", Stored::f64, {100.0, 100.0, 100.0}, {}});
    yfast5::yFile a(write(both, "both.fast5"), false);
    expect_entries(a.get_eventdetection_events("", ""), three_entries());

    // Variance only: its square root (1.5² = 2.25, 2.25² = 5.0625, 0.75² = 0.5625).
    fw::Event_Layout var;
    var.spread_as = fw::Spread::variance;
    // As f32 the variances 2.25, 5.0625 and 0.5625 are exact, so their square roots come back as
    // exactly 1.5, 2.25 and 0.75, and exact comparison holds.
    var.spread = Stored::f32;
    yfast5::yFile b(write(fw::single_read(three_events(), {}, {}, {}, var), "var.fast5"), false);
    expect_entries(b.get_eventdetection_events("", ""), three_entries());

    // A negative variance gives NaN, not a failure.
    fw::Fast5_Layout neg = fw::single_read(three_events(), {}, {}, {}, var);
    // The square root of -4 is NaN. Only row 1 is affected; row 2 keeps 0.75.
    fw::find_column(*neg.event_detection->events, "variance")->values[1] = -4.0;
    yfast5::yFile c(write(neg, "neg.fast5"), false);
    auto ev = c.get_eventdetection_events("", "");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_TRUE(std::isnan(ev[1].stdv));
    EXPECT_EQ(ev[2].stdv, 0.75);
}

TEST_F(Fast5Test, EventsIgnoreExtraColumnsAndColumnOrder) {
    fw::Fast5_Layout s = fw::single_read(three_events(), {}, {}, {}, {});
    auto& cols = *s.event_detection->events;
    // The extra columns include fixed- and variable-length strings. Reversing the whole list moves
    // mean, stdv, start and length away from any fixed position, so the reader has to find the
    // members by name.
    cols.insert(cols.begin(),
                {"model_state", Stored::fixed_string, {}, {"ACGTAC", "CGTACG", "GTACGT"}});
    cols.push_back({"move", Stored::i32, {0, 1, 2}, {}});
    cols.push_back({"p_model_state", Stored::f32, {0.5, 0.25, 0.125}, {}});
    cols.push_back({"raw_index", Stored::vlen_string, {}, {"a", "b", "c"}});
    std::reverse(cols.begin(), cols.end());
    yfast5::yFile f(write(s), false);
    expect_entries(f.get_eventdetection_events("000", "Read_1"), three_entries());
}

TEST_F(Fast5Test, EventsTableOfTheWrongShapeFailsBeforeReading) {
    struct Row {
        const char* what;
        std::vector<std::string> drop;
        std::vector<fw::Column> add;
        std::string message;
    } rows[] = {
        // The member listing leaves the read's path active; the compound read the table's.
        {"three members, even the right ones",
         {"stdv"},
         {},
         "/Analyses/EventDetection_000/Reads/Read_1/: struct_member_names.size() >= 4"},
        {"no spread column",
         {"stdv"},
         {{"move", Stored::i32, {0, 1, 1}, {}}},
         "/Analyses/EventDetection_000/Reads/Read_1/: Events has neither a stdv nor a variance "
         "member"},
        {"no start column",
         {"start"},
         {{"move", Stored::i32, {0, 1, 1}, {}}},
         "/Analyses/EventDetection_000/Reads/Read_1/Events: error in H5Tget_member_index"},
        {"no mean column",
         {"mean"},
         {{"move", Stored::i32, {0, 1, 1}, {}}},
         "/Analyses/EventDetection_000/Reads/Read_1/Events: error in H5Tget_member_index"},
        {"no length column, variance instead of stdv",
         {"length", "stdv"},
         {{"variance", Stored::f64, {1, 1, 1}, {}}, {"move", Stored::i32, {0, 1, 1}, {}}},
         "/Analyses/EventDetection_000/Reads/Read_1/Events: error in H5Tget_member_index"},
    };
    for (const auto& r : rows) {
        fw::Fast5_Layout s = fw::single_read(three_events(), {}, {}, {}, {});
        // Each row drops columns and then appends others. The member count and the member names
        // decide which check fails first.
        auto& cols = *s.event_detection->events;
        for (const auto& d : r.drop) {
            fw::erase_column(cols, d);
        }
        cols.insert(cols.end(), r.add.begin(), r.add.end());
        yfast5::yFile f(write(s, std::string("shape_") + std::to_string(&r - rows) + ".fast5"),
                        false);
        EXPECT_EQ(failure_of([&] { f.get_eventdetection_events("000", "Read_1"); }), r.message)
            << r.what;
    }
}

// The means alone come out as the events' means, with the same row counts, and a table that
// the event reader refuses fails the same way, whichever of them converts its columns.
TEST_F(Fast5Test, MeansAreTheEventsMeansAndFailTheSameWay) {
    struct Row {
        const char* what;
        fw::Event_Layout layout;
        std::vector<std::string> drop;
        std::vector<fw::Column> add;
    } rows[] = {
        {"f64 means", {}, {}, {}},
        {"f32 means, 32-bit positions",
         {Stored::f32, Stored::f32, Stored::u32, Stored::i32, fw::Spread::stdv},
         {},
         {}},
        {"variance",
         {Stored::f32, Stored::f64, Stored::i64, Stored::u16, fw::Spread::variance},
         {},
         {}},
        {"integer means, converted by the library",
         {Stored::i32, Stored::f64, Stored::u64, Stored::u64, fw::Spread::stdv},
         {},
         {}},
        {"8-bit means",
         {Stored::u8, Stored::f32, Stored::u32, Stored::u8, fw::Spread::both},
         {},
         {}},
        {"extra columns", {}, {}, {{"move", Stored::i32, {0, 1, 1}, {}}}},
        {"text starts", {}, {"start"}, {{"start", Stored::fixed_string, {}, {"0", "10", "20"}}}},
        {"three members", {}, {"stdv"}, {}},
        {"no spread", {}, {"stdv"}, {{"move", Stored::i32, {0, 1, 1}, {}}}},
        {"no mean", {}, {"mean"}, {{"move", Stored::i32, {0, 1, 1}, {}}}},
        {"no length", {}, {"length"}, {{"move", Stored::i32, {0, 1, 1}, {}}}},
    };
    // The message of the failure, or "" when there is none.
    auto outcome = [](auto f) -> std::string {
        try {
            f();
        } catch (const yhdf5_tools::Exception& e) {
            return e.what();
        }
        return "";
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fw::Events ev = three_events();
        for (double& m : ev.mean) {
            // Flooring gives 100, 80 and 212. These fit even the u8 and i32 mean columns exactly,
            // so the means from either reader can be compared exactly.
            m = std::floor(m);  // also an integer column holds them whole
        }
        fw::Fast5_Layout s = fw::single_read(ev, {}, {}, {}, r.layout);
        auto& cols = *s.event_detection->events;
        for (const auto& d : r.drop) {
            fw::erase_column(cols, d);
        }
        cols.insert(cols.end(), r.add.begin(), r.add.end());
        // Reversing the columns makes both readers find the members by name.
        std::reverse(cols.begin(), cols.end());
        yfast5::yFile f(write(s, std::string("means_") + std::to_string(&r - rows) + ".fast5"),
                        false);
        // The same row limit is given to both readers, including 0.
        for (std::size_t max_rows : {std::size_t(100), std::size_t(2), std::size_t(0)}) {
            // Both counts start at the same sentinel, 7. The comparison then also holds when a
            // failing call leaves its count unwritten, as long as both readers behave alike.
            std::size_t event_rows = 7, mean_rows = 7;
            std::vector<EventDetection_Event_Entry> events;
            const std::string events_failure = outcome(
                [&] { events = f.get_eventdetection_events("000", "", max_rows, &event_rows); });
            std::vector<double> means;
            const std::string means_failure = outcome(
                [&] { means = f.get_eventdetection_means("000", "", max_rows, &mean_rows); });
            EXPECT_EQ(means_failure, events_failure);
            EXPECT_EQ(mean_rows, event_rows);
            ASSERT_EQ(means.size(), events.size());
            for (std::size_t i = 0; i < means.size(); ++i) {
                EXPECT_EQ(means[i], events[i].mean) << i;
            }
        }
    }
    // No table: the same failure.
    fw::Fast5_Layout none = fw::single_read(three_events(), {}, {}, {}, {});
    // Resetting events leaves the read group without any Events table.
    none.event_detection->events.reset();
    yfast5::yFile f(write(none, "means_none.fast5"), false);
    EXPECT_EQ(failure_of([&] { f.get_eventdetection_means("000", "Read_1"); }),
              failure_of([&] { f.get_eventdetection_events("000", "Read_1"); }));
}

TEST_F(Fast5Test, EventsOfAnEmptyTable) {
    fw::Fast5_Layout s = fw::single_read(fw::Events{}, {}, {}, {}, {});
    yfast5::yFile f(write(s), false);
    // An Events table with zero rows still counts as events, and reading it gives an empty vector,
    // not a failure.
    EXPECT_TRUE(f.have_eventdetection_events("000"));
    EXPECT_TRUE(f.get_eventdetection_events("000", "").empty());
}

TEST_F(Fast5Test, EventsDefaultGroupAndRead) {
    std::string p = path("defaults.fast5");
    {
        fw::File w(p);
        fw::Events other;
        other.mean = {1.0};
        // Group 000 holds Read_1 without Events and Read_2 with them. Group 001 holds a read whose
        // table has one row.
        w.group("/Analyses/EventDetection_000/Reads/Read_1");  // no Events: skipped by the default
        w.table("/Analyses/EventDetection_000/Reads/Read_2/Events",
                fw::event_columns(three_events()));
        w.table("/Analyses/EventDetection_001/Reads/Read_1/Events", fw::event_columns(other));
    }
    yfast5::yFile f(p, false);
    ASSERT_EQ(f.get_eventdetection_group_list().front(), "000");
    ASSERT_EQ(f.get_eventdetection_read_name_list("000"), std::vector<std::string>{"Read_2"});
    // An empty group and an empty read both select group 000 and then Read_2, its first read with
    // Events.
    expect_entries(f.get_eventdetection_events("", ""), three_entries());
    expect_entries(f.get_eventdetection_events("000", ""), three_entries());
    // Group 001's default read is its Read_1, whose table has one row.
    EXPECT_EQ(f.get_eventdetection_events("001", "").size(), 1u);
    // A named read without Events: the member listing fails.
    EXPECT_EQ(failure_of([&] { f.get_eventdetection_events("000", "Read_1"); }),
              "/Analyses/EventDetection_000/Reads/Read_1/: attribute_exists(loc_full_name) or "
              "dataset_exists(loc_full_name)");
}

TEST_F(Fast5Test, DefaultsAskedOfEmptyListsFailClearly) {
    // No EventDetection group at all.
    yfast5::yFile none(write(bare(), "none.fast5"), false);
    const std::string no_group =
        "/Analyses: default EventDetection group requested, but the file has none";
    // Both readers give the same failure for a missing default group, so they share the
    // group-defaulting step.
    EXPECT_EQ(failure_of([&] { none.get_eventdetection_events("", ""); }), no_group);
    EXPECT_EQ(failure_of([&] { none.get_eventdetection_event_params("", ""); }), no_group);

    // A group whose reads hold no Events.
    std::string p = path("empty_group.fast5");
    {
        fw::File w(p);
        w.group("/Analyses/EventDetection_000/Reads/Read_1");
    }
    yfast5::yFile f(p, false);
    const std::string no_read =
        "/Analyses/EventDetection_000/Reads: default EventDetection read requested, but the "
        "group has no read with Events";
    EXPECT_EQ(failure_of([&] { f.get_eventdetection_events("000", ""); }), no_read);
    // An empty group name resolves to 000 first and then fails on the read, the same as naming
    // 000.
    EXPECT_EQ(failure_of([&] { f.get_eventdetection_event_params("", ""); }), no_read);
    // A group the file lacks.
    EXPECT_EQ(failure_of([&] { f.get_eventdetection_events("777", ""); }),
              "/Analyses/EventDetection_777/Reads: default EventDetection read requested, but the "
              "group has no read with Events");
}

// ---------------------------------------------------------------------------------------
// Read attributes

TEST_F(Fast5Test, ReadAttributesConvertInstrumentTypes) {
    fw::Read_Info info;
    info.read_id = "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc";
    // 4000000000 exceeds the signed 32-bit maximum of 2147483647, so the attribute must be read
    // through a wider or unsigned type.
    info.read_number = 4000000000LL;  // needs all of u32
    info.scaling_used = 1;
    info.start_mux = 3;
    // 6000000000 exceeds the unsigned 32-bit maximum of 4294967295.
    info.start_time = 6000000000LL;  // beyond 32 bits
    info.duration = 123456;
    info.median_before = 215.25;
    info.abasic_found = 1;
    fw::Fast5_Layout s = fw::single_read(three_events(), {}, info, {}, {});
    yfast5::yFile f(write(s), false);
    auto a = f.get_eventdetection_event_params("000", "");
    EXPECT_EQ(a.read_id, info.read_id);
    EXPECT_EQ(a.read_number, 4000000000LL);
    EXPECT_EQ(a.scaling_used, 1);
    EXPECT_EQ(a.start_mux, 3);
    EXPECT_EQ(a.start_time, 6000000000LL);
    EXPECT_EQ(a.duration, 123456);
    EXPECT_EQ(a.median_before, 215.25);
    EXPECT_EQ(a.abasic_found, 1u);
}

TEST_F(Fast5Test, ReadAttributesOptionalOnesTakeTheirDefaults) {
    fw::Fast5_Layout s = fw::single_read(three_events(), {}, {}, {}, {});
    auto& attrs = s.event_detection->attrs;
    // With these three attributes erased, the reader falls back to its defaults: an empty read_id,
    // -1.0 for median_before and 0 for abasic_found.
    for (const char* n : {"read_id", "median_before", "abasic_found"}) {
        fw::erase_attr(attrs, n);
    }
    // Other spellings are not the optional attributes.
    attrs.push_back({"Read_Id", fw::fixed_str("x")});
    // The trailing space makes this a different attribute name. Together with the case-changed
    // "Read_Id", it shows that names are matched exactly.
    attrs.push_back({"median_before ", fw::f64(3.0)});
    yfast5::yFile f(write(s), false);
    auto a = f.get_eventdetection_event_params("", "");
    EXPECT_EQ(a.read_id, "");
    EXPECT_EQ(a.median_before, -1.0);
    EXPECT_EQ(a.abasic_found, 0u);
    // This 1 is what single_read writes for read_number by default, and required attributes are
    // unaffected by the missing optional ones.
    EXPECT_EQ(a.read_number, 1);
}

TEST_F(Fast5Test, ReadAttributesFailWithoutARequiredOne) {
    const std::vector<std::string> order = {"read_number", "scaling_used", "start_mux",
                                            "start_time", "duration"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Only this one missing, and this one with every later one missing.
        for (bool later_too : {false, true}) {
            fw::Fast5_Layout s = fw::single_read(three_events(), {}, {}, {}, {});
            // As with the channel group, erasing later attributes too does not change which one is
            // named. That shows the read order is the order of the vector above.
            for (std::size_t k = i; k < (later_too ? order.size() : i + 1); ++k) {
                fw::erase_attr(s.event_detection->attrs, order[k]);
            }
            yfast5::yFile f(write(s, "a_" + order[i] + (later_too ? "_on" : "") + ".fast5"), false);
            EXPECT_EQ(
                failure_of([&] { f.get_eventdetection_event_params("000", "Read_1"); }),
                "/Analyses/EventDetection_000/Reads/Read_1/" + order[i] + ": error in H5Dopen");
        }
    }
    // A read group the file lacks: the attribute listing fails.
    fw::Fast5_Layout s = fw::single_read(three_events(), {}, {}, {}, {});
    yfast5::yFile f(write(s, "a_group.fast5"), false);
    // Read_9 is absent, so the failure comes from the attribute listing on the Reads path, before
    // any attribute is read.
    EXPECT_EQ(failure_of([&] { f.get_eventdetection_event_params("000", "Read_9"); }),
              "/Analyses/EventDetection_000/Reads/: group_exists(loc_full_name) or "
              "dataset_exists(loc_full_name)");
}

// ---------------------------------------------------------------------------------------
// The synthetic reads that the example data and end-to-end tests use

TEST_F(Fast5Test, HairpinReadHoldsItsStrandsAndMatchingRawSamples) {
    fw::Hairpin_Params p;
    p.events = 600;
    p.template_events = 250;
    p.samples_per_event = 4;
    p.layout.mean = Stored::f32;
    yfast5::yFile f(write(fw::hairpin_read(p)), false);
    // hairpin_length computes the number of hairpin events from the parameters, and the test pins
    // it at 13 for these values.
    const unsigned h = fw::hairpin_length(p);
    EXPECT_EQ(h, 13u);

    auto ev = f.get_eventdetection_events("000", "");
    ASSERT_EQ(ev.size(), 600u);
    for (unsigned i = 0; i < ev.size(); ++i) {
        // The hairpin events are indices 250 to 262, right after the 250 template events.
        bool hairpin = i >= p.template_events and i < p.template_events + h;
        if (hairpin) {
            // The mean is stored as f32, and 210.0 is exact in float, so exact comparison is
            // possible.
            EXPECT_EQ(ev[i].mean, 210.0) << i;
        } else {
            EXPECT_LT(ev[i].mean, 130.0) << i;
        }
        EXPECT_EQ(ev[i].length, 4) << i;
        // Every event is 4 samples long, so event i starts at sample 4 * i. For example, event 10
        // starts at 40.
        EXPECT_EQ(ev[i].start, 4LL * i) << i;
    }
    auto raw = f.get_raw_samples("");
    // The count is 600 events times 4 samples per event, which gives 2400 samples, matching the
    // duration checked below.
    ASSERT_EQ(raw.size(), 2400u);
    // Each sample lies within the event's spread (plus the 16-bit rounding) of its mean.
    for (unsigned i = 0; i < ev.size(); ++i) {
        for (unsigned k = 0; k < 4; ++k) {
            EXPECT_NEAR(raw[4 * i + k], ev[i].mean, ev[i].stdv + 0.2) << i;
        }
    }
    auto a = f.get_eventdetection_event_params("000", "");
    EXPECT_EQ(a.duration, 2400);
    EXPECT_EQ(f.get_raw_samples_read_name_list(), std::vector<std::string>{"Read_1"});
    EXPECT_EQ(f.file_version(), "1.0");
}

TEST(Fast5Writer, HairpinThatDoesNotFitIsRefused) {
    fw::Hairpin_Params p;
    // With 100 events, 95 template events are refused and 90 are accepted. The limit depends on
    // how many events remain after the template part.
    p.events = 100;
    p.template_events = 95;
    EXPECT_THROW(fw::hairpin_read(p), std::invalid_argument);
    p.template_events = 90;
    EXPECT_NO_THROW(fw::hairpin_read(p));
}

// ---------------------------------------------------------------------------------------
// The stored-signedness query of the HDF5 layer that the raw reader relies on

TEST_F(Fast5Test, SignedIntegerQueryOfEachStoredType) {
    std::string p = path("signs.fast5");
    {
        fw::File w(p);
        w.group("/g");
        struct Row {
            const char* name;
            Stored type;
        } rows[] = {{"i8", Stored::i8},   {"u8", Stored::u8},   {"i16", Stored::i16},
                    {"u16", Stored::u16}, {"i32", Stored::i32}, {"u64", Stored::u64},
                    {"f32", Stored::f32}};
        for (const auto& r : rows) {
            // Each dataset holds the single value 1, which every listed type can store, so only
            // the stored type differs between them.
            w.dataset(std::string("/g/") + r.name, r.type, std::vector<long long>{1});
        }
        w.attr("/g", {"a_i16", fw::i16(-1)});
        w.attr("/g", {"a_u16", fw::u16(1)});
        w.attr("/g", {"a_text", fw::fixed_str("x")});
        // Only i8, i16, i32 and the i16 attribute should report signed. Unsigned types, floats,
        // text, a compound table, a group and paths that do not exist all give false rather than a
        // failure.
        w.table("/g/table", fw::event_columns(three_events()));
    }
    yfast5::yFile f(p, false);
    struct Row {
        std::string name;
        bool want;
    } rows[] = {{"/g/i8", true},      {"/g/u8", false},     {"/g/i16", true},
                {"/g/u16", false},    {"/g/i32", true},     {"/g/u64", false},
                {"/g/f32", false},    {"/g/a_i16", true},   {"/g/a_u16", false},
                {"/g/a_text", false}, {"/g/table", false},  {"/g/missing", false},
                {"/g", false},        {"/nowhere/x", false}};
    for (const auto& r : rows) {
        // Attributes are addressed like children of their group, for example "/g/a_i16".
        EXPECT_EQ(f.is_signed_integer(r.name), r.want) << r.name;
    }
}
