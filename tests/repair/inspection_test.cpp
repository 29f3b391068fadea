// The inspection's units: which of the repair's lines are mending lines, what a run of the
// pipeline on a copy reports and where, the copy itself, and the search for intact files.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "messages/problems.h"
#include "pack/pack_file.h"
#include "repair/inspection/pack_copy.h"
#include "repair/inspection/pack_inspection.h"
#include "repair/inspection/pack_tree.h"
#include "repair/pack_repair.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/overlay_chunk_storage.h"
#include "storage/text.h"
#include "tests/support/files.h"
#include "tests/support/generated_packs.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_progress.h"
#include "tests/support/sweep_size.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

using repair::Phase;
using repair::inspection::InspectionReport;

TEST(InspectionMendingLinesTest, ExactlyTheLinesThatSayTheRepairChangedSomething) {
    using Messages::Problem;
    using Code = Messages::ProblemCode;
    struct Case {
        Problem line;
        bool mending;
        bool onePlace = false;  // a problem of its own wherever it is printed
    };
    const std::vector<Case> cases = {
        {Problem(Code::RepairingPackFile).WithPath(L"x.vrac"), false},
        {Problem(Code::FinishedRepairing), false},
        {Problem(Code::ScanSpeedNote), false},
        {Problem(Code::ChunksValidReclaimed).WithLength(100), true},
        {Problem(Code::ChunksValidDone), false},
        {Problem(Code::ChunksValidTruncating).WithOffset(90), true},
        {Problem(Code::FreeChainDone), false},
        {Problem(Code::FreeChainError).WithOffset(212), true},
        {Problem(Code::ScanFoundEntries).WithCount(3), false},
        {Problem(Code::RepairedDirectories).WithCount(1).WithEntries(2), true},
        {Problem(Code::RepairedDirectoriesRelinked).WithCount(1).WithEntries(2).WithRelinked(1),
         true},
        {Problem(Code::OrphansNoneFound), false},
        {Problem(Code::OrphansFreed).WithCount(3), true},
        {Problem(Code::MergeDone), false},
        {Problem(Code::FastCompaction).WithLength(300), false},
        {Problem(Code::FullCompaction).WithLength(300), false},
        {Problem(Code::FullCompactionNote), false},
        {Problem(Code::CompactionFinished).WithLength(200), false},
        {Problem(Code::HashRepaired).WithPath(L"/a/b"), true, true},
        {Problem(Code::HashesInSync), false},
        {Problem(Code::HashesRepaired), true},
        // The mends made on proof, each a problem of its own.
        {Problem(Code::ShortRunTakenIn).WithLength(3).WithOffset(120), true, true},
        {Problem(Code::ChunkLengthRepaired).WithOffset(64).WithLength(90).WithPrevious(2138), true,
         true},
        {Problem(Code::ChunkTagRepaired).WithOffset(64), true, true},
        {Problem(Code::EntryCountRepaired).WithOffset(64).WithCount(2).WithPrevious(6), true, true},
        {Problem(Code::NameLengthRepaired).WithOffset(64).WithLength(1).WithPrevious(9), true,
         true},
        {Problem(Code::NameRestored).WithPath(L"/a/b"), true, true},
        {Problem(Code::RootDirectoryAdopted).WithOffset(300), true, true},
        {Problem(Code::RootDirectoryRebuilt).WithCount(4), true, true},
        {Problem(Code::ChunkPrefixRestored).WithOffset(120), true, true},
        {Problem(Code::DirectoryEntriesRestored).WithOffset(120).WithCount(2), true, true},
        // The orphans' names each name one place, yet the inspection names every orphan
        // itself, from the state, so they count for nothing more.
        {Problem(Code::OrphanedFileFreed).WithPath(L"Maps"), false, true},
        {Problem(Code::OrphanedDirectoryFreed).WithPath(L"Maps"), false, true},
        // The lines before a fatal error are the failure's, not problems of their own.
        {Problem(Code::ParentNotDirectory).WithOffset(64).WithParent(28), false},
        {Problem(Code::ChunkTooLarge).WithOffset(64).WithLength(90), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Messages::TextUtf8(c.line));
        EXPECT_EQ(repair::inspection::IsMendingLine(c.line), c.mending);
        EXPECT_EQ(repair::inspection::NamesOnePlace(c.line), c.onePlace);
    }
}

void ExpectSameReport(const InspectionReport& a, const InspectionReport& b) {
    ASSERT_EQ(a.phases.size(), b.phases.size());
    for (size_t i = 0; i < a.phases.size(); ++i) {
        SCOPED_TRACE(storage::WideToUtf8(repair::inspection::PhaseName(a.phases[i].phase)));
        EXPECT_EQ(a.phases[i].repairLines, b.phases[i].repairLines);
        EXPECT_EQ(a.phases[i].problems, b.phases[i].problems);
        EXPECT_EQ(a.phases[i].details, b.phases[i].details);
    }
    EXPECT_EQ(a.failure, b.failure);
    EXPECT_EQ(a.phasesFinished, b.phasesFinished);
    EXPECT_EQ(a.freeNeighbours, b.freeNeighbours);
    EXPECT_EQ(a.originalSize, b.originalSize);
    EXPECT_EQ(a.sizeBeforeCompaction, b.sizeBeforeCompaction);
    EXPECT_EQ(a.sizeAfterCompaction, b.sizeAfterCompaction);
}

// The pack written to a file, copied by CopyPack into a scratch file, and the repair run on
// the copy by InspectCopy. The same run over the pack with its writes in memory must report
// the same, and the reckoned compaction must leave the length a real repair leaves.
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
    InspectionReport report;
    {
        pack::PackFile copy(storage::Utf8ToWide(dir.File("copy.vrac")), false);
        report = repair::inspection::InspectCopy(copy, *original, full, nullptr);
    }
    EXPECT_EQ(ReadFile(dir.File("pack.vrac")), image) << "the pack was changed";

    // The overlay, opened under the copy's name so that every line reads the same.
    const std::wstring copyName = storage::Utf8ToWide(dir.File("copy.vrac"));
    pack::PackFileOptions options;
    options.openStorage = [&](const std::wstring& path, bool, const std::string&) {
        return storage::CreateOverlayStorage(path, *original, dir.File("pack.vrac"), 32u << 20);
    };
    options.createAndReopen = false;
    try {
        pack::PackFile overlay(copyName, false, options);
        const InspectionReport inMemory =
            repair::inspection::InspectCopy(overlay, *original, full, nullptr);
        ExpectSameReport(inMemory, report);
    } catch (const storage::OverlayExhausted& error) {
        // Only a repair that grows the pack (a new pack of an empty one, space for a rebuilt
        // directory) needs more.
        EXPECT_NE(ReadFile(dir.File("copy.vrac")).size(), image.size()) << error.what();
    }
    EXPECT_EQ(ReadFile(dir.File("pack.vrac")), image) << "the overlay wrote to the pack";

    if (report.failure.empty() && report.sizeAfterCompaction != 0) {
        WriteFile(dir.File("repaired.vrac"), image);
        {
            pack::PackFile repaired(storage::Utf8ToWide(dir.File("repaired.vrac")), false);
            RecordingProgress progress;
            repair::PackRepair(repaired, progress, {.fullCompaction = full});
        }
        EXPECT_EQ(ReadFile(dir.File("repaired.vrac")).size(), report.sizeAfterCompaction)
            << "the reckoned compaction differs from the repair's";
    }
    return report;
}

// Returns a reference into the report, so the report must be a named object that outlives the
// result; a temporary would leave it dangling. A phase that is absent throws, which fails the test
// instead of comparing against empty findings.
const repair::inspection::PhaseFindings& In(const InspectionReport& report, Phase phase) {
    for (const auto& findings : report.phases) {
        if (findings.phase == phase) return findings;
    }
    throw std::logic_error("no such phase");
}

// Two free chunks side by side make one pair of neighbours. The pair is counted on its own and
// adds neither a problem nor a reason to mend.
TEST(InspectCopyTest, FreeNeighboursAreTidyingNotDamage) {
    PackBuilder b;
    b.File(b.Root(), u"f", "data");
    b.Free(40);
    b.Free(48);
    const InspectionReport report = Inspect(b.Build());
    EXPECT_EQ(report.freeNeighbours, 1u);
    EXPECT_EQ(report.ProblemCount(), 0u);
    EXPECT_FALSE(report.WouldMend());
    // The expected end is that of chunk 1, the file: none of the 40 + 48 free bytes behind it
    // remain.
    EXPECT_EQ(report.sizeAfterCompaction, b.OffsetOf(1) + b.LengthOf(1));
}

// The verdict comes from what each line is, not from its words: an orphan whose name makes
// the repair's line for it read like a repaired hash is still one orphan, counted once.
TEST(InspectCopyTest, ALineCountsByItsKindNotByHowItReads) {
    PackBuilder b;
    b.File(b.Root(), u"kept", "kept data");
    b.File(PackBuilder::kNoParent, u"x hash isn't in sync, repaired", "lost data");
    const InspectionReport lost = Inspect(b.Build());
    ASSERT_TRUE(lost.failure.empty()) << storage::WideToUtf8(lost.failure);
    const auto& orphans = In(lost, Phase::FreeOrphans);
    EXPECT_EQ(orphans.problems.size(), 1u);
    EXPECT_EQ(lost.ProblemCount(), 1u);
    EXPECT_EQ(orphans.repairLines,
              std::vector<std::wstring>{L"Freeing orphaned chunks... freed 1 orphans"});
}

// Compaction is reckoned, not run: the length it would leave, in both modes, over free space
// that takes the highest chunks exactly, with room to spare, not at all, and chunks that move
// twice, directories whose children move after them, and the root itself (Inspect compares
// each with a real repair).
TEST(InspectCopyTest, CompactionIsReckonedToTheLengthARepairLeaves) {
    struct Case {
        const char* name;
        std::function<Bytes(PackBuilder&)> make;
    };
    const std::vector<Case> cases = {
        {"no free space",
         [](PackBuilder& b) {
             b.File(b.Root(), u"a", "alpha");
             return b.Build();
         }},
        {"exact fits and splits",
         [](PackBuilder& b) {
             b.Free(200);
             b.File(b.Root(), u"a", std::string(100, 'a'));
             b.Free(64);
             const ChunkId d = b.Dir(b.Root(), u"d");
             b.File(d, u"b", std::string(30, 'b'));
             b.File(d, u"c", std::string(130, 'c'));
             b.Free(1000);
             b.File(d, u"e", std::string(20, 'e'));
             return b.Build();
         }},
        {"a gap too small for the highest chunk",
         [](PackBuilder& b) {
             b.File(b.Root(), u"a", "alpha");
             b.Free(40);
             b.File(b.Root(), u"z", std::string(500, 'z'));
             return b.Build();
         }},
        {"the root and a directory move, their children after them",
         [](PackBuilder& b) {
             const ChunkId gap = b.Free(4000);
             const ChunkId d = b.Dir(b.Root(), u"d");
             const ChunkId x = b.File(d, u"x", std::string(300, 'x'));
             const ChunkId y = b.File(b.Root(), u"y", std::string(200, 'y'));
             b.Order({gap, x, y, d, b.Root()});
             return b.Build();
         }},
        {"free space at the end only",
         [](PackBuilder& b) {
             b.File(b.Root(), u"a", "alpha");
             b.Free(300);
             b.Free(5000);
             return b.Build();
         }},
    };
    for (const bool full : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (full ? " (full)" : " (fast)"));
            PackBuilder b;
            const Bytes image = c.make(b);
            const InspectionReport report = Inspect(image, full);
            ASSERT_TRUE(report.failure.empty()) << storage::WideToUtf8(report.failure);
            EXPECT_EQ(report.sizeBeforeCompaction, image.size());
            EXPECT_NE(report.sizeAfterCompaction, 0u);
        }
    }
}

// Fragmented packs of many chunks, sound and damaged in each way the generator knows: the run
// over the overlay reports what the run on a copy reports, and the reckoned compaction leaves
// the length a repair leaves, in both modes (Inspect checks both).
TEST(InspectCopyTest, GeneratedPacksReportTheSameOverTheOverlay) {
    struct Case {
        const char* name;
        std::function<void(bench::PackSpec&)> damage;
    };
    const std::vector<Case> cases = {
        {"sound", [](bench::PackSpec&) {}},
        {"garbage runs", [](bench::PackSpec& spec) { spec.garbageEvery = 97; }},
        {"orphans and wrong hashes",
         [](bench::PackSpec& spec) {
             spec.orphanEvery = 89;
             spec.wrongHashEvery = 53;
             spec.changedDataEvery = 71;
         }},
        {"broken directories and a cut chain",
         [](bench::PackSpec& spec) {
             spec.brokenDirectories = 3;
             spec.cutFreeChainHalfway = true;
         }},
    };
    for (const bool full : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (full ? " (full)" : " (fast)"));
            bench::PackSpec spec;
            spec.topDirectories = 4;
            spec.subDirectories = 3;
            spec.files = SweepSize<uint64_t>(1200, 300);
            spec.maxData = 3000;
            spec.freeEvery = 3;
            spec.maxFree = 4000;
            c.damage(spec);
            const InspectionReport report = Inspect(GeneratedPack(spec), full);
            EXPECT_EQ(report.WouldMend(), std::string(c.name) != "sound");
        }
    }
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

    // One problem per place, each as the repair treats it; the repair's own line sums them up.
    const auto& scan = In(report, Phase::ChunkScan);
    EXPECT_EQ(scan.repairLines,
              std::vector<std::wstring>{L"Checking all chunks are valid... reclaimed 40 bytes of "
                                        L"corrupt space"});
    EXPECT_EQ(scan.problems,
              std::vector<std::wstring>{
                  L"damaged run at " + std::to_wstring(b.OffsetOf(raw)) + L" (40 bytes up to " +
                  std::to_wstring(b.OffsetOf(raw) + 40) + L"): a repair makes it free space"});

    const auto& chain = In(report, Phase::FreeChainCheck);
    ASSERT_EQ(chain.problems.size(), 1u);
    EXPECT_EQ(chain.problems[0], L"free chain error at location " +
                                     std::to_wstring(b.OffsetOf(free)) + L", cutting chain short");

    const auto& tree = In(report, Phase::ContentScan);
    EXPECT_EQ(tree.repairLines, std::vector<std::wstring>{
                                    L"Repaired 1 broken directories containing 1 broken entries"});
    // As the content scan decides it: one problem per entry it drops.
    EXPECT_EQ(tree.problems, std::vector<std::wstring>{
                                 L"/d: an entry leads to 3, where no chunk starts (or one "
                                 L"another entry names already); a repair drops that entry"});

    // As many orphans listed as the repair frees.
    const auto& orphans = In(report, Phase::FreeOrphans);
    const std::wstring lostLine =
        L"orphaned file \"lost\" at " + std::to_wstring(b.OffsetOf(lost)) + L" (" +
        std::to_wstring(b.LengthOf(lost)) + L" bytes): no directory reaches it; a repair frees it";
    EXPECT_NE(std::find(orphans.problems.begin(), orphans.problems.end(), lostLine),
              orphans.problems.end());
    ASSERT_EQ(orphans.repairLines.size(), 1u);
    EXPECT_EQ(orphans.repairLines[0], L"Freeing orphaned chunks... freed " +
                                          std::to_wstring(orphans.problems.size()) + L" orphans");

    // The per-file lines are the problems; the closing line is not one more.
    const auto& hashes = In(report, Phase::ContentHashes);
    // /d is rebuilt with a zero hash, which the check fills in.
    EXPECT_EQ(hashes.problems, (std::vector<std::wstring>{L"/d/f hash isn't in sync, repaired",
                                                          L"/d hash isn't in sync, repaired"}));
    EXPECT_EQ(hashes.repairLines,
              std::vector<std::wstring>{L"Checking content hashes... finished repairing hashes"});
    EXPECT_TRUE(report.WouldMend());
}

// The repair cuts them without a line, but it changes the file: a problem, named with its
// place, and the only one.
TEST(InspectCopyTest, BytesAfterTheLastChunkAreAProblemOfTheChunkScan) {
    for (const size_t trailing : {1u, 5u, 7u}) {
        SCOPED_TRACE(trailing);
        PackBuilder b;
        b.File(b.Root(), u"f", "data");
        Bytes image = b.Build();
        const size_t end = image.size();
        Append(image, std::string(trailing, '\x55'));
        const InspectionReport report = Inspect(image);
        ASSERT_TRUE(report.failure.empty()) << storage::WideToUtf8(report.failure);
        EXPECT_EQ(In(report, Phase::ChunkScan).problems,
                  std::vector<std::wstring>{std::to_wstring(trailing) +
                                            (trailing == 1 ? L" byte" : L" bytes") +
                                            L" after the last chunk, at " + std::to_wstring(end) +
                                            L", too few for a chunk: a repair cuts them"});
        EXPECT_EQ(report.ProblemCount(), 1u);
        EXPECT_TRUE(report.WouldMend());
    }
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
    ASSERT_TRUE(report.failureProblem.has_value());
    EXPECT_EQ(report.failureProblem->code, Messages::ProblemCode::CorruptPackFile);
    EXPECT_EQ(Messages::Text(*report.failureProblem), report.failure);
    EXPECT_EQ(report.phasesFinished, 0u);
    EXPECT_TRUE(report.WouldMend());
}

TEST(InspectCopyTest, AnEmptyPackBecomesANewPackAndNothingElseIsReported) {
    const InspectionReport report = Inspect({});
    ASSERT_TRUE(report.failure.empty()) << storage::WideToUtf8(report.failure);
    EXPECT_EQ(In(report, Phase::ChunkScan).problems,
              std::vector<std::wstring>{L"the pack is empty: a repair makes it a new, empty pack"});
    // Filling in the new root's hash is part of making the pack, not a problem of its own.
    EXPECT_TRUE(In(report, Phase::ContentHashes).problems.empty());
    EXPECT_EQ(report.ProblemCount(), 1u);
    EXPECT_TRUE(report.WouldMend());
}

// Each phase counts what it lists: a damaged length is described as the scan mends it, the
// orphans as many as the repair frees, the hashes without the closing line, and a root whose
// hash alone is wrong as one problem.
TEST(InspectCopyTest, EachPhaseCountsTheProblemsItLists) {
    struct Case {
        const char* name;
        std::function<Bytes(PackBuilder&)> make;
        Phase phase;
        std::vector<std::wstring> problems;
    };
    std::vector<Case> cases;
    cases.push_back({"a file's length zeroed",
                     [](PackBuilder& b) {
                         b.File(b.Root(), u"a", "alpha");
                         const ChunkId f = b.File(b.Root(), u"b", "bravo");
                         b.File(b.Root(), u"c", "charlie");
                         b.Length(f, 0);
                         return b.Build();
                     },
                     Phase::ChunkScan,
                     {}});
    cases.push_back({"two orphans",
                     [](PackBuilder& b) {
                         b.File(PackBuilder::kNoParent, u"x", "x data");
                         b.File(PackBuilder::kNoParent, u"y", "y data");
                         return b.Build();
                     },
                     Phase::FreeOrphans,
                     {}});
    cases.push_back({"the root's hash alone",
                     [](PackBuilder& b) {
                         b.File(b.Root(), u"a", "alpha");
                         b.ZeroHash(b.Root());
                         return b.Build();
                     },
                     Phase::ContentHashes,
                     {L"/ hash isn't in sync, repaired"}});
    cases.push_back({"two entries leading nowhere",
                     [](PackBuilder& b) {
                         b.File(b.Root(), u"a", "alpha");
                         b.Entry(b.Root(), Offset(5));
                         b.Entry(b.Root(), Offset(1u << 30));
                         return b.Build();
                     },
                     Phase::ContentScan,
                     {}});
    cases.push_back({"entries out of order",
                     [](PackBuilder& b) {
                         b.File(b.Root(), u"a", "alpha");
                         b.File(b.Root(), u"b", "bravo");
                         b.UnsortedEntries(b.Root());
                         return b.Build();
                     },
                     Phase::ContentScan,
                     {L"/: its entries are out of name order, or a name hash is wrong; a repair "
                      L"rebuilds it keeping every entry"}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder b;
        const Bytes image = c.make(b);
        const InspectionReport report = Inspect(image);
        ASSERT_TRUE(report.failure.empty()) << storage::WideToUtf8(report.failure);
        const auto& findings = In(report, c.phase);
        if (c.phase == Phase::ChunkScan) {
            // The file at the zeroed length is restored, not joined to the one before it.
            const uint64_t at = b.OffsetOf(2);
            ASSERT_EQ(findings.problems.size(), 1u);
            EXPECT_EQ(findings.problems[0],
                      L"the file at " + std::to_wstring(at) + L" claims a length of 0, which is " +
                          L"damaged: a repair restores it as " + std::to_wstring(b.LengthOf(2)) +
                          L" bytes, up to the next chunk (its stored hash then matches its data)");
        } else if (c.phase == Phase::ContentScan && c.problems.empty()) {
            EXPECT_EQ(findings.problems.size(), 2u);
            EXPECT_EQ(findings.repairLines,
                      std::vector<std::wstring>{
                          L"Repaired 1 broken directories containing 2 broken entries"});
        } else if (c.phase == Phase::FreeOrphans) {
            EXPECT_EQ(findings.problems.size(), 2u);
            EXPECT_EQ(findings.repairLines,
                      std::vector<std::wstring>{L"Freeing orphaned chunks... freed 2 orphans"});
        } else {
            EXPECT_EQ(findings.problems, c.problems);
        }
        size_t listed = 0;
        for (const auto& phase : report.phases) listed += phase.problems.size();
        EXPECT_EQ(report.ProblemCount(), listed);
    }
}

// There are four candidates and two results. The copy of the nested file inside the carrier is
// skipped because an intact file already covers it, and the file with the wrong hash is not
// intact.
TEST(FindIntactFilesTest, FindsFilesAtAnyOffsetButNotInsideAnIntactFile) {
    PackBuilder inner;
    const ChunkId nested = inner.File(inner.Root(), u"nested", "nested data");
    const Bytes innerImage = inner.Build();
    // Cuts the whole chunk out of the inner pack, not just its data, so the same bytes can be
    // planted elsewhere and still be recognised as a file.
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
    // The size is that of the data, the 11 characters of "nested data", not the length of the
    // chunk.
    EXPECT_EQ(found[1].size, 11u);
}

// A chunk whose length says 0, less than its prefix, or more than the pack holds is a
// problem of that chunk: the walk goes on past it, nothing is mapped for it, and the salvage
// still finds every intact file around it. A header gone or too short leaves only the salvage.
TEST(ReadTreeTest, ABadLengthIsAProblemOfThatChunkAndTheWalkGoesOn) {
    struct Case {
        const char* name;
        // Which chunk (of the tree below) is damaged, and how.
        std::function<void(Bytes&, const PackBuilder&)> damage;
        bool rootMissing;
        bool noHeader;
        size_t listed;  // files and directories the walk still lists
    };
    // Root: /d (holding /d/x), /y, /z; then a free chunk at the end.
    const ChunkId d = 1, x = 2, y = 3, z = 4, free = 5;
    const std::vector<Case> cases = {
        {"a file's length 0",
         [&](Bytes& image, const PackBuilder& b) { Store32At(image, b.OffsetOf(y), 0); }, false,
         false, 3},
        {"a file's length 7",
         [&](Bytes& image, const PackBuilder& b) { Store32At(image, b.OffsetOf(y), 7); }, false,
         false, 3},
        {"a file's length past the end",
         [&](Bytes& image, const PackBuilder& b) { Store32At(image, b.OffsetOf(z), 100000000); },
         false, false, 3},
        {"a directory's length 0",
         [&](Bytes& image, const PackBuilder& b) { Store32At(image, b.OffsetOf(d), 0); }, false,
         false, 2},
        {"the root's length 0",
         [&](Bytes& image, const PackBuilder& b) { Store32At(image, b.OffsetOf(b.Root()), 0); },
         true, false, 0},
        {"the root zeroed",
         [&](Bytes& image, const PackBuilder& b) {
             for (uint64_t i = 0; i < b.LengthOf(b.Root()); ++i)
                 image[b.OffsetOf(b.Root()) + i] = 0;
         },
         true, false, 0},
        {"a free chunk's length 8 at the end",
         [&](Bytes& image, const PackBuilder& b) {
             Truncate(image, b.OffsetOf(free) + 8);
             Store32At(image, b.OffsetOf(free), 8);
         },
         false, false, 4},
        {"the header zeroed",
         [&](Bytes& image, const PackBuilder&) {
             for (size_t i = 0; i < 28; ++i) image[i] = 0;
         },
         false, true, 0},
        {"the header's length 0", [&](Bytes& image, const PackBuilder&) { Store32At(image, 0, 0); },
         false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder b;
        ASSERT_EQ(b.Dir(b.Root(), u"d"), d);
        ASSERT_EQ(b.File(d, u"x", "x data"), x);
        ASSERT_EQ(b.File(b.Root(), u"y", "y data"), y);
        ASSERT_EQ(b.File(b.Root(), u"z", "z data"), z);
        ASSERT_EQ(b.Free(64), free);
        Bytes image = b.Build();
        c.damage(image, b);
        TempDir dir;
        WriteFile(dir.File("p.vrac"), image);
        const std::unique_ptr<storage::ChunkStorage> storage =
            storage::CreateStorageAlongsideWriters(storage::Utf8ToWide(dir.File("p.vrac")));
        if (c.noHeader) {
            EXPECT_THROW(repair::inspection::ReadTree(*storage, true), File::InvalidPackFormat);
        } else {
            const repair::inspection::TreeListing listing =
                repair::inspection::ReadTree(*storage, true);
            EXPECT_EQ(listing.rootMissing, c.rootMissing);
            EXPECT_EQ(listing.items.size(), c.listed);
            for (const auto& item : listing.items) EXPECT_TRUE(item.hashRight);
            // Only the free chunk's damage touches no directory or file.
            EXPECT_EQ(listing.problems.empty(), c.listed == 4u) << listing.problems.size();
        }
        // The search for intact files reads any bytes: every file whose chunk is whole.
        std::set<uint64_t> expected;
        for (const ChunkId file : {x, y, z}) {
            if (Load32At(image, b.OffsetOf(file)) == b.LengthOf(file)) {
                expected.insert(b.OffsetOf(file));
            }
        }
        std::set<uint64_t> found;
        for (const auto& file : repair::inspection::FindIntactFiles(*storage)) {
            found.insert(file.offset);
        }
        EXPECT_EQ(found, expected);
    }
}

}  // namespace
}  // namespace fixtures
