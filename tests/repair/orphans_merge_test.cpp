// Orphan freeing and free-chunk merging: what becomes free, in which chain order, what is
// left alone, and a merge walk that steps over the header, goes on after a merge, stops at the
// 32-bit limit and cannot stand still on a chunk that claims no length.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phases.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "tests/support/free_index_peer.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_bytes.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;
using packbytes::DiskChain;
using packbytes::FreeOnDisk;

// A pack run through the phases before the orphans, as the pipeline runs them.
struct Rig {
    // The phases need a pack that is already open, so open is built in the initialiser list and
    // the pipeline runs in the body. Statuses and lines from the earlier phases are then cleared,
    // which lets a test compare the recorded output against exact lists.
    explicit Rig(const Bytes& image) : open(image) {
        repair::RunPipelineUpTo(open.pack(), run.state, progress, repair::Phase::FreeOrphans);
        progress.Clear();
        flushesBefore = open.storage().flushes.size();
    }

    OpenPack open;
    RunState run;
    RecordingProgress progress;
    // Number of flushes the storage had recorded once the earlier phases were over. A test
    // compares the current count with it to tell whether the phase under test flushed at all.
    size_t flushesBefore = 0;
};

uint64_t Off(const PackBuilder& builder, ChunkId chunk) { return builder.OffsetOf(chunk); }

TEST(FreeOrphansTest, NoOrphansWritesNothing) {
    PackBuilder builder;
    builder.File(builder.Root(), u"a", "alpha");
    // A chunk that is free and already on the chain must not be counted as an orphan, so the pack
    // holds one beside its reachable file.
    builder.Free(100);
    const Bytes image = builder.Build();
    Rig rig(image);

    repair::FreeOrphans(rig.open.pack(), rig.run.state, rig.progress);

    EXPECT_EQ(rig.progress.Statuses(), std::vector<std::wstring>{L"Freeing orphaned chunks..."});
    EXPECT_EQ(rig.progress.Lines(),
              std::vector<std::wstring>{L"Freeing orphaned chunks... none found"});
    EXPECT_EQ(rig.open.storage().flushes.size(), rig.flushesBefore)
        << "nothing, not even the header";
    // The flush count alone would not show a change to the mapped bytes, so the whole image is
    // compared with the one that was built.
    EXPECT_EQ(rig.open.Image(), image);
}

TEST(FreeOrphansTest, OrphansAreLinkedInAtTheHeadInDescendingOrder) {
    PackBuilder builder;
    builder.File(builder.Root(), u"kept", "kept data");
    const ChunkId head = builder.Free(64);
    // With kNoParent no directory lists the file, which is what makes it an orphan, while "kept"
    // and "between" hang off the root and have to survive.
    const ChunkId first = builder.File(PackBuilder::kNoParent, u"x", "orphan one");
    builder.File(builder.Root(), u"between", "in use");
    const ChunkId third = builder.Dir(PackBuilder::kNoParent, u"lost");
    const ChunkId inside = builder.File(third, u"inside", "under a lost directory");
    const ChunkId second = builder.File(PackBuilder::kNoParent, u"y", "orphan two");
    // File order: first, third (with its child), second; the child of the lost directory is
    // an orphan too, since nothing reachable names it.
    builder.Order({head, first, third, inside, second});
    const Bytes image = builder.Build();
    Rig rig(image);

    repair::FreeOrphans(rig.open.pack(), rig.run.state, rig.progress);

    // Each lost file and directory is named by its own name, in file order.
    EXPECT_EQ(rig.progress.Lines(),
              (std::vector<std::wstring>{L"Freeing orphaned chunks... freed 4 orphans",
                                         L"freed orphaned file x", L"freed orphaned directory lost",
                                         L"freed orphaned file inside", L"freed orphaned file y"}));
    // Typed, each carries its kind, its own name and its place, so a launcher learns which
    // file it lost without reading the text.
    const std::vector<Messages::Problem> problems = rig.progress.Problems();
    // Five problems are one summary plus four named chunks. The assertion stops the test here on
    // another count, because the indexing below would otherwise read past the end of the vector.
    ASSERT_EQ(problems.size(), 5u);
    EXPECT_EQ(problems[0].code, Messages::ProblemCode::OrphansFreed);
    EXPECT_EQ(problems[0].count, 4u);
    const struct {
        Messages::ProblemCode code;
        const char* name;
        ChunkId chunk;
    } named[] = {{Messages::ProblemCode::OrphanedFileFreed, "x", first},
                 {Messages::ProblemCode::OrphanedDirectoryFreed, "lost", third},
                 {Messages::ProblemCode::OrphanedFileFreed, "inside", inside},
                 {Messages::ProblemCode::OrphanedFileFreed, "y", second}};
    for (size_t i = 0; i < std::size(named); ++i) {
        SCOPED_TRACE(named[i].name);
        // Entry 0 is the summary, so the named chunks are shifted by one: "x" at i = 0 is
        // problems[1] and "y" at i = 3 is problems[4].
        const Messages::Problem& problem = problems[i + 1];
        EXPECT_EQ(problem.code, named[i].code);
        EXPECT_EQ(problem.kind, Messages::ProblemKind::Mend);
        EXPECT_EQ(problem.path, std::optional<std::string>(named[i].name));
        EXPECT_EQ(problem.offset, std::optional<uint64_t>(Off(builder, named[i].chunk)));
    }
    const Bytes after = rig.open.Image();
    const std::vector<FreeOnDisk> chain = DiskChain(after);
    // Each freed chunk becomes the new head and points at the former one, so freeing first, third,
    // inside, second leaves the chain reading second, inside, third, first, and then the old head.
    // The five chunks were laid out next to each other, yet each keeps its own entry and length:
    // joining neighbours is left to the merge phase.
    const std::vector<FreeOnDisk> expected = {{Off(builder, second), builder.LengthOf(second)},
                                              {Off(builder, inside), builder.LengthOf(inside)},
                                              {Off(builder, third), builder.LengthOf(third)},
                                              {Off(builder, first), builder.LengthOf(first)},
                                              {Off(builder, head), 64}};
    EXPECT_EQ(chain, expected);
    const pack::PackFile& pack = rig.open.pack();
    // The chain held in memory has to agree with the one on disk, in the same order.
    EXPECT_EQ(
        std::vector<uint64_t>(pack::FreeIndexPeer(pack).freeChain.begin(),
                              pack::FreeIndexPeer(pack).freeChain.end()),
        (std::vector<uint64_t>{Off(builder, second), Off(builder, inside), Off(builder, third),
                               Off(builder, first), Off(builder, head)}));
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.at(Off(builder, third)),
              builder.LengthOf(third));
}

TEST(FreeOrphansTest, FreeChunkCutOffTheChainIsLinkedInAgainWithItsLength) {
    PackBuilder builder;
    builder.File(builder.Root(), u"a", "alpha");
    const ChunkId onChain = builder.Free(80);
    builder.File(builder.Root(), u"b", "beta");
    const ChunkId cutOff = builder.Free(120);
    // The chain names only the first free chunk. The 120-byte one is still marked free in the file
    // but cannot be reached from the head, so it counts as an orphan.
    builder.FreeChain({onChain});
    Rig rig(builder.Build());

    repair::FreeOrphans(rig.open.pack(), rig.run.state, rig.progress);

    // Only the summary line is expected: unlike a lost file or directory, a free chunk has no name
    // to report.
    EXPECT_EQ(rig.progress.Lines(),
              std::vector<std::wstring>{L"Freeing orphaned chunks... freed 1 orphans"});
    EXPECT_EQ(DiskChain(rig.open.Image()),
              (std::vector<FreeOnDisk>{{Off(builder, cutOff), 120}, {Off(builder, onChain), 80}}));
}

// Frees the orphans first, so that they take part in the merge as free chunks, and clears the
// progress again so only the merge's output is left. flushesBefore still dates from before the
// orphans were freed.
struct MergeRig : Rig {
    explicit MergeRig(const Bytes& image) : Rig(image) {
        repair::FreeOrphans(open.pack(), run.state, progress);
        progress.Clear();
    }
    // Kept apart from the constructor so that a test can change the pack between the two phases.
    void Merge() { repair::MergeAllFreeChunks(open.pack(), run.state, progress); }
};

TEST(MergeAllFreeChunksTest, NeighboursMergeAndTheWalkGoesOn) {
    PackBuilder builder;
    const ChunkId a = builder.Free(100);
    builder.Free(60);
    builder.File(builder.Root(), u"f", "between");
    const ChunkId c = builder.Free(50);
    // Lies between the free chunks c and e. Once the constructor of MergeRig has freed it, the
    // three form one run, so the walk has to join twice in a row here after having already merged
    // the pair at a.
    const ChunkId orphan = builder.File(PackBuilder::kNoParent, u"orphan", "freed, then merged");
    const ChunkId e = builder.Free(40);
    builder.File(builder.Root(), u"g", "last");
    const Bytes image = builder.Build();
    MergeRig rig(image);

    rig.Merge();

    EXPECT_EQ(rig.progress.Statuses(), std::vector<std::wstring>{L"Merging free chunks..."});
    EXPECT_EQ(rig.progress.Lines(), std::vector<std::wstring>{L"Merging free chunks... done"});
    const pack::PackFile& pack = rig.open.pack();
    const uint32_t orphanAndNeighbours = 50 + builder.LengthOf(orphan) + 40;
    // The files f and g stay in use and bound the runs, which leaves two chunks: 100 + 60 = 160 at
    // a, and 50 + the orphan's length + 40 at c.
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.size(), 2u);
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.at(Off(builder, a)), 160u);
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.at(Off(builder, c)), orphanAndNeighbours);
    // The index by end must follow the merge too: the run that begins at c now ends where e ended,
    // 40 bytes past e's offset.
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByEnd.count(Off(builder, e) + 40), 1u);
    const Bytes after = rig.open.Image();
    EXPECT_EQ(fixtures::Load32At(after, Off(builder, a)), 160u);
    EXPECT_EQ(fixtures::Load32At(after, Off(builder, c)), orphanAndNeighbours);
    // Sorted by offset because this test fixes which chunks are on the chain and how long they
    // are, not the order in which merging links them.
    auto chain = DiskChain(after);
    std::sort(chain.begin(), chain.end(),
              [](const FreeOnDisk& l, const FreeOnDisk& r) { return l.offset < r.offset; });
    EXPECT_EQ(chain, (std::vector<FreeOnDisk>{{Off(builder, a), 160},
                                              {Off(builder, c), orphanAndNeighbours}}));
}

TEST(MergeAllFreeChunksTest, WalkStartsAtTheHeaderAndStepsOverIt) {
    // The first chunk behind the 28-byte header is free: only a walk that stepped over the
    // header by its length reaches it.
    PackBuilder builder;
    const ChunkId a = builder.Free(30);
    const ChunkId b = builder.Free(20);
    builder.Order({a, b});
    const Bytes image = builder.Build();
    // The test proves nothing unless a really lies directly behind the header, so the layout is
    // checked before the merge runs.
    ASSERT_EQ(Off(builder, a), 28u);
    MergeRig rig(image);

    rig.Merge();

    EXPECT_EQ(pack::FreeIndexPeer(rig.open.pack()).freeByBegin.size(), 1u);
    // 30 + 20 = 50, stored in the prefix of the first chunk, which keeps its offset of 28.
    EXPECT_EQ(fixtures::Load32At(rig.open.Image(), 28), 50u);
}

TEST(MergeAllFreeChunksTest, ChunkThatClaimsNoLengthStopsTheWalk) {
    PackBuilder builder;
    builder.Free(40);
    const ChunkId file = builder.File(builder.Root(), u"f", "data");
    builder.Free(40);
    MergeRig rig(builder.Build());
    // Changed under the repair after the scan: a length of 4 would hold the walk in place.
    {
        // Maps the first 8 bytes of the file's chunk for writing. The inner scope ends the view
        // before the merge starts.
        storage::ChunkViewRef prefix(
            rig.open.pack().Storage().MapRegion(static_cast<int64_t>(Off(builder, file)), 8, true));
        bytes::Store32(prefix.data(), 4);
    }

    EXPECT_THROW(rig.Merge(), File::CorruptPackFile);
    // The exception leaves the phase before its closing "done" line is reported.
    EXPECT_TRUE(rig.progress.Lines().empty());
}

// Writes bytes at an offset of a file, leaving what lies between as a hole.
void WriteAt(const std::string& path, uint64_t offset, const Bytes& bytes) {
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // truncate the file. It also means that the file must already exist.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Builds the 16 bytes that start a free chunk: its 32-bit length and the 64-bit offset of the next
// free chunk, with 0 ending the chain.
Bytes FreePrefix(uint32_t length, uint64_t next) {
    Bytes prefix(16);
    pack::WriteFreePrefix(prefix.data(), length, next);
    return prefix;
}

TEST(MergeAllFreeChunksTest, NeighboursAboveTheLengthLimitStayTwoChunks) {
    // A sparse file of just over 4 GiB: only the prefixes hold blocks.
    constexpr uint32_t kFirst = 0xFFFFFFFFu - 100;
    // The two lengths add up to 4294967195 + 200 = 4294967395, which is 100 more than 32 bits can
    // hold. A merge that added them in 32 bits would wrap round and store a length of 99.
    constexpr uint32_t kSecond = 200;
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    packbytes::PackBytes start;
    const uint64_t first = start.Size();
    const uint64_t second = first + kFirst;
    // The head of the chain is set before the bytes go to disk. The file is then extended to its
    // full size, and the two prefixes are written in place.
    start.SetFirstFree(first);
    fixtures::WriteFile(path, start.bytes);
    std::filesystem::resize_file(path, second + kSecond);
    WriteAt(path, first, FreePrefix(kFirst, second));
    WriteAt(path, second, FreePrefix(kSecond, 0));

    OpenPack open(path);
    RunState run;
    RecordingProgress progress;
    // No earlier phase runs in this test, so the free index is built here from the pack before the
    // merge.
    open.pack().BuildFreeIndex();
    repair::MergeAllFreeChunks(open.pack(), run.state, progress);

    const pack::PackFile& pack = open.pack();
    // Although the chunks touch, both must keep their own entry and their full length, and the
    // phase still ends normally.
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.size(), 2u);
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.at(first), kFirst);
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.at(second), kSecond);
    EXPECT_EQ(progress.Lines(), std::vector<std::wstring>{L"Merging free chunks... done"});
}

}  // namespace
