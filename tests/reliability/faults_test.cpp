// Faults of the machine under a running repair: a disk that fills up while the pack grows, a
// growth that fails otherwise, a wait for write-backs that fails, and a mapping that fails at
// any of the run's mapping calls. Each must end the run with its documented error (or, where
// the fault is documented as silent, complete it) and leave the file a gapless chunk sequence
// that a later run repairs without losing an intact file. The full disk is also shown through
// the real binary, on a tiny memory file system when the test may mount one.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "storage/errors.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/system_codes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fixtures {
namespace {

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A broken directory in a pack without free space: its rebuild has to grow the file, and
// nothing is written before that growth.
Bytes PackThatMustGrow() {
    PackBuilder b;
    const ChunkId dir = b.Dir(b.Root(), u"dir");
    b.File(dir, u"kept", "a file in a broken directory");
    b.Entry(dir, Offset(7));
    b.File(b.Root(), u"top", "top level");
    return b.Build();
}

// Damage of several kinds and free space to compact, so that a run maps many chunks.
Bytes BusyPack() {
    PackBuilder b;
    b.Free(120);
    const ChunkId dir = b.Dir(b.Root(), u"dir");
    b.File(dir, u"x", std::string(70, 'x'));
    const ChunkId sub = b.Dir(dir, u"sub");
    b.File(sub, u"z", "deep");
    b.Entry(sub, Offset(3));
    b.Free(300);
    b.File(b.Root(), u"top", std::string(40, 't'));
    b.File(PackBuilder::kNoParent, u"orphan", "nobody points here");
    return b.Build();
}

struct Outcome {
    bool completed = false;
    std::string error;  // what() of the error that ended the run
    std::string type;   // which documented type it was
};

Outcome Repair(const std::string& path, bool fullCompaction, platform::FileSystem* fileSystem,
               storage::WindowLimits windows = {}) {
    Outcome outcome;
    try {
        pack::PackFileOptions options;
        options.nativePath = path;
        options.openStorage = storage::ChunkStorageOver(fileSystem, windows);
        pack::PackFile pack(Wide(path), false, options);
        RecordingProgress progress;
        repair::PackRepair(pack, progress, {.fullCompaction = fullCompaction});
        outcome.completed = true;
    } catch (const File::OutOfDiskSpace& error) {
        outcome = {false, error.what(), "OutOfDiskSpace"};
    } catch (const File::CannotWriteToDisk& error) {
        outcome = {false, error.what(), "CannotWriteToDisk"};
    } catch (const File::CannotMapFile& error) {
        outcome = {false, error.what(), "CannotMapFile"};
    } catch (const File::CorruptPackFile& error) {
        outcome = {false, error.what(), "CorruptPackFile"};
    } catch (const File::RunReclamation& error) {
        outcome = {false, error.what(), "RunReclamation"};
    } catch (const std::exception& error) {
        outcome = {false, error.what(), "other"};
    }
    return outcome;
}

// The file is a sound pack that holds every intact file.
void ExpectSoundWith(const std::string& path, const Tree& intact) {
    const PackCheck check = CheckPackFile(path);
    EXPECT_TRUE(check.sound) << check.Describe();
    const Tree files = FilesOf(check.tree);
    for (const auto& [filePath, entry] : intact) {
        const auto found = files.find(filePath);
        EXPECT_TRUE(found != files.end() && found->second == entry) << "lost: " << filePath;
    }
}

// A later run without faults makes the file a sound pack that holds every intact file.
void ExpectLaterRunRecovers(const std::string& path, const Tree& intact, bool fullCompaction) {
    const Outcome later = Repair(path, fullCompaction, nullptr);
    ASSERT_TRUE(later.completed) << later.type << ": " << later.error;
    ExpectSoundWith(path, intact);
}

TEST(FaultTest, FullDiskDuringGrowthEndsTheRunAndLeavesTheOldFile) {
    const Bytes image = PackThatMustGrow();
    const Tree intact = FilesOf(TreeOf(image));
    const struct {
        const char* name;
        std::function<void(FaultFileSystem&)> arm;
    } faults[] = {
        {"no room beyond the pack", [&](FaultFileSystem& f) { f.SetDiskLimit(0); }},
        {"room for less than one growth step",
         [&](FaultFileSystem& f) { f.SetDiskLimit(static_cast<int64_t>(image.size()) + 4096); }},
        {"the first growth finds the disk full",
         [](FaultFileSystem& f) { f.FailGrow(1, fixtures::DiskFullCode()); }},
#ifndef _WIN32
        {"over quota", [](FaultFileSystem& f) { f.FailGrow(1, EDQUOT); }},
#endif
    };
    for (bool full : {false, true}) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(fault.name) + (full ? ", full" : ", fast"));
            TempDir dir;
            const std::string path = dir.File("Content.vrac");
            WriteFile(path, image);
            FaultFileSystem faultFs;
            fault.arm(faultFs);
            const Outcome outcome = Repair(path, full, &faultFs);
            EXPECT_EQ(outcome.type, "OutOfDiskSpace") << outcome.error;
            EXPECT_EQ(outcome.error, "Not enough space on the disk");
            EXPECT_EQ(faultFs.counters().grows, 1u);
            const Bytes after = ReadFile(path);
            // Nothing is written before the growth that would have made room.
            EXPECT_EQ(after, image);
            std::string problem;
            EXPECT_TRUE(ParsesAsChunkSequence(after, &problem)) << problem;
            ExpectLaterRunRecovers(path, intact, full);
        }
    }
}

TEST(FaultTest, OtherGrowthFailuresAreCannotMapFileAndLeaveTheOldFile) {
    const Bytes image = PackThatMustGrow();
    TempDir dir;
    const std::string path = dir.File("Content.vrac");
    WriteFile(path, image);
    FaultFileSystem faultFs;
    faultFs.FailGrow(1, EIO);
    const Outcome outcome = Repair(path, false, &faultFs);
    EXPECT_EQ(outcome.type, "CannotMapFile");
    EXPECT_EQ(outcome.error.rfind("Unable to CreateFileMapping in MapFile.. Error Code: " +
                                      std::to_string(EIO) + " Offset: 0 Size: ",
                                  0),
              0u)
        << outcome.error;
    EXPECT_EQ(ReadFile(path), image);
    ExpectLaterRunRecovers(path, FilesOf(TreeOf(image)), false);
}

// Damage for every phase that writes, and chunks for both compactions to move: a broken
// directory (rebuilt), damaged runs (mended), an orphan (freed), free neighbours (merged),
// holes below chunks in use (compacted) and a wrong hash (corrected).
Bytes PackWithWritesInEveryPhase() {
    PackBuilder b;
    b.Free(120);
    const ChunkId dir = b.Dir(b.Root(), u"dir");
    b.File(dir, u"x", std::string(70, 'x'));
    const ChunkId sub = b.Dir(dir, u"sub");
    b.File(sub, u"z", "deep");
    b.Entry(sub, Offset(3));
    b.Raw(std::string(30, '\xAB'));
    b.Free(300);
    b.Free(64);
    const ChunkId top = b.File(b.Root(), u"top", std::string(40, 't'));
    b.WrongHash(top);
    b.File(PackBuilder::kNoParent, u"orphan", "nobody points here");
    for (int i = 0; i < 4; ++i) {
        b.File(b.Root(), std::u16string(1, static_cast<char16_t>(u'a' + i)),
               std::string(static_cast<size_t>(20 + 30 * i), 'f'));
    }
    return b.Build();
}

// Every wait of a run fails in turn, once; the disk works again for every later one, which is
// when a run that went on would be building on pages the failed wait may have lost. The run
// must end there with the disk's error and write nothing more, neither through the storage
// nor through a view it already held. Two images of what it leaves must both become a sound
// pack with every intact file in a later run on a healthy disk: the file as the process left
// it, and the file whose pages the failed wait covered never reached the disk.
TEST(FaultTest, AFailedWaitEndsTheRunAndNothingIsWrittenAfterIt) {
    const Bytes image = PackWithWritesInEveryPhase();
    const Tree intact = FilesOf(TreeOf(image));
    ASSERT_GE(intact.size(), 6u);
    const std::string expectedError =
        "The pack file could not be written to the disk (error " + std::to_string(EIO) +
        "). Nothing more was written; run Trovemend again once the disk works.";
    for (bool full : {false, true}) {
        TempDir dir;
        const std::string path = dir.File("Content.vrac");
        WriteFile(path, image);
        FaultFileSystem counting;
        ASSERT_TRUE(Repair(path, full, &counting).completed);
        const uint64_t waits = counting.counters().flushes;
        ASSERT_GT(waits, 10u);
        for (uint64_t k = 1; k <= waits; ++k) {
            SCOPED_TRACE("wait " + std::to_string(k) + " of " + std::to_string(waits) +
                         (full ? ", full" : ", fast"));
            WriteFile(path, image);
            FaultFileSystem faultFs;
            faultFs.KeepShadowImages(true);
            faultFs.FailWait(k, EIO);
            const Outcome outcome = Repair(path, full, &faultFs);
            EXPECT_EQ(outcome.type, "CannotWriteToDisk") << outcome.error;
            EXPECT_EQ(outcome.error, expectedError);
            EXPECT_EQ(faultFs.counters().failedWaits, 1u);
            EXPECT_EQ(faultFs.counters().writesAfterFailedWait, 0u);
            const Bytes left = ReadFile(path);
            EXPECT_TRUE(left == faultFs.BytesAtFailedWait())
                << "the file changed after the failed wait";
            const Bytes dropped =
                WithoutPagesOf(faultFs.FailedWaitRanges(), faultFs.ShadowImage(path), left);
            {
                SCOPED_TRACE("the file as the run left it");
                ExpectLaterRunRecovers(path, intact, full);
            }
            {
                SCOPED_TRACE("the failed wait's pages lost");
                const std::string lost = dir.File("lost.vrac");
                WriteFile(lost, dropped);
                ExpectLaterRunRecovers(lost, intact, full);
            }
            if (HasFailure()) return;
        }
    }
}

// Every mapping call of a run fails once, in turn. The run either gets past it (the phases
// that treat an unmappable chunk as damage) or ends with the documented error; the file is a
// gapless chunk sequence after it, and a later run recovers every intact file. The sweep runs
// with the storage's window cache, where one map serves many views, and without it, where
// every view is a mapping call of its own.
TEST(FaultTest, AFailingMappingAtAnyPointLeavesAValidFile) {
    const Bytes image = BusyPack();
    const Tree intact = FilesOf(TreeOf(image));
    ASSERT_TRUE(ParsesAsChunkSequence(image));
    struct Mode {
        const char* label;
        storage::WindowLimits windows;
        uint64_t fewestMaps;
    };
    for (const Mode& mode : {Mode{"windows", storage::WindowLimits{}, 1},
                             Mode{"every view alone", storage::WindowLimits{1, 0}, 11}})
        for (bool full : {false, true}) {
            SCOPED_TRACE(mode.label);
            TempDir dir;
            const std::string path = dir.File("Content.vrac");
            WriteFile(path, image);
            FaultFileSystem counting;
            ASSERT_TRUE(Repair(path, full, &counting, mode.windows).completed);
            const uint64_t maps = counting.counters().maps;
            ASSERT_GE(maps, mode.fewestMaps);

            int ended = 0;
            for (uint64_t k = 1; k <= maps; ++k) {
                SCOPED_TRACE("map " + std::to_string(k) + " of " + std::to_string(maps) +
                             (full ? ", full" : ", fast"));
                WriteFile(path, image);
                FaultFileSystem faultFs;
                faultFs.FailMap(k, ENOMEM);
                const Outcome outcome = Repair(path, full, &faultFs, mode.windows);
                if (!outcome.completed) {
                    ++ended;
                    // A mapping the system refuses is never taken for a pack beyond repair: the
                    // user must not be told to delete an intact pack.
                    EXPECT_TRUE(outcome.type == "CannotMapFile" || outcome.type == "RunReclamation")
                        << outcome.type << ": " << outcome.error;
                    if (outcome.type == "CannotMapFile") {
                        EXPECT_NE(outcome.error.find(". Error Code: " + std::to_string(ENOMEM) +
                                                     " Offset: "),
                                  std::string::npos)
                            << outcome.error;
                    }
                }
                std::string problem;
                EXPECT_TRUE(ParsesAsChunkSequence(ReadFile(path), &problem)) << problem;
                if (outcome.completed) {
                    // A run that reports success must not have paid for the fault with content.
                    SCOPED_TRACE("the faulted run completed");
                    ExpectSoundWith(path, intact);
                }
                ExpectLaterRunRecovers(path, intact, full);
            }
            EXPECT_GT(ended, 0);
        }
}

#ifndef _WIN32
// POSIX only: a tmpfs mount stands for the full disk.
// --- The full disk through the real binary, on a memory file system of 1 MiB: the pack's
// growth step of 16 MiB cannot be had there.
class TinyFileSystem {
  public:
    explicit TinyFileSystem(const std::string& where) : where_(where) {
        std::filesystem::create_directory(where_);
        mounted_ =
            geteuid() == 0 && mount("trovemend-tiny", where_.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~TinyFileSystem() {
        if (mounted_) umount2(where_.c_str(), MNT_DETACH);
    }
    TinyFileSystem(const TinyFileSystem&) = delete;
    TinyFileSystem& operator=(const TinyFileSystem&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string where_;
    bool mounted_ = false;
};

TEST(FaultBinaryTest, FullDiskIsAFatalErrorWithExitCodeOneAndTheFileIsLeftAsItWas) {
    TempDir dir;
    TinyFileSystem tiny(dir.File("tiny"));
    if (!tiny.mounted()) GTEST_SKIP() << "cannot mount a small memory file system here";
    const std::string path = dir.File("tiny/Content.vrac");
    const Bytes image = PackThatMustGrow();
    WriteFile(path, image);

    const ToolResult result = RunTrovemend({path}, dir.path());
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "Fatal error: Not enough space on the disk\n") << result.Describe();
    EXPECT_TRUE(result.out.ends_with("\n")) << result.Describe();
    const Bytes after = ReadFile(path);
    EXPECT_EQ(after, image);
    EXPECT_TRUE(ParsesAsChunkSequence(after));
}

// A new pack on the same full disk: the run ends with the disk's message, and the file it
// began is left empty, so that a later run with room creates the pack afresh.
TEST(FaultBinaryTest, NewPackOnAFullDiskEndsWithTheMessageAndLeavesAnEmptyFile) {
    TempDir dir;
    TinyFileSystem tiny(dir.File("tiny"));
    if (!tiny.mounted()) GTEST_SKIP() << "cannot mount a small memory file system here";
    const std::string path = dir.File("tiny/Content.vrac");

    const ToolResult result = RunTrovemend({path}, dir.path());
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "Fatal error: Not enough space on the disk\n") << result.Describe();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // The same file where there is room.
    std::filesystem::copy_file(path, dir.File("Content.vrac"));
    const ToolResult later = RunTrovemend({"Content.vrac"}, dir.path());
    EXPECT_EQ(later.exitCode, 0) << later.Describe();
    EXPECT_EQ(later.err, "");
    const PackCheck check = CheckPackFile(dir.File("Content.vrac"));
    EXPECT_TRUE(check.sound) << check.Describe();
}
#endif

}  // namespace
}  // namespace fixtures
