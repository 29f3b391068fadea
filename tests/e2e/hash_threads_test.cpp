// Hashing on workers changes nothing a user or a caller sees. Over every golden pack and over
// generated packs with wrong hashes and changed data, a run with one thread and runs with
// several make the same progress calls (lines, statuses, fractions, in order) and leave the
// same bytes. A mapping that fails while the workers are busy ahead of the check ends the run
// where it would have ended without them. And a run that is not asked for workers starts no
// thread at all.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// tlhelp32.h builds on what windows.h declares.
#include <tlhelp32.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/large_pack_generator.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/hash_pool.h"
#include "repair/pack_repair.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/e2e/golden_cases.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_storage.h"
#include "tests/support/generated_packs.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_progress.h"
#include "tests/support/sweep_size.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

// Once armed, refuses every mapping of the chunk at target, and every read of bytes that
// take in its start, as the system would for a sector it cannot read.
class FailOneMapping : public ForwardingStorage {
  public:
    using ForwardingStorage::ForwardingStorage;
    storage::ChunkView* MapChunk(int64_t offset, bool forWriting) override {
        if (armed && offset == target) {
            throw File::CannotMapFile("MapViewOfFile", 12, static_cast<uint64_t>(offset), 0);
        }
        return ForwardingStorage::MapChunk(offset, forWriting);
    }
    // Small chunks are read many in one view or one read: such a view or read is refused the
    // same way.
    storage::ChunkView* MapRegion(int64_t offset, uint32_t size, bool forWriting) override {
        if (armed && !forWriting && offset <= target && target - offset < int64_t{size}) {
            throw File::CannotMapFile("MapViewOfFile", 12, static_cast<uint64_t>(offset), 0);
        }
        return ForwardingStorage::MapRegion(offset, size, forWriting);
    }
    void ReadRegion(int64_t offset, uint32_t size, uint8_t* destination) override {
        if (armed && offset <= target && target - offset < int64_t{size}) {
            throw File::CannotMapFile("MapViewOfFile", 12, static_cast<uint64_t>(offset), 0);
        }
        ForwardingStorage::ReadRegion(offset, size, destination);
    }
    bool armed = false;
    int64_t target = -1;
};

// Records every call; arms the storage's fault when the content-hash check is next, so that
// only that phase's mappings can fail.
class ArmingProgress : public RecordingProgress {
  public:
    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override {
        RecordingProgress::WriteLine(problem, kind);
        if (storage != nullptr && problem.code == Messages::ProblemCode::CompactionFinished) {
            storage->armed = true;
        }
    }
    FailOneMapping* storage = nullptr;
};

struct Outcome {
    std::vector<std::string> calls;
    std::string error;
    Bytes image;
};

// One repair of the image, in process, on a clock that moves on 97 ms at every read so that
// throttled statuses are sent too.
// Every file goes through the workers unless smallestJob says otherwise.
Outcome Repair(const Bytes& image, unsigned threads, bool full, int64_t failMappingAt = -1,
               uint32_t smallestJob = 0) {
    TempDir dir;
    const std::string path = dir.File("x.vrac");
    WriteFile(path, image);
    Outcome outcome;
    ArmingProgress progress;
    try {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        FailOneMapping* wrapped = nullptr;
        pack.WrapStorage([&](std::unique_ptr<storage::ChunkStorage> inner) {
            auto storage = std::make_unique<FailOneMapping>(std::move(inner));
            wrapped = storage.get();
            return storage;
        });
        wrapped->Adopt(pack.Header().get());
        wrapped->target = failMappingAt;
        if (failMappingAt >= 0) progress.storage = wrapped;
        FakeClock clock;
        clock.SetStepPerRead(97);
        RecordingConsole console;
        repair::RepairOptions options;
        options.fullCompaction = full;
        options.hashThreads = threads;
        options.smallestHashJob = smallestJob;
        options.clock = &clock;
        options.console = &console;
        repair::PackRepair(pack, progress, options);
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.calls = progress.Flattened(path);
    outcome.image = ReadFile(path);
    return outcome;
}

void ExpectSameRun(const Outcome& one, const Outcome& many) {
    EXPECT_EQ(one.error, many.error);
    ExpectSameCalls(one.calls, many.calls);
    EXPECT_TRUE(one.image == many.image) << "the repaired bytes differ";
}

bool AnyHashRepaired(const Outcome& outcome) {
    return std::any_of(outcome.calls.begin(), outcome.calls.end(), [](const std::string& call) {
        return call.find("hash isn't in sync, repaired") != std::string::npos;
    });
}

TEST(HashThreadsTest, EveryGoldenPackGivesTheSameRunWithOneThreadAndWithMany) {
    int compared = 0;
    for (const auto& [name, make] : GoldenCases()) {
        const Golden golden = make();
        if (!golden.createFile || golden.asDirectory) continue;
        SCOPED_TRACE(name);
        const Outcome one = Repair(golden.image, 1, golden.full);
        for (const unsigned threads : {2u, 4u, 16u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            ExpectSameRun(one, Repair(golden.image, threads, golden.full));
        }
        ++compared;
    }
    EXPECT_GT(compared, 10);
}

// Files below and above the size worth handing to a worker, mixed, and a few of several
// megabytes, so that batches close by size and the check finds some digests still to come.
bench::PackSpec MixedSpec() {
    bench::PackSpec spec;
    spec.topDirectories = 4;
    spec.subDirectories = 5;
    spec.files = fixtures::SweepSize<uint64_t>(800, 300);
    spec.minData = 0;
    spec.maxData = 3 * repair::HashPool::kSmallestJob;
    spec.bigEvery = 150;
    spec.bigData = 3u << 20;
    spec.freeEvery = 0;
    return spec;
}

TEST(HashThreadsTest, GeneratedPacksWithWrongHashesGiveTheSameRunWithOneThreadAndWithMany) {
    struct Case {
        const char* what;
        bench::PackSpec spec;
        bool full;
        bool repairsHashes;
    };
    std::vector<Case> cases;
    cases.push_back({"sound", MixedSpec(), false, false});
    {
        bench::PackSpec spec = MixedSpec();
        spec.wrongHashEvery = 7;
        spec.changedDataEvery = 13;
        cases.push_back({"wrong hashes and changed data", spec, false, true});
    }
    {
        bench::PackSpec spec = MixedSpec();
        spec.wrongHashEvery = 5;
        spec.changedDataEvery = 29;
        spec.freeEvery = 20;
        spec.garbageEvery = 101;
        spec.orphanEvery = 97;
        spec.brokenDirectories = 3;
        spec.files = 300;  // every move of a full compaction waits for its flushes
        cases.push_back({"damaged, full compaction", spec, true, true});
    }
    {
        bench::PackSpec spec = MixedSpec();
        spec.bigEvery = 300;
        spec.bigData = 40u << 20;  // more than the allowance ahead of the check
        spec.files = 600;
        spec.wrongHashEvery = 3;
        cases.push_back({"one file larger than the allowance", spec, false, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = GeneratedPack(c.spec);
        const Outcome one = Repair(image, 1, c.full);
        EXPECT_EQ(AnyHashRepaired(one), c.repairsHashes);
        EXPECT_EQ(one.error, "");
        for (const unsigned threads : {3u, 15u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            ExpectSameRun(one, Repair(image, threads, c.full));
            // As the tool runs: small files stay with the check.
            ExpectSameRun(one, Repair(image, threads, c.full, -1, repair::HashPool::kSmallestJob));
        }
    }
}

// The start of every file and directory chunk of a sound image, in file order.
std::vector<int64_t> TreeChunkStarts(const Bytes& image) {
    std::vector<int64_t> starts;
    uint64_t at = pack::header_chunk::kSize;
    while (at + 8 <= image.size()) {
        const uint32_t length = bytes::Load32(image.data() + at + pack::prefix::kLength);
        const uint32_t tag = bytes::Load32(image.data() + at + pack::prefix::kTag);
        if (tag == pack::kTagFile || tag == pack::kTagPdir)
            starts.push_back(static_cast<int64_t>(at));
        if (length == 0) break;
        at += length;
    }
    return starts;
}

TEST(HashThreadsTest, AMappingFailureAheadOfTheCheckEndsTheRunWhereItWouldWithoutWorkers) {
    bench::PackSpec spec = MixedSpec();
    spec.bigEvery = 0;
    spec.wrongHashEvery = 4;
    const Bytes image = GeneratedPack(spec);
    const std::vector<int64_t> starts = TreeChunkStarts(image);
    ASSERT_GT(starts.size(), spec.files);
    // The first chunk after the root, the last, and a spread between; the root itself is
    // mapped before any worker is handed a job.
    std::vector<int64_t> targets = {starts[1], starts.back()};
    for (size_t i = 37; i < starts.size(); i += 97) targets.push_back(starts[i]);
    for (const int64_t target : targets) {
        SCOPED_TRACE("failing mapping at " + std::to_string(target));
        const Outcome one = Repair(image, 1, false, target);
        ASSERT_NE(one.error.find("MapViewOfFile"), std::string::npos) << one.error;
        ExpectSameRun(one, Repair(image, 6, false, target));
    }
}

// Counts the threads of this process (Linux shows them in /proc/self/task; Windows in a
// snapshot of the system's threads).
size_t ThreadsNow() {
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t threads = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    }
    CloseHandle(snapshot);
    return threads;
#else
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
#endif
}

// Notes the most threads the process had at any call the run made.
class ThreadCountingProgress : public RecordingProgress {
  public:
    void WriteStatus(const Messages::LocalisedMessage& message) override {
        most = std::max(most, ThreadsNow());
        RecordingProgress::WriteStatus(message);
    }
    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override {
        most = std::max(most, ThreadsNow());
        RecordingProgress::WriteLine(problem, kind);
    }
    size_t most = 0;
};

TEST(HashThreadsTest, ARunNotAskedForWorkersStartsNoThread) {
    if (ThreadsNow() == 0) GTEST_SKIP() << "this system does not list a process's threads";
    bench::PackSpec spec = MixedSpec();
    spec.wrongHashEvery = 11;
    const Bytes image = GeneratedPack(spec);
    struct Case {
        const char* what;
        bool askForWorkers;
    };
    for (const Case c : {Case{"plain PackRepair", false}, Case{"asked for 4 workers", true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("x.vrac");
        WriteFile(path, image);
        const size_t before = ThreadsNow();
        const uint64_t startedBefore = repair::HashPool::ThreadsStarted();
        ThreadCountingProgress progress;
        {
            pack::PackFile pack(storage::Utf8ToWide(path), false);
            FakeClock clock;
            clock.SetStepPerRead(200);  // a status at almost every visit
            if (c.askForWorkers) {
                RecordingConsole console;
                repair::RepairOptions options;
                options.hashThreads = 4;
                options.clock = &clock;
                options.console = &console;
                repair::PackRepair(pack, progress, options);
            } else {
                repair::PackRepair(pack, progress, {.clock = &clock});
            }
        }
        ASSERT_GT(progress.Count(RecordingProgress::Kind::WriteStatus), 100u);
        if (c.askForWorkers) {
            // The probe sees workers when there are some.
            EXPECT_EQ(progress.most, before + 4);
            EXPECT_EQ(repair::HashPool::ThreadsStarted(), startedBefore + 4);
        } else {
            EXPECT_EQ(progress.most, before);
            EXPECT_EQ(repair::HashPool::ThreadsStarted(), startedBefore);
        }
        EXPECT_EQ(ThreadsNow(), before) << "every worker is gone when the run returns";
    }
}

}  // namespace
}  // namespace fixtures
