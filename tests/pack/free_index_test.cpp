#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "pack/format.h"
#include "pack/index_check.h"
#include "pack/pack_file.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/free_index_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/pack_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

using packbytes::FreeOnDisk;
using packbytes::PackBytes;

using packbytes::Joined;

using OpenPack = packbytes::IndexedPack;

// The worked example: A 1000/100 free, X 1100/100 allocated, B 1200/50 free, chain A -> B.
PackBytes WorkedExample() {
    PackBytes bytes;
    // The pieces lie back to back from here: A ends at 1100 where X begins, X ends at 1200 where B
    // begins, and B ends at 1250. The last FILE keeps B from being the final chunk of the pack.
    bytes.FillTo(1000);
    bytes.AddFree(100);
    bytes.AddFile(100);
    bytes.AddFree(50);
    bytes.AddFile(50);
    bytes.Chain({1000, 1200});
    return bytes;
}

TEST(FreeIndexTest, WorkedExampleStepByStep) {
    OpenPack open(WorkedExample());
    pack::PackFile& pack = *open.pack;
    open.Expect({{1000, 100}, {1200, 50}});

    // Step 1: X linked in ahead of the header's head; the header still names A.
    {
        storage::ChunkViewRef x = open.Chunk(1100);
        // CreateFreeChunk puts the prefix into the mapped view, and flushing its 16 bytes lets the
        // read from the file below see it.
        pack.CreateFreeChunk(1100, 100, x.data());
        x.Flush(0, 16);
    }
    // The in-memory chain already begins with X while the header still names A. Until the header
    // moves, a walk that starts from it finds only A and B, so X has to be merged away or the
    // header updated.
    EXPECT_EQ(std::vector<uint64_t>(pack::FreeIndexPeer(pack).freeChain.begin(),
                                    pack::FreeIndexPeer(pack).freeChain.end()),
              (std::vector<uint64_t>{1100, 1000, 1200}));
    EXPECT_EQ(pack.FirstFreeOffset(), 1000u);
    const auto xPrefix = packbytes::ReadAt(open.path, 1100, 16);
    EXPECT_EQ(bytes::Load32(xPrefix.data()), 100u);
    EXPECT_EQ(bytes::Load32(xPrefix.data() + 4), pack::kTagFree);
    // X's link names the former head, so the rest of the chain hangs on behind it.
    EXPECT_EQ(bytes::Load64(xPrefix.data() + 8), 1000u);
    // The only disagreement is the header, which the composite operation fixes last.
    const auto problems = pack::CheckFreeIndex(pack);
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(Joined(problems).find("header firstFreeOffset 1000"), std::string::npos)
        << Joined(problems);

    // Step 2: forward B is unlinked (A's link cut on disk), backward X folds into A.
    pack.MergeFreeChunk(1100, 100);
    EXPECT_EQ(pack.FirstFreeOffset(), 1000u);
    open.Expect({{1000, 250}});
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeBySize.count(250), 1u);
    // The map from end to chunk holds a handle into the chain, not an offset, so it has to be
    // dereferenced. The merged chunk ends at 1000 + 250.
    EXPECT_EQ(*pack::FreeIndexPeer(pack).freeByEnd.at(1250), 1000u);
}

// FreeChunk performs the linking, the merging and the header update together, and must reach the
// same state as the separate steps.
TEST(FreeIndexTest, FreeChunkWorkedExampleInOneCall) {
    OpenPack open(WorkedExample());
    open.pack->FreeChunk(open.Chunk(1100));
    open.Expect({{1000, 250}});
}

// One layout and the chain expected after freeing. Each build function must put a FILE of 100
// bytes at 1100, because the test frees that offset without looking for it.
struct FreeCase {
    const char* what;
    std::function<void(PackBytes&)> build;  // the chunk freed is the FILE at 1100
    // Listed from the head of the chain, so the order in which chunks are linked is checked along
    // with their offsets and lengths.
    std::vector<FreeOnDisk> after;
};

TEST(FreeIndexTest, FreeChunkNeighbourCases) {
    const FreeCase cases[] = {
        {"no free neighbours: linked in at the head",
         [](PackBytes& p) {
             // The free chunk ends at 600, well short of 1100, and a FILE follows the freed chunk
             // at 1200. Nothing can merge, so the freed chunk stays at the head in front of 500.
             p.FillTo(500);
             p.AddFree(100);  // 500
             p.FillTo(1100);
             p.AddFile(100);
             p.AddFile(46);
             p.Chain({500});
         },
         {{1100, 100}, {500, 100}}},
        {"between two free chunks: one chunk at the lower one's place",
         [](PackBytes& p) {
             // Here the lower neighbour is not the head. The result stays second in the chain,
             // where 1000 was, with 100 + 100 + 50 = 250 bytes, and the entry for 1200 disappears.
             p.FillTo(700);
             p.AddFree(100);  // 700
             p.FillTo(1000);
             p.AddFree(100);  // 1000
             p.AddFile(100);  // 1100
             p.AddFree(50);   // 1200
             p.AddFile(46);
             p.Chain({700, 1000, 1200});
         },
         {{700, 100}, {1000, 250}}},
        {"directly after the header's head H: merges into H",
         [](PackBytes& p) {
             // The freed chunk starts at 1100 where H ends, so H grows to 200 bytes. Its offset
             // stays the head and the header still names it afterwards.
             p.FillTo(700);
             p.AddFree(100);  // 700
             p.FillTo(1000);
             p.AddFree(100);  // 1000 = H
             p.AddFile(100);  // 1100
             p.AddFile(46);
             p.Chain({1000, 700});
         },
         {{1000, 200}, {700, 100}}},
        {"directly before the header's head H: absorbs H",
         [](PackBytes& p) {
             // Now the head itself lies behind the freed chunk and is swallowed: 100 + 60 = 160
             // bytes at 1100. The header has to move from 1200 to 1100, since no chunk begins at
             // 1200 any more.
             p.FillTo(700);
             p.AddFree(100);  // 700
             p.FillTo(1100);
             p.AddFile(100);  // 1100
             p.AddFree(60);   // 1200 = H
             p.AddFile(46);
             p.Chain({1200, 700});
         },
         {{1100, 160}, {700, 100}}},
        {"before a chunk in the middle of the chain",
         [](PackBytes& p) {
             // 1200 is linked between 1306 and 700, so absorbing it means joining those two. The
             // merged chunk stays at the head, where freeing put it, and does not take over the
             // place of 1200.
             p.FillTo(700);
             p.AddFree(100);  // 700
             p.FillTo(1100);
             p.AddFile(100);  // 1100
             p.AddFree(60);   // 1200
             p.AddFile(46);
             p.AddFree(30);  // 1306
             p.Chain({1306, 1200, 700});
         },
         {{1100, 160}, {1306, 30}, {700, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackBytes bytes;
        c.build(bytes);
        OpenPack open(bytes);
        open.pack->FreeChunk(open.Chunk(1100));
        open.Expect(c.after);
    }
}

// The view is mapped with false, so the free prefix cannot go through it as it stands. FreeChunk
// must accept such a view and still end with the merged chunk on disk.
TEST(FreeIndexTest, FreeChunkAcceptsAReadOnlyView) {
    OpenPack open(WorkedExample());
    open.pack->FreeChunk(storage::ChunkViewRef(open.pack->Storage().MapChunk(1100, false)));
    open.Expect({{1000, 250}});
}

// Two chunks whose combined length passes 4294967295 bytes, in a sparse file.
TEST(FreeIndexTest, MergeNeverOutgrowsAChunkLength) {
    // 4294967295 - 4294967200 leaves 95, so freeing 95 bytes reaches the largest length a 32-bit
    // field can hold, and freeing 100 passes it.
    const uint32_t huge = 4294967200u;
    const struct {
        const char* what;
        bool hugeFirst;  // the huge free chunk lies before the freed one
        uint32_t freedLength;
    } cases[] = {
        {"backward stops", true, 100},
        {"forward stops", false, 100},
        {"forward exactly to the limit", false, 95},
        {"backward exactly to the limit", true, 95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        PackBytes head;  // header and root
        const uint64_t first = head.Size();
        // The two chunks lie back to back in either order. Placing the huge one first tests
        // merging into a lower neighbour, placing it second tests absorbing a higher one.
        const uint64_t hugeAt = c.hugeFirst ? first : first + c.freedLength;
        const uint64_t freedAt = c.hugeFirst ? first + huge : first;
        // The sum is 64-bit because first is. In 32 bits the file size would wrap.
        const uint64_t size = first + huge + c.freedLength + 46;
        PackBytes hugePrefix;
        // Only the 16-byte prefix of each chunk is written and the file stays sparse, so gigabytes
        // of content are never stored. The link at byte 8 remains zero, which ends the chain at
        // the huge chunk.
        hugePrefix.bytes.assign(16, 0);
        hugePrefix.Set32(0, huge);
        hugePrefix.Set32(4, pack::kTagFree);
        PackBytes freed;
        freed.bytes.assign(16, 0);
        freed.Set32(0, c.freedLength);
        freed.Set32(4, pack::kTagFile);
        PackBytes tail;
        tail.bytes.assign(16, 0);
        tail.Set32(0, 46);
        tail.Set32(4, pack::kTagFile);
        // Must come before WriteSparse, which is handed these header bytes.
        head.SetFirstFree(hugeAt);
        packbytes::WriteSparse(path, size,
                               {{0, head.bytes},
                                {hugeAt, hugePrefix.bytes},
                                {freedAt, freed.bytes},
                                {size - 46, tail.bytes}});
        pack::PackFile pack(storage::Utf8ToWide(path), true);
        pack.FreeChunk(
            storage::ChunkViewRef(pack.Storage().MapChunk(static_cast<int64_t>(freedAt), true)));
        // Widening before the addition matters: in 32 bits 4294967200 + 100 would wrap to 4 and
        // look like a permitted merge.
        const bool merged = uint64_t{huge} + c.freedLength <= 0xFFFFFFFFu;
        std::vector<FreeOnDisk> expected;
        if (merged) {
            // Whichever of the two lies lower, the merged chunk starts at the first offset behind
            // the root.
            expected = {{first, static_cast<uint32_t>(huge + c.freedLength)}};
        } else {
            // When the limit forbids merging, both chunks stay separate although they touch, with
            // the freed one linked in ahead.
            expected = {{freedAt, c.freedLength}, {hugeAt, huge}};
        }
        EXPECT_EQ(packbytes::DiskChain(path), expected);
        EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
    }
}

TEST(FreeIndexTest, CreateFreeChunkLimits) {
    OpenPack open(WorkedExample());
    pack::PackFile& pack = *open.pack;
    storage::ChunkViewRef x = open.Chunk(1100);
    {
        fixtures::LogCapture log;
        // 15 bytes cannot hold the 16-byte prefix of length, tag and link. The refusal has to come
        // before anything is written or linked.
        EXPECT_THROW(pack.CreateFreeChunk(1100, 15, x.data()), File::CorruptPackFile);
        EXPECT_EQ(log.lines, std::vector<std::string>{
                                 "Tried to create free chunk at location 1100 of size 15 which is "
                                 "too small"});
    }
    {
        fixtures::LogCapture log;
        storage::ChunkViewRef a = open.Chunk(1000);
        // Caught by hand because the offset carried by the exception is checked too. Linking the
        // same offset twice is refused with a different exception type than a bad size.
        try {
            pack.CreateFreeChunk(1000, 100, a.data());
            ADD_FAILURE() << "accepted";
        } catch (const File::RunReclamation& error) {
            EXPECT_EQ(error.offset, 1000u);
        }
        EXPECT_EQ(log.lines, std::vector<std::string>{
                                 "Tried to create free chunk at location 1000 of size 100 which "
                                 "is already in the free chain"});
    }
    open.Expect({{1000, 100}, {1200, 50}});  // neither failure changed anything

    // 16 bytes is enough for a free chunk: split X into 84 + 16 by hand.
    pack.CreateFreeChunk(1184, 16, x.data() + 84);
    x.Flush(84, 16);
    // CreateFreeChunk leaves the header alone. Without setting and flushing it here, the chain on
    // disk would still begin at 1000 and miss the new chunk.
    pack.SetFirstFreeOffset(1184);
    pack.FlushHeader();
    open.Expect({{1184, 16}, {1000, 100}, {1200, 50}});
}

TEST(FreeIndexTest, RemoveFreeChunkUnlinkCases) {
    const struct {
        const char* what;
        // Reproduces the state in the middle of freeing, where the index's first chunk and the
        // header's head are different.
        bool linkAhead;  // first link X (1100) in ahead of the header's head
        uint64_t removed;
        std::vector<FreeOnDisk> after;
    } cases[] = {
        {"the header's head", false, 1000, {{1200, 50}}},
        {"a chunk after the head", false, 1200, {{1000, 100}}},
        {"the header's head with a chunk linked in ahead", true, 1000, {{1100, 100}, {1200, 50}}},
        {"the chunk linked in ahead", true, 1100, {{1000, 100}, {1200, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenPack open(WorkedExample());
        pack::PackFile& pack = *open.pack;
        if (c.linkAhead) {
            storage::ChunkViewRef x = open.Chunk(1100);
            pack.CreateFreeChunk(1100, 100, x.data());
            x.Flush(0, 16);
        }
        pack.RemoveFreeChunk(c.removed, L"test");
        // With X linked in ahead, the header may still not name the first chunk after the removal.
        // The test then does what the composite operation does last, so that file and index can be
        // compared.
        if (c.linkAhead && pack.FirstFreeOffset() != pack::FreeIndexPeer(pack).freeChain.front()) {
            pack.SetFirstFreeOffset(pack::FreeIndexPeer(pack).freeChain.front());
            pack.FlushHeader();
        }
        open.Expect(c.after);
    }
}

TEST(FreeIndexTest, RemovingTheOnlyFreeChunkEmptiesTheChain) {
    PackBytes bytes;
    const uint64_t only = bytes.AddFree(100);
    bytes.AddFile(46);
    bytes.Chain({only});
    OpenPack open(bytes);
    open.pack->RemoveFreeChunk(only, L"test");
    // An offset of 0 in the header stands for an empty chain.
    EXPECT_EQ(open.pack->FirstFreeOffset(), 0u);
    open.Expect({});
}

// The two free chunks touch but were never merged, and the chain visits the higher one first.
// Address order and chain order thus differ, which shows that a search by end does not lean on the
// links.
PackBytes TwoAdjacentFree() {
    PackBytes bytes;  // the root ends at 78
    bytes.AddRaw(22, "FILE");
    bytes.AddFree(50);  // 100
    bytes.AddFree(50);  // 150
    bytes.AddFile(46);  // 200
    bytes.Chain({150, 100});
    return bytes;
}

// Removes the free chunk that ends at the given offset, then the one ending where that began, and
// so on, and returns where it stopped. From 200 it takes 150 and then 100 and returns 100. Offset
// 190 lies inside a chunk and 246 ends a FILE, so both come back unchanged with nothing removed.
TEST(FreeIndexTest, RemoveFreeChunksEndingAt) {
    const struct {
        uint64_t end;
        uint64_t result;
        std::vector<FreeOnDisk> after;
    } cases[] = {
        {200, 100, {}},
        {150, 100, {{150, 50}}},
        {190, 190, {{150, 50}, {100, 50}}},
        {246, 246, {{150, 50}, {100, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        OpenPack open(TwoAdjacentFree());
        EXPECT_EQ(open.pack->RemoveFreeChunksEndingAt(c.end, L"compact trim"), c.result);
        open.Expect(c.after);
    }
}

TEST(FreeIndexTest, DisagreementsAreLoggedThenThrown) {
    const struct {
        const char* what;
        std::function<void(pack::PackFile&)> act;
        std::string line;
    } cases[] = {
        {"remove an offset that is not free",
         [](pack::PackFile& p) { p.RemoveFreeChunk(1100, L"Allocate"); },
         "Failed to find free chunk begin (Allocate) while removing chunk at 1100"},
        {"remove a chunk whose end entry is missing",
         [](pack::PackFile& p) {
             pack::FreeIndexPeer(p).freeByEnd.erase(1100);
             p.RemoveFreeChunk(1000, L"eof");
         },
         "Failed to find free chunk end (eof) while removing chunk at 1000 of size 100 with end "
         "1100"},
        {"size entry missing",
         [](pack::PackFile& p) {
             pack::FreeIndexPeer(p).freeBySize.erase(pack::FreeIndex::SizeEntry{50, 1200});
             p.RemoveFreeChunk(1200, pack::kMergeFreeChunksStep);
         },
         "Failed to find free chunk of size 50 at location 1200"},
        {"merge a chunk that is not free", [](pack::PackFile& p) { p.MergeFreeChunk(1100, 100); },
         "Attempted to merge a non-existent free chunk at location 1100 with size 100"},
        {"merge with a length the index does not hold",
         [](pack::PackFile& p) { p.MergeFreeChunk(1000, 90); },
         "Attempted to merge a non-existent free chunk at location 1000 with size 90"},
        {"erase a size entry that is not there",
         [](pack::PackFile& p) {
             pack::FreeIndexPeer(p).EraseFreeSizeEntry(77,
                                                       pack::FreeIndexPeer(p).freeChain.begin());
         },
         "Failed to find free chunk of size 77 at location 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenPack open(WorkedExample());
        fixtures::LogCapture log;
        EXPECT_THROW(c.act(*open.pack), File::CorruptPackFile);
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    }
}

TEST(FreeIndexTest, ReadOnlyPackRefusesEveryWriteSilently) {
    OpenPack open(WorkedExample());
    pack::PackFile& pack = *open.pack;
    // Taken before the attempts, so the later comparison covers the whole file and not just the
    // chain.
    const auto before = fixtures::ReadFile(open.path);
    pack.SetWritable(false);
    fixtures::LogCapture log;
    storage::ChunkViewRef x = open.Chunk(1100);
    EXPECT_THROW(pack.CreateFreeChunk(1100, 100, x.data()), File::TriedToWriteReadOnly);
    EXPECT_THROW(pack.RemoveFreeChunk(1000, L"test"), File::TriedToWriteReadOnly);
    EXPECT_THROW(pack.MergeFreeChunk(1000, 100), File::TriedToWriteReadOnly);
    EXPECT_THROW(pack.FreeChunk(x), File::TriedToWriteReadOnly);
    EXPECT_THROW(pack.Allocate(100), File::TriedToWriteReadOnly);
    // A read-only refusal is an ordinary answer and not a sign of corruption, so unlike the
    // disagreements above it leaves no log line.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(fixtures::ReadFile(open.path), before);
    // Checking the chain again once writing is allowed shows that the index in memory did not
    // change either.
    pack.SetWritable(true);
    open.Expect({{1000, 100}, {1200, 50}});
}

TEST(FreeIndexTest, OrderedOffsetsFollowEveryChange) {
    OpenPack open(WorkedExample());
    pack::PackFile& pack = *open.pack;
    pack::FreeIndexPeer(pack).keepFreeOffsetsOrdered = true;
    // The flag was set directly, past the index's own method, so the set is filled only when the
    // index is rebuilt.
    pack.BuildFreeIndex();
    EXPECT_EQ(pack::FreeIndexPeer(pack).orderedFreeOffsets, (std::set<uint64_t>{1000, 1200}));
    pack.FreeChunk(open.Chunk(1100));
    // B's offset has left the set with the merge, and X's offset does not stay in it.
    EXPECT_EQ(pack::FreeIndexPeer(pack).orderedFreeOffsets, (std::set<uint64_t>{1000}));
    open.Expect({{1000, 250}});
    // The request is cut from the front of the 250-byte chunk: 1000 to 1100 is handed out and 150
    // bytes stay free at 1100. The chunk's key changes, so the ordered set must swap 1000 for
    // 1100.
    storage::ChunkViewRef chunk = pack.Allocate(100);
    EXPECT_EQ(pack::FreeIndexPeer(pack).orderedFreeOffsets, (std::set<uint64_t>{1100}));
    open.Expect({{1100, 150}});
}

// Damages one container or the header at a time and expects the checker to name it. Only a
// fragment is matched, because one piece of damage can upset several checks at once.
TEST(FreeIndexTest, CheckFreeIndexReportsDisagreements) {
    const struct {
        const char* what;
        std::function<void(pack::PackFile&)> damage;
        std::string fragment;
    } cases[] = {
        {"length differs", [](pack::PackFile& p) { pack::FreeIndexPeer(p).freeByBegin[1000] = 99; },
         "freeByEnd does not map"},
        {"extra size pair",
         [](pack::PackFile& p) {
             // Offsets are unique, so an extra pair names a chunk of another length.
             pack::FreeIndexPeer(p).freeBySize.emplace(100, 1200);
         },
         "container sizes differ"},
        {"chain order", [](pack::PackFile& p) { pack::FreeIndexPeer(p).freeChain.reverse(); },
         "free chain position 0"},
        {"header", [](pack::PackFile& p) { p.SetFirstFreeOffset(1200); }, "header firstFreeOffset"},
        {"ordered set without the flag",
         [](pack::PackFile& p) { pack::FreeIndexPeer(p).orderedFreeOffsets.insert(1000); },
         "orderedFreeOffsets is kept"},
        {"ordered set out of step",
         [](pack::PackFile& p) { pack::FreeIndexPeer(p).keepFreeOffsetsOrdered = true; },
         "orderedFreeOffsets differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenPack open(WorkedExample());
        c.damage(*open.pack);
        const std::string problems = Joined(pack::CheckFreeIndex(*open.pack));
        EXPECT_NE(problems.find(c.fragment), std::string::npos) << problems;
    }
}

}  // namespace

// The index on its own, without a file: the named operations the repair phases use.
namespace index_only {

using pack::FreeIndex;
using pack::FreeIndexPeer;

// Free chunks at 100 (50 bytes), 150 (30), 180 (20) back to back, and 300 (16) apart, linked
// in that order from the head.
FreeIndex FourChunks() {
    // LinkAtHead puts each new chunk first, so they are entered from the last to the first to make
    // the chain read 100, 150, 180, 300.
    FreeIndex index;
    index.LinkAtHead(300, 16);
    index.LinkAtHead(180, 20);
    index.LinkAtHead(150, 30);
    index.LinkAtHead(100, 50);
    return index;
}

std::vector<uint64_t> PieceOffsets(const pack::FreeRun& run) {
    std::vector<uint64_t> offsets;
    for (const pack::FreePiece& piece : run.pieces) offsets.push_back(piece.offset);
    return offsets;
}

// The run grows while a free chunk begins exactly where the previous one ended, and stops once its
// end lies beyond stopBeyond. With a limit of 160 the end goes 150, then 180, and the walk stops.
// With a limit of 150 the end equals it after the first piece, so one more is taken. An offset
// where no chunk begins gives an empty run of length 0 that still counts as sound.
TEST(FreeIndexClassTest, RunFromTakesTheChunksThatFollowOneAnother) {
    struct Case {
        const char* what;
        uint64_t begin;
        uint64_t stopBeyond;
        std::vector<uint64_t> pieces;
        uint64_t end;
    };
    const Case cases[] = {
        {"whole run", 100, 1000, {100, 150, 180}, 200},
        {"stops after the piece that passes the end", 100, 160, {100, 150}, 180},
        {"a piece ending exactly at the end goes on", 100, 150, {100, 150}, 180},
        {"from the middle", 150, 1000, {150, 180}, 200},
        {"a lone chunk", 300, 1000, {300}, 316},
        {"nothing starts there", 120, 1000, {}, 120},
    };
    const FreeIndex index = FourChunks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pack::FreeRun run = index.RunFrom(c.begin, c.stopBeyond);
        EXPECT_TRUE(run.sound);
        EXPECT_EQ(run.begin, c.begin);
        EXPECT_EQ(run.end, c.end);
        EXPECT_EQ(run.Length(), c.end - c.begin);
        EXPECT_EQ(PieceOffsets(run), c.pieces);
    }
}

TEST(FreeIndexClassTest, RunFromStopsAtAPieceShorterThanAPrefix) {
    // The sound run ends at 200, so the walk meets this entry next. A length of 0 would leave the
    // end at 200 and find the same entry again for ever.
    FreeIndex index = FourChunks();
    // Only a damaged index holds such a length; the walk must neither loop nor take it.
    FreeIndexPeer(index).freeByBegin[200] = 0;
    const pack::FreeRun run = index.RunFrom(100, 1000);
    EXPECT_FALSE(run.sound);
    // The good pieces gathered before the bad one are kept, so a caller has to look at sound and
    // not only at the list.
    EXPECT_EQ(PieceOffsets(run), (std::vector<uint64_t>{100, 150, 180}));
}

// An exact length wins. Otherwise the shortest chunk that leaves at least 46 bytes is taken, and
// equal lengths go to the lowest offset. A request of 55 needs 101 bytes, so the 100-byte chunks
// drop out and 146 is chosen. For the largest request, adding 46 in 32 bits would wrap to 45 and
// make each chunk here seem long enough.
TEST(FreeIndexClassTest, BestFitIsExactOrLeavesTheMinimumRemainder) {
    FreeIndex index;
    index.LinkAtHead(5000, 100);
    index.LinkAtHead(1000, 100);
    index.LinkAtHead(3000, 100);
    index.LinkAtHead(7000, 200);
    index.LinkAtHead(9000, 146);
    struct Case {
        uint32_t length;
        std::optional<uint64_t> found;
    };
    const Case cases[] = {
        {100, 1000},          // exact; the lowest of three, whatever their order of entry
        {146, 9000},          // exact
        {54, 1000},           // 100 leaves exactly 46 over
        {55, 9000},           // 100 would leave 45: the next length that leaves 46
        {154, 7000},          // only 200 leaves room
        {155, std::nullopt},  // none does
        {4294967295u, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(index.BestFit(c.length, pack::kMinimumRemainder), c.found);
    }
}

// Equal lengths reached every way an entry is made: the lowest offset wins whatever came first.
TEST(FreeIndexClassTest, BestFitTakesTheLowestOffsetAmongEqualLengthsHoweverTheyCame) {
    struct Case {
        const char* what;
        std::function<void(FreeIndex&)> build;
        uint32_t request;
        std::optional<uint64_t> found;
    };
    const Case cases[] = {
        {"linked at the head, lowest first",
         [](FreeIndex& i) {
             i.LinkAtHead(200, 100);
             i.LinkAtHead(900, 100);
         },
         100, 200},
        {"walked, highest first",
         [](FreeIndex& i) {
             i.AppendWalked(900, 100);
             i.AppendWalked(500, 100);
             i.AppendWalked(700, 100);
         },
         100, 500},
        {"a resize makes the lowest of the length",
         [](FreeIndex& i) {
             i.LinkAtHead(900, 100);
             i.LinkAtHead(300, 60);
             i.Resize(300, 100);
         },
         100, 300},
        {"a resize away leaves the next lowest",
         [](FreeIndex& i) {
             i.LinkAtHead(900, 100);
             i.LinkAtHead(300, 100);
             i.Resize(300, 160);
         },
         100, 900},
        {"erased and entered again",
         [](FreeIndex& i) {
             i.LinkAtHead(400, 100);
             i.LinkAtHead(800, 100);
             i.Erase(i.Locate(400, L"test"));
             i.LinkAtHead(400, 100);
         },
         100, 400},
        {"a split takes the lowest of the shortest that leaves room",
         [](FreeIndex& i) {
             i.AppendWalked(9000, 146);
             i.AppendWalked(8000, 146);
             i.AppendWalked(100, 145);
             i.AppendWalked(7000, 147);
         },
         100, 8000},
        {"a split ignores lower offsets of a longer length",
         [](FreeIndex& i) {
             i.AppendWalked(9000, 146);
             i.AppendWalked(100, 147);
         },
         100, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreeIndex index;
        c.build(index);
        EXPECT_EQ(index.BestFit(c.request, pack::kMinimumRemainder), c.found);
    }
}

// The best fit as the rule states it, by looking at every chunk.
std::optional<uint64_t> BestFitByHand(const std::map<uint64_t, uint32_t>& chunks,
                                      uint32_t request) {
    std::optional<std::pair<uint32_t, uint64_t>> exact;
    std::optional<std::pair<uint32_t, uint64_t>> larger;
    for (const auto& [offset, length] : chunks) {
        // Pairs compare by length first and then by offset, so the smallest key is the shortest
        // chunk and, among equals, the lowest one.
        const std::pair<uint32_t, uint64_t> key{length, offset};
        if (length == request && (!exact || key < *exact)) exact = key;
        // Both sides are widened so that a request near the 32-bit limit cannot wrap when the
        // remainder is added.
        if (uint64_t{length} >= uint64_t{request} + pack::kMinimumRemainder &&
            (!larger || key < *larger))
            larger = key;
    }
    // An exact match is returned even when a longer chunk lies at a lower offset.
    if (exact) return exact->second;
    if (larger) return larger->second;
    return std::nullopt;
}

TEST(FreeIndexClassTest, BestFitAgreesWithASearchOfEveryChunkOverSeededChanges) {
    std::mt19937 random(11);
    FreeIndex index;
    std::map<uint64_t, uint32_t> chunks;  // offset -> length: what the index should hold
    // Few lengths, so that ties are the rule; offsets spaced so chunks never overlap.
    const auto someLength = [&] { return static_cast<uint32_t>(16 + 10 * (random() % 12)); };
    for (int step = 0; step < 3000; ++step) {
        const uint64_t offset = 1000 * (1 + random() % 200);
        const bool present = chunks.count(offset) != 0;
        switch (random() % 3) {
            case 0:
                if (present) {
                    index.Erase(index.Locate(offset, L"test"));
                    chunks.erase(offset);
                } else {
                    const uint32_t length = someLength();
                    if (random() % 2 == 0) {
                        index.LinkAtHead(offset, length);
                    } else {
                        index.AppendWalked(offset, length);
                    }
                    chunks[offset] = length;
                }
                break;
            case 1:
                if (present) {
                    const uint32_t length = someLength();
                    index.Resize(offset, length);
                    chunks[offset] = length;
                }
                break;
            default: {
                const uint32_t request = static_cast<uint32_t>(1 + random() % 130);
                SCOPED_TRACE(::testing::Message() << "step " << step << " request " << request);
                ASSERT_EQ(index.BestFit(request, pack::kMinimumRemainder),
                          BestFitByHand(chunks, request));
            }
        }
    }
    EXPECT_EQ(FreeIndexPeer(index).freeBySize.size(), chunks.size());
}

TEST(FreeIndexClassTest, TheWalkAppendsInLinkOrderAndNamesTheLastChunk) {
    FreeIndex index = FourChunks();
    index.StartWalk();
    EXPECT_TRUE(index.Empty());
    EXPECT_EQ(index.LastWalked(), 0u);
    index.AppendWalked(300, 16);
    index.AppendWalked(100, 50);
    EXPECT_EQ(index.LastWalked(), 100u);
    EXPECT_EQ(index.Head(), 300u);
    EXPECT_EQ(std::vector<uint64_t>(index.ChainOrder().begin(), index.ChainOrder().end()),
              (std::vector<uint64_t>{300, 100}));
    EXPECT_TRUE(index.Contains(100));
    EXPECT_FALSE(index.Contains(150));
    EXPECT_EQ(index.LengthAt(100), 50u);
    EXPECT_EQ(index.ChunkEndingAt(316), 300u);
    EXPECT_FALSE(index.ChunkEndingAt(200).has_value());
}

TEST(FreeIndexClassTest, OrderedOffsetsAreBuiltWhenAskedForAndDroppedWhenNot) {
    FreeIndex index = FourChunks();
    EXPECT_FALSE(index.KeepsOffsetsOrdered());
    EXPECT_FALSE(index.LowestOffset().has_value());
    // Turning the option on fills the set from the chunks already held. While it is off,
    // LowestOffset answers nothing even though the index is not empty.
    index.KeepOffsetsOrdered(true);
    EXPECT_TRUE(index.KeepsOffsetsOrdered());
    EXPECT_EQ(FreeIndexPeer(index).orderedFreeOffsets, (std::set<uint64_t>{100, 150, 180, 300}));
    index.LinkAtHead(50, 20);
    EXPECT_EQ(index.LowestOffset(), 50u);
    index.Erase(index.Locate(50, L"test"));
    EXPECT_EQ(index.LowestOffset(), 100u);
    // Out of step (as a damaged index could be): asked again, it is built anew.
    FreeIndexPeer(index).orderedFreeOffsets.erase(100);
    index.KeepOffsetsOrdered(true);
    EXPECT_EQ(index.LowestOffset(), 100u);
    index.KeepOffsetsOrdered(false);
    EXPECT_FALSE(index.LowestOffset().has_value());
    EXPECT_TRUE(FreeIndexPeer(index).orderedFreeOffsets.empty());
}

// Locate gathers the head and both neighbours before anything changes, and Erase then works from
// that result. A 0 stands for a missing neighbour, as for the one before 100 and the one after
// 300.
TEST(FreeIndexClassTest, LocateNamesTheNeighboursThatUnlinkingRewrites) {
    struct Case {
        uint64_t offset;
        uint64_t previous;
        uint64_t next;
    };
    // Chain order: 100, 150, 180, 300.
    const Case cases[] = {{100, 0, 150}, {150, 100, 180}, {300, 180, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Each row needs a fresh index, since the erase below would change the neighbours seen by
        // the next row.
        FreeIndex index = FourChunks();
        const FreeIndex::Place place = index.Locate(c.offset, L"test");
        EXPECT_EQ(place.head, 100u);
        EXPECT_EQ(place.previous, c.previous);
        EXPECT_EQ(place.next, c.next);
        index.Erase(place);
        EXPECT_FALSE(index.Contains(c.offset));
        // The chain, size and end entries must each drop from four to three, so that no lookup
        // still leads to the erased chunk.
        EXPECT_EQ(index.Count(), 3u);
        EXPECT_EQ(FreeIndexPeer(index).freeBySize.size(), 3u);
        EXPECT_EQ(FreeIndexPeer(index).freeByEnd.size(), 3u);
    }
}

TEST(FreeIndexClassTest, LocateRefusesWhatTheIndexDoesNotHold) {
    fixtures::LogCapture log;
    FreeIndex index = FourChunks();
    EXPECT_THROW(index.Locate(120, L"probe"), File::CorruptPackFile);
    // 180 + 20 = 200 is the end of that chunk. Its begin is still known, so the second call passes
    // the first lookup and fails at the end.
    FreeIndexPeer(index).freeByEnd.erase(200);
    EXPECT_THROW(index.Locate(180, L"probe"), File::CorruptPackFile);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(
        log.lines[0].find("Failed to find free chunk begin (probe) while removing chunk at 120"),
        std::string::npos)
        << log.lines[0];
    EXPECT_NE(log.lines[1].find("Failed to find free chunk end (probe) while removing chunk at 180 "
                                "of size 20 with end 200"),
              std::string::npos)
        << log.lines[1];
}

// Growing 150 from 30 to 50 bytes moves its end from 180 to 200 and its size entry from 30 to 50,
// beside the one of chunk 100. The new end is also that of chunk 180, and the lookup for 200 now
// answers 150: Resize does not look for overlaps, so its callers must first remove what the chunk
// grows over.
TEST(FreeIndexClassTest, ResizeKeepsTheChainPlaceAndMovesEveryLookup) {
    FreeIndex index = FourChunks();
    index.Resize(150, 50);
    EXPECT_EQ(std::vector<uint64_t>(index.ChainOrder().begin(), index.ChainOrder().end()),
              (std::vector<uint64_t>{100, 150, 180, 300}));
    EXPECT_EQ(index.LengthAt(150), 50u);
    EXPECT_EQ(index.ChunkEndingAt(200), 150u);
    EXPECT_FALSE(index.ChunkEndingAt(180).has_value());
    EXPECT_EQ(FreeIndexPeer(index).freeBySize.count(30), 0u);
    EXPECT_EQ(FreeIndexPeer(index).freeBySize.count(50), 2u);
    EXPECT_THROW(index.Resize(120, 50), File::CorruptPackFile);
}

}  // namespace index_only
