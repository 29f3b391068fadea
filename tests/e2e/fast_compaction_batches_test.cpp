// The golden packs repaired with fast compaction in batches and one move at a time: the same
// file, the same progress calls and the same error, whatever the batches' bounds.
#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <string>

#include "tests/e2e/golden_cases.h"
#include "tests/support/fast_compaction_runs.h"

namespace fixtures {
namespace {

TEST(FastCompactionBatchesGoldenTest, EveryGoldenPackGivesTheRunOfTheOneAtATimeLoop) {
    size_t compared = 0;
    size_t moved = 0;
    for (const auto& [name, make] : GoldenCases()) {
        const Golden golden = make();
        // Rows without a pack file of their own, or for the other compaction, compact nothing.
        if (!golden.createFile || golden.asDirectory || golden.full) continue;
        SCOPED_TRACE(name);
        const FastCompactionRun reference = RepairWithFastCompaction(golden.image, OneAtATime());
        if (reference.newPackSize < reference.sizeBefore) ++moved;
        for (const size_t moves : {size_t{1}, size_t{3}, size_t{4096}}) {
            SCOPED_TRACE(std::to_string(moves) + " moves a batch");
            const FastCompactionRun batched =
                RepairWithFastCompaction(golden.image, Batched({moves, 32u << 20}));
            EXPECT_EQ(batched.error, reference.error);
            EXPECT_EQ(batched.calls, reference.calls);
            EXPECT_TRUE(batched.image == reference.image) << "the files differ";
        }
        ++compared;
    }
    EXPECT_GE(compared, 10u);
    EXPECT_GE(moved, 3u);
    std::cout << "[ goldens ] " << compared << " packs compared, " << moved
              << " with chunks moved\n";
}

}  // namespace
}  // namespace fixtures
