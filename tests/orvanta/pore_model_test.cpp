/*
 * Checks the three built-in pore model tables and how yPore_Model loads them. Each table is a flat
 * list of 16384 floats, four columns per state for 4096 states. load_from_vector maps state i to
 * entries 4i to 4i+3 as level_mean, level_stdv, sd_mean and sd_stdv. The tests pin each table's
 * name, strand, column ranges and sample states. They build the name-keyed map the way the engine
 * does, and check that loading replaces earlier states, that indexes are bounded, how moves treat
 * the strand, integer truncation and the size assertion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "Builtin_Model.hpp"
#include "yPore_Model.hpp"

namespace {

typedef yPore_Model<float, 6> Model_F;
typedef yPore_Model<int, 6> Model_I;

// The shape every built-in table must keep: per-column ranges and the three pinned states.
struct Builtin_Row {
    const char* name;
    int strand;
    // Smallest and largest value of each of the four columns, taken over all 4096 states.
    float lo[4];
    float hi[4];
    // The four column values of states 0, 1 and 4095, the first two and the last.
    float state0[4];
    float state1[4];
    float state4095[4];
};

// One row per built-in table, in the order of Builtin_Model's names, strands and init_lists
// arrays.
const Builtin_Row builtin_rows[] = {
    {"t.006.ont.model",
     0,
     {40.512417f, 0.457220f, 0.560711f, 0.160188f},
     {74.261238f, 2.162470f, 1.667874f, 0.821802f},
     {62.784241f, 0.841324f, 0.664989f, 0.206892f},
     {58.017544f, 0.664955f, 0.704270f, 0.225492f},
     {43.744415f, 0.947752f, 0.599454f, 0.177074f}},
    {"c.p1.006.ont.model",
     1,
     {41.347767f, 0.557629f, 0.616400f, 0.190717f},
     {75.235329f, 2.611760f, 1.903154f, 1.034680f},
     {63.850361f, 0.935038f, 0.738710f, 0.250211f},
     {58.825626f, 0.902580f, 0.820361f, 0.292821f},
     {44.935799f, 1.206880f, 0.689795f, 0.225775f}},
    {"c.p2.006.ont.model",
     1,
     {40.254173f, 0.519242f, 0.622786f, 0.188100f},
     {81.322426f, 2.197355f, 2.300734f, 1.335612f},
     {64.629639f, 0.833362f, 0.737681f, 0.242484f},
     {62.527649f, 0.635756f, 0.807218f, 0.277567f},
     {44.418697f, 0.617514f, 0.622786f, 0.188100f}},
};

TEST(BuiltinModel, TablesKeepTheirNamesRangesAndPinnedStates) {
    ASSERT_EQ(Builtin_Model::num, 3);
    for (int m = 0; m < 3; ++m) {
        const Builtin_Row& row = builtin_rows[m];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Builtin_Model::names[m], row.name);
        EXPECT_EQ(Builtin_Model::strands[m], row.strand);
        const std::vector<float>& v = Builtin_Model::init_lists[m];
        // 16384 is 4096 states times 4 columns.
        ASSERT_EQ(v.size(), 16384u);
        for (float x : v)
            ASSERT_TRUE(std::isfinite(x));
        for (int c = 0; c < 4; ++c) {
            float lo = v[c], hi = v[c];
            // Column c of every state sits at a stride of 4 from index c, so this visits that
            // column only.
            for (std::size_t i = c; i < v.size(); i += 4) {
                lo = std::min(lo, v[i]);
                hi = std::max(hi, v[i]);
            }
            EXPECT_EQ(lo, row.lo[c]) << "column " << c + 1;
            EXPECT_EQ(hi, row.hi[c]) << "column " << c + 1;
            EXPECT_EQ(v[c], row.state0[c]);
            EXPECT_EQ(v[4 + c], row.state1[c]);
            // Index 4 * 4095 + c is column c of the last state.
            EXPECT_EQ(v[4 * 4095 + c], row.state4095[c]);
        }
    }
}

TEST(BuiltinModel, MapBuiltTheWayTheEngineBuildsIt) {
    Pore_Model_Map<float> models;
    for (int i = 0; i < Builtin_Model::num; ++i) {
        Model_F m;
        m.load_from_vector(Builtin_Model::init_lists[i]);
        m.strand() = Builtin_Model::strands[i];
        models[Builtin_Model::names[i]] = std::move(m);
    }
    ASSERT_EQ(models.size(), 3u);
    std::vector<std::string> order;
    for (const auto& kv : models)
        order.push_back(kv.first);
    // Iteration yields names in ascending order, so both complement tables ("c.") come before the
    // template table ("t.").
    EXPECT_EQ(order, (std::vector<std::string>{"c.p1.006.ont.model", "c.p2.006.ont.model",
                                               "t.006.ont.model"}));
    EXPECT_EQ(models["t.006.ont.model"].strand(), 0);
    EXPECT_EQ(models["c.p1.006.ont.model"].strand(), 1);
    EXPECT_EQ(models["c.p2.006.ont.model"].strand(), 1);
    EXPECT_EQ(models["t.006.ont.model"].state(0).level_mean, 62.784241f);
}

TEST(PoreModel, EmptyModelHasNoStatesAndStrandTwo) {
    Model_F m;
    // A default-constructed model reports strand 2 and has no states, so state(0) throws.
    EXPECT_EQ(m.strand(), 2);
    EXPECT_THROW(m.state(0), std::out_of_range);
}

TEST(PoreModel, LoadReplacesStatesAndBoundsTheIndex) {
    // Each value encodes its index, so a field read back shows where it came from; the second list
    // adds 0.5 to tell it from the first.
    std::vector<float> first(16384), second(16384);
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<float>(i);
        second[i] = static_cast<float>(i) + 0.5f;
    }
    Model_F m;
    m.load_from_vector(first);
    m.load_from_vector(second);
    EXPECT_EQ(m.state(0).level_mean, 0.5f);
    // State 4095 starts at index 16380, so level_mean is 16380.5 and sd_stdv, at 16383, is
    // 16383.5.
    EXPECT_EQ(m.state(4095).level_mean, 16380.5f);
    EXPECT_EQ(m.state(4095).sd_stdv, 16383.5f);
    EXPECT_THROW(m.state(4096), std::out_of_range);

    m.strand() = 1;
    Model_F moved;
    moved = std::move(m);
    // State 1's level_stdv is entry 4 * 1 + 1 = 5, plus 0.5 from the second load.
    EXPECT_EQ(moved.state(1).level_stdv, 5.5f);
    EXPECT_EQ(moved.state(4095).sd_stdv, 16383.5f);
    // The strand is copied, not reset.
    EXPECT_EQ(moved.strand(), 1);
    EXPECT_EQ(m.strand(), 1);
}

TEST(PoreModel, IntegerModelTruncatesTowardZero) {
    Model_I m;
    m.load_from_vector(Builtin_Model::init_lists[0]);
    EXPECT_EQ(m.state(0).level_mean, 62);
    // The built-in state 0 values are 62.78, 0.84, 0.66 and 0.21, which truncate to 62, 0, 0 and
    // 0.
    EXPECT_EQ(m.state(0).level_stdv, 0);
    EXPECT_EQ(m.state(0).sd_mean, 0);
    EXPECT_EQ(m.state(0).sd_stdv, 0);
    for (unsigned i = 0; i < Model_I::n_states; ++i) {
        ASSERT_GE(m.state(i).level_stdv, 0);
        // The template table's level_stdv column runs from 0.457 to 2.162, so every truncated
        // value is 0, 1 or 2.
        ASSERT_LE(m.state(i).level_stdv, 2);
    }
    std::vector<float> neg(16384, -3.7f);
    m.load_from_vector(neg);
    EXPECT_EQ(m.state(7).sd_mean, -3);
}

TEST(PoreModelDeathTest, WrongSizeIsAProgrammingError) {
    Model_F m;
    std::vector<float> short_list(16383);
    // A list one entry short fails the size assertion, whose text the death test matches.
    EXPECT_DEATH(m.load_from_vector(short_list), "v.size\\(\\) == n_states \\* 4");
}

}  // namespace
