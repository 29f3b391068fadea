// Fast compaction: the highest chunk moves into a lower free chunk that fits it exactly or
// with room for a remainder, its parent (or the header) follows it, and the free run behind
// the new end is trimmed. Each case is checked on the cut file: sound, the same tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phases.h"
#include "storage/errors.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;

// File chunks named with one letter: 48 bytes of fixed fields and name, then the data.
std::string DataFor(uint32_t chunkLength) { return std::string(chunkLength - 48, 'd'); }

struct Result {
    uint64_t newPackSize = 0;
    std::vector<std::wstring> lines;
    std::vector<std::wstring> statuses;
    Bytes image;  // cut to newPackSize
    fixtures::PackCheck check;
};

// Runs the phases of a repair up to and including fast compaction and the cut of the file.
Result Compact(const Bytes& image) {
    OpenPack open(image);
    RunState run;
    RecordingProgress progress;
    pack::PackFile& pack = open.pack();
    repair::RunPipelineUpTo(pack, run.state, progress, repair::Phase::Compaction);
    progress.Clear();
    repair::CompactFast(pack, run.state, progress);
    pack.Storage().TruncateFile(run.state.newPackSize);

    Result result;
    result.newPackSize = run.state.newPackSize;
    result.lines = progress.Lines();
    result.statuses = progress.Statuses();
    open.Close();
    result.image = fixtures::ReadFile(open.path());
    result.check = fixtures::CheckPack(result.image);
    return result;
}

std::wstring FastLine(uint64_t size) {
    return L"Current pack file size is " + std::to_wstring(size) + L", performing fast compaction";
}

TEST(CompactFastTest, NoFreeSpaceMovesNothing) {
    PackBuilder builder;
    builder.File(builder.Root(), u"a", "alpha");
    builder.File(builder.Root(), u"b", "beta");
    const Bytes image = builder.Build();

    const Result result = Compact(image);

    EXPECT_EQ(result.newPackSize, image.size());
    EXPECT_EQ(result.image, image);
    EXPECT_EQ(result.lines, std::vector<std::wstring>{FastLine(image.size())});
    EXPECT_EQ(result.statuses, std::vector<std::wstring>{L"Compacting... new pack file size is " +
                                                         std::to_wstring(image.size())});
}

TEST(CompactFastTest, OnlyTrailingFreeSpaceIsCutOff) {
    PackBuilder builder;
    builder.File(builder.Root(), u"a", "alpha");
    const ChunkId tail = builder.Free(300);
    const Bytes image = builder.Build();

    const Result result = Compact(image);

    EXPECT_EQ(result.newPackSize, builder.OffsetOf(tail));
    EXPECT_TRUE(result.check.sound) << result.check.Describe();
    // Only the header changed: the chain is empty now.
    EXPECT_EQ(fixtures::Load64At(result.image, 20), 0u);
    EXPECT_EQ(Bytes(image.begin() + 28, image.begin() + static_cast<long>(builder.OffsetOf(tail))),
              Bytes(result.image.begin() + 28, result.image.end()));
}

TEST(CompactFastTest, HighestChunkMovesIntoAnExactFitOrOneWithRoomForARemainder) {
    // Hole sizes relative to the highest chunk: equal or 46 and more bytes larger fit; 1 to
    // 45 bytes larger cannot take it. The 54-byte chunk below never fits what is left.
    struct Case {
        uint32_t extra;
        bool moves;
    };
    const Case cases[] = {{0, true}, {1, false}, {45, false}, {46, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("hole larger by " + std::to_string(c.extra));
        PackBuilder builder;
        builder.File(builder.Root(), u"a", "alpha");
        const ChunkId hole = builder.Free(100 + c.extra);
        builder.File(builder.Root(), u"m", "middle");
        const ChunkId highest = builder.File(builder.Root(), u"z", DataFor(100));
        const Bytes image = builder.Build();
        const fixtures::Tree tree = fixtures::CheckPack(image).tree;

        const Result result = Compact(image);

        ASSERT_TRUE(result.check.sound) << result.check.Describe();
        EXPECT_EQ(result.check.tree, tree);
        if (c.moves) {
            EXPECT_EQ(result.newPackSize, builder.OffsetOf(highest));
            // The copy sits where the hole began.
            EXPECT_EQ(
                Bytes(result.image.begin() + static_cast<long>(builder.OffsetOf(hole)),
                      result.image.begin() + static_cast<long>(builder.OffsetOf(hole) + 100)),
                Bytes(image.begin() + static_cast<long>(builder.OffsetOf(highest)), image.end()));
        } else {
            EXPECT_EQ(result.newPackSize, image.size());
            EXPECT_EQ(result.image, image);
        }
    }
}

TEST(CompactFastTest, MovingTheRootChangesTheHeader) {
    PackBuilder builder;
    const ChunkId hole = builder.Free(62);  // the root with one entry and an empty name
    const ChunkId file = builder.File(builder.Root(), u"a", "alpha");
    builder.Order({hole, file});
    const Bytes image = builder.Build();
    ASSERT_EQ(builder.LengthOf(builder.Root()), 62u);
    const fixtures::Tree tree = fixtures::CheckPack(image).tree;

    const Result result = Compact(image);

    EXPECT_EQ(fixtures::Load64At(result.image, 12), builder.OffsetOf(hole));
    EXPECT_EQ(result.newPackSize, builder.OffsetOf(builder.Root()));
    EXPECT_TRUE(result.check.sound) << result.check.Describe();
    EXPECT_EQ(result.check.tree, tree);
}

TEST(CompactFastTest, ChildMovedAfterItsDirectoryFindsTheDirectorysNewPlace) {
    PackBuilder builder;
    const ChunkId childHole = builder.Free(80);
    const ChunkId dirHole = builder.Free(64);  // a directory named with one letter, one entry
    const ChunkId dir = builder.Dir(builder.Root(), u"d");
    const ChunkId child = builder.File(dir, u"c", DataFor(80));
    const ChunkId apart = builder.File(builder.Root(), u"x", "keeps the holes apart");
    builder.Order({builder.Root(), childHole, apart, dirHole, child, dir});
    const Bytes image = builder.Build();
    ASSERT_EQ(builder.LengthOf(dir), 64u);
    const fixtures::Tree tree = fixtures::CheckPack(image).tree;

    const Result result = Compact(image);

    ASSERT_TRUE(result.check.sound) << result.check.Describe();
    EXPECT_EQ(result.check.tree, tree);
    EXPECT_EQ(result.newPackSize, builder.OffsetOf(child));
}

TEST(CompactFastTest, ChunkStillHighestAfterAMoveMovesAgain) {
    PackBuilder builder;
    const ChunkId low = builder.Free(100 + 50);  // takes the chunk with a 50-byte remainder
    const ChunkId blocker = builder.File(builder.Root(), u"x", DataFor(60));
    const ChunkId high = builder.Free(100);  // exact fit, but above the blocker
    const ChunkId moved = builder.File(builder.Root(), u"z", DataFor(100));
    builder.Order({builder.Root(), low, blocker, high, moved});
    const Bytes image = builder.Build();
    const fixtures::Tree tree = fixtures::CheckPack(image).tree;

    const Result result = Compact(image);

    ASSERT_TRUE(result.check.sound) << result.check.Describe();
    EXPECT_EQ(result.check.tree, tree);
    // First into the exact fit, then from there into the low hole; the 60-byte chunk finds no
    // place in the 50-byte remainder and ends the compaction.
    EXPECT_EQ(result.newPackSize, builder.OffsetOf(high));
    EXPECT_EQ(fixtures::Load32At(result.image, builder.OffsetOf(low)), 100u);
    EXPECT_EQ(fixtures::Load32At(result.image, builder.OffsetOf(low) + 4), pack::kTagFile);
    EXPECT_EQ(fixtures::Load32At(result.image, builder.OffsetOf(low) + 100), 50u);
}

TEST(CompactFastTest, ParentThatIsNotADirectoryIsACriticalFailure) {
    PackBuilder builder;
    const ChunkId hole = builder.Free(100);
    const ChunkId other = builder.File(builder.Root(), u"a", "alpha");
    const ChunkId highest = builder.File(builder.Root(), u"z", DataFor(100));
    builder.Order({builder.Root(), hole, other, highest});
    OpenPack open(builder.Build());
    RunState run;
    RecordingProgress progress;
    pack::PackFile& pack = open.pack();
    repair::ScanChunks(pack, run.state, progress);
    repair::CheckFreeChain(pack, run.state, progress);
    pack.BuildFreeIndex();
    repair::ScanContents(pack, run.state, progress);
    progress.Clear();
    // The working state says the file "a" holds the highest chunk.
    const auto highestAt = static_cast<uint64_t>(builder.OffsetOf(highest));
    run.state.SetParent(highestAt, run.state.LocationAt(builder.OffsetOf(other)));
    run.state.newPackSize = static_cast<uint64_t>(pack.Storage().FileSize());

    EXPECT_THROW(repair::CompactFast(pack, run.state, progress), File::CorruptPackFile);
    const std::vector<std::wstring> lines = progress.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], L"Critical failure: Parent for " + std::to_wstring(highestAt) +
                            L" at location " + std::to_wstring(builder.OffsetOf(other)) +
                            L" is not a directory");
}

}  // namespace
