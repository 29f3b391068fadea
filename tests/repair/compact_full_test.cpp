// Full compaction: every placement case (exact fit, split, overlap, shuffle), runs separated by
// chunks in use, the root and directories moving before their children, a chunk nothing refers
// to, and a run near the 32-bit limit. Every case also checks the file after each flush: it
// must parse as a gapless chunk sequence whose tree still holds every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "repair/phases.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/free_index_peer.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;

// Gives a file's data such that its chunk is exactly chunkLength bytes long. 48 of those bytes are
// not data, so DataFor(100) is 52 characters and DataFor(52) is 4. The subtraction is unsigned: a
// length below 48 would wrap around to a huge string, so 48 is the smallest usable argument.
std::string DataFor(uint32_t chunkLength) { return std::string(chunkLength - 48, 'd'); }

// Tests fill these by position, so the order of the fields matters: Options{false, true, true}
// skips the orphan phase and keeps the merge.
struct Options {
    bool freeOrphans = true;
    bool merge = true;
    bool checkEveryFlush = true;
};

// What a run leaves behind, copied out before the pack is closed and the temporary directory is
// gone.
struct Result {
    uint64_t newPackSize = 0;
    std::vector<std::wstring> lines;
    std::vector<std::wstring> statuses;
    Bytes image;
    fixtures::PackCheck check;
    std::vector<uint32_t> frontLengths;  // the length at the first free offset after each flush
    // Taken once, just before the compaction starts; stays 0 when the pack has no free chunk.
    uint64_t firstFree = 0;
};

// Runs the phases before compaction, the full compaction and the cut of the file on a pack
// opened through a file system that looks at the file after every flush.
Result CompactFullOn(const Bytes& image, const Options& options = {}) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    fixtures::WriteFile(path, image);
    // Taken from the untouched image, as the reference for each later look at the file. Only the
    // files are compared while the run is under way; the tests compare whole trees at the end.
    const fixtures::Tree files = fixtures::FilesOf(fixtures::TreeOf(image));
    fixtures::FaultFileSystem fs;
    Result result;
    bool compacting = false;
    if (options.checkEveryFlush) {
        // Reads the file by its path and not through the pack, so it sees what has reached the
        // file and not what the pack holds in memory. Problems are added as failures without
        // ending the run, so the flush number tells where the file first went wrong.
        fs.CallAfterEachFlush([&](uint64_t number) {
            const Bytes now = fixtures::ReadFile(path);
            std::string problem;
            if (!fixtures::ParsesAsChunkSequence(now, &problem)) {
                ADD_FAILURE() << "after flush " << number << ": " << problem;
            }
            if (fixtures::FilesOf(fixtures::TreeOf(now)) != files) {
                ADD_FAILURE() << "after flush " << number << ": a file is missing";
            }
            // Flushes of the earlier phases are not recorded. The size test keeps the 4-byte load
            // inside the file, which may end before the first free offset.
            if (compacting && result.firstFree + 4 <= now.size()) {
                result.frontLengths.push_back(fixtures::Load32At(now, result.firstFree));
            }
        });
    }
    {
        // The pack lives in a block of its own, so it is closed before the file is read for the
        // result.
        pack::PackFile pack(storage::Utf8ToWide(path), false,
                            pack::PackFileOptions{{}, storage::ChunkStorageOver(&fs)});
        RunState run;
        RecordingProgress progress;
        run.state.fullCompaction = true;
        // The pipeline stops short of the orphan phase, so that this phase and the merge can each
        // be left out below.
        repair::RunPipelineUpTo(pack, run.state, progress, repair::Phase::FreeOrphans);
        if (options.freeOrphans) repair::FreeOrphans(pack, run.state, progress);
        if (options.merge) repair::MergeAllFreeChunks(pack, run.state, progress);
        // Drops what the earlier phases reported; the tests compare the lines and statuses of the
        // compaction alone.
        progress.Clear();
        repair::PhaseRowOf(repair::Phase::Compaction).enter(pack, run.state, progress);
        // Must be read before CompactFull, which uses up the free chunks. The offsets are ordered,
        // so the first is the lowest, the place where the first moved chunk should land.
        if (!pack::FreeIndexPeer(pack).orderedFreeOffsets.empty())
            result.firstFree = *pack::FreeIndexPeer(pack).orderedFreeOffsets.begin();
        compacting = true;
        repair::CompactFull(pack, run.state, progress);
        compacting = false;
        // CompactFull leaves the new size in the state and the cut is made here, so without this
        // line the freed tail would still be in the image.
        pack.Storage().TruncateFile(run.state.newPackSize);
        result.newPackSize = run.state.newPackSize;
        result.lines = progress.Lines();
        result.statuses = progress.Statuses();
    }
    result.image = fixtures::ReadFile(path);
    result.check = fixtures::CheckPack(result.image);
    return result;
}

// The exact status text expected from the compaction. The shuffle count comes last, and
// EachPlacementCaseEndsWithoutFreeSpace relies on that when it cuts the count off after the last
// space.
std::wstring Progress(uint64_t chunks, uint64_t total, uint64_t bytes, uint64_t size,
                      uint64_t shuffles) {
    return L"Compacting... chunks " + std::to_wstring(chunks) + L" ( of " + std::to_wstring(total) +
           L" ), bytes " + std::to_wstring(bytes) + L" ( of " + std::to_wstring(size) +
           L" ), shuffles " + std::to_wstring(shuffles);
}

// The number of bytes the file should shrink by. Call it after Build, as the tests do. The chunks
// need not be free ones: the orphan test passes an unreferenced file too.
uint64_t FreeBytes(const PackBuilder& builder, const std::vector<ChunkId>& free) {
    uint64_t total = 0;
    for (ChunkId id : free) total += builder.LengthOf(id);
    return total;
}

TEST(CompactFullTest, NoFreeChunkLeavesThePackAsItIs) {
    PackBuilder builder;
    builder.File(builder.Root(), u"a", "alpha");
    builder.File(builder.Root(), u"b", "beta");
    const Bytes image = builder.Build();

    const Result result = CompactFullOn(image);

    EXPECT_EQ(result.newPackSize, image.size());
    EXPECT_EQ(result.image, image);
    const std::wstring size = std::to_wstring(image.size());
    // The comparison is of the whole list, so one more line from the compaction would fail here.
    EXPECT_EQ(result.lines,
              (std::vector<std::wstring>{
                  L"Current pack file size is " + size + L", performing full compaction",
                  L"Note: Current pack file size may temporarily grow during full compaction "
                  L"operation"}));
    // Three chunks: the root and two files. With nothing free the byte count is the whole file,
    // header included, whereas a pack with a free tail starts it at 0.
    EXPECT_EQ(result.statuses,
              std::vector<std::wstring>{Progress(3, 3, image.size(), image.size(), 0)});
}

TEST(CompactFullTest, OnlyTrailingFreeSpaceIsTrimmed) {
    PackBuilder builder;
    builder.File(builder.Root(), u"a", "alpha");
    // Built last, so nothing in use follows it and the new end of the file is simply its offset.
    const ChunkId tail = builder.Free(500);
    const Bytes image = builder.Build();

    const Result result = CompactFullOn(image);

    EXPECT_EQ(result.newPackSize, builder.OffsetOf(tail));
    EXPECT_TRUE(result.check.sound) << result.check.Describe();
    // Nothing moved: the chunks in front of the free tail were done from the start.
    EXPECT_EQ(result.statuses.back(), Progress(2, 2, 0, image.size(), 0));
}

TEST(CompactFullTest, EachPlacementCaseEndsWithoutFreeSpace) {
    struct Case {
        const char* what;
        uint32_t hole;
        bool blockedAtTheEnd;  // the 100-byte chunk is the last one of the file
        uint64_t shuffles;
    };
    // Chunk b is 100 bytes. A hole of 146 leaves 46, enough for a split; holes of 120 and 101
    // leave 20 and 1, so b goes to the end of the file instead. With c behind it, the 120 hole has
    // then grown to 120 + 100 = 220, still too short for c's 300, so c is shuffled too: 2 in all.
    // In the exact fit with c, b moves into the hole and leaves 100 bytes in front of c, which is
    // the one shuffle.
    const Case cases[] = {
        {"exact fit", 100, true, 0},
        {"split", 200, true, 0},
        {"split with the smallest remainder", 146, true, 0},
        {"exact fit, then the next chunk is shuffled", 100, false, 1},
        {"shuffle, to a newly grown end", 120, true, 1},
        {"shuffle, then the next chunk too", 120, false, 2},
        {"shuffle of a chunk 1 byte short", 101, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackBuilder builder;
        builder.File(builder.Root(), u"a", "in front");
        const ChunkId hole = builder.Free(c.hole);
        builder.File(builder.Root(), u"b", DataFor(100));
        if (!c.blockedAtTheEnd) builder.File(builder.Root(), u"c", DataFor(300));
        const Bytes image = builder.Build();
        const fixtures::PackCheck before = fixtures::CheckPack(image);

        const Result result = CompactFullOn(image);

        ASSERT_TRUE(result.check.sound) << result.check.Describe();
        EXPECT_EQ(result.check.tree, before.tree);
        // A shuffle makes the file grow for a while, but the end result must be smaller by just
        // the hole, whichever way the chunk was placed.
        EXPECT_EQ(result.image.size(), image.size() - FreeBytes(builder, {hole}));
        // The digits after the last space are the shuffle count. It is what tells the cases apart,
        // since the final files would look alike whether a chunk was split in or shuffled.
        const std::wstring& last = result.statuses.back();
        EXPECT_EQ(last.substr(last.rfind(L' ') + 1), std::to_wstring(c.shuffles)) << last;
    }
}

// The first run is too small for everything behind it: a takes 53 of its 100 bytes, and b, with
// 160, then has at most 100 free bytes in front of it and must be shuffled. The second run is met
// later, with a directory and its child behind it.
TEST(CompactFullTest, TwoRunsBecomeOneTrimmedTail) {
    PackBuilder builder;
    const ChunkId first = builder.Free(100);
    builder.File(builder.Root(), u"a", "alpha");
    builder.File(builder.Root(), u"b", DataFor(160));
    const ChunkId second = builder.Free(300);
    const ChunkId dir = builder.Dir(builder.Root(), u"d");
    builder.File(dir, u"c", DataFor(90));
    builder.File(builder.Root(), u"e", DataFor(500));
    builder.Order({builder.Root(), first});
    const Bytes image = builder.Build();
    const fixtures::PackCheck before = fixtures::CheckPack(image);

    const Result result = CompactFullOn(image);

    ASSERT_TRUE(result.check.sound) << result.check.Describe();
    EXPECT_EQ(result.check.tree, before.tree);
    // Both runs must be gone, 100 + 300 bytes, not just the one met first.
    EXPECT_EQ(result.newPackSize, image.size() - FreeBytes(builder, {first, second}));
    EXPECT_EQ(result.image.size(), result.newPackSize);
}

TEST(CompactFullTest, RemainderBesideAConsumedPrefixFirstHidesIt) {
    // Free chunks that were never merged. The remainder of a split begins within 16 bytes of
    // the prefix of a consumed chunk; the consumed chunks must first read as one.
    struct Case {
        const char* what;
        std::vector<uint32_t> free;
        uint32_t chunk;
        uint32_t sum;
    };
    // In the first case 60 - 52 leaves 8, too little for a split, so both free chunks are
    // consumed: 260 bytes, with the remainder at 52, 8 before the second prefix at 60. In the
    // second, 44 is too short for 52, so 244 bytes are consumed and 52 lies 8 after the prefix at
    // 44. In the third, 100 + 30 - 105 leaves 25, so the 1000 is taken too: the sum is 1130, and
    // the remainder at 105 overlaps the 16-byte prefix at 100.
    const Case cases[] = {
        {"8 bytes before the last consumed chunk", {60, 200}, 52, 260},
        {"8 bytes after the last consumed chunk", {44, 200}, 52, 244},
        {"overlapping an earlier consumed chunk", {100, 30, 1000}, 105, 1130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackBuilder builder;
        std::vector<ChunkId> free;
        for (uint32_t length : c.free) free.push_back(builder.Free(length));
        builder.File(builder.Root(), u"c", DataFor(c.chunk));
        builder.File(builder.Root(), u"z", DataFor(70));
        const Bytes image = builder.Build();
        const fixtures::PackCheck before = fixtures::CheckPack(image);

        // The merge is left out; with it, the neighbouring free chunks would be one before the
        // compaction saw them, and the case would not arise.
        const Result result = CompactFullOn(image, Options{true, false, true});

        ASSERT_TRUE(result.check.sound) << result.check.Describe();
        EXPECT_EQ(result.check.tree, before.tree);
        EXPECT_EQ(result.image.size(), image.size() - FreeBytes(builder, free));
        // The sum has to show up as the length at the first free offset after some flush. A
        // correct final file does not prove that, because the joined chunk is overwritten by the
        // chunk moved onto it.
        EXPECT_NE(std::find(result.frontLengths.begin(), result.frontLengths.end(), c.sum),
                  result.frontLengths.end())
            << "the consumed chunks never read as one";
    }
}

TEST(CompactFullTest, MovingTheRootChangesTheHeader) {
    PackBuilder builder;
    // 62 is 48 + 2 + 12: the fixed part, the 2 bytes before the entries, and one entry.
    const ChunkId hole = builder.Free(62);  // exactly the root, which has one entry
    builder.File(builder.Root(), u"a", "alpha");
    builder.Order({hole});  // the root follows the hole
    const Bytes image = builder.Build();
    const fixtures::PackCheck before = fixtures::CheckPack(image);

    const Result result = CompactFullOn(image);

    ASSERT_TRUE(result.check.sound) << result.check.Describe();
    // The header keeps the root's offset as 64 bits at 12. The hole was the first chunk, right
    // behind the 28-byte header, so the root must now start at 28.
    EXPECT_EQ(fixtures::Load64At(result.image, 12), 28u);
    EXPECT_EQ(result.check.tree, before.tree);
}

TEST(CompactFullTest, DirectoryMovedBeforeItsChildrenStaysTheirParent) {
    PackBuilder builder;
    // Too short for the outer directory, which has two entries and so is 48 + 2 + 24 = 74 bytes.
    // It is shuffled to the end before i, f and g are reached, and each later move must update a
    // parent that is no longer where the pack was built with it.
    const ChunkId hole = builder.Free(64);
    const ChunkId outer = builder.Dir(builder.Root(), u"o");
    const ChunkId inner = builder.Dir(outer, u"i");
    builder.File(inner, u"f", DataFor(200));
    builder.File(outer, u"g", DataFor(60));
    builder.Order({builder.Root(), hole});
    const Bytes image = builder.Build();
    const fixtures::PackCheck before = fixtures::CheckPack(image);

    const Result result = CompactFullOn(image);

    ASSERT_TRUE(result.check.sound) << result.check.Describe();
    EXPECT_EQ(result.check.tree, before.tree);
    EXPECT_EQ(result.image.size(), image.size() - 64);
}

TEST(CompactFullTest, ChildFindsItsParentAfterAnotherDirectoryTookItsOldPlace) {
    // d1 slides into the hole, d2 slides onto d1's old place, c2 is shuffled to the end; c1's
    // parent must still be d1, although d1's old offset now names d2.
    const auto build = [](uint32_t holeLength, PackBuilder& builder) {
        // With a hole as long as d1, d1 fits exactly and frees a place of the same length, which
        // d2 then fits exactly. This is what puts d2 at d1's old offset.
        const ChunkId hole = builder.Free(holeLength);
        const ChunkId d1 = builder.Dir(builder.Root(), u"d1");
        const ChunkId d2 = builder.Dir(builder.Root(), u"d2");
        const ChunkId c1 = builder.File(d1, u"c1", DataFor(90));
        const ChunkId c2 = builder.File(d2, u"c2", DataFor(80));
        // c2 stands before c1 so that c1 is moved last, after both directories have changed
        // places.
        builder.Order({builder.Root(), hole, d1, d2, c2, c1});
        return d1;
    };
    // The hole must be as long as a directory with one entry. A first build with an arbitrary hole
    // of 16 measures that length, so the test does not write it down as a number.
    PackBuilder probe;
    const ChunkId probeDir = build(16, probe);
    probe.Build();
    const uint32_t dirLength = probe.LengthOf(probeDir);
    PackBuilder builder;
    const ChunkId d1 = build(dirLength, builder);
    const Bytes image = builder.Build();
    // Holds the setup together: if the directory's length depended on the hole, d1 would not fit
    // exactly and the test would pass without trying its case.
    ASSERT_EQ(builder.LengthOf(d1), dirLength);
    const fixtures::PackCheck before = fixtures::CheckPack(image);
    ASSERT_TRUE(before.sound) << before.Describe();

    const Result result = CompactFullOn(image);

    ASSERT_TRUE(result.check.sound) << result.check.Describe();
    EXPECT_EQ(result.check.tree, before.tree);
    EXPECT_EQ(result.image.size(), image.size() - dirLength);
}

TEST(CompactFullTest, ChunkNothingRefersToIsFreedOnTheWay) {
    // Without the orphan phase an unreferenced file blocks a run; it is taken for an orphan,
    // never for the root.
    PackBuilder builder;
    const ChunkId hole = builder.Free(100);
    // Has no entry in any directory and sits between the hole and a. Freeing it joins 100 + 120
    // into 220 bytes, into which a's 80 can be split.
    const ChunkId orphan = builder.File(PackBuilder::kNoParent, u"o", DataFor(120));
    builder.File(builder.Root(), u"a", DataFor(80));
    const Bytes image = builder.Build();
    const fixtures::PackCheck before = fixtures::CheckPack(image);

    const Result result = CompactFullOn(image, Options{false, true, true});

    ASSERT_TRUE(result.check.sound) << result.check.Describe();
    EXPECT_EQ(result.check.tree, before.tree);
    // The orphan's bytes are given back along with the hole's, although the orphan phase did not
    // run.
    EXPECT_EQ(result.image.size(), image.size() - FreeBytes(builder, {hole, orphan}));
}

// A pack that needs every kind of repair and every kind of move.
PackBuilder DamagedMixedPack() {
    PackBuilder builder;
    const ChunkId hole = builder.Free(120);
    const ChunkId dir = builder.Dir(builder.Root(), u"data");
    builder.File(dir, u"one", DataFor(100));
    const ChunkId two = builder.File(dir, u"two", DataFor(250));
    builder.Free(300);
    const ChunkId sub = builder.Dir(dir, u"sub");
    builder.File(sub, u"deep", DataFor(90));
    builder.File(PackBuilder::kNoParent, u"lost", DataFor(140));
    builder.Free(60);
    builder.File(builder.Root(), u"top", DataFor(700));
    builder.Entry(sub, fixtures::Offset(12345678));  // a broken entry: sub is rebuilt
    // Three characters replace three, so the chunk stays 250 bytes long and only its content
    // changes.
    builder.ChangeData(two, DataFor(250).replace(0, 3, "new"));
    // Puts the hole in front of the root, so the root has to move as well.
    builder.Order({hole});
    return builder;
}

TEST(CompactFullTest, WholeRepairKeepsEveryFileAndEveryHashRight) {
    PackBuilder builder = DamagedMixedPack();
    const Bytes image = builder.Build();
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    fixtures::WriteFile(path, image);
    // Taken from the damaged pack: the repair may rebuild directories, but must not lose or change
    // a file.
    const fixtures::Tree expected = fixtures::FilesOf(fixtures::CheckPack(image).tree);
    // The second pass starts from the result of the first and must leave it byte for byte the
    // same, even though full compaction is asked for again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first run" : "second run");
        const Bytes start = fixtures::ReadFile(path);
        fixtures::FakeClock clock;
        RecordingProgress progress;
        {
            pack::PackFile pack(storage::Utf8ToWide(path), false);
            repair::PackRepair(pack, progress, {.fullCompaction = true, .clock = &clock});
        }
        const Bytes after = fixtures::ReadFile(path);
        const fixtures::PackCheck check = fixtures::CheckPack(after);
        ASSERT_TRUE(check.sound) << check.Describe();
        EXPECT_EQ(fixtures::FilesOf(check.tree), expected);
        if (pass == 1) {
            EXPECT_EQ(after, start) << progress.Describe();
        }
    }
}

// Counts the flushes of one whole repair, then repeats it from the same image once for each flush,
// stopping there. Each stopped file must still hold every file, and an ordinary run must then be
// able to finish the repair.
TEST(CompactFullTest, StoppedAfterAnyFlushTheFileIsSoundEnoughToRepairAgain) {
    PackBuilder builder = DamagedMixedPack();
    const Bytes image = builder.Build();
    const fixtures::Tree files = fixtures::FilesOf(fixtures::CheckPack(image).tree);
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");

    // How many flushes a whole run makes.
    fixtures::WriteFile(path, image);
    fixtures::FaultFileSystem counting;
    {
        fixtures::FakeClock clock;
        RecordingProgress progress;
        pack::PackFile pack(storage::Utf8ToWide(path), false,
                            pack::PackFileOptions{{}, storage::ChunkStorageOver(&counting)});
        repair::PackRepair(pack, progress, {.fullCompaction = true, .clock = &clock});
    }
    const uint64_t flushes = counting.counters().flushes;
    // Guards the loop below: with few or no flushes counted it would pass while testing next to
    // nothing.
    ASSERT_GT(flushes, 10u);

    for (uint64_t k = 1; k <= flushes; ++k) {
        SCOPED_TRACE("stopped after flush " + std::to_string(k));
        // Each round starts again from the damaged image and, like the counting run, with a new
        // clock, so that flush k falls at the same step in both.
        fixtures::WriteFile(path, image);
        // The stop takes the file as a dead process would leave it, then fails every flush
        // from there on, which ends the run with nothing more written.
        Bytes stopped;
        fixtures::FaultFileSystem fs;
        fs.CallAfterFlush(k, [&] {
            stopped = fixtures::ReadFile(path);
            fs.FailFlushes(5);
        });
        // The pack is opened inside the try, so leaving by the exception also closes it. The
        // comparison with the stopped file below therefore covers whatever closing does.
        try {
            fixtures::FakeClock clock;
            RecordingProgress progress;
            pack::PackFile pack(storage::Utf8ToWide(path), false,
                                pack::PackFileOptions{{}, storage::ChunkStorageOver(&fs)});
            repair::PackRepair(pack, progress, {.fullCompaction = true, .clock = &clock});
            ADD_FAILURE() << "the run went on past its stop";
        } catch (const File::CannotWriteToDisk&) {
        }
        // Empty means that flush k never came and the callback did not run; the checks below would
        // then have nothing to look at.
        ASSERT_FALSE(stopped.empty()) << "never stopped";
        ASSERT_TRUE(fixtures::ReadFile(path) == stopped) << "the file changed after the stop";
        std::string problem;
        ASSERT_TRUE(fixtures::ParsesAsChunkSequence(stopped, &problem)) << problem;
        // Less is asked here than after a finished run: the file must parse and its files be
        // reachable, while soundness is checked only once the next run is done.
        ASSERT_EQ(fixtures::FilesOf(fixtures::TreeOf(stopped)),
                  fixtures::FilesOf(fixtures::TreeOf(image)));

        // The next run finishes the job.
        {
            fixtures::FakeClock clock;
            RecordingProgress progress;
            // Opened without the fault file system, so the flushes work again.
            pack::PackFile pack(storage::Utf8ToWide(path), false);
            repair::PackRepair(pack, progress, {.fullCompaction = true, .clock = &clock});
        }
        const fixtures::PackCheck check = fixtures::CheckPack(fixtures::ReadFile(path));
        ASSERT_TRUE(check.sound) << check.Describe();
        ASSERT_EQ(fixtures::FilesOf(check.tree), files);
    }
}

// Overwrites bytes of an existing file in place. Opening for both reading and writing matters:
// with out alone the file would be emptied first.
void WriteAt(const std::string& path, uint64_t offset, const uint8_t* bytes, size_t size) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

TEST(CompactFullTest, OverlapWithASumAboveTheLengthLimitKeepsFileAndIndexInStep) {
    // A sparse file just over 4 GiB: free chunks of 60 and 4294967285 bytes in front of a
    // 52-byte file. The split's remainder begins 8 bytes before the second free chunk, and the
    // two together cannot read as one free chunk.
    constexpr uint32_t kFirst = 60;
    // 4294967285, itself a valid 32-bit length. Added to 60 it gives 4294967345, 50 above the
    // largest 32-bit value, while the remainder after placing 52 bytes, 4294967293, fits again.
    constexpr uint32_t kSecond = 0xFFFFFFFFu - 10;
    PackBuilder builder;
    const ChunkId file = builder.File(builder.Root(), u"c", DataFor(52));
    const Bytes small = builder.Build();
    const uint64_t front = builder.OffsetOf(file);
    // Adding from the left starts with the 64-bit front, so the sum is right. kFirst + kSecond on
    // their own would wrap around to 49.
    const uint64_t moved = front + kFirst + kSecond;

    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    // Keeps the header and the root only; c's chunk is written behind the free chunks further
    // down.
    Bytes start(small.begin(), small.begin() + static_cast<long>(front));
    fixtures::Store64At(start, 20, front);  // the chain: front -> front + 60
    // The root's single child offset: 48 fixed bytes, 2 before the entries, and 4 within the entry
    // come before it. It must name c's new place, or c would be an orphan.
    const uint64_t entry = builder.OffsetOf(builder.Root()) + 48 + 2 + 4;
    fixtures::Store64At(start, entry, moved);
    fixtures::WriteFile(path, start);
    // Sets the length without writing the gigabytes between; on a file system with sparse files
    // they take up no space.
    std::filesystem::resize_file(path, moved + 52);
    uint8_t prefix[16];
    pack::WriteFreePrefix(prefix, kFirst, front + kFirst);
    WriteAt(path, front, prefix, 16);
    // A next offset of 0 ends the chain.
    pack::WriteFreePrefix(prefix, kSecond, 0);
    WriteAt(path, front + kFirst, prefix, 16);
    WriteAt(path, moved, small.data() + front, 52);

    fixtures::FakeClock clock;
    RecordingProgress progress;
    {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        repair::PackRepair(pack, progress, {.fullCompaction = true, .clock = &clock});
    }
    const Bytes after = fixtures::ReadFile(path);
    // Asserted before the checks, since a file that was not cut would still be over 4 GiB.
    ASSERT_EQ(after.size(), front + 52) << progress.Describe();
    const fixtures::PackCheck check = fixtures::CheckPack(after);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_EQ(check.tree, fixtures::CheckPack(small).tree);
    std::wstring last;
    // A whole repair reports other phases too, so the last status that starts with the
    // compaction's own text is picked out.
    for (const std::wstring& status : progress.Statuses()) {
        if (status.rfind(L"Compacting...", 0) == 0) last = status;
    }
    // The 0 at the end is the point: a shuffle would also have led to a sound file of this size,
    // but with a count of 1.
    EXPECT_EQ(last, Progress(2, 2, front + 52, moved + 52, 0)) << "placed by a split";
}

}  // namespace
