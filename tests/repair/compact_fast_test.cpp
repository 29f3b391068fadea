// Fast compaction: the highest chunk moves into a lower free chunk that fits it exactly or
// with room for a remainder, its parent (or the header) follows it, and the free run behind
// the new end is trimmed. Each case is checked on the cut file: sound, the same tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phases.h"
#include "storage/errors.h"
#include "tests/support/fast_compaction_runs.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"
#include "tests/support/sweep_size.h"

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

// --- Batches against the one-at-a-time loop ---

// A pack whose fast compaction moves much: files, directories nested three deep and orphans,
// laid out in a shuffled order with free holes of every size (some exact fits, some with room
// for a remainder, some 1 to 45 bytes too long) scattered among them, and the root anywhere.
Bytes FragmentedPack(uint32_t seed) {
    std::mt19937 random(seed);
    const auto pick = [&](uint32_t low, uint32_t high) {
        return low + static_cast<uint32_t>(random() % (high - low + 1));
    };
    PackBuilder b;
    std::vector<ChunkId> directories = {b.Root()};
    std::vector<ChunkId> order = {b.Root()};
    const uint32_t items = pick(10, 60);
    for (uint32_t i = 0; i < items; ++i) {
        const std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
        const ChunkId parent = directories[random() % directories.size()];
        const uint32_t kind = pick(0, 9);
        if (kind < 2 && directories.size() < 12) {
            const ChunkId dir = b.Dir(parent, name);
            directories.push_back(dir);
            order.push_back(dir);
        } else if (kind == 2) {
            order.push_back(b.File(PackBuilder::kNoParent, name, std::string(pick(1, 200), 'o')));
        } else {
            order.push_back(b.File(parent, name, std::string(pick(1, 300), 'd')));
        }
        if (pick(0, 2) != 0) order.push_back(b.Free(pick(16, 500)));
    }
    // The root and the first chunks stay low now and then; everything else is shuffled.
    std::shuffle(order.begin() + pick(0, 1), order.end(), random);
    b.Order(order);
    return b.Build();
}

void ExpectSameRun(const fixtures::FastCompactionRun& batched,
                   const fixtures::FastCompactionRun& reference) {
    EXPECT_EQ(batched.error, reference.error);
    EXPECT_EQ(batched.newPackSize, reference.newPackSize);
    EXPECT_EQ(batched.calls, reference.calls);
    EXPECT_TRUE(batched.image == reference.image) << "the files differ";
}

const repair::FastCompactionBatch kBatchBounds[] = {
    {},              // the defaults
    {1, 32u << 20},  // a move a batch
    {2, 32u << 20},  // batches end between a directory and its children
    {3, 32u << 20},
    {4096, 1},  // a chunk a batch, by bytes
    {7, 600},
};

TEST(CompactFastBatchesTest, BatchesLeaveTheFileAndCallsOfTheOneAtATimeLoop) {
    uint64_t moved = 0;
    const uint32_t seeds = fixtures::SweepSize(40u, 10u);
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Bytes image = FragmentedPack(seed);
        const fixtures::FastCompactionRun reference =
            fixtures::RepairWithFastCompaction(image, fixtures::OneAtATime());
        ASSERT_EQ(reference.error, "");
        ASSERT_TRUE(fixtures::CheckPack(reference.image).sound);
        if (reference.newPackSize < reference.sizeBefore) ++moved;
        for (const repair::FastCompactionBatch& bounds : kBatchBounds) {
            SCOPED_TRACE("batches of " + std::to_string(bounds.moves) + " moves, " +
                         std::to_string(bounds.bytes) + " bytes");
            ExpectSameRun(fixtures::RepairWithFastCompaction(image, fixtures::Batched(bounds)),
                          reference);
        }
    }
    // Packs that compaction leaves alone would show nothing.
    EXPECT_GE(moved, seeds * 3 / 4);
}

// The cases that batches must get right, each with a move a batch, two, and everything at once.
TEST(CompactFastBatchesTest, DirectoriesChildrenAndTheRootMovedInOneBatch) {
    struct Case {
        const char* what;
        std::function<Bytes()> make;
    };
    const Case cases[] = {
        {"a directory moved before its children",
         [] {
             PackBuilder b;
             const ChunkId h1 = b.Free(200);
             const ChunkId h2 = b.Free(120);
             const ChunkId h3 = b.Free(300);
             const ChunkId x = b.File(b.Root(), u"x", DataFor(100));
             const ChunkId dir = b.Dir(b.Root(), u"dir");
             const ChunkId sub = b.Dir(dir, u"sub");
             const ChunkId y = b.File(sub, u"y", DataFor(110));
             const ChunkId z = b.File(dir, u"z", DataFor(90));
             b.Order({b.Root(), h1, x, h2, h3, y, z, sub, dir});
             return b.Build();
         }},
        {"children moved before their directory",
         [] {
             PackBuilder b;
             const ChunkId h1 = b.Free(400);
             const ChunkId h2 = b.Free(130);
             const ChunkId dir = b.Dir(b.Root(), u"dir");
             const ChunkId y = b.File(dir, u"y", DataFor(80));
             const ChunkId z = b.File(dir, u"z", DataFor(70));
             b.Order({b.Root(), h1, h2, dir, y, z});
             return b.Build();
         }},
        {"the root moves with its children",
         [] {
             PackBuilder b;
             const ChunkId hole = b.Free(600);
             const ChunkId a = b.File(b.Root(), u"a", DataFor(60));
             const ChunkId c = b.File(b.Root(), u"c", DataFor(70));
             const ChunkId dir = b.Dir(b.Root(), u"d");
             const ChunkId e = b.File(dir, u"e", DataFor(50));
             b.Order({hole, a, b.Root(), c, dir, e});
             return b.Build();
         }},
        {"a copy that is the highest chunk again moves again",
         [] {
             PackBuilder b;
             const ChunkId low = b.Free(100 + 50);
             const ChunkId blocker = b.File(b.Root(), u"x", DataFor(60));
             const ChunkId high = b.Free(100);
             const ChunkId moved = b.File(b.Root(), u"z", DataFor(100));
             b.Order({b.Root(), low, blocker, high, moved});
             return b.Build();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = c.make();
        const fixtures::Tree tree = fixtures::CheckPack(image).tree;
        const fixtures::FastCompactionRun reference =
            fixtures::RepairWithFastCompaction(image, fixtures::OneAtATime());
        ASSERT_EQ(reference.error, "");
        const fixtures::PackCheck check = fixtures::CheckPack(reference.image);
        ASSERT_TRUE(check.sound) << check.Describe();
        EXPECT_EQ(check.tree, tree);
        EXPECT_LT(reference.newPackSize, reference.sizeBefore);
        for (const size_t moves : {size_t{1}, size_t{2}, size_t{4096}}) {
            SCOPED_TRACE(std::to_string(moves) + " moves a batch");
            ExpectSameRun(
                fixtures::RepairWithFastCompaction(image, fixtures::Batched({moves, 32u << 20})),
                reference);
        }
    }
}

// Many small chunks behind as many holes: the batches wait a few times, not per move.
TEST(CompactFastBatchesTest, ManyMovesShareAFewWaits) {
    PackBuilder b;
    std::vector<ChunkId> holes;
    std::vector<ChunkId> files;
    for (int i = 0; i < 40; ++i) holes.push_back(b.Free(static_cast<uint32_t>(60 + 2 * i)));
    for (int i = 0; i < 40; ++i) {
        const std::u16string name(1, static_cast<char16_t>(u'A' + i));
        files.push_back(b.File(b.Root(), name, DataFor(static_cast<uint32_t>(60 + 2 * i))));
    }
    // The holes with the first twenty files among them, then the last twenty above them all:
    // each of those finds a hole of its own length.
    std::vector<ChunkId> order = {b.Root()};
    for (size_t i = 0; i < holes.size(); ++i) {
        order.push_back(holes[i]);
        if (i < 20) order.push_back(files[i]);
    }
    order.insert(order.end(), files.begin() + 20, files.end());
    b.Order(order);
    const Bytes image = b.Build();

    const fixtures::FastCompactionRun reference =
        fixtures::RepairWithFastCompaction(image, fixtures::OneAtATime());
    const fixtures::FastCompactionRun batched =
        fixtures::RepairWithFastCompaction(image, fixtures::Batched());
    ExpectSameRun(batched, reference);
    // Twenty files sit above the holes and move, each with its own waits in the reference.
    EXPECT_GE(reference.compactionWaits, 20u * 3u);
    // One batch: the allocations and trims, the copies, the entries.
    EXPECT_LE(batched.compactionWaits, 3u);
}

TEST(CompactFastBatchesTest, AParentThatIsNoDirectoryStopsBothAtTheSameMoveWithTheSameFile) {
    PackBuilder builder;
    const ChunkId hole = builder.Free(300);
    const ChunkId hole2 = builder.Free(200);
    const ChunkId other = builder.File(builder.Root(), u"a", "alpha");
    const ChunkId first = builder.File(builder.Root(), u"y", DataFor(90));
    const ChunkId highest = builder.File(builder.Root(), u"z", DataFor(100));
    builder.Order({builder.Root(), hole, other, hole2, first, highest});
    const Bytes image = builder.Build();
    const uint64_t secondAt = builder.OffsetOf(first);
    const uint64_t otherAt = builder.OffsetOf(other);
    // The working state says the file "a" holds the second chunk to move.
    const auto misled = [&](const fixtures::FastCompaction& compact) -> fixtures::FastCompaction {
        return [=](pack::PackFile& pack, repair::RepairState& state,
                   repair::RepairProgress& progress) {
            state.SetParent(secondAt, state.LocationAt(otherAt));
            compact(pack, state, progress);
        };
    };
    const fixtures::FastCompactionRun reference =
        fixtures::RepairWithFastCompaction(image, misled(fixtures::OneAtATime()));
    ASSERT_NE(reference.error, "");
    EXPECT_NE(reference.calls.find("is not a directory"), std::string::npos) << reference.calls;
    for (const size_t moves : {size_t{1}, size_t{4096}}) {
        SCOPED_TRACE(std::to_string(moves) + " moves a batch");
        ExpectSameRun(fixtures::RepairWithFastCompaction(
                          image, misled(fixtures::Batched({moves, 32u << 20}))),
                      reference);
    }
}

}  // namespace
