// An entry whose child offset names no chunk a child can be (torn by a power loss, or with a
// flipped bit) is pointed again at its chunk where that chunk can be told: the one unreferenced
// file or directory under its name hash, or the lowest of byte-identical copies, the others
// left as orphans. Where the chunk cannot be told, the entry is dropped as before.
#include "repair/entry_relink.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/content_scan.h"
#include "repair/pack_repair.h"
#include "repair/phases.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"

namespace {

using fixtures::At;
using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::Offset;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;

const std::string kData = "the data of x, which a torn entry must not lose";

struct Case {
    std::string name;
    // Lays out the pack; returns the chunk the bad entry should be pointed at, if any, and
    // sets orphans to the chunks the scan must leave unclaimed (the old root among them where
    // the root is rebuilt without the entry).
    std::function<std::optional<ChunkId>(PackBuilder&, std::vector<ChunkId>& orphans)> build;
    std::wstring repairedLine;  // the content scan's second line
    std::string found;          // the path the chunk found again has afterwards
};

uint32_t HashOf(const std::u16string& name) { return pack::EntryNameHash(name); }

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"an offset into the middle of its chunk (a flipped bit)",
                     [](PackBuilder& b, std::vector<ChunkId>&) -> std::optional<ChunkId> {
                         b.File(b.Root(), u"keep", "kept");
                         const ChunkId x = b.File(PackBuilder::kNoParent, u"x", kData);
                         b.Entry(b.Root(), At(x, 32), HashOf(u"x"));
                         return x;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries, 1 of them "
                     L"pointed again at their chunk",
                     "/x"});
    cases.push_back({"a torn offset between two byte-identical copies",
                     [](PackBuilder& b, std::vector<ChunkId>& orphans) -> std::optional<ChunkId> {
                         b.File(b.Root(), u"keep", "kept");
                         const ChunkId low = b.File(PackBuilder::kNoParent, u"x", kData);
                         b.Free(100);
                         const ChunkId high = b.File(PackBuilder::kNoParent, u"x", kData);
                         b.Entry(b.Root(), At(low, 50), HashOf(u"x"));
                         orphans.push_back(high);
                         return low;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries, 1 of them "
                     L"pointed again at their chunk",
                     "/x"});
    cases.push_back({"an offset naming a free chunk on the chain",
                     [](PackBuilder& b, std::vector<ChunkId>&) -> std::optional<ChunkId> {
                         b.File(b.Root(), u"keep", "kept");
                         const ChunkId hole = b.Free(100);
                         const ChunkId x = b.File(PackBuilder::kNoParent, u"x", kData);
                         b.Entry(b.Root(), At(hole), HashOf(u"x"));
                         return x;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries, 1 of them "
                     L"pointed again at their chunk",
                     "/x"});
    // The old copy is still named by the old copy of its directory (a moved directory that
    // fast compaction leaves behind): the copy nobody names is the one to find.
    cases.push_back({"one copy named by a stale directory",
                     [](PackBuilder& b, std::vector<ChunkId>& orphans) -> std::optional<ChunkId> {
                         b.File(b.Root(), u"keep", "kept");
                         const ChunkId stale = b.Dir(PackBuilder::kNoParent, u"old");
                         const ChunkId named = b.File(stale, u"x", kData);
                         const ChunkId x = b.File(PackBuilder::kNoParent, u"x", kData);
                         b.Entry(b.Root(), At(x, 9), HashOf(u"x"));
                         orphans.push_back(stale);
                         orphans.push_back(named);
                         return x;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries, 1 of them "
                     L"pointed again at their chunk",
                     "/x"});
    cases.push_back({"a directory found again, with its children",
                     [](PackBuilder& b, std::vector<ChunkId>&) -> std::optional<ChunkId> {
                         b.File(b.Root(), u"keep", "kept");
                         const ChunkId d = b.Dir(PackBuilder::kNoParent, u"d");
                         b.File(d, u"in", "inside d");
                         b.Entry(b.Root(), At(d, 20), HashOf(u"d"));
                         return d;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries, 1 of them "
                     L"pointed again at their chunk",
                     "/d/in"});
    // The rest are dropped as before: the chunk cannot be told for sure.
    cases.push_back({"copies that differ",
                     [](PackBuilder& b, std::vector<ChunkId>& orphans) -> std::optional<ChunkId> {
                         b.File(b.Root(), u"keep", "kept");
                         const ChunkId one = b.File(PackBuilder::kNoParent, u"x", kData);
                         const ChunkId other = b.File(PackBuilder::kNoParent, u"x", kData + "!");
                         b.Entry(b.Root(), At(one, 50), HashOf(u"x"));
                         orphans = {one, other, b.Root()};
                         return std::nullopt;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries", ""});
    cases.push_back({"no chunk under the name hash",
                     [](PackBuilder& b, std::vector<ChunkId>& orphans) -> std::optional<ChunkId> {
                         b.File(b.Root(), u"keep", "kept");
                         const ChunkId y = b.File(PackBuilder::kNoParent, u"y", kData);
                         b.Entry(b.Root(), At(y, 50), HashOf(u"x"));
                         orphans = {y, b.Root()};
                         return std::nullopt;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries", ""});
    // A directory one of whose children another directory names is a stale or half-written
    // copy of a directory that lives elsewhere.
    cases.push_back({"a directory whose child another directory names",
                     [](PackBuilder& b, std::vector<ChunkId>& orphans) -> std::optional<ChunkId> {
                         const ChunkId d = b.Dir(b.Root(), u"d");
                         const ChunkId f = b.File(d, u"f", "in d");
                         const ChunkId e = b.Dir(PackBuilder::kNoParent, u"e");
                         b.Entry(e, At(f));
                         b.Entry(b.Root(), Offset(7), HashOf(u"e"));
                         orphans = {e, b.Root()};
                         return std::nullopt;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries", ""});
    // An entry naming a claimed chunk is a duplicate, not a torn offset.
    cases.push_back({"an offset naming a claimed chunk",
                     [](PackBuilder& b, std::vector<ChunkId>& orphans) -> std::optional<ChunkId> {
                         const ChunkId keep = b.File(b.Root(), u"keep", "kept");
                         const ChunkId x = b.File(PackBuilder::kNoParent, u"x", kData);
                         b.Entry(b.Root(), At(keep), HashOf(u"x"));
                         orphans = {x, b.Root()};
                         return std::nullopt;
                     },
                     L"Repaired 1 broken directories containing 1 broken entries", ""});
    return cases;
}

TEST(EntryRelinkTest, AnEntryNamingNoChildIsPointedAgainAtItsChunkWhereItCanBeTold) {
    for (const Case& row : Cases()) {
        SCOPED_TRACE(row.name);
        PackBuilder builder;
        std::vector<ChunkId> orphans;
        const std::optional<ChunkId> expected = row.build(builder, orphans);
        const Bytes image = builder.Build();

        // The scan: which chunk the entry names now, and what is left to be freed.
        OpenPack open(image);
        RunState run;
        RecordingProgress progress;
        repair::RunPipelineUpTo(open.pack(), run.state, progress, repair::Phase::ContentScan);
        progress.Clear();
        repair::ScanContents(open.pack(), run.state, progress);
        const std::vector<std::wstring> lines = progress.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], row.repairedLine);
        if (expected) {
            EXPECT_TRUE(run.state.parentOf.Contains(builder.OffsetOf(*expected)));
            EXPECT_EQ(run.state.relinkedEntries, 1u);
        } else {
            EXPECT_EQ(run.state.relinkedEntries, 0u);
        }
        std::set<uint64_t> expectedLeft;
        for (const ChunkId orphan : orphans) expectedLeft.insert(builder.OffsetOf(orphan));
        EXPECT_EQ(std::set<uint64_t>(run.state.chunkStarts.begin(), run.state.chunkStarts.end()),
                  expectedLeft);
        open.Close();

        // The whole repair: a sound pack that still holds x where it was found again.
        OpenPack whole(image);
        RecordingProgress wholeProgress;
        repair::PackRepair(whole.pack(), wholeProgress);
        whole.Close();
        const fixtures::PackCheck check = fixtures::CheckPack(fixtures::ReadFile(whole.path()));
        EXPECT_TRUE(check.sound) << check.Describe();
        if (!row.found.empty()) {
            EXPECT_EQ(check.tree.count(row.found), 1u) << row.found;
        }
    }
}

}  // namespace
