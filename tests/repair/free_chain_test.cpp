// The free-chain check: a sound chain is taken off chunkStarts link by link; the first bad
// link (a loop, a second link to one chunk, a link to anything but an accepted free chunk)
// is cut just before it, in the chunk holding it or, for the header's own link, in memory.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "pack/format.h"
#include "repair/chunk_scan.h"
#include "repair/free_chain_check.h"
#include "tests/support/free_index_peer.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"

namespace {

// The chunk starts left in the working state, as a set to compare.
std::set<uint64_t> StartsLeft(const repair::RepairState& state) {
    // The copy into a set drops the order of chunkStarts, so tests compare which chunks are left
    // and not how they are arranged.
    return {state.chunkStarts.begin(), state.chunkStarts.end()};
}

using fixtures::At;
using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;

// A check that cut nothing logs this as its only line; after a cut the error line stands alone,
// without it.
const std::wstring kDone = L"Checking free chain... done";

// The location is the offset of the chunk that holds the bad link, not the offset the link points
// to; for the header's own link it is 0.
std::wstring ErrorAt(uint64_t at) {
    return L"free chain error at location " + std::to_wstring(at) + L", cutting chain short";
}

// What one check left behind: the fields down to headerFlushed are read while the pack is open,
// the image from the file after it is closed.
struct ChainResult {
    std::vector<std::wstring> lines;
    std::vector<std::wstring> statuses;
    std::list<uint64_t> chain;
    std::set<uint64_t> chunkStartsLeft;
    uint64_t headerFirstFree = 0;  // as mapped
    // Whether a flush of the header's range, bytes 0 to 28, was recorded during the chain check
    // alone.
    bool headerFlushed = false;
    Bytes image;
};

// Runs the chunk scan and then the chain check on one pack. The scan has to come first, because it
// fills chunkStarts and finds the free chunks that a link may lead to. Its lines go to a separate
// progress, so the result holds the chain check's output only.
ChainResult Check(const Bytes& image) {
    OpenPack open(image);
    RunState run;
    RecordingProgress scanProgress;
    repair::ScanChunks(open.pack(), run.state, scanProgress);
    RecordingProgress progress;
    // Drops the flushes recorded up to here, so that headerFlushed cannot report one made by the
    // scan.
    open.storage().flushes.clear();
    repair::CheckFreeChain(open.pack(), run.state, progress);
    ChainResult result;
    result.lines = progress.Lines();
    result.statuses = progress.Statuses();
    result.chain = pack::FreeIndexPeer(open.pack()).freeChain;
    result.chunkStartsLeft = StartsLeft(run.state);
    result.headerFirstFree = open.pack().FirstFreeOffset();
    result.headerFlushed = open.storage().Flushed(0, 28);
    // Chain and offset index must agree: each chained chunk is looked up here, and the size
    // comparison below catches a chunk that is indexed but not on the chain, such as one behind a
    // cut.
    for (uint64_t offset : result.chain) {
        EXPECT_EQ(pack::FreeIndexPeer(open.pack()).freeByBegin.count(offset), 1u) << offset;
    }
    EXPECT_EQ(pack::FreeIndexPeer(open.pack()).freeByBegin.size(), result.chain.size());
    // The free index and the mapped header are read above, while the pack is open; the file is
    // read back only once it is closed.
    open.Close();
    result.image = fixtures::ReadFile(open.path());
    return result;
}

// Returns a list in the order given, because the order of the links is part of what the tests
// check.
std::list<uint64_t> OffsetsOf(const PackBuilder& builder, const std::vector<ChunkId>& chunks) {
    std::list<uint64_t> offsets;
    for (ChunkId chunk : chunks) offsets.push_back(builder.OffsetOf(chunk));
    return offsets;
}

std::set<uint64_t> StartsOf(const PackBuilder& builder, const std::vector<ChunkId>& chunks) {
    std::set<uint64_t> starts;
    for (ChunkId chunk : chunks) starts.insert(static_cast<uint64_t>(builder.OffsetOf(chunk)));
    return starts;
}

// Reads the stored link straight from the file's bytes, independent of the free chain held in
// memory.
uint64_t NextOf(const Bytes& image, uint64_t freeChunk) {
    return fixtures::Load64At(image, freeChunk + pack::free_chunk::kNextFreeOffset);
}

TEST(FreeChainTest, SoundChainIsWalkedInLinkOrderAndTakenOffTheChunkList) {
    PackBuilder builder;
    const ChunkId file = builder.File(builder.Root(), u"f", "x");
    const ChunkId a = builder.Free(40);
    const ChunkId b = builder.Free(16);
    const ChunkId c = builder.Free(100);
    // The link order c, a, b differs from the file order a, b, c, so a chain rebuilt by ascending
    // offset would fail here.
    builder.FreeChain({c, a, b});
    const Bytes image = builder.Build();

    const ChainResult result = Check(image);

    EXPECT_EQ(result.statuses, std::vector<std::wstring>{L"Checking free chain..."});
    EXPECT_EQ(result.lines, std::vector<std::wstring>{kDone});
    EXPECT_EQ(result.chain, OffsetsOf(builder, {c, a, b}));
    EXPECT_EQ(result.chunkStartsLeft, StartsOf(builder, {builder.Root(), file}));
    // A sound chain is only read: no byte of the file may change.
    EXPECT_EQ(result.image, image);
}

TEST(FreeChainTest, EmptyChainChangesNothing) {
    PackBuilder builder;
    const ChunkId unchained = builder.Free(32);
    builder.FreeChain({});
    const Bytes image = builder.Build();

    const ChainResult result = Check(image);

    EXPECT_EQ(result.lines, std::vector<std::wstring>{kDone});
    EXPECT_TRUE(result.chain.empty());
    // Not on the chain: left for the orphan phase.
    EXPECT_EQ(result.chunkStartsLeft, StartsOf(builder, {builder.Root(), unchained}));
    EXPECT_EQ(result.image, image);
}

TEST(FreeChainTest, BadLinkIsCutInTheChunkHoldingIt) {
    struct Case {
        const char* name;
        std::vector<const char*> chain;  // chunk names a, b, c; a repeat closes a loop
        const char* redirect;            // "file": b's link goes into a file's data
        const char* cutAt;               // the chunk whose link becomes 0
        std::vector<const char*> kept;   // the chain afterwards
    };
    // In {a, b, c, b} the link of c leads back to b, which is already on the chain. The link of c
    // becomes 0 and a, b, c all stay, since the fault lies in the link and not in the chunk
    // holding it.
    const Case cases[] = {
        {"loop back to the first", {"a", "b", "a"}, nullptr, "b", {"a", "b"}},
        {"loop onto itself", {"a", "a"}, nullptr, "a", {"a"}},
        {"second link to one chunk", {"a", "b", "c", "b"}, nullptr, "c", {"a", "b", "c"}},
        {"link to a file chunk", {"a", "b"}, "file", "b", {"a", "b"}},
        {"link into the middle of a chunk", {"a", "b"}, "middle", "b", {"a", "b"}},
        {"link to a free prefix inside file data", {"a", "b"}, "inside", "b", {"a", "b"}},
        {"link past the end of the file", {"a", "b"}, "beyond", "b", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        // The file's data holds a well-formed free prefix that no scan accepts as a chunk.
        const std::string fakeFree("\x10\0\0\0FREE\0\0\0\0\0\0\0\0", 16);
        const ChunkId file = builder.File(builder.Root(), u"f", fakeFree);
        const ChunkId a = builder.Free(32);
        const ChunkId b = builder.Free(48);
        const ChunkId cc = builder.Free(64);
        // Any name other than a or b gives cc, so a mistyped name in the table would silently mean
        // the third chunk.
        auto id = [&](const char* name) {
            return std::string(name) == "a" ? a : std::string(name) == "b" ? b : cc;
        };
        std::vector<ChunkId> chain;
        for (const char* name : c.chain) chain.push_back(id(name));
        builder.FreeChain(chain);
        // In the redirected cases b is the last chunk of the chain {a, b}, so its link is replaced
        // and the link from a to b stays sound.
        if (c.redirect != nullptr) {
            const std::string how = c.redirect;
            if (how == "file") builder.NextFree(b, At(file));
            if (how == "middle") builder.NextFree(b, At(a, 8));
            // The target looks like a free chunk but was never accepted by the scan, which shows
            // that a matching prefix alone does not make a link good.
            if (how == "inside") builder.NextFree(b, At(file, 44 + 4));
            if (how == "beyond") builder.NextFree(b, fixtures::Offset(1u << 30));
        }
        const Bytes image = builder.Build();

        const ChainResult result = Check(image);

        // Exactly one line is expected: the walk stops at the first bad link and does not report
        // completion.
        EXPECT_EQ(result.lines, std::vector<std::wstring>{ErrorAt(builder.OffsetOf(id(c.cutAt)))});
        std::vector<ChunkId> kept;
        for (const char* name : c.kept) kept.push_back(id(name));
        EXPECT_EQ(result.chain, OffsetsOf(builder, kept));
        EXPECT_EQ(NextOf(result.image, builder.OffsetOf(id(c.cutAt))), 0u);
        // Every other byte of the file is as it was.
        Bytes expected = image;
        // The cut may change only the eight bytes of the link, 8 bytes into the chunk.
        fixtures::Store64At(expected, builder.OffsetOf(id(c.cutAt)) + 8, 0);
        EXPECT_EQ(result.image, expected);
        // Free chunks behind the cut stay for the orphan phase.
        std::set<uint64_t> left = StartsOf(builder, {builder.Root(), file, a, b, cc});
        // For "loop onto itself" only a is kept, so the root, the file, b and cc must remain in
        // chunkStarts.
        for (ChunkId chunk : kept) left.erase(static_cast<uint64_t>(builder.OffsetOf(chunk)));
        EXPECT_EQ(result.chunkStartsLeft, left);
    }
}

TEST(FreeChainTest, BadHeaderLinkEmptiesTheChainInTheMappedHeaderOnly) {
    struct Case {
        const char* name;
        int how;  // 0: a file chunk, 1: outside the file, 2: mid-chunk
    };
    const Case cases[] = {
        {"header names a file chunk", 0},
        {"header names an offset outside the file", 1},
        {"header names the middle of a free chunk", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId file = builder.File(builder.Root(), u"f", "data");
        const ChunkId a = builder.Free(40);
        const ChunkId b = builder.Free(40);
        if (c.how == 0) builder.HeaderFirstFree(At(file));
        if (c.how == 1) builder.HeaderFirstFree(fixtures::Offset(1u << 20));
        if (c.how == 2) builder.HeaderFirstFree(At(a, 16));
        const Bytes image = builder.Build();

        const ChainResult result = Check(image);

        // No chunk holds this link, so the error names location 0, where the header begins.
        EXPECT_EQ(result.lines, std::vector<std::wstring>{ErrorAt(0)});
        EXPECT_TRUE(result.chain.empty());
        EXPECT_EQ(result.headerFirstFree, 0u);
        // The zero is set in the mapped header, but the check itself requests no flush for it.
        EXPECT_FALSE(result.headerFlushed);
        // Nothing was accepted onto the chain, so both free chunks are still listed along with the
        // root and the file.
        EXPECT_EQ(result.chunkStartsLeft, StartsOf(builder, {builder.Root(), file, a, b}));
    }
}

TEST(FreeChainTest, LinkIntoARegionTheScanCutOffIsCutAtItsHolder) {
    PackBuilder builder;
    const ChunkId a = builder.Free(32);
    const ChunkId b = builder.Free(32);
    builder.FreeChain({a, b});
    // b claims more than the file holds, so the scan cuts the file at b.
    builder.Length(b, 1000);
    const Bytes image = builder.Build();

    // The steps of Check are spelled out here because the file size has to be examined between the
    // scan and the chain check.
    OpenPack open(image);
    RunState run;
    RecordingProgress scanProgress;
    repair::ScanChunks(open.pack(), run.state, scanProgress);
    // The rest depends on this cut: a's link now equals the file size, so it points just past the
    // last byte.
    ASSERT_EQ(open.pack().Storage().FileSize(), static_cast<int64_t>(builder.OffsetOf(b)));
    RecordingProgress progress;
    repair::CheckFreeChain(open.pack(), run.state, progress);

    // The holder a is reported and stays on the chain; only its link to the removed b is zeroed.
    EXPECT_EQ(progress.Lines(), std::vector<std::wstring>{ErrorAt(builder.OffsetOf(a))});
    EXPECT_EQ(pack::FreeIndexPeer(open.pack()).freeChain, OffsetsOf(builder, {a}));
    open.Close();
    EXPECT_EQ(NextOf(fixtures::ReadFile(open.path()), builder.OffsetOf(a)), 0u);
}

}  // namespace
