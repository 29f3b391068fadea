// Full compaction in batches changes nothing a user or a caller sees. Over every golden pack,
// the seed packs and generated packs with scattered free space (sound, damaged, with deep
// trees and the root behind a hole), a run that slides chunks in batches and one that moves
// them one at a time make the same progress calls (lines, statuses, fractions, in order) and
// leave the same bytes; on the fragmented packs the batches wait for far fewer flushes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/large_pack_generator.h"
#include "fuzz/repair_harness.h"
#include "pack/pack_file.h"
#include "repair/testing_hooks.h"
#include "storage/chunk_storage.h"
#include "storage/text.h"
#include "tests/e2e/golden_cases.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/files.h"
#include "tests/support/generated_packs.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_progress.h"
#include "tests/support/sweep_size.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

struct Outcome {
    std::vector<std::string> calls;
    std::string error;
    Bytes image;
    uint64_t waits = 0;
};

// One full repair of the image on a clock that moves on 37 ms at every read, so that the
// throttled statuses inside the compaction are sent too.
Outcome Repair(const Bytes& image, bool inBatches) {
    TempDir dir;
    const std::string path = dir.File("x.vrac");
    WriteFile(path, image);
    Outcome outcome;
    RecordingProgress progress;
    FaultFileSystem faults;
    try {
        pack::PackFileOptions open;
        open.nativePath = path;
        open.openStorage = storage::ChunkStorageOver(&faults);
        pack::PackFile pack(storage::Utf8ToWide(path), false, open);
        FakeClock clock;
        clock.SetStepPerRead(37);
        RecordingConsole console;
        repair::RepairOptions options;
        options.fullCompaction = true;
        options.clock = &clock;
        options.console = &console;
        repair::testing::RunHooks hooks;
        hooks.referencePaths = !inBatches;
        repair::testing::PackRepair(pack, progress, options, hooks);
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.calls = progress.Flattened(path);
    outcome.image = ReadFile(path);
    outcome.waits = faults.counters().flushes;
    return outcome;
}

void ExpectSameRun(const Outcome& reference, const Outcome& batched) {
    EXPECT_EQ(reference.error, batched.error);
    ExpectSameCalls(reference.calls, batched.calls);
    EXPECT_TRUE(reference.image == batched.image) << "the repaired bytes differ";
}

TEST(SlideBatchesTest, EveryGoldenAndSeedPackEndsAsMovingOneChunkAtATime) {
    int compared = 0;
    for (const auto& [name, make] : GoldenCases()) {
        const Golden golden = make();
        if (!golden.createFile || golden.asDirectory) continue;
        SCOPED_TRACE(name);
        ExpectSameRun(Repair(golden.image, false), Repair(golden.image, true));
        ++compared;
    }
    for (const auto& [name, bytes] : fuzzing::SeedPacks()) {
        SCOPED_TRACE("seed " + name);
        const Bytes image(bytes.begin(), bytes.end());
        ExpectSameRun(Repair(image, false), Repair(image, true));
        ++compared;
    }
    EXPECT_GT(compared, 20);
}

// Small files behind holes of every size: holes shorter than the chunk behind them (shuffles),
// of exactly its length, and long ones that take many chunks in one batch.
bench::PackSpec Fragmented(uint64_t files, uint64_t freeEvery) {
    bench::PackSpec spec;
    spec.topDirectories = 3;
    spec.subDirectories = 4;
    spec.files = files;
    spec.minData = 0;
    spec.maxData = 900;
    spec.freeEvery = freeEvery;
    spec.minFree = 40;
    spec.maxFree = 3000;
    return spec;
}

TEST(SlideBatchesTest, GeneratedFragmentedPacksEndAsMovingOneChunkAtATimeWithFewerWaits) {
    struct Case {
        const char* what;
        bench::PackSpec spec;
    };
    // A quarter of the files where sweeps are reduced: the one-at-a-time reference makes a
    // wait or more a move.
    auto files = [](uint64_t whole) { return fixtures::SweepSize(whole, whole / 4); };
    std::vector<Case> cases;
    cases.push_back({"a hole after every file", Fragmented(files(400), 1)});
    cases.push_back({"a hole after every tenth file", Fragmented(files(1500), 10)});
    {
        bench::PackSpec spec = Fragmented(files(600), 7);
        spec.bigEvery = 97;
        spec.bigData = 70000;  // longer than most runs: shuffled out of the way
        cases.push_back({"big files among small ones", spec});
    }
    {
        bench::PackSpec spec = Fragmented(files(800), 5);
        spec.garbageEvery = 61;
        spec.orphanEvery = 43;
        spec.wrongHashEvery = 17;
        spec.brokenDirectories = 2;
        spec.cutFreeChainHalfway = true;
        cases.push_back({"damaged", spec});
    }
    {
        bench::PackSpec spec = Fragmented(files(500), 3);
        spec.topDirectories = 40;  // directories among the files they hold
        spec.subDirectories = 1;
        cases.push_back({"many small directories", spec});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = GeneratedPack(c.spec);
        const Outcome reference = Repair(image, false);
        EXPECT_EQ(reference.error, "");
        const Outcome batched = Repair(image, true);
        ExpectSameRun(reference, batched);
        EXPECT_LT(batched.waits * 2, reference.waits)
            << "batched " << batched.waits << " waits, one at a time " << reference.waits;
    }
}

// The root and directories behind one long hole, each directory's files right behind it and
// some before it, so that one batch moves a directory with its children and the root.
TEST(SlideBatchesTest, TheRootAndDirectoriesWithTheirChildrenMoveInOneBatch) {
    PackBuilder b;
    const ChunkId hole = b.Free(3000);
    const ChunkId top = b.Dir(b.Root(), u"top");
    const ChunkId early = b.File(top, u"early", std::string(40, 'e'));
    const ChunkId sub = b.Dir(top, u"sub");
    const ChunkId deep = b.File(sub, u"deep", std::string(90, 'p'));
    const ChunkId after = b.File(top, u"after", std::string(70, 'a'));
    const ChunkId gap = b.Free(200);
    const ChunkId loose = b.File(b.Root(), u"loose", std::string(20, 'l'));
    const ChunkId tail = b.File(sub, u"tail", std::string(300, 't'));
    b.Order({hole, early, top, b.Root(), deep, sub, after, gap, loose, tail});
    const Bytes image = b.Build();
    const Outcome reference = Repair(image, false);
    ASSERT_EQ(reference.error, "");
    const Outcome batched = Repair(image, true);
    ExpectSameRun(reference, batched);
    EXPECT_LT(batched.waits, reference.waits);
    const PackCheck check = CheckPack(batched.image);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_EQ(FilesOf(check.tree).size(), 5u);
}

}  // namespace
}  // namespace fixtures
