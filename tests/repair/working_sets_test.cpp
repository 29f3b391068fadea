// The compact working sets of a repair run against the ordered containers they replace: every
// operation of a long, seeded sequence gives the same answer, through the side table's merges,
// erased slots and inserts below the top.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "repair/repair_state.h"
#include "tests/support/repair_fixture.h"

namespace {

using repair::ChunkStartSet;
using repair::OffsetTable;

// The two flags and the weight combine. With movesDown, an even step is a move as long as the
// model holds something; other steps choose between erase and set by eraseWeight. A weight of 0
// therefore means that entries leave only through moves.
struct Pattern {
    const char* name;
    uint64_t keySpace;     // keys are drawn below this
    unsigned eraseWeight;  // of 10 steps
    bool increasingFirst;  // starts with a long increasing fill, as the chunk scan does
    bool movesDown;        // steps erase the highest key and set one lower, as compaction does
};

// Small key spaces make hits, overwrites and re-inserts after an erase common; large ones make
// misses common. The increasing fill ends at 30000 * 28 = 840000, below 1 << 20, so later random
// keys fall both among the filled ones and above them.
const Pattern kPatterns[] = {
    {"random, few keys", 64, 4, false, false},
    {"random, many keys", 20000, 3, false, false},
    {"increasing fill then random", 1u << 20, 3, true, false},
    {"increasing fill then moves down", 1u << 20, 0, true, true},
    {"random then moves down", 50000, 2, false, true},
};

// The entries are compared as a sequence, so the table must list them in ascending key order, as
// the map does. A failed ASSERT leaves this helper but not the test that called it.
void ExpectSameTable(const OffsetTable& table, const std::map<uint64_t, uint32_t>& model) {
    ASSERT_EQ(table.Size(), model.size());
    ASSERT_EQ(table.Empty(), model.empty());
    if (!model.empty()) {
        ASSERT_EQ(table.Highest(), model.rbegin()->first);
    }
    const std::vector<std::pair<uint64_t, uint32_t>> expected(model.begin(), model.end());
    ASSERT_EQ(table.Entries(), expected);
}

TEST(WorkingSetsTest, OffsetTableAnswersAsAnOrderedMap) {
    for (const Pattern& pattern : kPatterns) {
        SCOPED_TRACE(pattern.name);
        // Seeded anew for each pattern, so a pattern's sequence does not depend on the ones before
        // it in the list.
        std::mt19937_64 random(0x5e7u);
        OffsetTable table;
        std::map<uint64_t, uint32_t> model;
        auto key = [&] { return random() % pattern.keySpace; };
        if (pattern.increasingFirst) {
            for (uint64_t k = 0; k < 30000; ++k) {
                table.Set(k * 28 + 28, static_cast<uint32_t>(k));
                model[k * 28 + 28] = static_cast<uint32_t>(k);
            }
        }
        for (int step = 0; step < 40000; ++step) {
            if (pattern.movesDown && !model.empty() && step % 2 == 0) {
                const auto top = std::prev(model.end());
                // Gives a target strictly below the top: with the top at 840000, a drawn key of
                // 1000000 becomes 160000. A top of 0 has nothing below it and would make the
                // remainder divide by zero, so it stays where it is.
                const uint64_t to = top->first == 0 ? 0 : key() % top->first;
                const uint32_t value = top->second;
                ASSERT_EQ(table.Find(top->first), std::optional<uint32_t>(value));
                // The target may already hold an entry. Its value is then overwritten, and
                // together with the erase below the size falls by one.
                table.Set(to, value);
                model[to] = value;
                // When the top is key 0 the target is the same key, and erasing it would remove
                // the entry just written.
                if (to != top->first) {
                    ASSERT_TRUE(table.Erase(top->first));
                    model.erase(top);
                }
            } else if (random() % 10 < pattern.eraseWeight) {
                const uint64_t k = key();
                // Erase must report whether the key was present, so erasing an absent key is an
                // expected case that returns false.
                ASSERT_EQ(table.Erase(k), model.erase(k) == 1) << k;
            } else {
                const uint64_t k = key();
                const auto value = static_cast<uint32_t>(random() % 1000);
                table.Set(k, value);
                model[k] = value;
            }
            const uint64_t probe = key();
            const auto found = model.find(probe);
            ASSERT_EQ(table.Find(probe),
                      found == model.end() ? std::nullopt : std::optional<uint32_t>(found->second));
            ASSERT_EQ(table.Contains(probe), found != model.end());
            ASSERT_EQ(table.Size(), model.size());
            if (!model.empty()) {
                ASSERT_EQ(table.Highest(), model.rbegin()->first);
            }
            // Counting with std::distance walks the map node by node, so this check runs on a
            // sample of steps. As 997 is odd, the samples alternate between even and odd steps and
            // meet both moves and plain operations.
            if (step % 997 == 0) {
                const auto below =
                    static_cast<uint64_t>(std::distance(model.begin(), model.lower_bound(probe)));
                ASSERT_EQ(table.CountBelow(probe), below);
            }
        }
        ExpectSameTable(table, model);
    }
}

TEST(WorkingSetsTest, ChunkStartSetAnswersAsAnOrderedSet) {
    for (const Pattern& pattern : kPatterns) {
        // This loop has no step that moves an entry down, so those patterns would add nothing of
        // their own.
        if (pattern.movesDown) continue;
        SCOPED_TRACE(pattern.name);
        std::mt19937_64 random(0xc0ffeeu);
        ChunkStartSet starts;
        std::set<uint64_t> model;
        if (pattern.increasingFirst) {
            for (uint64_t k = 0; k < 30000; ++k) {
                starts.Insert(k * 28 + 28);
                model.insert(k * 28 + 28);
            }
        }
        for (int step = 0; step < 20000; ++step) {
            const uint64_t k = random() % pattern.keySpace;
            if (random() % 10 < pattern.eraseWeight) {
                ASSERT_EQ(starts.Erase(k), model.erase(k) == 1) << k;
            } else {
                // The key may be present already; the set then ignores it, and the size comparison
                // below shows whether starts does the same.
                starts.Insert(k);
                model.insert(k);
            }
            const uint64_t probe = random() % pattern.keySpace;
            ASSERT_EQ(starts.Contains(probe), model.count(probe) == 1);
            ASSERT_EQ(starts.Size(), model.size());
            ASSERT_EQ(starts.Empty(), model.empty());
        }
        // Copying into a std::set sorts the values, which would hide a wrong iteration order; the
        // is_sorted check covers that.
        EXPECT_EQ(std::set<uint64_t>(starts.begin(), starts.end()), model);
        EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    }
}

// A child holds its parent's cell: when a directory moves onto the old place of another, the
// children of both still find their own parent, and every offset a directory had leads to it.
TEST(WorkingSetsTest, ParentsFollowTheirCellNotAnOldOffset) {
    fixtures::RunState run;
    repair::RepairState& state = run.state;
    const repair::RepairState::Location header = state.LocationAt(0);
    const repair::RepairState::Location a = state.LocationAt(100);
    const repair::RepairState::Location b = state.LocationAt(200);
    EXPECT_NE(a, b);
    EXPECT_EQ(state.LocationAt(100), a);
    state.SetParent(100, header);
    state.SetParent(200, a);
    state.SetParent(1000, a);
    // The parent is given as a cell, not as offset 200, which is what lets 2000 follow its
    // directory through the moves below.
    state.SetParent(2000, b);
    // The directory at 200 moves to 300, then the one at 100 moves onto 200.
    for (const auto& [location, to] : {std::pair{b, uint64_t{300}}, std::pair{a, uint64_t{200}}}) {
        // The old offsets are not erased. b must leave 200 first: when a arrives, this Set
        // replaces b as the cell found at 200, while 300 already leads to b.
        state.directoryLocations.Set(to, location);
        state.MoveLocation(location, to);
    }
    EXPECT_EQ(state.OffsetOf(state.ParentOf(1000)), 200u);
    EXPECT_EQ(state.OffsetOf(state.ParentOf(2000)), 300u);
    EXPECT_EQ(state.OffsetOf(state.ParentOf(100)), 0u);
    // Both the offset a started from and the one it moved to lead to it.
    EXPECT_EQ(state.LocationAt(100), a);
    EXPECT_EQ(state.LocationAt(200), a);
    EXPECT_EQ(state.LocationAt(300), b);
    // An offset that was never given a parent throws instead of yielding some default cell.
    EXPECT_THROW(state.ParentOf(4000), std::out_of_range);
}

}  // namespace
