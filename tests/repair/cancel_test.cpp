// A cancelled run: it stops at a safe point with RepairCancelled (OnRepairEnd still called),
// the file it leaves is a chunk sequence, and the next run finishes the repair with the bytes
// an uninterrupted one leaves. Cancelled at every safe point of a small damaged pack, in both
// compaction modes, and once from another thread.
#include "repair/cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "repair/testing_hooks.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using Kind = RecordingProgress::Kind;

// Something for every phase to do: a damaged run, a free chunk off the chain, an orphan, gaps
// to compact and a wrong hash.
Bytes DamagedPack() {
    PackBuilder builder;
    const ChunkId data = builder.Dir(builder.Root(), u"data");
    const ChunkId first = builder.Free(64);
    const ChunkId a = builder.File(data, u"a.txt", std::string(300, 'a'));
    builder.Raw(std::string(40, 'x'));
    builder.File(builder.Root(), u"b.txt", "beta");
    const ChunkId offChain = builder.Free(200);
    builder.File(PackBuilder::kNoParent, u"lost.txt", "nobody names me");
    const ChunkId last = builder.Free(48);
    builder.File(data, u"c.bin", std::string(700, 'c'));
    builder.File(builder.Root(), u"d.txt", "delta");
    builder.FreeChain({first, last});
    builder.WrongHash(a);
    (void)offChain;
    return builder.Build();
}

struct Outcome {
    bool cancelled = false;
    std::string error;  // any other error
    uint64_t safePoints = 0;
    std::vector<std::wstring> lines;
    size_t repairEnds = 0;
    bool endedLast = false;  // OnRepairEnd was the last call
};

struct Mode {
    const char* name;
    bool full;
    bool oneAtATime;       // the reference paths of the compactions, with a safe point per move
    unsigned hashThreads;  // with workers, a cancel in the hash check takes their batches back
};
constexpr Mode kModes[] = {{"fast compaction", false, false, 0},
                           {"full compaction", true, false, 0},
                           {"fast compaction, one chunk at a time", false, true, 0},
                           {"full compaction, one chunk at a time", true, true, 0},
                           {"fast compaction, hash workers", false, false, 3}};

// One run of the pack at path; the token is cancelled at the cancelAt-th safe point.
Outcome Repair(const std::string& path, const Mode& mode, std::optional<uint64_t> cancelAt) {
    Outcome outcome;
    RecordingProgress progress;
    try {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        fixtures::FakeClock clock;
        clock.SetStepPerRead(97);
        repair::CancelToken token;
        repair::RepairOptions options;
        options.fullCompaction = mode.full;
        options.hashThreads = mode.hashThreads;
        options.smallestHashJob = 0;
        options.clock = &clock;
        options.cancel = &token;
        repair::testing::RunHooks hooks;
        hooks.referencePaths = mode.oneAtATime;
        hooks.atSafePoint = [&] {
            if (++outcome.safePoints == cancelAt) token.Cancel();
        };
        repair::testing::PackRepair(pack, progress, options, hooks);
    } catch (const repair::RepairCancelled&) {
        outcome.cancelled = true;
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.lines = progress.Lines();
    outcome.repairEnds = progress.Count(Kind::OnRepairEnd);
    outcome.endedLast =
        !progress.Calls().empty() && progress.Calls().back().kind == Kind::OnRepairEnd;
    return outcome;
}

// Which part of the run a cancel stopped, told by the last of the lines that close a phase
// (or open compaction, or name a repaired hash) before it; a phase's lines naming single
// places are passed over.
std::string PlaceOf(const std::vector<std::wstring>& lines) {
    const std::pair<const wchar_t*, const char*> places[] = {
        {L"Note: If checking chunks", "before the chunk scan"},
        {L"Checking all chunks are valid", "before the free chain check"},
        {L"Checking free chain", "before the content scan"},
        {L"free chain error", "before the content scan"},
        {L"Scanning pack contents", "before orphan freeing"},
        {L"Freeing orphaned chunks", "before the merge"},
        {L"Merging free chunks", "before compaction"},
        {L"Current pack file size is", "inside compaction"},
        {L"Note: Current pack file size may", "inside compaction"},
        {L"New pack file size is", "before the content hashes"},
        {L"hash isn't in sync", "inside the content hashes"},
    };
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        for (const auto& [marker, place] : places) {
            if (line->find(marker) != std::wstring::npos) return place;
        }
    }
    return "before any line";
}

TEST(CancelTest, EverySafePointLeavesAChunkSequenceTheNextRunFinishesAsIfUninterrupted) {
    const Bytes image = DamagedPack();
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        fixtures::TempDir dir;
        const std::string path = dir.File("pack.vrac");

        fixtures::WriteFile(path, image);
        const Outcome whole = Repair(path, mode, std::nullopt);
        ASSERT_TRUE(whole.error.empty()) << whole.error;
        ASSERT_FALSE(whole.cancelled);
        const Bytes repaired = fixtures::ReadFile(path);
        ASSERT_TRUE(fixtures::CheckPack(repaired).sound);
        // The phase boundaries and the places inside compaction and the hash check.
        ASSERT_GT(whole.safePoints, 7u);

        std::set<std::string> places;
        for (uint64_t k = 1; k <= whole.safePoints; ++k) {
            SCOPED_TRACE("cancelled at safe point " + std::to_string(k) + " of " +
                         std::to_string(whole.safePoints));
            fixtures::WriteFile(path, image);
            const Outcome stopped = Repair(path, mode, k);
            ASSERT_TRUE(stopped.cancelled) << stopped.error;
            EXPECT_EQ(stopped.safePoints, k);
            EXPECT_EQ(stopped.repairEnds, 1u);
            EXPECT_TRUE(stopped.endedLast);
            EXPECT_EQ(std::count(stopped.lines.begin(), stopped.lines.end(),
                                 L"Finished repairing pack file"),
                      0);
            places.insert(PlaceOf(stopped.lines));
            // The first safe point comes before the chunk scan, which would mend the damaged
            // run: the file is still the input. From the scan on, it is a chunk sequence.
            std::string problem;
            if (k == 1) {
                EXPECT_TRUE(fixtures::ReadFile(path) == image);
            } else {
                EXPECT_TRUE(fixtures::ParsesAsChunkSequence(fixtures::ReadFile(path), &problem))
                    << problem;
            }

            const Outcome next = Repair(path, mode, std::nullopt);
            ASSERT_TRUE(next.error.empty()) << next.error;
            ASSERT_FALSE(next.cancelled);
            const Bytes after = fixtures::ReadFile(path);
            EXPECT_TRUE(after == repaired)
                << "the finished repair differs from an uninterrupted one";
            const fixtures::PackCheck check = fixtures::CheckPack(after);
            EXPECT_TRUE(check.sound) << check.Describe();
        }
        const std::set<std::string> expected = {
            "before the chunk scan",    "before the free chain check",
            "before the content scan",  "before orphan freeing",
            "before the merge",         "before compaction",
            "inside compaction",        "before the content hashes",
            "inside the content hashes"};
        EXPECT_EQ(places, expected);

        // One past the last safe point there is none left to stop at.
        fixtures::WriteFile(path, image);
        const Outcome unstopped = Repair(path, mode, whole.safePoints + 1);
        EXPECT_FALSE(unstopped.cancelled);
        EXPECT_TRUE(fixtures::ReadFile(path) == repaired);
    }
}

TEST(CancelTest, ATokenCancelledBeforeTheRunLeavesThePackUntouched) {
    const Bytes image = DamagedPack();
    fixtures::TempDir dir;
    const std::string path = dir.File("pack.vrac");
    fixtures::WriteFile(path, image);
    RecordingProgress progress;
    {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        repair::CancelToken token;
        token.Cancel();
        repair::RepairOptions options;
        options.cancel = &token;
        EXPECT_THROW(repair::PackRepair(pack, progress, options), repair::RepairCancelled);
        // The same token withdrawn serves a run to its end.
        token.Reset();
        progress.Clear();
        repair::PackRepair(pack, progress, options);
        EXPECT_EQ(progress.Lines().back(), L"Finished repairing pack file");
    }
    EXPECT_TRUE(fixtures::CheckPack(fixtures::ReadFile(path)).sound);

    // Before the chunk scan only the opening lines have gone out.
    fixtures::WriteFile(path, image);
    {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        repair::CancelToken token;
        token.Cancel();
        repair::RepairOptions options;
        options.cancel = &token;
        progress.Clear();
        EXPECT_THROW(repair::PackRepair(pack, progress, options), repair::RepairCancelled);
        EXPECT_EQ(progress.Lines().size(), 2u) << progress.Describe();
    }
    EXPECT_TRUE(fixtures::ReadFile(path) == image);
}

// The reporter holds the run at its first status of the content scan until the other thread
// has cancelled; the run stops at the safe point after that.
class HoldingProgress : public RecordingProgress {
  public:
    void WriteStatus(const Messages::LocalisedMessage& message) override {
        RecordingProgress::WriteStatus(message);
        if (held_ || message.DefaultText() != L"Scanning pack contents...") return;
        held_ = true;
        reached.set_value();
        cancelled.get_future().wait();
    }

    std::promise<void> reached;
    std::promise<void> cancelled;

  private:
    bool held_ = false;
};

TEST(CancelTest, ACancelFromAnotherThreadStopsTheRunAtItsNextSafePoint) {
    fixtures::TempDir dir;
    const std::string path = dir.File("pack.vrac");
    fixtures::WriteFile(path, DamagedPack());
    HoldingProgress progress;
    repair::CancelToken token;
    std::thread canceller([&] {
        progress.reached.get_future().wait();
        token.Cancel();
        progress.cancelled.set_value();
    });
    bool cancelled = false;
    try {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        repair::RepairOptions options;
        options.cancel = &token;
        repair::PackRepair(pack, progress, options);
    } catch (const repair::RepairCancelled&) {
        cancelled = true;
    }
    canceller.join();
    EXPECT_TRUE(cancelled);
    // The content scan's entry step had begun: the scan itself never ran.
    const std::vector<std::wstring> lines = progress.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(L"Checking free chain", 0), 0u) << progress.Describe();
    EXPECT_TRUE(fixtures::ParsesAsChunkSequence(fixtures::ReadFile(path)));
}

}  // namespace
