// The inspection's units: which of the repair's lines are mending lines, what a run of the
// pipeline on a copy reports and where, the copy itself, and the search for intact files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "pack/pack_file.h"
#include "repair/inspection/pack_copy.h"
#include "repair/inspection/pack_inspection.h"
#include "repair/inspection/pack_tree.h"
#include "storage/chunk_storage.h"
#include "storage/text.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

using repair::Phase;
using repair::inspection::InspectionReport;

TEST(InspectionMendingLinesTest, ExactlyTheLinesThatSayTheRepairChangedSomething) {
    using namespace Messages;
    struct Case {
        LocalisedMessage line;
        bool mending;
    };
    const std::vector<Case> cases = {
        {Format(RepairingPackFile, L"x.vrac"), false},
        {FinishedRepairing, false},
        {ScanSpeedNote, false},
        {Format(ChunksValidReclaimed, uint64_t{100}), true},
        {ChunksValidDone, false},
        {Format(ChunksValidTruncating, uint64_t{90}), true},
        {FreeChainDone, false},
        {Format(FreeChainError, uint64_t{212}), true},
        {Format(ScanFoundEntries, uint64_t{3}), false},
        {Format(RepairedDirectories, uint64_t{1}, uint64_t{2}), true},
        {OrphansNoneFound, false},
        {Format(OrphansFreed, uint64_t{3}), true},
        {MergeDone, false},
        {Format(FastCompaction, uint64_t{300}), false},
        {Format(FullCompaction, uint64_t{300}), false},
        {FullCompactionNote, false},
        {Format(CompactionFinished, uint64_t{200}), false},
        {Format(HashRepaired, L"/a/b"), true},
        {HashesInSync, false},
        {HashesRepaired, true},
    };
    for (const Case& c : cases) {
        const std::wstring text = c.line.DefaultText();
        SCOPED_TRACE(storage::WideToUtf8(text));
        EXPECT_EQ(repair::inspection::IsMendingLine(text), c.mending);
    }
    // A name that only resembles a line does not make one.
    EXPECT_FALSE(repair::inspection::IsMendingLine(L"freed 3 orphans"));
}

// The pack written to a file, copied by CopyPack into a scratch file, and the repair run on
// the copy by InspectCopy.
InspectionReport Inspect(const Bytes& image, bool full = false) {
    TempDir dir;
    WriteFile(dir.File("pack.vrac"), image);
    const std::unique_ptr<storage::ChunkStorage> original =
        storage::CreateStorageAlongsideWriters(storage::Utf8ToWide(dir.File("pack.vrac")));
    {
        const std::unique_ptr<storage::ChunkStorage> copy =
            storage::CreateChunkStorage(storage::Utf8ToWide(dir.File("copy.vrac")), true);
        repair::inspection::CopyPack(*original, *copy);
    }
    EXPECT_EQ(ReadFile(dir.File("copy.vrac")), image) << "the copy differs";
    pack::PackFile copy(storage::Utf8ToWide(dir.File("copy.vrac")), false);
    InspectionReport report = repair::inspection::InspectCopy(copy, *original, full, nullptr);
    EXPECT_EQ(ReadFile(dir.File("pack.vrac")), image) << "the pack was changed";
    return report;
}

const repair::inspection::PhaseFindings& In(const InspectionReport& report, Phase phase) {
    for (const auto& findings : report.phases) {
        if (findings.phase == phase) return findings;
    }
    throw std::logic_error("no such phase");
}

TEST(InspectCopyTest, FreeNeighboursAreTidyingNotDamage) {
    PackBuilder b;
    b.File(b.Root(), u"f", "data");
    b.Free(40);
    b.Free(48);
    const InspectionReport report = Inspect(b.Build());
    EXPECT_EQ(report.freeNeighbours, 1u);
    EXPECT_EQ(report.ProblemCount(), 0u);
    EXPECT_FALSE(report.WouldMend());
    EXPECT_EQ(report.sizeAfterCompaction, b.OffsetOf(1) + b.LengthOf(1));
}

TEST(InspectCopyTest, NamesWhereEachPhaseMeetsDamage) {
    PackBuilder b;
    const ChunkId dir = b.Dir(b.Root(), u"d");
    const ChunkId file = b.File(dir, u"f", "payload");
    b.WrongHash(file);
    const ChunkId raw = b.Raw(std::string(40, 'z'));
    const ChunkId free = b.Free(64);
    const ChunkId lost = b.File(PackBuilder::kNoParent, u"lost", "lost data");
    b.NextFree(free, Offset(5));
    b.Entry(dir, Offset(3));
    const Bytes image = b.Build();
    const InspectionReport report = Inspect(image);
    ASSERT_TRUE(report.failure.empty()) << storage::WideToUtf8(report.failure);
    EXPECT_EQ(report.phasesFinished, report.phases.size());

    const auto& scan = In(report, Phase::ChunkScan);
    ASSERT_EQ(scan.problems.size(), 1u);
    EXPECT_EQ(scan.problems[0],
              L"Checking all chunks are valid... reclaimed 40 bytes of corrupt space");
    ASSERT_EQ(scan.details.size(), 1u);
    EXPECT_EQ(scan.details[0], L"damaged run at " + std::to_wstring(b.OffsetOf(raw)) +
                                   L" (40 bytes up to " + std::to_wstring(b.OffsetOf(raw) + 40) +
                                   L"): a repair makes it free space");

    const auto& chain = In(report, Phase::FreeChainCheck);
    ASSERT_EQ(chain.problems.size(), 1u);
    EXPECT_EQ(chain.problems[0], L"free chain error at location " +
                                     std::to_wstring(b.OffsetOf(free)) + L", cutting chain short");

    const auto& tree = In(report, Phase::ContentScan);
    EXPECT_EQ(tree.problems, std::vector<std::wstring>{
                                 L"Repaired 1 broken directories containing 1 broken entries"});
    EXPECT_EQ(tree.details,
              std::vector<std::wstring>{L"/d: an entry leads to 3, outside the pack's chunks"});

    const auto& orphans = In(report, Phase::FreeOrphans);
    const std::wstring lostLine =
        L"orphaned file \"lost\" at " + std::to_wstring(b.OffsetOf(lost)) + L" (" +
        std::to_wstring(b.LengthOf(lost)) + L" bytes): no directory reaches it";
    EXPECT_NE(std::find(orphans.details.begin(), orphans.details.end(), lostLine),
              orphans.details.end());

    const auto& hashes = In(report, Phase::ContentHashes);
    EXPECT_EQ(hashes.problems.front(), L"/d/f hash isn't in sync, repaired");
    EXPECT_TRUE(report.WouldMend());
}

TEST(InspectCopyTest, DamageFromTheFirstChunkToTheEndIsAFailureInTheChunkScan) {
    // No chunk is left that a pack could be made of.
    PackBuilder b;
    const ChunkId raw = b.Raw("gggggggggg");
    const ChunkId f = b.File(b.Root(), u"f", "data");
    b.Order({raw});
    b.Tag(b.Root(), "PDIX");
    b.Tag(f, "FILX");
    const InspectionReport report = Inspect(b.Build());
    EXPECT_FALSE(report.failure.empty());
    EXPECT_EQ(report.phasesFinished, 0u);
    EXPECT_TRUE(report.WouldMend());
}

TEST(InspectCopyTest, AnEmptyPackBecomesANewPackAndNothingElseIsReported) {
    const InspectionReport report = Inspect({});
    ASSERT_TRUE(report.failure.empty()) << storage::WideToUtf8(report.failure);
    const auto& scan = In(report, Phase::ChunkScan);
    EXPECT_EQ(scan.details, std::vector<std::wstring>{L"the pack is 0 bytes long, no whole header: "
                                                      L"a repair makes it a new, empty pack"});
    EXPECT_TRUE(scan.problems.empty());
    EXPECT_EQ(In(report, Phase::ContentHashes).problems,
              std::vector<std::wstring>{L"Checking content hashes... finished repairing hashes"});
    EXPECT_TRUE(report.WouldMend());
}

TEST(FindIntactFilesTest, FindsFilesAtAnyOffsetButNotInsideAnIntactFile) {
    PackBuilder inner;
    const ChunkId nested = inner.File(inner.Root(), u"nested", "nested data");
    const Bytes innerImage = inner.Build();
    const std::string nestedChunk(
        innerImage.begin() + static_cast<long>(inner.OffsetOf(nested)),
        innerImage.begin() + static_cast<long>(inner.OffsetOf(nested) + inner.LengthOf(nested)));

    PackBuilder b;
    const ChunkId carrier = b.File(b.Root(), u"carrier", "head" + nestedChunk + "tail");
    const ChunkId odd = b.Raw("abc");  // what follows lies at an offset no chunk sequence gives
    const ChunkId loose = b.Raw(nestedChunk);
    const ChunkId wrong = b.File(b.Root(), u"wrong", "wrong data");
    b.WrongHash(wrong);
    (void)odd;
    TempDir dir;
    WriteFile(dir.File("p.vrac"), b.Build());
    const std::unique_ptr<storage::ChunkStorage> storage =
        storage::CreateStorageAlongsideWriters(storage::Utf8ToWide(dir.File("p.vrac")));
    const std::vector<repair::inspection::IntactFile> found =
        repair::inspection::FindIntactFiles(*storage);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].offset, b.OffsetOf(carrier));
    EXPECT_EQ(found[0].name, u"carrier");
    EXPECT_EQ(found[1].offset, b.OffsetOf(loose));
    EXPECT_EQ(found[1].name, u"nested");
    EXPECT_EQ(found[1].size, 11u);
}

}  // namespace
}  // namespace fixtures
