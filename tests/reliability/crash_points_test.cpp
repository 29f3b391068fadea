// Crash points: a repair is stopped right after its k-th flushed write, for every k, on a set
// of damaged packs and in both compaction modes. Models of what the file then holds:
//  - process crash: every write made so far (they sit in the shared mapping, so the system
//    keeps them when the process dies);
//  - power loss: only what was flushed, plus a seeded random choice, sector by sector, of the
//    bytes written but not yet flushed (the system may write dirty pages back at any time);
//  - power loss before the wait: flush k's writes made, only some of their sectors on disk;
//  - power loss with torn sectors: the same, where an unflushed sector may also come back as
//    garbage;
//  - failed wait: wait k fails and the run goes on as it would, which must be to write nothing
//    more; the pages the wait covered never reached the disk, and of the other unflushed
//    sectors the seed keeps some.
// In all but the torn model, the file must be a gapless chunk sequence, and a fresh repair of
// it must end with a sound pack that still holds every file whose own bytes were intact in the
// input. Garbage may land on any chunk, so there a fresh repair must end with a sound pack
// holding every intact file that the garbage left intact and reachable, or, when the garbage
// reached the header or the root, refuse the pack with its error.
//
// A run is stopped inside the test's own process, through the platform layer of the build it
// runs on: at the stop point the fault file system takes the images, then fails that flush and
// every later one, so the storage writes nothing more (what a failed wait does to it) and the
// run unwinds. The file must then still be as it was at the stop point, as a dead process
// would have left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/file_system.h"
#include "repair/pack_repair.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "tests/support/fast_compaction_runs.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#ifdef _WIN32
// Under Wine every file operation crosses into another process: a few packs and one image per
// model keep the sweep within its share of the suite.
constexpr bool kFewPacks = true;
#else
constexpr bool kFewPacks = false;
#endif
constexpr bool kReduced = kSanitized || kFewPacks;
// Power-loss images per crash point; each seed draws another choice of unflushed sectors.
constexpr int kPowerLossSeeds = kReduced ? 1 : 3;
constexpr int kTornSectorSeeds = kReduced ? 1 : 2;
constexpr int kPartialWaitSeeds = kReduced ? 1 : 2;
constexpr int kFailedWaitSeeds = kReduced ? 1 : 2;
constexpr size_t kSector = kSectorSize;

// The code a stopped run's flushes fail with.
constexpr uint32_t kStopCode = 5;

// How a stopped repair ended.
enum class Stop { AtItsPoint, NeverReached, RepairThrew };

struct DamagedPack {
    std::string name;
    Bytes image;
};

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Every fixture holds a few files besides its damage, so that losing an intact one shows.
std::vector<DamagedPack> DamagedPacks() {
    std::vector<DamagedPack> packs;
    {
        PackBuilder b;
        b.File(b.Root(), u"one", "first file");
        b.Raw(std::string(40, '\xAB'));
        b.File(b.Root(), u"two", "second file");
        packs.push_back({"garbage between chunks", b.Build()});
    }
    {
        PackBuilder b;
        const ChunkId f1 = b.Free(64);
        b.File(b.Root(), u"one", "first file");
        const ChunkId f2 = b.Free(48);
        b.File(b.Root(), u"two", "second file");
        const ChunkId spare = b.Free(400);
        b.FreeChain({f1, f2, f1, spare});
        packs.push_back({"free chain loop", b.Build()});
    }
    {
        PackBuilder b;
        b.Free(200);
        const ChunkId dir = b.Dir(b.Root(), u"dir");
        b.File(dir, u"kept", "a file in a broken directory");
        b.File(dir, u"also", "another one");
        b.Entry(dir, Offset(7));  // leads into the header
        b.File(b.Root(), u"top", "top level");
        packs.push_back({"broken directory", b.Build()});
    }
    {
        PackBuilder b;
        b.File(b.Root(), u"one", "first file");
        b.File(PackBuilder::kNoParent, u"lost", "nobody points here");
        b.File(b.Root(), u"two", "second file");
        b.Free(400);
        packs.push_back({"orphan", b.Build()});
    }
    {
        PackBuilder b;
        const ChunkId dir = b.Dir(b.Root(), u"dir");
        const ChunkId bad = b.File(dir, u"bad", "stored hash is wrong");
        b.File(dir, u"good", "stored hash is right");
        b.File(PackBuilder::kNoParent, u"lost", "an orphan, so that there is something to flush");
        b.WrongHash(bad);
        b.WrongHash(dir);
        packs.push_back({"wrong hashes", b.Build()});
    }
    {
        PackBuilder b;
        b.Free(120);
        b.File(b.Root(), u"a", std::string(30, 'a'));
        b.Free(40);
        b.File(b.Root(), u"b", std::string(90, 'b'));
        b.Free(300);
        b.File(b.Root(), u"c", std::string(10, 'c'));
        b.Free(64);
        b.File(b.Root(), u"d", std::string(150, 'd'));
        packs.push_back({"fragmented free space", b.Build()});
    }
    {
        PackBuilder b;
        const ChunkId hole = b.Free(400);
        const ChunkId a = b.File(b.Root(), u"a", "alpha");
        const ChunkId c = b.File(b.Root(), u"c", "gamma");
        b.Order({hole, a, c, b.Root()});
        packs.push_back({"root that must move", b.Build()});
    }
    {
        PackBuilder b;
        const ChunkId hole = b.Free(100);
        const ChunkId dir = b.Dir(b.Root(), u"dir");
        const ChunkId gap = b.Free(500);
        const ChunkId x = b.File(dir, u"x", std::string(70, 'x'));
        const ChunkId y = b.File(dir, u"y", std::string(120, 'y'));
        const ChunkId sub = b.Dir(dir, u"sub");
        const ChunkId z = b.File(sub, u"z", "deep");
        b.Order({b.Root(), hole, dir, gap, x, y, sub, z});
        packs.push_back({"directory whose children move later", b.Build()});
    }
    {
        PackBuilder b;
        b.File(b.Root(), u"one", "first file");
        b.Free(80);
        b.File(b.Root(), u"cut", std::string(60, 'c'));
        Bytes image = b.Build();
        Truncate(image, image.size() - 20);
        packs.push_back({"last chunk cut short", image});
    }
    {
        PackBuilder b;
        b.Free(200);
        b.File(b.Root(), u"one", "first file");
        Bytes image = b.Build();
        Append(image, "12345");
        packs.push_back({"5 trailing bytes", image});
    }
    // The phases that share one flush among many writes: runs of every kind the scan mends
    // (free prefixes, a short run joining the free chunk before it, one joining the free chunk
    // after it), many orphans linked in together, and many free neighbours merged in one walk.
    {
        PackBuilder b;
        for (int i = 0; i < 6; ++i) {
            const std::u16string name(1, static_cast<char16_t>(u'a' + i));
            b.File(b.Root(), name, std::string(static_cast<size_t>(30 + 40 * i), 'd'));
            if (i % 3 == 0) b.Raw(std::string(static_cast<size_t>(20 + 300 * i), '\0'));
            if (i % 3 == 1) {
                b.Free(48);
                b.Raw("\x01\x02\x03");
            }
            if (i % 3 == 2) {
                b.Raw("\x07\x07\x07\x07\x07");
                b.Free(64);
            }
        }
        b.File(b.Root(), u"last", "behind every run");
        packs.push_back({"many damaged runs", b.Build()});
    }
    {
        PackBuilder b;
        for (int i = 0; i < 8; ++i) {
            const std::u16string name(1, static_cast<char16_t>(u'a' + i));
            b.File(b.Root(), u"kept " + name, std::string(static_cast<size_t>(10 + 90 * i), 'k'));
            b.File(PackBuilder::kNoParent, u"lost " + name,
                   std::string(static_cast<size_t>(700), 'o'));
            if (i % 3 == 0) b.Free(100);
        }
        packs.push_back({"many orphans", b.Build()});
    }
    {
        PackBuilder b;
        for (int i = 0; i < 6; ++i) {
            const std::u16string name(1, static_cast<char16_t>(u'a' + i));
            b.File(b.Root(), name, std::string(static_cast<size_t>(50 + 200 * i), 'n'));
            for (int k = 0; k <= i % 3; ++k) b.Free(static_cast<uint32_t>(300 + 100 * k));
        }
        b.File(b.Root(), u"end", "after the last free run");
        packs.push_back({"many free neighbours", b.Build()});
    }
    // Many small chunks behind scattered holes, which full compaction slides in batches: the
    // root and a directory with its children in one batch, a child ahead of its directory,
    // holes crossed inside a batch, and a chunk too long for the run that is shuffled.
    {
        PackBuilder b;
        const ChunkId front = b.Free(900);
        const ChunkId dir = b.Dir(b.Root(), u"dir");
        const ChunkId ahead = b.File(dir, u"ahead", std::string(30, 'h'));
        const ChunkId x = b.File(dir, u"x", std::string(20, 'x'));
        const ChunkId small = b.Free(40);
        const ChunkId y = b.File(dir, u"y", std::string(60, 'y'));
        const ChunkId sub = b.Dir(dir, u"sub");
        const ChunkId z = b.File(sub, u"z", std::string(10, 'z'));
        const ChunkId gap = b.Free(120);
        const ChunkId big = b.File(b.Root(), u"big", std::string(1500, 'b'));
        const ChunkId w = b.File(sub, u"w", std::string(45, 'w'));
        const ChunkId last = b.Free(64);
        const ChunkId end = b.File(b.Root(), u"end", "behind every hole");
        b.Order({front, ahead, b.Root(), dir, x, small, y, sub, z, gap, big, w, last, end});
        packs.push_back({"small chunks behind scattered holes", b.Build()});
    }
    // Fast compaction's batches: many small chunks above scattered holes, some taken whole,
    // some split with a remainder that a later move of the same batch splits again.
    {
        PackBuilder b;
        for (int i = 0; i < 10; ++i) {
            const std::u16string name(1, static_cast<char16_t>(u'a' + i));
            b.File(b.Root(), u"low " + name, std::string(static_cast<size_t>(20 + 7 * i), 'l'));
            b.Free(static_cast<uint32_t>(i % 3 == 0 ? 400 : 60 + 6 * i));
        }
        for (int i = 0; i < 14; ++i) {
            const std::u16string name(1, static_cast<char16_t>(u'a' + i));
            b.File(b.Root(), u"high " + name, std::string(static_cast<size_t>(4 + 6 * i), 'h'));
        }
        packs.push_back({"many small chunks behind scattered holes", b.Build()});
    }
    {
        PackBuilder b;
        const ChunkId hole = b.Free(900);
        const ChunkId keep = b.File(b.Root(), u"keep", "stays low");
        const ChunkId gap = b.Free(300);
        const ChunkId dir = b.Dir(b.Root(), u"dir");
        const ChunkId sub = b.Dir(dir, u"sub");
        const ChunkId x = b.File(sub, u"x", std::string(40, 'x'));
        const ChunkId y = b.File(dir, u"y", std::string(60, 'y'));
        const ChunkId z = b.File(b.Root(), u"z", std::string(30, 'z'));
        b.Order({hole, keep, gap, x, dir, y, sub, b.Root(), z});
        packs.push_back({"directories, their children and the root moved in one batch", b.Build()});
    }
    return packs;
}

// The packs a reduced sweep keeps: one for each kind of write the phases make (a mended run,
// a rebuilt directory, freed orphans, merged neighbours, both compactions' batches, the root
// moved, hashes corrected).
bool KeptInAReducedSweep(const std::string& name) {
    static const char* const kKept[] = {
        "broken directory",
        "root that must move",
        "wrong hashes",
        "many damaged runs",
        "many orphans",
        "small chunks behind scattered holes",
        "many small chunks behind scattered holes",
    };
    for (const char* kept : kKept) {
        if (name == kept) return true;
    }
    return false;
}

std::vector<DamagedPack> SweptPacks() {
    std::vector<DamagedPack> packs = DamagedPacks();
    if (kFewPacks) {
        std::erase_if(packs,
                      [](const DamagedPack& pack) { return !KeptInAReducedSweep(pack.name); });
    }
    return packs;
}

// What a crash-point run is stopped with, and where the image it leaves is taken from.
struct CrashPlan {
    uint64_t flush = 0;        // the run stops right after this flush (counted from 1)
    bool beforeFlush = false;  // stops instead with that flush's range written, not flushed
    bool failWait = false;     // instead that wait fails and the run goes on as it would
    bool powerLoss = false;    // else the process-crash model
    PowerLoss loss;            // power loss: the seed and whether sectors may tear
    std::string packPath;      // the file the run repairs
    std::string outPath;       // where the image goes
};

// Repairs packPath through a fault file system and stops it at the planned flush, or fails
// the planned wait; the image the plan's model draws goes to outPath. A run that goes on
// after its stop, or writes anything after it, is a test failure.
Stop RunStoppedRepair(const CrashPlan& plan, bool fullCompaction) {
    FaultFileSystem faults;
    faults.KeepShadowImages(plan.powerLoss || plan.failWait);
    bool stopped = false;
    Bytes atStop;
    auto stop = [&] {
        atStop = ReadFile(plan.packPath);
        WriteFile(plan.outPath, plan.powerLoss
                                    ? faults.PowerLossImage(plan.packPath, atStop, plan.loss)
                                    : atStop);
        stopped = true;
        faults.FailFlushes(kStopCode);
    };
    if (plan.failWait) {
        faults.FailWait(plan.flush, kStopCode);
    } else if (plan.beforeFlush) {
        faults.CallBeforeFlush(plan.flush, stop);
    } else {
        faults.CallAfterFlush(plan.flush, stop);
    }
    bool threw = false;
    try {
        pack::PackFileOptions options;
        options.nativePath = plan.packPath;
        options.openStorage = storage::ChunkStorageOver(&faults);
        pack::PackFile pack(Wide(plan.packPath), false, options);
        RecordingProgress progress;
        repair::PackRepair(pack, progress, {.fullCompaction = fullCompaction});
    } catch (const File::CannotWriteToDisk&) {
        threw = true;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the stopped run ended with another error: " << error.what();
        return Stop::RepairThrew;
    }
    if (plan.failWait) {
        if (faults.counters().failedWaits == 0) return Stop::NeverReached;
        EXPECT_TRUE(threw) << "the run went on past its failed wait";
        const Bytes left = ReadFile(plan.packPath);
        WriteFile(plan.outPath,
                  faults.PowerLossImage(plan.packPath,
                                        WithoutPagesOf(faults.FailedWaitRanges(),
                                                       faults.ShadowImage(plan.packPath), left),
                                        plan.loss));
        atStop = faults.BytesAtFailedWait();
    } else if (!stopped) {
        return Stop::NeverReached;
    }
    EXPECT_TRUE(threw) << "the run went on past its stop point";
    EXPECT_EQ(faults.counters().writesAfterFailedWait, 0u);
    EXPECT_TRUE(ReadFile(plan.packPath) == atStop) << "the file changed after the stop point";
    return Stop::AtItsPoint;
}

// Flushes of one whole repair of image, counted through the same seam.
uint64_t CountFlushes(const std::string& path, const Bytes& image, bool fullCompaction) {
    WriteFile(path, image);
    FaultFileSystem faults;
    pack::PackFileOptions options;
    options.nativePath = path;
    options.openStorage = storage::ChunkStorageOver(&faults);
    pack::PackFile pack(Wide(path), false, options);
    RecordingProgress progress;
    repair::PackRepair(pack, progress, {.fullCompaction = fullCompaction});
    return faults.counters().flushes;
}

// Opens the file at path and repairs it on the machine's own file system, as a later run of
// the tool would; errors go to the caller.
void RepairAsALaterRunWould(const std::string& path, bool fullCompaction) {
    pack::PackFileOptions options;
    options.nativePath = path;
    pack::PackFile pack(Wide(path), false, options);
    RecordingProgress progress;
    repair::PackRepair(pack, progress, {.fullCompaction = fullCompaction});
}

// Whether the image is a chunk sequence up to a tail of zeros: what a growth of the file
// leaves while the free prefix of the grown space has not yet reached the disk (the size may
// reach it first). The chunk scan takes such a tail for a damaged run.
bool ChunkSequenceUpToAZeroTail(const Bytes& image) {
    uint64_t at = pack::header_chunk::kSize;
    while (at + pack::kPrefixSize <= image.size()) {
        const uint32_t length = bytes::Load32(image.data() + at + pack::prefix::kLength);
        const uint32_t tag = bytes::Load32(image.data() + at + pack::prefix::kTag);
        const bool known = tag == pack::kTagFile || tag == pack::kTagPdir || tag == pack::kTagFree;
        if (!known || length < pack::kPrefixSize || length > image.size() - at) break;
        at += length;
    }
    if (at >= image.size()) return false;  // it parses, or ends in a cut chunk
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at), image.end(),
                       [](uint8_t byte) { return byte == 0; });
}

// A fresh repair of the file at path (as a later run of the tool would make it), judged by
// the checker: sound, and every file of expected still there with the same data.
void ExpectRepairsToSoundPackWith(const std::string& path, const Tree& expected,
                                  bool fullCompaction) {
    try {
        RepairAsALaterRunWould(path, fullCompaction);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the fresh repair failed: " << error.what();
        return;
    }
    const PackCheck check = CheckPack(ReadFile(path));
    EXPECT_TRUE(check.sound) << check.Describe();
    const Tree files = FilesOf(check.tree);
    for (const auto& [filePath, entry] : expected) {
        const auto found = files.find(filePath);
        if (found == files.end()) {
            ADD_FAILURE() << "intact file lost: " << filePath;
        } else {
            EXPECT_EQ(found->second, entry) << "file changed: " << filePath;
        }
    }
}

// A fresh repair of a power-loss image with torn sectors. What the garbage left of the tree
// is what the checker still finds intact and reachable in the image: the repair must keep all
// of that. Garbage in the header or before the root may make the repair refuse the pack, but
// only with the error that says so.
void ExpectTornImageRecovers(const std::string& path, const Tree& intact, bool fullCompaction) {
    const Bytes image = ReadFile(path);
    Tree expected;
    const Tree left = FilesOf(TreeOf(image));
    for (const auto& [filePath, entry] : intact) {
        const auto found = left.find(filePath);
        if (found != left.end() && found->second == entry) expected.emplace(filePath, entry);
    }
    if (!IntactUpToRoot(image)) {
        try {
            RepairAsALaterRunWould(path, fullCompaction);
        } catch (const File::CorruptPackFile&) {
            return;
        } catch (const File::InvalidPackFormat&) {
            return;
        } catch (const File::RunReclamation&) {
            return;  // the header itself is torn, as opening a pack cut short reports
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a pack torn before its root failed otherwise: " << error.what();
            return;
        }
        const PackCheck check = CheckPack(ReadFile(path));
        EXPECT_TRUE(check.sound) << check.Describe();
        return;
    }
    ExpectRepairsToSoundPackWith(path, expected, fullCompaction);
}

struct SweepFigures {
    uint64_t packs = 0;
    uint64_t crashPoints = 0;
    uint64_t powerLossImages = 0;
    uint64_t partialImages = 0;  // taken before a wait
    uint64_t tornImages = 0;
    uint64_t tornReached = 0;     // unlike the process-crash image
    uint64_t tornBeforeRoot = 0;  // torn at or before the root
    uint64_t failedWaitImages = 0;
};

class CrashPointTest : public ::testing::TestWithParam<bool> {};

// The image a crashed run leaves must be a gapless chunk sequence once the chunk scan has
// made it one: from the first crash point at which the process-crash image parses (at once,
// when the input parses), every later image of either model must parse too.
TEST_P(CrashPointTest, EveryFlushIsACrashPointThatAFreshRepairRecoversFrom) {
    const bool fullCompaction = GetParam();
    SweepFigures figures;
    for (const DamagedPack& damaged : SweptPacks()) {
        SCOPED_TRACE(damaged.name);
        fixtures::TempDir dir(fixtures::TempPlace::Memory);
        const Tree intact = FilesOf(TreeOf(damaged.image));
        ASSERT_FALSE(intact.empty());

        const uint64_t flushes =
            CountFlushes(dir.File("count.vrac"), damaged.image, fullCompaction);
        ASSERT_GT(flushes, 0u);
        {
            SCOPED_TRACE("uninterrupted run");
            // The same file, repaired once more, is the baseline every crash point must meet.
            ExpectRepairsToSoundPackWith(dir.File("count.vrac"), intact, fullCompaction);
        }
        ++figures.packs;

        // Runs a repair of the damaged pack stopped by plan; the image is at plan.outPath.
        auto stopped = [&](const CrashPlan& plan) {
            WriteFile(plan.packPath, damaged.image);
            return RunStoppedRepair(plan, fullCompaction) == Stop::AtItsPoint;
        };
        bool sequenceWhole = ParsesAsChunkSequence(damaged.image);
        for (uint64_t k = 1; k <= flushes; ++k) {
            SCOPED_TRACE("crash after flush " + std::to_string(k) + " of " +
                         std::to_string(flushes));
            CrashPlan plan;
            plan.flush = k;
            plan.packPath = dir.File("crash.vrac");
            plan.outPath = dir.File("crashed.vrac");
            ASSERT_TRUE(stopped(plan));
            ++figures.crashPoints;
            const bool checkPowerLoss = sequenceWhole;
            {
                SCOPED_TRACE("process crash");
                std::string problem;
                const bool parses = ParsesAsChunkSequence(ReadFile(plan.outPath), &problem);
                if (sequenceWhole) {
                    EXPECT_TRUE(parses) << problem;
                }
                sequenceWhole = sequenceWhole || parses;
                ExpectRepairsToSoundPackWith(plan.outPath, intact, fullCompaction);
                if (HasFailure()) return;
            }
            for (int seed = 0; seed < kPowerLossSeeds; ++seed) {
                SCOPED_TRACE("power loss, seed " + std::to_string(seed));
                CrashPlan loss = plan;
                loss.powerLoss = true;
                loss.loss.seed = k * 7919u + static_cast<uint64_t>(seed);
                loss.outPath = dir.File("power.vrac");
                ASSERT_TRUE(stopped(loss));
                ++figures.powerLossImages;
                std::string problem;
                const bool parses = ParsesAsChunkSequence(ReadFile(loss.outPath), &problem);
                if (checkPowerLoss) {
                    EXPECT_TRUE(parses) << problem;
                }
                ExpectRepairsToSoundPackWith(loss.outPath, intact, fullCompaction);
                if (HasFailure()) return;
            }
            for (int seed = 0; seed < kPartialWaitSeeds; ++seed) {
                SCOPED_TRACE("power loss before the wait, seed " + std::to_string(seed));
                // Flush k's writes made but only some of their sectors on disk, none torn:
                // every write a wait covers must leave the file sound in any subset.
                CrashPlan partial = plan;
                partial.powerLoss = true;
                partial.loss.seed = k * 6421u + static_cast<uint64_t>(seed);
                partial.beforeFlush = true;
                partial.outPath = dir.File("partial.vrac");
                ASSERT_TRUE(stopped(partial));
                ++figures.partialImages;
                std::string problem;
                const Bytes image = ReadFile(partial.outPath);
                const bool parses = ParsesAsChunkSequence(image, &problem);
                if (checkPowerLoss) {
                    EXPECT_TRUE(parses || ChunkSequenceUpToAZeroTail(image)) << problem;
                }
                ExpectRepairsToSoundPackWith(partial.outPath, intact, fullCompaction);
                if (HasFailure()) return;
            }
            for (int seed = 0; seed < kTornSectorSeeds; ++seed) {
                SCOPED_TRACE("power loss with torn sectors, seed " + std::to_string(seed));
                CrashPlan torn = plan;
                torn.powerLoss = true;
                torn.loss = {k * 104729u + static_cast<uint64_t>(seed), true};
                // Torn while flush k writes back: its sectors are the ones the loss reaches.
                torn.beforeFlush = true;
                torn.outPath = dir.File("torn.vrac");
                ASSERT_TRUE(stopped(torn));
                ++figures.tornImages;
                // The file as the run left it is what the process left: an image unlike it is
                // one that the loss reached.
                if (ReadFile(torn.outPath) != ReadFile(torn.packPath)) ++figures.tornReached;
                if (!IntactUpToRoot(ReadFile(torn.outPath))) ++figures.tornBeforeRoot;
                ExpectTornImageRecovers(torn.outPath, intact, fullCompaction);
                if (HasFailure()) return;
            }
            for (int seed = 0; seed < kFailedWaitSeeds; ++seed) {
                SCOPED_TRACE("failed wait, seed " + std::to_string(seed));
                // Wait k fails and its pages never reach the disk; a run that went on and
                // wrote what relies on them would leave entries naming chunks not there.
                CrashPlan failed = plan;
                failed.failWait = true;
                failed.loss.seed = k * 3571u + static_cast<uint64_t>(seed);
                failed.outPath = dir.File("failed.vrac");
                ASSERT_TRUE(stopped(failed));
                ++figures.failedWaitImages;
                std::string problem;
                const Bytes image = ReadFile(failed.outPath);
                const bool parses = ParsesAsChunkSequence(image, &problem);
                if (checkPowerLoss) {
                    EXPECT_TRUE(parses || ChunkSequenceUpToAZeroTail(image)) << problem;
                }
                ExpectRepairsToSoundPackWith(failed.outPath, intact, fullCompaction);
                if (HasFailure()) return;
            }
        }
        EXPECT_TRUE(sequenceWhole) << "no crash point left a whole chunk sequence";
    }
    std::cout << "[ crash points ] " << (fullCompaction ? "full" : "fast")
              << " compaction: " << figures.packs << " packs, " << figures.crashPoints
              << " crash points, " << figures.powerLossImages << " power-loss images, "
              << figures.partialImages << " before a wait, " << figures.tornImages
              << " with torn sectors (" << figures.tornReached << " unlike the process crash, "
              << figures.tornBeforeRoot << " torn before the root), " << figures.failedWaitImages
              << " after a failed wait\n";
}

// The batches of fast compaction against the one-at-a-time loop over every crash-point pack,
// with batches of every move at once and of one move: the same file, calls and error.
TEST(CrashPointPacksTest, BatchedFastCompactionLeavesTheFileOfTheOneAtATimeLoop) {
    for (const DamagedPack& damaged : DamagedPacks()) {
        SCOPED_TRACE(damaged.name);
        const FastCompactionRun reference = RepairWithFastCompaction(damaged.image, OneAtATime());
        for (const size_t moves : {size_t{1}, size_t{4096}}) {
            SCOPED_TRACE(std::to_string(moves) + " moves a batch");
            const FastCompactionRun batched =
                RepairWithFastCompaction(damaged.image, Batched({moves, 32u << 20}));
            EXPECT_EQ(batched.error, reference.error);
            EXPECT_EQ(batched.calls, reference.calls);
            EXPECT_TRUE(batched.image == reference.image) << "the files differ";
        }
    }
}

// Growth is the one step that no flush can make atomic: the file is longer, with zero bytes,
// before the prefix of the new space is written and flushed. A crash in that window leaves a
// zero-filled tail, with or without a free chunk in front of it that the growth was to extend,
// which the next run's chunk scan must cut off without losing anything.
TEST(CrashPointGrowthTest, ACrashBetweenGrowthAndItsFirstFlushIsRecovered) {
    for (bool trailingFree : {false, true}) {
        SCOPED_TRACE(trailingFree ? "after a trailing free chunk" : "after a file");
        PackBuilder b;
        const ChunkId dir = b.Dir(b.Root(), u"dir");
        b.File(dir, u"kept", "a file");
        b.File(b.Root(), u"top", "top level");
        if (trailingFree) b.Free(64);
        Bytes image = b.Build();
        const Tree intact = FilesOf(TreeOf(image));
        image.resize(image.size() + 16777216, 0);
        fixtures::TempDir scratch(fixtures::TempPlace::Memory);
        for (bool full : {false, true}) {
            SCOPED_TRACE(full ? "full" : "fast");
            WriteFile(scratch.File("grown.vrac"), image);
            ExpectRepairsToSoundPackWith(scratch.File("grown.vrac"), intact, full);
        }
    }
}

// A stop point that is never reached must show as such, so that a sweep cannot pass by
// stopping nowhere; the last one is reached.
TEST(CrashPointSeamTest, ARunThatIsNeverStoppedSaysSo) {
    fixtures::TempDir dir(fixtures::TempPlace::Memory);
    const DamagedPack damaged = DamagedPacks().front();
    const uint64_t flushes = CountFlushes(dir.File("count.vrac"), damaged.image, false);
    for (bool failWait : {false, true}) {
        SCOPED_TRACE(failWait ? "failed wait" : "stop after a flush");
        CrashPlan plan;
        plan.flush = flushes + 1;
        plan.failWait = failWait;
        plan.packPath = dir.File("crash.vrac");
        plan.outPath = dir.File("image.vrac");
        WriteFile(plan.packPath, damaged.image);
        EXPECT_EQ(RunStoppedRepair(plan, false), Stop::NeverReached);
        EXPECT_TRUE(CheckPack(ReadFile(plan.packPath)).sound);

        plan.flush = flushes;
        WriteFile(plan.packPath, damaged.image);
        EXPECT_EQ(RunStoppedRepair(plan, false), Stop::AtItsPoint);
    }
}

// Sector `sector` of bytes as an image of size bytes holds it (zeros past the end of bytes).
Bytes SectorOf(const Bytes& bytes, size_t sector, size_t size) {
    Bytes out(std::min(kSector, size - sector * kSector), 0);
    for (size_t i = 0; i < out.size() && sector * kSector + i < bytes.size(); ++i)
        out[i] = bytes[sector * kSector + i];
    return out;
}

// Power-loss images differ from the process-crash image only in sectors that were written
// but not flushed, and the choice among those is the seed's: old or new contents, and in the
// torn model also garbage, which is neither.
TEST(CrashPointSeamTest, PowerLossImageTakesOnlyUnflushedSectorsAndFollowsTheSeed) {
    Bytes shadow(4 * kSector, 0);
    Bytes written = shadow;
    for (size_t sector = 0; sector < 4; ++sector) {
        if (sector != 2) written[sector * kSector + 5] = static_cast<uint8_t>(sector + 1);
    }
    written.push_back(9);  // grown by one byte: a short last sector
    for (bool garbage : {false, true}) {
        SCOPED_TRACE(garbage ? "torn sectors" : "kept or dropped");
        int seenNew = 0;
        int seenOld = 0;
        int seenGarbage = 0;
        for (uint64_t seed = 0; seed < 16; ++seed) {
            const PowerLoss loss{seed, garbage};
            const Bytes image = PowerLossImage(shadow, written, loss);
            ASSERT_EQ(image.size(), written.size());
            EXPECT_EQ(image, PowerLossImage(shadow, written, loss));
            EXPECT_EQ(Bytes(image.begin() + 2 * kSector, image.begin() + 3 * kSector),
                      Bytes(kSector, 0))
                << "a sector without unflushed bytes changed";
            for (size_t sector : {0u, 1u, 3u}) {
                const Bytes got = SectorOf(image, sector, written.size());
                const Bytes after = SectorOf(written, sector, written.size());
                const Bytes before = SectorOf(shadow, sector, written.size());
                if (got == after) {
                    ++seenNew;
                } else if (got == before) {
                    ++seenOld;
                } else {
                    ++seenGarbage;
                }
            }
        }
        EXPECT_GT(seenNew, 0);
        EXPECT_GT(seenOld, 0);
        if (garbage) {
            EXPECT_GT(seenGarbage, 0);
        } else {
            EXPECT_EQ(seenGarbage, 0);
        }
    }
}

// The file system's own image comes from the shadow it kept of the file: bytes written through
// a mapping but never flushed are not in it.
TEST(CrashPointSeamTest, FileSystemDrawsPowerLossFromItsShadowImage) {
    fixtures::TempDir dir(fixtures::TempPlace::Memory);
    const std::string path = dir.File("shadow.vrac");
    WriteFile(path, Bytes(2 * kSector, 0));
    FaultFileSystem faults;
    faults.KeepShadowImages(true);
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(faults.Open(path, true, &file), 0u);
    void* address = nullptr;
    ASSERT_EQ(file->Map(0, 2 * kSector, true, &address), 0u);
    auto* bytes = static_cast<uint8_t*>(address);
    bytes[3] = 7;            // flushed below
    bytes[kSector + 3] = 8;  // never flushed
    ASSERT_EQ(file->Flush(bytes, 16), 0u);
    Bytes written(bytes, bytes + 2 * kSector);
    for (uint64_t seed = 0; seed < 8; ++seed) {
        const PowerLoss loss{seed, true};
        EXPECT_EQ(faults.PowerLossImage(path, written, loss),
                  PowerLossImage(faults.ShadowImage(path), written, loss));
    }
    const Bytes shadow = faults.ShadowImage(path);
    ASSERT_EQ(shadow.size(), 2 * kSector);
    EXPECT_EQ(shadow[3], 7);
    EXPECT_EQ(shadow[kSector + 3], 0);
    EXPECT_EQ(file->Unmap(address, 2 * kSector), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, CrashPointTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Full") : std::string("Fast");
                         });

}  // namespace
}  // namespace fixtures
