// A cancel asked for at every call the run makes to its callbacks: the run is driven with a
// clock that moves on at every read, so every throttled status of every loop is sent. The run
// goes on to its next safe point and stops there, with what an interrupt there leaves (the
// pack as it was, or a chunk sequence once the chunk scan has mended the damage); the next
// run finishes the repair to the bytes of an uninterrupted one; both compaction modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/library_run.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

struct Counter {
    trovemend_run* run = nullptr;
    int calls = 0;
    // The call at which the run handed the first problem of each finished line, in order.
    std::vector<std::string> lines;
    int cancelAt = 0;  // 0: never
    // The chunk scan has said it is done: from here on the file is a gapless chunk sequence.
    bool scanned = false;
};

void Count(Counter& counter) {
    if (++counter.calls == counter.cancelAt) trovemend_cancel(counter.run);
}

int32_t Repair(const std::string& path, bool full, Counter& counter) {
    trovemend_run run;
    counter.run = &run;
    library::RunRequest request;
    request.packPath = path;
    request.options.size = sizeof(request.options);
    request.options.full_compaction = full ? 1 : 0;
    request.options.hash_threads = 1;
    request.callbacks.size = sizeof(request.callbacks);
    request.callbacks.user = &counter;
    request.callbacks.status = [](void* user, const char*) { Count(*static_cast<Counter*>(user)); };
    request.callbacks.progress = [](void* user, double) { Count(*static_cast<Counter*>(user)); };
    request.callbacks.line = [](void* user, const char* text, int32_t) {
        auto& counter = *static_cast<Counter*>(user);
        if (std::string(text).rfind("Checking all chunks are valid", 0) == 0) {
            counter.scanned = true;
        }
        counter.lines.emplace_back(text);
        Count(counter);
    };
    FakeClock clock;
    clock.SetStepPerRead(600);
    trovemend_result result{};
    return library::RepairPack(run, request, clock, result);
}

Bytes SweepPack() {
    PackBuilder b;
    const ChunkId levels = b.Dir(b.Root(), u"levels");
    for (int i = 0; i < 12; ++i) {
        const ChunkId file =
            b.File(i % 3 == 0 ? b.Root() : levels, u"f" + std::u16string(1, char16_t(u'a' + i)),
                   std::string(size_t(100 + 37 * i), char('a' + i)));
        if (i % 4 == 1) b.WrongHash(file);
        if (i % 3 == 2) b.Free(static_cast<uint32_t>(48 + 16 * i));
    }
    b.File(PackBuilder::kNoParent, u"lost", "an orphan");
    b.Raw("damage of no chunk at all, long enough to be a run");
    b.File(levels, u"last", std::string(300, 'z'));
    return b.Build();
}

TEST(CancelSweep, EveryStopLeavesAPackTheNextRunFinishesAsIfUninterrupted) {
    const Bytes image = SweepPack();
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full compaction" : "fast compaction");
        // Every stop flushes what it wrote; memory keeps the sweep's many flushes cheap.
        TempDir dir(TempPlace::Memory);
        const std::string path = dir.File("x.vrac");
        WriteFile(path, image);
        Counter whole;
        ASSERT_EQ(Repair(path, full, whole), TROVEMEND_OK);
        const Bytes repairedBytes = ReadFile(path);
        const PackCheck repaired = CheckPackFile(path);
        ASSERT_TRUE(repaired.sound) << repaired.Describe();
        ASSERT_GT(whole.calls, 20);

        int ranOn = 0;      // stops that came calls after the cancel: at the next safe point
        int cancelled = 0;  // runs that ended cancelled
        for (int at = 1; at <= whole.calls; ++at) {
            SCOPED_TRACE("cancelled at call " + std::to_string(at));
            WriteFile(path, image);
            Counter counter;
            counter.cancelAt = at;
            const int32_t outcome = Repair(path, full, counter);
            ASSERT_TRUE(outcome == TROVEMEND_CANCELLED || outcome == TROVEMEND_OK) << outcome;
            // The run up to its stop is the uninterrupted run's start, call for call.
            ASSERT_GE(counter.calls, at);
            ASSERT_LE(counter.calls, whole.calls);
            ASSERT_LE(counter.lines.size(), whole.lines.size());
            EXPECT_TRUE(
                std::equal(counter.lines.begin(), counter.lines.end(), whole.lines.begin()));
            if (outcome == TROVEMEND_OK) {
                // No safe point came after the cancel: the run is the whole repair.
                EXPECT_EQ(counter.calls, whole.calls);
                EXPECT_EQ(ReadFile(path), repairedBytes);
                continue;
            }
            ++cancelled;
            if (counter.calls > at) ++ranOn;
            const Bytes left = ReadFile(path);
            if (left != image) {
                std::string problem;
                ASSERT_TRUE(ParsesAsChunkSequence(left, &problem)) << problem;
            }

            Counter next;
            ASSERT_EQ(Repair(path, full, next), TROVEMEND_OK);
            EXPECT_EQ(ReadFile(path), repairedBytes) << "the next run ended elsewhere";
        }
        // The sweep met stops at safe points past the call that asked, and stops in the run.
        EXPECT_GT(ranOn, 0);
        EXPECT_GT(cancelled, 5);
    }
}

}  // namespace
}  // namespace fixtures
