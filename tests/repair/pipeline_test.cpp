// The pipeline driver as its reporter sees it: the calls in order, the guaranteed
// OnRepairEnd, the compaction-mode question with its wait (on a fake clock), the tick
// arithmetic, and whole runs whose result the independent checker judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "repair/phases.h"
#include "repair/repair_state.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::FakeClock;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using Kind = RecordingProgress::Kind;

// When now is below last, the expected value is now + (0xFFFFFFFF - last), one less than plain
// unsigned subtraction gives. For now 5 and last 0xFFFFFFF0 that is 5 + 15 = 20, not 21, and a
// counter going from 0xFFFFFFFF to 0 counts as no time at all.
TEST(ElapsedTicksTest, WrapsLikeTheTickCounter) {
    struct Case {
        uint32_t now, last, elapsed;
    };
    const Case cases[] = {
        {700, 100, 600},
        {100, 100, 0},
        {5, 0xFFFFFFF0u, 20},
        {0, 0xFFFFFFFFu, 0},
        {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
        {499, 0xFFFFFFFFu, 499},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.now) + " - " + std::to_string(c.last));
        EXPECT_EQ(repair::ElapsedTicks(c.now, c.last), c.elapsed);
    }
}

TEST(StatusThrottleTest, DueAtFiveHundredOrJustAboveAndRenewedFromTheClock) {
    struct Case {
        uint32_t elapsed;
        bool due, dueStrict;
    };
    // The three rows stand on both sides of the limit: TakeStatusTurn is due from 500 ms on,
    // StatusDueStrict only from 501.
    const Case cases[] = {{499, false, false}, {500, true, false}, {501, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        FakeClock clock(10000);
        RecordingConsole console;
        repair::RepairState state(clock, console);
        state.lastStatusTick = 10000 - c.elapsed;
        EXPECT_EQ(state.TakeStatusTurn(), c.due);
        // A turn that is granted stores the clock's present tick. A refused one must leave the old
        // tick alone, or frequent callers would keep pushing the next status away and none would
        // ever come due.
        EXPECT_EQ(state.lastStatusTick, c.due ? 10000u : 10000u - c.elapsed);
        // A granted turn has just moved the tick to 10000, so the elapsed time is set up again
        // before the strict check is asked.
        state.lastStatusTick = 10000 - c.elapsed;
        EXPECT_EQ(state.StatusDueStrict(), c.dueStrict);
        // The content-hash check renews the tick itself, after its update.
        EXPECT_EQ(state.lastStatusTick, 10000u - c.elapsed);
    }
}

// A pack with a little of everything and no damage.
Bytes SoundPack() {
    // The run's scan counts 4 entries for this pack, one more than the directory and the two files
    // added here. Adding a file changes that expected line.
    PackBuilder builder;
    const ChunkId dir = builder.Dir(builder.Root(), u"data");
    builder.File(dir, u"a.txt", "alpha");
    builder.File(builder.Root(), u"b.txt", "beta");
    return builder.Build();
}

// The search with rfind from position 0 can match only at the start of a line, so a text in the
// middle of a line does not count.
bool Contains(const std::vector<std::wstring>& lines, const std::wstring& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::wstring& line) { return line.rfind(prefix, 0) == 0; });
}

// Keeps the flags in call order, so comparing the result checks both how many SetStage calls were
// made and their sequence.
std::vector<bool> Stages(const RecordingProgress& progress) {
    std::vector<bool> stages;
    for (const auto& call : progress.CallsOf(Kind::SetStage)) stages.push_back(call.flag);
    return stages;
}

TEST(PackRepairTest, SoundPackReportsEveryPhaseInOrder) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "fast");
        // Each mode gets a newly built pack, so the full run does not start from what the fast run
        // left behind.
        OpenPack open(SoundPack());
        RecordingProgress progress;
        FakeClock clock;
        repair::PackRepair(open.pack(), progress, {.fullCompaction = full, .clock = &clock});

        const auto& calls = progress.Calls();
        // Stops the test here if too little was recorded, because front and back below need a call
        // to look at.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front().kind, Kind::OnRepairStart);
        EXPECT_EQ(calls.back().kind, Kind::OnRepairEnd);
        EXPECT_EQ(progress.Count(Kind::OnRepairStart), 1u);
        EXPECT_EQ(progress.Count(Kind::OnRepairEnd), 1u);
        // With nothing pending the question is put once, acknowledged once, and no wait follows.
        EXPECT_EQ(progress.Count(Kind::PendingRequest), 1u);
        EXPECT_EQ(progress.Count(Kind::AcknowledgeRequest), 1u);
        EXPECT_TRUE(clock.Sleeps().empty());

        const std::vector<std::wstring> lines = progress.Lines();
        // The checks below index the first seven lines and the last three. With at least 7 + 3 =
        // 10 lines no index leaves the vector and the two groups cannot overlap.
        ASSERT_GE(lines.size(), 10u) << progress.Describe();
        EXPECT_EQ(lines[0], L"Repairing pack file " + storage::Utf8ToWide(open.path()));
        EXPECT_EQ(lines[1],
                  L"Note: If checking chunks takes more than a few minutes you may need to "
                  L"create a Windows Defender or anti-virus exclusion for Trovemend");
        EXPECT_EQ(lines[2], L"Checking all chunks are valid... done");
        EXPECT_EQ(lines[3], L"Checking free chain... done");
        EXPECT_EQ(lines[4], L"Scanning pack contents... found 4 entries");
        EXPECT_EQ(lines[5], L"Freeing orphaned chunks... none found");
        EXPECT_EQ(lines[6], L"Merging free chunks... done");
        const std::wstring mode =
            full ? L"performing full compaction" : L"performing fast compaction";
        // The mode is looked for anywhere in any line, since neither its line number nor what
        // precedes it in the line is fixed here.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
            return line.find(mode) != std::wstring::npos;
        })) << progress.Describe();
        // The closing lines are counted from the end, so the test does not depend on how many
        // lines compaction writes in between.
        const size_t n = lines.size();
        EXPECT_EQ(lines[n - 3].rfind(L"New pack file size is ", 0), 0u);
        EXPECT_EQ(lines[n - 2], L"Checking content hashes... all content hashes are in sync");
        EXPECT_EQ(lines[n - 1], L"Finished repairing pack file");

        // Fast compaction makes no SetStage call of its own; full compaction opens its loop.
        const std::vector<bool> expected =
            full ? std::vector<bool>{true, false, true, false, true, true}
                 : std::vector<bool>{true, false, false, true, true};
        // The sequences differ only by the true at index 2 of the full run. Without it the other
        // five flags are those of the fast run.
        EXPECT_EQ(Stages(progress), expected);

        // The pending-request step sits between the free chain and the content scan.
        const auto pending = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
            return call.kind == Kind::PendingRequest;
        });
        // Must stop the test when no question was recorded, because the neighbours of pending are
        // read next.
        ASSERT_NE(pending, calls.end());
        const auto before = std::prev(pending);
        EXPECT_EQ(before->text, L"Checking free chain... done");
        EXPECT_EQ(std::next(pending)->kind, Kind::AcknowledgeRequest);
        // The call holds the status as first written, before its result is known, while the same
        // line in Lines already ends with the number of entries found.
        EXPECT_EQ(std::next(pending, 2)->text, L"Scanning pack contents...");

        // The pack is closed before the checker opens the file by its path, so the verdict is on
        // what the run left on disk.
        open.Close();
        const fixtures::PackCheck check = fixtures::CheckPackFile(open.path());
        EXPECT_TRUE(check.sound) << check.Describe();
    }
}

TEST(PackRepairTest, ReadOnlyPackGetsOnlyStartAndEnd) {
    OpenPack open(SoundPack());
    open.pack().SetWritable(false);
    RecordingProgress progress;
    FakeClock clock;
    EXPECT_THROW(repair::PackRepair(open.pack(), progress, {.clock = &clock}),
                 File::TriedToWriteReadOnly);
    // Exactly two calls means the refusal comes after OnRepairStart but before the first line is
    // written, and that OnRepairEnd is still delivered while the exception leaves the run.
    ASSERT_EQ(progress.Calls().size(), 2u) << progress.Describe();
    EXPECT_EQ(progress.Calls()[0].kind, Kind::OnRepairStart);
    EXPECT_EQ(progress.Calls()[1].kind, Kind::OnRepairEnd);
}

TEST(PackRepairTest, ErrorStillEndsTheRunExactlyOnce) {
    PackBuilder builder;
    // Ten bytes of 0x01 are placed in front of the root. Where a chunk's length would stand they
    // read 0x01010101, that is 16843009 bytes, far more than this small file holds.
    const ChunkId raw = builder.Raw(std::string(10, '\x01'));
    builder.Order({raw, builder.Root()});
    OpenPack open(builder.Build());
    RecordingProgress progress;
    FakeClock clock;
    RecordingConsole console;
    EXPECT_THROW(repair::PackRepair(open.pack(), progress, {.clock = &clock, .console = &console}),
                 File::CorruptPackFile);
    // The line end that closes the open status line goes to the run's own console, flushed.
    EXPECT_EQ(console.Out(), "\n");
    EXPECT_EQ(console.FlushedText(platform::Stream::Out), "\n");
    EXPECT_EQ(progress.Count(Kind::OnRepairStart), 1u);
    EXPECT_EQ(progress.Count(Kind::OnRepairEnd), 1u);
    EXPECT_EQ(progress.Calls().back().kind, Kind::OnRepairEnd);
    // The run fails before it reaches the pending-request step, so nothing is asked and there is
    // nothing to acknowledge.
    EXPECT_EQ(progress.Count(Kind::PendingRequest), 0u);
    EXPECT_EQ(progress.Count(Kind::AcknowledgeRequest), 0u);
}

// The driver's hooks, which the inspection reads the state through: one before and one after
// each phase, in table order, the before-hook after the row's entry step (the compaction's
// sees newPackSize set to the file, the hash check's the file already cut), and the lines of
// a whole run but the closing one, which is PackRepair's.
TEST(RunPhasesTest, HooksSurroundEveryPhaseAfterItsEntryStep) {
    OpenPack open(SoundPack());
    fixtures::RunState run;
    RecordingProgress progress;
    std::vector<std::string> seen;
    repair::PhaseHooks hooks;
    // The hooks capture run, open, progress and seen by reference, so all of these have to outlive
    // the RunPhases call.
    hooks.beforePhase = [&](repair::Phase phase) {
        seen.push_back("before " + std::to_string(static_cast<int>(phase)));
        if (phase == repair::Phase::Compaction) {
            EXPECT_EQ(run.state.newPackSize, open.pack().Storage().FileSize());
        }
        if (phase == repair::Phase::ContentHashes) {
            EXPECT_EQ(open.pack().Storage().FileSize(), run.state.newPackSize);
            EXPECT_EQ(progress.Lines().back().rfind(L"New pack file size is", 0), 0u);
        }
    };
    hooks.afterPhase = [&](repair::Phase phase) {
        seen.push_back("after " + std::to_string(static_cast<int>(phase)));
    };
    repair::RunPhases(open.pack(), run.state, progress, hooks);
    std::vector<std::string> expected;
    // The expected order is built from the phase table itself, so a row added to or moved in the
    // table needs no change here.
    for (const repair::PhaseRow& row : repair::PipelinePhases()) {
        expected.push_back("before " + std::to_string(static_cast<int>(row.phase)));
        expected.push_back("after " + std::to_string(static_cast<int>(row.phase)));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(progress.Lines().back(),
              L"Checking content hashes... all content hashes are in sync");
    // RunPhases is called directly here, and the start call belongs to PackRepair, like the
    // closing line.
    EXPECT_EQ(progress.Count(Kind::OnRepairStart), 0u);
}

// A reporter that lets time pass while it is asked for the first time, as if the phases
// before the question had taken that long.
class SlowToAsk : public RecordingProgress {
  public:
    SlowToAsk(std::vector<int32_t> answers, FakeClock& clock, uint32_t elapsedByThen)
        : RecordingProgress(std::move(answers)), clock_(clock), elapsed_(elapsedByThen) {}
    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override {
        RecordingProgress::WriteLine(problem, kind);
        // The base class has already recorded this line, so a size of 1 means it is the first of
        // the run. Its tick is taken as the start of the run.
        if (Lines().size() == 1) startTick_ = clock_.Now();
    }
    int32_t PendingRequest() override {
        // The count is zero only until the base class records the question, so this check has to
        // come before the forwarding call. Later questions leave the clock alone and show the
        // run's own wait.
        if (Count(Kind::PendingRequest) == 0) clock_.Set(startTick_ + elapsed_);
        return RecordingProgress::PendingRequest();
    }

  private:
    FakeClock& clock_;
    uint32_t elapsed_;
    uint32_t startTick_ = 0;
};

// A first answer of 0 keeps the mode the caller asked for. Any other first answer makes the run
// wait until 5000 ms after its start and ask again, and then the second answer alone decides:
// kFull selects full compaction, 0 or 1 selects fast.
TEST(PackRepairTest, PendingRequestDecidesTheModeAfterTheWait) {
    struct Case {
        const char* name;
        std::vector<int32_t> answers;
        bool askedFull;
        uint32_t startTick;
        uint32_t elapsedBeforeAsking;
        bool expectFull;
        // The sleep expected is what is left of the 5000 ms: 1200 ms already gone leaves 5000 -
        // 1200 = 3800, and 5000 or more leaves no sleep.
        std::vector<uint32_t> sleeps;
        size_t questions;
    };
    constexpr int32_t kFull = repair::kRequestFullCompaction;
    // clang-format off
    const Case cases[] = {
        {"nothing pending keeps fast", {0}, false, 1000, 0, false, {}, 1},
        {"nothing pending keeps full", {0}, true, 1000, 0, true, {}, 1},
        {"1 then 2 turns fast into full", {1, kFull}, false, 1000, 0, true, {5000}, 2},
        {"1 then 1 turns full into fast", {1, 1}, true, 1000, 0, false, {5000}, 2},
        {"2 then 0 selects fast", {kFull, 0}, true, 1000, 1200, false, {3800}, 2},
        {"more than 5000 ms passed asks at once", {1, kFull}, false, 1000, 6000, true, {}, 2},
        {"exactly 5000 ms passed asks at once", {1, kFull}, false, 1000, 5000, true, {}, 2},
        {"start just before the counter wraps", {1, kFull}, false, 0xFFFFFF00u, 10, true, {4990}, 2},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPack open(SoundPack());
        FakeClock clock(c.startTick);
        SlowToAsk progress(c.answers, clock, c.elapsedBeforeAsking);
        // Gives the recorded calls their ticks, which the check on the second question reads.
        progress.AttachClock(&clock);
        repair::PackRepair(open.pack(), progress, {.fullCompaction = c.askedFull, .clock = &clock});

        EXPECT_EQ(clock.Sleeps(), c.sleeps);
        EXPECT_EQ(progress.Count(Kind::PendingRequest), c.questions);
        // The acknowledgement comes once for the run, not once for each question.
        EXPECT_EQ(progress.Count(Kind::AcknowledgeRequest), 1u);
        const auto questions = progress.CallsOf(Kind::PendingRequest);
        if (c.questions == 2) {
            // The second question comes no earlier than 5000 ms after the start.
            EXPECT_GE(static_cast<uint32_t>(questions[1].tick - c.startTick), 5000u);
        }
        const std::wstring mode =
            c.expectFull ? L"performing full compaction" : L"performing fast compaction";
        const std::vector<std::wstring> lines = progress.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
            return line.find(mode) != std::wstring::npos;
        })) << progress.Describe();
    }
}

// Trailing bytes too few for a chunk are cut by the scan, so a rebuild that grows the file
// leaves a gapless sequence that both compactions can work on.
TEST(PackRepairTest, TrailingBytesAndARebuiltDirectoryRepairToASoundPack) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "fast");
        PackBuilder builder;
        const ChunkId dir = builder.Dir(builder.Root(), u"dir");
        builder.File(dir, u"kept.txt", "kept data");
        // This entry names offset 0, where the header stands and not a chunk, so the directory has
        // one broken entry beside its good one and must be rebuilt.
        builder.Entry(dir, fixtures::Offset(0));
        builder.File(builder.Root(), u"top.txt", "top data");
        Bytes image = builder.Build();
        // The bytes are added after the build, so no chunk of the image covers them.
        fixtures::Append(image, std::string(5, '\x33'));

        OpenPack open(image);
        RecordingProgress progress;
        FakeClock clock;
        repair::PackRepair(open.pack(), progress, {.fullCompaction = full, .clock = &clock});
        const std::vector<std::wstring> lines = progress.Lines();
        // The cut leaves no trace on this line, which reads the same as for an undamaged pack.
        EXPECT_EQ(lines[2], L"Checking all chunks are valid... done");
        EXPECT_TRUE(Contains(lines, L"Repaired 1 broken directories containing 1 broken entries"))
            << progress.Describe();
        open.Close();

        const fixtures::PackCheck check = fixtures::CheckPackFile(open.path());
        EXPECT_TRUE(check.sound) << check.Describe();
        // The good entry of the rebuilt directory must survive under its old path. A sound pack
        // alone would not show that, since dropping the file could also leave one.
        EXPECT_EQ(check.tree.count("/dir/kept.txt"), 1u);
        EXPECT_EQ(check.tree.count("/top.txt"), 1u);
    }
}

}  // namespace
