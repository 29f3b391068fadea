// The content scan: which entries survive, which directories are rebuilt or patched in place
// (and flushed), what is left in chunkStarts for the orphan phase, the maps compaction needs,
// and the rules for cycles, chunks too short for their own fields and very deep trees.
#include "repair/content_scan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_scan.h"
#include "repair/free_chain_check.h"
#include "repair/phases.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"

namespace {

// The chunk starts left in the working state, as a set to compare.
std::set<uint64_t> StartsLeft(const repair::RepairState& state) {
    return {state.chunkStarts.begin(), state.chunkStarts.end()};
}

using fixtures::At;
using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;

std::wstring Found(uint64_t entries) {
    return L"Scanning pack contents... found " + std::to_wstring(entries) + L" entries";
}
std::wstring Repaired(uint64_t directories, uint64_t entries) {
    return L"Repaired " + std::to_wstring(directories) + L" broken directories containing " +
           std::to_wstring(entries) + L" broken entries";
}

// The phases before the content scan, as the pipeline runs them.
void Prepare(OpenPack& open, RunState& run) {
    RecordingProgress progress;
    repair::RunPipelineUpTo(open.pack(), run.state, progress, repair::Phase::ContentScan);
    open.storage().flushes.clear();
}

// A pack taken through the phases before the content scan, then through the scan itself.
struct Scanned {
    explicit Scanned(const Bytes& image) : open(image) {
        Prepare(open, run);
        repair::ScanContents(open.pack(), run.state, progress);
    }
    OpenPack open;
    RunState run;
    RecordingProgress progress;
};

uint64_t At64(const PackBuilder& builder, ChunkId chunk) {
    return static_cast<uint64_t>(builder.OffsetOf(chunk));
}

std::set<uint64_t> LocationKeys(const RunState& run) {
    std::set<uint64_t> keys;
    for (const auto& [key, cell] : run.state.directoryLocations.Entries()) {
        EXPECT_EQ(run.state.OffsetOf(cell), key);
        keys.insert(key);
    }
    return keys;
}

// Every reachable chunk's parent, as the offset its location holds now.
std::map<uint64_t, uint64_t> ParentOffsets(const RunState& run) {
    std::map<uint64_t, uint64_t> parents;
    for (const auto& [chunk, location] : run.state.parentOf.Entries()) {
        parents[chunk] = run.state.OffsetOf(location);
    }
    return parents;
}

// The entry offsets of the directory chunk at offset in image.
std::vector<uint64_t> EntriesOf(const Bytes& image, uint64_t offset) {
    const uint32_t nameLength = fixtures::Load32At(image, offset + 8);
    const uint32_t count = fixtures::Load32At(image, offset + 12);
    std::vector<uint64_t> entries;
    for (uint32_t i = 0; i < count; ++i) {
        entries.push_back(fixtures::Load64At(image, offset + 48 + 2 * nameLength + 12 * i + 4));
    }
    return entries;
}

TEST(ContentScanTest, SoundTreeClaimsEverythingAndWritesNothing) {
    PackBuilder builder;
    const ChunkId a = builder.Dir(builder.Root(), u"a");
    const ChunkId x = builder.File(a, u"x", "xx");
    const ChunkId y = builder.File(a, u"y", "yy");
    const ChunkId z = builder.File(builder.Root(), u"z", "zz");
    builder.Free(64);
    const Bytes image = builder.Build();

    Scanned scan(image);
    auto& [open, run, progress] = scan;

    EXPECT_EQ(progress.Lines(), std::vector<std::wstring>{Found(5)});
    EXPECT_EQ(progress.Calls().size(), 1u);
    EXPECT_TRUE(run.state.chunkStarts.Empty());
    const uint64_t root = builder.OffsetOf(builder.Root());
    const std::map<uint64_t, uint64_t> parents{{At64(builder, builder.Root()), 0},
                                               {At64(builder, a), root},
                                               {At64(builder, x), builder.OffsetOf(a)},
                                               {At64(builder, y), builder.OffsetOf(a)},
                                               {At64(builder, z), root}};
    EXPECT_EQ(ParentOffsets(run), parents);
    EXPECT_EQ(run.state.entriesFound, 5u);
    EXPECT_EQ(LocationKeys(run), (std::set<uint64_t>{0, root, builder.OffsetOf(a)}));
    EXPECT_TRUE(open.storage().flushes.empty());
    open.Close();
    EXPECT_EQ(fixtures::ReadFile(open.path()), image);
}

TEST(ContentScanTest, EmptyRootStaysTheRoot) {
    PackBuilder builder;
    builder.Free(32);
    Scanned scan(builder.Build());
    auto& [open, run, progress] = scan;
    EXPECT_EQ(progress.Lines(), std::vector<std::wstring>{Found(1)});
    EXPECT_EQ(open.pack().RootOffset(), builder.OffsetOf(builder.Root()));
}

// A root that loses entries is rebuilt: the header names the new chunk and is flushed; the
// old root and whatever the dropped entries named stay in chunkStarts as orphans.
TEST(ContentScanTest, RootThatLostEntriesIsRebuilt) {
    struct Case {
        const char* name;
        int damage;  // 0: a second entry to a claimed file; 1: an empty subdirectory;
                     // 2: entries at 0 and past the end; 3: an entry at a free chunk
        uint64_t droppedEntries;
        uint64_t found;
    };
    const Case cases[] = {
        {"entry to a chunk another entry claimed", 0, 1, 2},
        {"empty subdirectory", 1, 1, 2},
        {"entries at the header and past the end", 2, 2, 2},
        {"entry at a free chunk", 3, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId f = builder.File(builder.Root(), u"f", "data");
        const ChunkId free = builder.Free(80);
        ChunkId leftOver = 0;
        bool hasLeftOver = false;
        if (c.damage == 0) builder.Entry(builder.Root(), At(f));
        if (c.damage == 1) {
            leftOver = builder.Dir(builder.Root(), u"empty");
            hasLeftOver = true;
        }
        if (c.damage == 2) {
            builder.Entry(builder.Root(), fixtures::Offset(0));
            builder.Entry(builder.Root(), fixtures::Offset(1u << 30));
        }
        if (c.damage == 3) builder.Entry(builder.Root(), At(free));
        const Bytes image = builder.Build();

        Scanned scan(image);
        auto& [open, run, progress] = scan;

        EXPECT_EQ(progress.Lines(),
                  (std::vector<std::wstring>{Found(c.found), Repaired(1, c.droppedEntries)}));
        const uint64_t newRoot = open.pack().RootOffset();
        EXPECT_NE(newRoot, builder.OffsetOf(builder.Root()));
        EXPECT_TRUE(open.storage().Flushed(0, 28));
        std::set<uint64_t> left{At64(builder, builder.Root())};
        if (hasLeftOver) left.insert(At64(builder, leftOver));
        EXPECT_EQ(StartsLeft(run.state), left);
        EXPECT_EQ(run.state.OffsetOf(run.state.ParentOf(At64(builder, f))), newRoot);
        EXPECT_EQ(run.state.OffsetOf(run.state.ParentOf(static_cast<uint64_t>(newRoot))), 0u);
        EXPECT_EQ(LocationKeys(run), (std::set<uint64_t>{0, newRoot}));

        // The rebuilt root: empty name, only the good entry, zero hash, flushed whole.
        const Bytes after = open.Image();
        EXPECT_EQ(fixtures::Load32At(after, newRoot), 50u + 12u);
        EXPECT_EQ(fixtures::Load32At(after, newRoot + 4), pack::kTagPdir);
        EXPECT_EQ(EntriesOf(after, newRoot), std::vector<uint64_t>{builder.OffsetOf(f)});
        for (uint64_t i = 0; i < 32; ++i) EXPECT_EQ(after[newRoot + 16 + i], 0);
        EXPECT_TRUE(open.storage().Flushed(newRoot, 62));
    }
}

TEST(ContentScanTest, DeepBadEntryRebuildsItsDirectoryAndPatchesTheParentInPlace) {
    PackBuilder builder;
    const ChunkId a = builder.Dir(builder.Root(), u"a");
    const ChunkId b = builder.Dir(a, u"b");
    const ChunkId c = builder.File(b, u"c", "ccc");
    builder.Entry(b, fixtures::Offset(0));
    builder.Free(200);
    const Bytes image = builder.Build();

    Scanned scan(image);
    auto& [open, run, progress] = scan;

    EXPECT_EQ(progress.Lines(), (std::vector<std::wstring>{Found(4), Repaired(1, 1)}));
    const Bytes after = open.Image();
    const uint64_t aAt = builder.OffsetOf(a);
    ASSERT_EQ(EntriesOf(after, aAt).size(), 1u);
    const uint64_t newB = EntriesOf(after, aAt)[0];
    EXPECT_NE(newB, builder.OffsetOf(b));
    // The parent is patched and flushed in place, not rebuilt; the root is untouched.
    EXPECT_TRUE(open.storage().Flushed(aAt, builder.LengthOf(a)));
    EXPECT_EQ(open.pack().RootOffset(), builder.OffsetOf(builder.Root()));
    EXPECT_EQ(EntriesOf(after, newB), std::vector<uint64_t>{builder.OffsetOf(c)});
    EXPECT_EQ(fixtures::Load32At(after, newB), 50u + 2u + 12u);
    EXPECT_EQ(run.state.OffsetOf(run.state.ParentOf(static_cast<uint64_t>(newB))), aAt);
    EXPECT_EQ(run.state.OffsetOf(run.state.ParentOf(At64(builder, c))), newB);
    EXPECT_EQ(StartsLeft(run.state), std::set<uint64_t>{At64(builder, b)});
    EXPECT_EQ(LocationKeys(run),
              (std::set<uint64_t>{0, builder.OffsetOf(builder.Root()), aAt, newB}));
}

// Rebuilt with no entries, such a directory would be an empty child that the next run drops
// again; its parent drops it at once, and its old chunk is left to be freed as an orphan.
TEST(ContentScanTest, DirectoryWithOnlyBadEntriesIsDroppedByItsParent) {
    PackBuilder builder;
    const ChunkId d = builder.Dir(builder.Root(), u"dir");
    builder.Entry(d, fixtures::Offset(0));
    builder.Entry(d, fixtures::Offset(5));
    const ChunkId f = builder.File(builder.Root(), u"kept", "data");
    builder.Free(200);
    Scanned scan(builder.Build());
    auto& [open, run, progress] = scan;

    // dir lost both entries, and the root lost its entry for dir and was rebuilt: one
    // directory written anew, three entries dropped.
    EXPECT_EQ(progress.Lines(), (std::vector<std::wstring>{Found(2), Repaired(1, 3)}));
    const Bytes after = open.Image();
    const uint64_t newRoot = open.pack().RootOffset();
    EXPECT_NE(newRoot, builder.OffsetOf(builder.Root()));
    EXPECT_EQ(EntriesOf(after, newRoot), std::vector<uint64_t>{builder.OffsetOf(f)});
    EXPECT_EQ(StartsLeft(run.state),
              (std::set<uint64_t>{At64(builder, builder.Root()), At64(builder, d)}));
}

TEST(ContentScanTest, EntriesLeadingBackIntoTheWalkAreDroppedLikeClaimedOnes) {
    PackBuilder builder;
    const ChunkId a = builder.Dir(builder.Root(), u"a");
    const ChunkId b = builder.Dir(a, u"b");
    const ChunkId f = builder.File(b, u"f", "file");
    builder.Entry(b, At(a));               // back to the parent
    builder.Entry(b, At(builder.Root()));  // back to the root
    builder.Entry(a, At(a));               // onto itself
    builder.Free(400);
    Scanned scan(builder.Build());
    auto& [open, run, progress] = scan;

    // a and b are rebuilt (a for its own entry, b for two), the root is patched in place.
    EXPECT_EQ(progress.Lines(), (std::vector<std::wstring>{Found(4), Repaired(2, 3)}));
    EXPECT_EQ(open.pack().RootOffset(), builder.OffsetOf(builder.Root()));
    EXPECT_EQ(StartsLeft(run.state), (std::set<uint64_t>{At64(builder, a), At64(builder, b)}));
    EXPECT_TRUE(run.state.parentOf.Contains(At64(builder, f)));
}

TEST(ContentScanTest, OldChunkOfARebuiltDirectoryCannotBeClaimedAgain) {
    PackBuilder builder;
    const ChunkId a = builder.Dir(builder.Root(), u"a");
    builder.File(a, u"f", "file");
    builder.Entry(a, fixtures::Offset(0));
    const ChunkId other = builder.Dir(builder.Root(), u"other");
    builder.File(other, u"g", "g");
    builder.Entry(other, At(a));  // a second way into a, walked after a was rebuilt
    builder.Free(400);
    Scanned scan(builder.Build());
    auto& [open, run, progress] = scan;

    // root, a (rebuilt), f, other (rebuilt), g: no second copy of a.
    ASSERT_FALSE(progress.Lines().empty());
    EXPECT_EQ(progress.Lines()[0], Found(5));
    size_t directories = 0;
    for (const auto& [key, cell] : run.state.directoryLocations.Entries()) directories += key != 0;
    EXPECT_EQ(directories, 3u);
}

// Chunks too short for their own name or entry table never reach the content scan through
// the chunk scan; handed to it anyway, they are dropped like an unknown tag.
TEST(ContentScanTest, ChildTooShortForItsOwnFieldsIsDropped) {
    struct Case {
        const char* name;
        bool directory;
        uint32_t field;  // offset of the field made too large
        uint32_t value;
    };
    const Case cases[] = {
        {"file name past its end", false, 8, 200},
        {"file without a name", false, 8, 0},
        {"directory name past its end", true, 8, 0x40000000},
        {"directory entries past its end", true, 12, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId good = builder.File(builder.Root(), u"good", "g");
        ChunkId bad = 0;
        if (c.directory) {
            bad = builder.Dir(builder.Root(), u"bad");
            builder.File(bad, u"inner", "i");
        } else {
            bad = builder.File(builder.Root(), u"bad", "b");
        }
        builder.Free(300);
        const Bytes image = builder.Build();

        OpenPack open(image);
        RunState run;
        RecordingProgress scratch;
        repair::RunPipelineUpTo(open.pack(), run.state, scratch, repair::Phase::ContentScan);
        // Damaged after the chunk scan accepted it, so that no mend of the scan's applies.
        {
            const storage::ChunkViewRef view(
                open.pack().Storage().MapChunk(static_cast<int64_t>(builder.OffsetOf(bad)), true));
            bytes::Store32(view.data() + c.field, c.value);
        }
        RecordingProgress progress;
        repair::ScanContents(open.pack(), run.state, progress);

        EXPECT_EQ(progress.Lines().at(1), Repaired(1, 1));
        EXPECT_FALSE(run.state.parentOf.Contains(At64(builder, bad)));
        EXPECT_TRUE(run.state.parentOf.Contains(At64(builder, good)));
        EXPECT_TRUE(run.state.chunkStarts.Contains(At64(builder, bad)));
    }
}

// A chain of nested directories, each named "d" with one entry, the innermost holding a file;
// written directly so the fixture itself needs no recursion.
Bytes NestedPack(uint32_t depth, bool badEntryAtTheBottom, uint64_t* innermost) {
    const uint32_t dirSize = 48 + 4 + 12;
    const uint32_t bottomSize = dirSize + (badEntryAtTheBottom ? 12 : 0);
    const uint32_t fileSize = 44 + 4 + 1;
    const uint64_t filesAt = 28 + static_cast<uint64_t>(depth - 1) * dirSize + bottomSize;
    Bytes image(filesAt + fileSize + 16 + 4096, 0);
    auto put32 = [&](uint64_t at, uint32_t v) { fixtures::Store32At(image, at, v); };
    auto put64 = [&](uint64_t at, uint64_t v) { fixtures::Store64At(image, at, v); };
    auto tag = [&](uint64_t at, const char* t) {
        for (int i = 0; i < 4; ++i)
            image[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(t[i]);
    };
    put32(0, 28);
    tag(4, "VRAC");
    put32(8, 2);
    put64(12, 28);
    put64(20, filesAt + fileSize);
    const uint32_t nameHash = pack::EntryNameHash(u"d");
    for (uint32_t level = 0; level < depth; ++level) {
        const uint64_t at = 28 + static_cast<uint64_t>(level) * dirSize;
        const bool bottom = level + 1 == depth;
        put32(at, bottom ? bottomSize : dirSize);
        tag(at + 4, "PDIR");
        put32(at + 8, 2);
        put32(at + 12, bottom && badEntryAtTheBottom ? 2 : 1);
        image[at + 48] = 'd';
        const uint64_t entry = at + 52;
        if (bottom) {
            *innermost = at;
            if (badEntryAtTheBottom) {
                put32(entry, 0);
                put64(entry + 4, 0);
            }
            put32(entry + (badEntryAtTheBottom ? 12 : 0), pack::EntryNameHash(u"f"));
            put64(entry + (badEntryAtTheBottom ? 16 : 4), filesAt);
        } else {
            put32(entry, nameHash);
            put64(entry + 4, at + dirSize);
        }
    }
    put32(filesAt, fileSize);
    tag(filesAt + 4, "FILE");
    put32(filesAt + 8, 2);
    image[filesAt + 44] = 'f';
    image[filesAt + 48] = 'x';
    put32(filesAt + fileSize, 16 + 4096);
    tag(filesAt + fileSize + 4, "FREE");
    return image;
}

TEST(ContentScanTest, VeryDeepTreeIsWalkedWithBoundedStackAndViews) {
#ifdef _WIN32
    // A reduced depth: under Wine this walk grows faster than the depth (47 s for 10000
    // levels, 536 s for 100000, which take 17 s natively).
    constexpr uint32_t kDepth = 10000;
#else
    constexpr uint32_t kDepth = 100000;
#endif
    for (bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "bad entry at the bottom" : "sound");
        uint64_t innermost = 0;
        Scanned scan(NestedPack(kDepth, bad, &innermost));
        auto& [open, run, progress] = scan;

        std::vector<std::wstring> expected{Found(kDepth + 1)};
        if (bad) expected.push_back(Repaired(1, 1));
        EXPECT_EQ(progress.Lines(), expected);
        EXPECT_LE(open.storage().mostLiveViews, 6);
        EXPECT_EQ(run.state.directoryLocations.Size(), kDepth + 1u);
        if (bad) {
            // Only the innermost is rebuilt; its parent is patched in place.
            const uint64_t parent = innermost - 64;
            const std::vector<uint64_t> entries = EntriesOf(open.Image(), parent);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_NE(entries[0], innermost);
            EXPECT_TRUE(open.storage().Flushed(parent, 64));
            EXPECT_EQ(StartsLeft(run.state), std::set<uint64_t>{static_cast<uint64_t>(innermost)});
        } else {
            EXPECT_TRUE(run.state.chunkStarts.Empty());
        }
    }
}

}  // namespace

// A directory whose entries are out of name-hash order, or carry a hash that is not their
// child's name hash, loses no child but is rebuilt sorted and with the right hashes: lookups
// by name would miss those children otherwise.
TEST(ContentScanTest, MisfiledEntriesAreRebuiltWithoutLosingAChild) {
    struct Case {
        const char* name;
        bool unsorted;
        bool wrongHash;
    };
    const Case cases[] = {{"unsorted", true, false}, {"wrong name hash", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId d = builder.Dir(builder.Root(), u"dir");
        builder.File(d, u"x", "1");
        const ChunkId y = builder.File(d, u"y", "2");
        const ChunkId z = builder.Dir(d, u"z");
        builder.File(z, u"w", "3");
        if (c.unsorted) builder.UnsortedEntries(d);
        if (c.wrongHash) builder.WrongNameHash(y, 0x12345678);
        builder.Free(300);
        Scanned scan(builder.Build());
        auto& [open, run, progress] = scan;

        EXPECT_EQ(progress.Lines(), (std::vector<std::wstring>{Found(6), Repaired(1, 0)}));
        const fixtures::PackCheck check = fixtures::CheckPack(open.Image());
        for (const char* path : {"/dir/x", "/dir/y", "/dir/z/w"}) {
            EXPECT_EQ(check.tree.count(path), 1u) << path;
        }
        EXPECT_FALSE(check.HasProblem("name hash")) << check.Describe();
        EXPECT_FALSE(check.HasProblem("sorted")) << check.Describe();
    }
}
