// The chunk scan: accepted chunk starts, damaged runs turned into free chunks (split when too
// long for one), short runs mended by joining a neighbour, truncation behind the root, the
// fatal case at or before it, window boundaries, and the rules for chunks whose length runs
// past the file or is too small for their kind.
#include "repair/chunk_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pack/format.h"
#include "storage/errors.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"

namespace {

// The chunk starts left in the working state, as a set to compare.
std::set<uint64_t> StartsLeft(const repair::RepairState& state) {
    return {state.chunkStarts.begin(), state.chunkStarts.end()};
}

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;
using Kind = RecordingProgress::Kind;

const std::wstring kDone = L"Checking all chunks are valid... done";

std::wstring Reclaimed(int64_t bytes) {
    return L"Checking all chunks are valid... reclaimed " + std::to_wstring(bytes) +
           L" bytes of corrupt space";
}
std::wstring Truncating(uint64_t at) {
    return L"Checking all chunks are valid... found invalid chunk at location " +
           std::to_wstring(at) + L", truncating pack file";
}

struct ScanResult {
    std::vector<std::wstring> lines;
    std::set<uint64_t> chunkStarts;
    Bytes image;
    std::vector<bool> stages;
};

// Runs the scan as the pipeline does: the first throttled update is due at once.
ScanResult Scan(OpenPack& open, RecordingProgress& progress) {
    RunState run;
    run.state.lastStatusTick = run.clock.TickCount() - 500;
    repair::ScanChunks(open.pack(), run.state, progress);
    ScanResult result;
    result.lines = progress.Lines();
    result.chunkStarts = StartsLeft(run.state);
    for (const auto& call : progress.CallsOf(Kind::SetStage)) result.stages.push_back(call.flag);
    open.Close();
    result.image = fixtures::ReadFile(open.path());
    return result;
}

ScanResult Scan(const Bytes& image) {
    OpenPack open(image);
    RecordingProgress progress;
    return Scan(open, progress);
}

std::set<uint64_t> StartsOf(const PackBuilder& builder, const std::vector<ChunkId>& chunks) {
    std::set<uint64_t> starts;
    for (ChunkId chunk : chunks) starts.insert(static_cast<uint64_t>(builder.OffsetOf(chunk)));
    return starts;
}

void ExpectFreePrefix(const Bytes& image, uint64_t at, uint32_t length) {
    EXPECT_EQ(fixtures::Load32At(image, at), length);
    EXPECT_EQ(fixtures::Load32At(image, at + 4), pack::kTagFree);
    EXPECT_EQ(fixtures::Load64At(image, at + 8), 0u);
}

TEST(ChunkScanTest, SoundPackAcceptsEveryChunkAndChangesNothing) {
    PackBuilder builder;
    const ChunkId dir = builder.Dir(builder.Root(), u"data");
    const ChunkId file = builder.File(dir, u"a.txt", "hello");
    const ChunkId other = builder.File(builder.Root(), u"b.bin", std::string(300, 'x'));
    const ChunkId free = builder.Free(64);
    const Bytes image = builder.Build();

    OpenPack open(image);
    RecordingProgress progress;
    const ScanResult result = Scan(open, progress);

    EXPECT_EQ(result.lines, std::vector<std::wstring>{kDone});
    EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), dir, file, other, free}));
    EXPECT_EQ(result.image, image);
    EXPECT_EQ(result.stages, (std::vector<bool>{true, false}));
    // Time stands still on the fake clock: only the first, immediate update is sent.
    ASSERT_EQ(progress.Statuses(), std::vector<std::wstring>{L"Checking all chunks are valid..."});
    const auto fractions = progress.CallsOf(Kind::SetProgress);
    ASSERT_EQ(fractions.size(), 1u);
    const double afterRoot =
        static_cast<double>(builder.OffsetOf(builder.Root()) + builder.LengthOf(builder.Root()));
    EXPECT_DOUBLE_EQ(fractions[0].fraction, afterRoot / static_cast<double>(image.size()));
}

TEST(ChunkScanTest, EmptyPackScansCleanly) {
    PackBuilder builder;
    const ChunkId free = builder.Free(16777166);
    const Bytes image = builder.Build();
    const ScanResult result = Scan(image);
    EXPECT_EQ(result.lines, std::vector<std::wstring>{kDone});
    EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), free}));
}

TEST(ChunkScanTest, StatusIsThrottledToOneUpdatePer500Ms) {
    PackBuilder builder;
    for (int i = 0; i < 10; ++i) builder.Free(16);
    OpenPack open(builder.Build());
    RecordingProgress progress;
    RunState run;
    // Every read of the clock moves it 100 ms on, and every chunk is a check point.
    run.clock.SetStepPerRead(100);
    run.state.lastStatusTick = run.clock.TickCount() - 500;
    repair::ScanChunks(open.pack(), run.state, progress);
    // Updates after the 1st (at once), 6th and 11th chunk; each renews the tick with a read.
    EXPECT_EQ(progress.Count(Kind::WriteStatus), 3u);
    EXPECT_EQ(progress.Count(Kind::SetProgress), 3u);
}

TEST(ChunkScanTest, DamagedRunBetweenGoodChunksBecomesAFreeChunk) {
    PackBuilder builder;
    const ChunkId before = builder.File(builder.Root(), u"a", "1234");
    const ChunkId raw = builder.Raw(std::string(100, '\0'));
    const ChunkId after = builder.File(builder.Root(), u"b", "5678");
    const Bytes image = builder.Build();

    const ScanResult result = Scan(image);

    EXPECT_EQ(result.lines, std::vector<std::wstring>{Reclaimed(100)});
    EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), before, raw, after}));
    ExpectFreePrefix(result.image, builder.OffsetOf(raw), 100);
    EXPECT_EQ(result.image.size(), image.size());
}

TEST(ChunkScanTest, SeveralRunsAddUpAndEachBecomesItsOwnFreeChunk) {
    PackBuilder builder;
    const ChunkId a = builder.File(builder.Root(), u"a", "1");
    const ChunkId first = builder.Raw(std::string(20, 'z'));
    const ChunkId b = builder.File(builder.Root(), u"b", "2");
    const ChunkId second = builder.Raw(std::string(33, '\x7f'));
    const ChunkId c = builder.Free(16);
    const Bytes image = builder.Build();

    const ScanResult result = Scan(image);

    EXPECT_EQ(result.lines, std::vector<std::wstring>{Reclaimed(53)});
    EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), a, first, b, second, c}));
    ExpectFreePrefix(result.image, builder.OffsetOf(first), 20);
    ExpectFreePrefix(result.image, builder.OffsetOf(second), 33);
}

TEST(ChunkScanTest, RunsThatCannotBecomeAFreeChunkCutTheFileBehindTheRoot) {
    struct Case {
        const char* name;
        std::string raw;  // between two files; empty: none
        bool rawAtEnd;    // the raw bytes are the last thing in the file
        bool cutLastChunk;
    };
    // (A run under 16 bytes behind a file is taken in by that file: the short-run table.)
    const Case cases[] = {
        {"unrecognised bytes up to the end", std::string(40, '\x01'), true, false},
        {"a last chunk running past the end", "", false, true},
        {"bytes right before a last chunk running past the end", std::string(30, '\x02'), false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId keep = builder.File(builder.Root(), u"keep", "kept");
        ChunkId raw = 0;
        if (!c.raw.empty()) raw = builder.Raw(c.raw);
        ChunkId last = 0;
        if (!c.rawAtEnd) last = builder.File(builder.Root(), u"last", std::string(50, 'L'));
        if (c.cutLastChunk) builder.Length(last, 1000);
        const Bytes image = builder.Build();
        const uint64_t cut = c.raw.empty() ? builder.OffsetOf(last) : builder.OffsetOf(raw);

        OpenPack open(image);
        RecordingProgress progress;
        const ScanResult result = Scan(open, progress);

        EXPECT_EQ(result.lines, std::vector<std::wstring>{Truncating(cut)});
        EXPECT_EQ(result.image.size(), cut);
        EXPECT_TRUE(std::equal(result.image.begin(), result.image.end(), image.begin()));
        EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), keep}));
        // Each of these runs reaches the end of the file, so it fails after the loop and the
        // stage closes.
        EXPECT_EQ(result.stages, (std::vector<bool>{true, false}));
    }
}

// Damage over the root is mended like any other: the content scan finds or rebuilds the root
// from what is left. The chunks behind it are kept.
TEST(ChunkScanTest, DamageAtOrBeforeTheRootIsMendedAndTheChunksBehindItKept) {
    struct Case {
        const char* name;
        std::string raw;
        bool damageRoot;  // the root's own tag is unrecognisable
        bool retagged;    // and proves to be a directory: its tag comes back
    };
    const Case cases[] = {
        {"10 bytes before the root: nothing in front takes them, the root goes",
         std::string(10, '\x01'), false, false},
        {"unrecognised root with a good chunk behind it: its fields and entry prove it", "", true,
         true},
        {"100 bytes before an unrecognised root", std::string(100, '\0'), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId file = builder.File(builder.Root(), u"f", "data");
        std::vector<ChunkId> order;
        if (!c.raw.empty()) order.push_back(builder.Raw(c.raw));
        order.push_back(builder.Root());
        order.push_back(file);
        builder.Order(order);
        if (c.damageRoot) builder.Tag(builder.Root(), "PDIX");
        const Bytes image = builder.Build();

        OpenPack open(image);
        RecordingProgress progress;
        RunState run;
        repair::ScanChunks(open.pack(), run.state, progress);
        EXPECT_TRUE(run.state.chunkStarts.Contains(builder.OffsetOf(file)));
        if (c.retagged) {
            EXPECT_EQ(progress.Lines(),
                      (std::vector<std::wstring>{L"Checking all chunks are valid... done",
                                                 L"tag of the chunk at location 28 repaired"}));
            open.Close();
            EXPECT_EQ(fixtures::Load32At(fixtures::ReadFile(open.path()), 32), pack::kTagPdir);
            continue;
        }
        const uint64_t damaged = builder.OffsetOf(file) - pack::kFirstChunkOffset;
        EXPECT_EQ(progress.Lines(),
                  std::vector<std::wstring>{Reclaimed(static_cast<int64_t>(damaged))});
        open.Close();
        // Everything in front of the file is one free chunk now, the root's bytes among them.
        const Bytes result = fixtures::ReadFile(open.path());
        EXPECT_EQ(result.size(), image.size());
        EXPECT_EQ(fixtures::Load32At(result, pack::kFirstChunkOffset), damaged);
        EXPECT_EQ(fixtures::Load32At(result, pack::kFirstChunkOffset + 4), pack::kTagFree);
    }
}

// Only damage from the first chunk on to the end of the file leaves nothing to keep: the
// pack is given up and left as it was.
TEST(ChunkScanTest, DamageFromTheFirstChunkToTheEndFailsThePackAndLeavesItAlone) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const Case cases[] = {
        {"an unrecognised root before an unrecognised file", ""},
        {"100 bytes before them", std::string(100, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId file = builder.File(builder.Root(), u"f", "data");
        std::vector<ChunkId> order;
        if (!c.raw.empty()) order.push_back(builder.Raw(c.raw));
        order.push_back(builder.Root());
        builder.Order(order);
        builder.Tag(builder.Root(), "PDIX");
        builder.Tag(file, "FILX");
        const Bytes image = builder.Build();

        OpenPack open(image);
        RecordingProgress progress;
        RunState run;
        EXPECT_THROW(repair::ScanChunks(open.pack(), run.state, progress), File::CorruptPackFile);
        EXPECT_TRUE(progress.Lines().empty());
        open.Close();
        EXPECT_EQ(fixtures::ReadFile(open.path()), image);
    }
}

// A damaged run of 1 to 15 bytes cannot be a free chunk of its own; it is mended by the first
// rule that applies, in this order: (1) the free chunk or directory before it grows by it,
// (2) so does the file before it when its stored hash then matches its data, (3) it joins the
// free chunk after it, which then starts at the run, (4) the file before it takes it in all
// the same, with a line of its own, (5) only where nothing is in front (the header), the
// chunk after it joins the run, which the next good chunk ends as usual. Nothing behind it
// is lost, and no intact chunk pays where one in front can take the run.
TEST(ChunkScanTest, ShortRunIsMendedByTheFirstRuleThatApplies) {
    enum class Before { Free, Directory, FileMissingTheRun, IntactFile, Header };
    enum class After { Free, File };
    enum class Mend { GrowBefore, JoinFreeAfter, FileBeforeTakesIt, TakeInChunkAfter };
    struct Case {
        const char* name;
        Before before;
        uint32_t run;
        bool undersizedFree;  // the run is a free chunk of run bytes
        After after;
        Mend mend;
    };
    const Case cases[] = {
        {"5 bytes after a free chunk", Before::Free, 5, false, After::File, Mend::GrowBefore},
        {"3 bytes between two free chunks: the one before grows", Before::Free, 3, false,
         After::Free, Mend::GrowBefore},
        {"7 bytes after a directory", Before::Directory, 7, false, After::File, Mend::GrowBefore},
        {"a free chunk of 12 after a directory", Before::Directory, 12, true, After::File,
         Mend::GrowBefore},
        {"a file's length 1 short", Before::FileMissingTheRun, 1, false, After::File,
         Mend::GrowBefore},
        {"a file's length 4 short", Before::FileMissingTheRun, 4, false, After::File,
         Mend::GrowBefore},
        {"a file's length 9 short, before a free chunk: the file grows", Before::FileMissingTheRun,
         9, false, After::Free, Mend::GrowBefore},
        {"6 bytes after an intact file, before a free chunk", Before::IntactFile, 6, false,
         After::Free, Mend::JoinFreeAfter},
        {"a free chunk of 8 after an intact file, before a free chunk", Before::IntactFile, 8, true,
         After::Free, Mend::JoinFreeAfter},
        {"15 bytes between two intact files", Before::IntactFile, 15, false, After::File,
         Mend::FileBeforeTakesIt},
        {"a free chunk of 15 between two intact files", Before::IntactFile, 15, true, After::File,
         Mend::FileBeforeTakesIt},
        {"1 byte between two intact files", Before::IntactFile, 1, false, After::File,
         Mend::FileBeforeTakesIt},
        {"10 bytes right after the header, before a free chunk", Before::Header, 10, false,
         After::Free, Mend::JoinFreeAfter},
        {"10 bytes right after the header, before a file", Before::Header, 10, false, After::File,
         Mend::TakeInChunkAfter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        ChunkId before = 0;
        ChunkId child = 0;  // the directory's, laid out behind everything else
        switch (c.before) {
            case Before::Free:
                before = builder.Free(40);
                break;
            case Before::Directory: {
                before = builder.Dir(builder.Root(), u"d");
                child = builder.File(before, u"child", "c");
                break;
            }
            case Before::FileMissingTheRun:
            case Before::IntactFile:
                before = builder.File(builder.Root(), u"f", "file data that holds no tag");
                break;
            case Before::Header:
                break;
        }
        std::string runBytes(c.run, '\x01');
        if (c.undersizedFree) {
            runBytes.assign(c.run, '\0');
            runBytes[0] = static_cast<char>(c.run);
            runBytes.replace(4, 4, "FREE");
        }
        const ChunkId raw = c.before == Before::FileMissingTheRun ? 0 : builder.Raw(runBytes);
        const ChunkId after =
            c.after == After::Free ? builder.Free(48) : builder.File(builder.Root(), u"a", "after");
        const ChunkId tail = builder.File(builder.Root(), u"t", "tail");
        if (c.before == Before::Header) {
            builder.Order({raw, after, tail, builder.Root()});
        } else if (c.before == Before::FileMissingTheRun) {
            builder.Order({builder.Root(), before, after, tail});
        } else {
            builder.Order({builder.Root(), before, raw, after, tail});
        }
        const Bytes sound = builder.Build();
        uint64_t runAt = 0;
        if (c.before == Before::FileMissingTheRun) {
            // The file's last bytes lie outside its damaged length: they are the run.
            builder.Length(before, builder.LengthOf(before) - c.run);
            runAt = builder.OffsetOf(before) + builder.LengthOf(before) - c.run;
        } else {
            runAt = builder.OffsetOf(raw);
        }
        const Bytes image = builder.Build();

        const ScanResult result = Scan(image);

        Bytes expected = image;
        std::set<uint64_t> starts = StartsOf(builder, {builder.Root(), after, tail});
        if (c.before != Before::Header) {
            starts.insert(static_cast<uint64_t>(builder.OffsetOf(before)));
        }
        uint64_t reclaimed = c.run;
        switch (c.mend) {
            case Mend::GrowBefore:
                fixtures::Store32At(
                    expected, builder.OffsetOf(before),
                    static_cast<uint32_t>(runAt + c.run - builder.OffsetOf(before)));
                break;
            case Mend::FileBeforeTakesIt:
                fixtures::Store32At(
                    expected, builder.OffsetOf(before),
                    static_cast<uint32_t>(runAt + c.run - builder.OffsetOf(before)));
                break;
            case Mend::JoinFreeAfter:
                starts.erase(static_cast<uint64_t>(builder.OffsetOf(after)));
                starts.insert(static_cast<uint64_t>(runAt));
                fixtures::Store32At(expected, runAt, c.run + builder.LengthOf(after));
                fixtures::Store32At(expected, runAt + 4, pack::kTagFree);
                fixtures::Store64At(expected, runAt + 8, 0);
                break;
            case Mend::TakeInChunkAfter:
                starts.erase(static_cast<uint64_t>(builder.OffsetOf(after)));
                starts.insert(static_cast<uint64_t>(runAt));
                reclaimed += builder.LengthOf(after);
                fixtures::Store32At(expected, runAt, static_cast<uint32_t>(reclaimed));
                fixtures::Store32At(expected, runAt + 4, pack::kTagFree);
                fixtures::Store64At(expected, runAt + 8, 0);
                break;
        }
        if (c.before == Before::Directory) {
            starts.insert(static_cast<uint64_t>(builder.OffsetOf(child)));
        }
        std::vector<std::wstring> lines{Reclaimed(static_cast<int64_t>(reclaimed))};
        if (c.mend == Mend::FileBeforeTakesIt) {
            lines.push_back(std::to_wstring(c.run) + L" damaged bytes at location " +
                            std::to_wstring(runAt) + L" taken into the file in front of them");
        }
        EXPECT_EQ(result.lines, lines);
        EXPECT_EQ(result.chunkStarts, starts);
        EXPECT_EQ(result.image, expected);
        // A file's length that lost the run comes back as it was before the damage.
        if (c.before == Before::FileMissingTheRun) {
            EXPECT_EQ(result.image, sound);
        }
        EXPECT_EQ(result.stages, (std::vector<bool>{true, false}));
    }
}

// A short run next to the root: the file in front takes it in and the root stays; a run over
// the root's own offset (its prefix was hit) is mended as any other, and the root is left to
// the content scan to find or rebuild.
TEST(ChunkScanTest, ShortRunNextToTheRootIsMendedLikeAnyOther) {
    struct Case {
        const char* name;
        bool rootInsideRun;  // otherwise the root is the chunk after the run
    };
    const Case cases[] = {
        {"the root is the chunk after a run that follows an intact file", false},
        {"the root's offset lies inside a run after a free chunk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId before =
            c.rootInsideRun ? builder.Free(32) : builder.File(builder.Root(), u"f", "intact data");
        const ChunkId raw = builder.Raw(std::string(6, '\x01'));
        const ChunkId after = builder.File(builder.Root(), u"a", "after");
        if (c.rootInsideRun) {
            builder.HeaderRootOffset(fixtures::At(raw, 2));
        } else {
            builder.Order({before, raw, builder.Root(), after});
        }
        const Bytes image = builder.Build();

        OpenPack open(image);
        RecordingProgress progress;
        RunState run;
        repair::ScanChunks(open.pack(), run.state, progress);
        if (!c.rootInsideRun) {
            EXPECT_TRUE(run.state.chunkStarts.Contains(builder.OffsetOf(builder.Root())));
        }
        EXPECT_FALSE(run.state.chunkStarts.Contains(builder.OffsetOf(raw) + 2));
        EXPECT_TRUE(run.state.chunkStarts.Contains(builder.OffsetOf(before)));
        EXPECT_TRUE(run.state.chunkStarts.Contains(builder.OffsetOf(after)));
        open.Close();
        const Bytes result = fixtures::ReadFile(open.path());
        EXPECT_EQ(fixtures::Load32At(result, builder.OffsetOf(before)),
                  builder.LengthOf(before) + 6);
    }
}

// A file whose stored hash matches its data up to the next chunk is taken back with that
// length; without that proof its bytes become a free chunk. Either way the chunks behind it
// are kept.
TEST(ChunkScanTest, ChunkRunningPastTheEndIsDamageSoIntactChunksBehindItAreKept) {
    for (const bool intact : {true, false}) {
        SCOPED_TRACE(intact ? "its hash proves the length" : "its data changed");
        PackBuilder builder;
        const ChunkId broken = builder.File(builder.Root(), u"broken", std::string(40, 'b'));
        const ChunkId kept = builder.File(builder.Root(), u"kept", "still here");
        const ChunkId free = builder.Free(32);
        const Bytes sound = builder.Build();
        if (!intact) builder.ChangeData(broken, std::string(40, 'c'));
        builder.Length(broken, 0xFFFFFF00u);
        const Bytes image = builder.Build();

        const ScanResult result = Scan(image);

        const uint32_t brokenSize = builder.LengthOf(broken);
        EXPECT_EQ(result.lines, std::vector<std::wstring>{Reclaimed(brokenSize)});
        EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), broken, kept, free}));
        if (intact) {
            EXPECT_EQ(result.image, sound);
        } else {
            ExpectFreePrefix(result.image, builder.OffsetOf(broken), brokenSize);
        }
        EXPECT_TRUE(std::equal(
            image.begin() + static_cast<std::ptrdiff_t>(builder.OffsetOf(kept)), image.end(),
            result.image.begin() + static_cast<std::ptrdiff_t>(builder.OffsetOf(kept))));
    }
}

// The run is too short for a free chunk: the file in front takes it in (its hash check then
// names it), and the intact chunk behind is kept.
TEST(ChunkScanTest, ChunkRunningPastTheEndTooCloseToTheNextChunkIsTakenInByTheFileInFront) {
    PackBuilder builder;
    const ChunkId keep = builder.File(builder.Root(), u"keep", "kept");
    // A "FILE" prefix claiming almost 4 GiB, and only 10 bytes before the next chunk: the run
    // it starts is too short for a free chunk.
    const ChunkId broken =
        builder.Raw(std::string("\x00\xff\xff\xff"
                                "FILE\0\0",
                                10));
    const ChunkId next = builder.File(builder.Root(), u"next", "intact");
    const Bytes image = builder.Build();

    const ScanResult result = Scan(image);

    EXPECT_EQ(result.lines, (std::vector<std::wstring>{
                                Reclaimed(10), L"10 damaged bytes at location " +
                                                   std::to_wstring(builder.OffsetOf(broken)) +
                                                   L" taken into the file in front of them"}));
    EXPECT_EQ(result.image.size(), image.size());
    EXPECT_EQ(fixtures::Load32At(result.image, builder.OffsetOf(keep)),
              builder.LengthOf(keep) + 10);
    EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), keep, next}));
}

TEST(ChunkScanTest, FewerThanEightTrailingBytesAreCutSilently) {
    for (size_t trailing : {1u, 5u, 7u}) {
        SCOPED_TRACE(trailing);
        PackBuilder builder;
        const ChunkId file = builder.File(builder.Root(), u"f", "abc");
        const Bytes sound = builder.Build();
        Bytes image = sound;
        fixtures::Append(image, std::string(trailing, '\x55'));

        OpenPack open(image);
        RecordingProgress progress;
        const ScanResult result = Scan(open, progress);

        EXPECT_EQ(result.lines, std::vector<std::wstring>{kDone});
        EXPECT_EQ(result.image, sound);
        EXPECT_EQ(result.chunkStarts, StartsOf(builder, {builder.Root(), file}));
    }
}

// A recognised tag with a length too small for its own kind of chunk is damage: its bytes
// join a damaged run and the scan steps on by one byte, so the intact chunks behind it are
// still found. When only the length was damaged, the chunk is taken back up to the next
// chunk: a file whose stored hash then matches, a directory whose fields then fit.
TEST(ChunkScanTest, LengthTooSmallForItsKindIsDamage) {
    struct Case {
        const char* name;
        std::string kind;               // "free", "file", "dir"
        uint32_t length;                // stored length; 0xFFFFFFFF: keep the true one
        uint32_t field8 = 0xFFFFFFFF;   // nameLength, when set
        uint32_t field12 = 0xFFFFFFFF;  // entryCount, when set
        bool retaken = false;           // taken back with its true length
        bool mended = false;            // its entry count rewritten from its length, on proof
    };
    const Case cases[] = {
        {"length 0", "file", 0, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {"length 7", "file", 7, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {"length 8", "file", 8, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {"free chunk of 15", "free", 15},
        {"file below 46", "file", 45, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {"file name past its end", "file", 0xFFFFFFFF, 100},
        {"file without a name", "file", 0xFFFFFFFF, 0},
        {"directory below 50", "dir", 49, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {"directory entries past its end: the count its length leaves room for", "dir", 0xFFFFFFFF,
         0xFFFFFFFF, 3, false, true},
        {"directory name past its end: the name length its entries leave room for", "dir",
         0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        ChunkId bad = 0;
        if (c.kind == "free") {
            bad = builder.Free(40);
        } else if (c.kind == "file") {
            bad = builder.File(fixtures::PackBuilder::kNoParent, u"bad", std::string(20, '\0'));
        } else {
            const ChunkId dir = builder.Dir(fixtures::PackBuilder::kNoParent, u"bad");
            builder.File(dir, u"child", "c");
            bad = dir;
        }
        const ChunkId next = builder.File(builder.Root(), u"next", "intact");
        builder.Order({builder.Root(), bad});
        const Bytes sound = builder.Build();
        if (c.length != 0xFFFFFFFF) builder.Length(bad, c.length);
        Bytes image = builder.Build();
        if (c.field8 != 0xFFFFFFFF) fixtures::Store32At(image, builder.OffsetOf(bad) + 8, c.field8);
        if (c.field12 != 0xFFFFFFFF) {
            fixtures::Store32At(image, builder.OffsetOf(bad) + 12, c.field12);
        }

        const ScanResult result = Scan(image);

        // The bad chunk up to the next chunk start found is taken back, or else becomes one
        // free chunk.
        EXPECT_EQ(result.chunkStarts.count(static_cast<uint64_t>(builder.OffsetOf(bad))), 1u);
        EXPECT_EQ(result.chunkStarts.count(static_cast<uint64_t>(builder.OffsetOf(next))), 1u);
        if (c.mended) {
            const std::wstring at = std::to_wstring(builder.OffsetOf(bad));
            const std::wstring mend =
                c.field12 != 0xFFFFFFFF
                    ? L"entry count of the directory at location " + at + L" repaired (1, not 3)"
                    : L"name length of the directory at location " + at +
                          L" repaired (4, not 2147483647)";
            EXPECT_EQ(result.lines,
                      (std::vector<std::wstring>{L"Checking all chunks are valid... done", mend}));
            EXPECT_EQ(result.image, sound);
            continue;
        }
        ASSERT_EQ(result.lines.size(), 1u);
        EXPECT_EQ(result.lines[0].rfind(L"Checking all chunks are valid... reclaimed ", 0), 0u);
        if (c.retaken) {
            EXPECT_EQ(result.image, sound);
        } else {
            EXPECT_EQ(fixtures::Load32At(result.image, builder.OffsetOf(bad) + 4), pack::kTagFree);
        }
        EXPECT_EQ(result.image.size(), image.size());
    }
}

// --- Scan windows, on a sparse file so the test stays cheap.

constexpr uint64_t kWindowEnd = 28 + uint64_t{repair::kScanWindowSize};

class SparsePack {
  public:
    explicit SparsePack(uint64_t size) : path_(dir_.File("Content.vrac")) {
        { std::ofstream create(path_, std::ios::binary); }
        std::filesystem::resize_file(path_, size);
        // Header (root at 28, empty chain) and an empty root.
        Put32(0, 28);
        PutBytes(4, "VRAC");
        Put32(8, 2);
        Put64(12, 28);
        Put64(20, 0);
        Put32(28, 50);
        PutBytes(32, "PDIR");
        Put32(36, 1);
        Put32(40, 0);
    }
    void Free(uint64_t at, uint32_t length) {
        Put32(at, length);
        PutBytes(at + 4, "FREE");
    }
    void PutBytes(uint64_t at, const std::string& bytes) {
        std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void Put32(uint64_t at, uint32_t value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
        PutBytes(at, bytes);
    }
    void Put64(uint64_t at, uint64_t value) {
        Put32(at, static_cast<uint32_t>(value));
        Put32(at + 4, static_cast<uint32_t>(value >> 32));
    }
    const std::string& path() const { return path_; }

  private:
    fixtures::TempDir dir_;
    std::string path_;
};

// count bytes of the file at offset, without reading the rest of a large sparse file.
Bytes ReadAt(const std::string& path, uint64_t offset, size_t count) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(count));
    EXPECT_EQ(file.gcount(), static_cast<std::streamsize>(count));
    return Bytes(bytes.begin(), bytes.end());
}

TEST(ChunkScanTest, ChunksAndRunsStraddlingWindowsAreReadAcrossTheBoundary) {
    struct Case {
        const char* name;
        uint64_t straddler;  // offset of the chunk or run around the window end
        uint32_t straddlerLength;
        bool isRun;  // unrecognised bytes instead of a chunk
    };
    const Case cases[] = {
        {"prefix split by the window end", kWindowEnd - 4, 100, false},
        {"body running past the window end", kWindowEnd - 50, 100, false},
        {"prefix ending exactly at the window end", kWindowEnd - 8, 100, false},
        {"damaged run across the window end", kWindowEnd - 10, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t after = c.straddler + c.straddlerLength;
        SparsePack sparse(after + 16 + 40);
        sparse.Free(78, static_cast<uint32_t>(c.straddler - 78));
        if (c.isRun) {
            sparse.PutBytes(c.straddler, std::string(c.straddlerLength, '\x01'));
        } else {
            sparse.Free(c.straddler, c.straddlerLength);
        }
        sparse.Free(after, 16);
        sparse.Free(after + 16, 40);

        OpenPack open(sparse.path());
        RecordingProgress progress;
        RunState run;
        repair::ScanChunks(open.pack(), run.state, progress);

        const std::set<uint64_t> expected{28, 78, static_cast<uint64_t>(c.straddler),
                                          static_cast<uint64_t>(after),
                                          static_cast<uint64_t>(after + 16)};
        EXPECT_EQ(StartsLeft(run.state), expected);
        EXPECT_EQ(progress.Lines(), std::vector<std::wstring>{c.isRun ? Reclaimed(30) : kDone});
        EXPECT_LE(open.storage().largestRegion, repair::kScanWindowSize);
        // The header, one window and the prefix of a run being reclaimed.
        EXPECT_LE(open.storage().mostLiveViews, 3);
    }
}

// A damaged run longer than a length can say (a stretch of zeros after a crash, here a hole
// in a sparse file) becomes free chunks back to back, each within the limit and none under
// 16 bytes, and the chunk behind it is kept.
TEST(ChunkScanTest, RunLongerThanALengthCanSayBecomesSeveralFreeChunks) {
    constexpr uint64_t kMax = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        uint64_t run;
        std::vector<uint64_t> pieces;
    };
    // Each case reads some 4 GiB of hole, which the system must fill with zero pages, so the
    // one case kept is the one whose last piece would have been too short.
    const Case cases[] = {
        {"a remainder under 16 takes bytes from the piece before it", kMax + 5, {kMax - 11, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t kRunAt = 78 + 64;
        const uint64_t after = kRunAt + c.run;
        SparsePack sparse(after + 40);
        sparse.Free(78, 64);
        sparse.Free(after, 40);

        OpenPack open(sparse.path());
        RecordingProgress progress;
        RunState run;
        repair::ScanChunks(open.pack(), run.state, progress);
        EXPECT_LE(open.storage().largestRegion, repair::kScanWindowSize);
        open.Close();

        std::set<uint64_t> expected{28, 78, static_cast<uint64_t>(after)};
        uint64_t at = kRunAt;
        for (uint64_t piece : c.pieces) {
            expected.insert(static_cast<uint64_t>(at));
            const Bytes prefix = ReadAt(sparse.path(), at, 16);
            ExpectFreePrefix(prefix, 0, static_cast<uint32_t>(piece));
            at += piece;
        }
        EXPECT_EQ(at, after);
        EXPECT_EQ(StartsLeft(run.state), expected);
        EXPECT_EQ(progress.Lines(),
                  std::vector<std::wstring>{Reclaimed(static_cast<int64_t>(c.run))});
        EXPECT_EQ(std::filesystem::file_size(sparse.path()), after + 40);
    }
}

}  // namespace
