// Phases whose writes do not wait on one another share one flush: the chunk scan's mends of
// many damaged runs, the freeing of many orphans, the merge walk over many free neighbours.
// Each is run twice on the same pack, once with flush groups and once with every range
// flushed on its own, counted where the platform sees them: both runs must leave the same
// bytes and lines, and the grouped one must wait once where the other waits per chunk.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "repair/phases.h"
#include "storage/storage_factory.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_storage.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::PackBuilder;

// A storage that opens no flush group, so every range is flushed, and waited for, at once:
// the way each of these phases flushed before.
class UngroupedStorage : public fixtures::ForwardingStorage {
  public:
    using ForwardingStorage::ForwardingStorage;
    void BeginFlushGroup() override {}
    void EndFlushGroup() override {}
};

// One pack opened through a counting file system, optionally without flush groups.
class CountedPack {
  public:
    // Both runs of a comparison use one path, which the repair's first line names.
    CountedPack(const std::string& path, const Bytes& image, bool grouped) : path_(path) {
        fixtures::WriteFile(path_, image);
        pack::PackFileOptions options;
        options.nativePath = path_;
        options.openStorage = storage::ChunkStorageOver(&faults_);
        pack_ = std::make_unique<pack::PackFile>(std::wstring(path_.begin(), path_.end()), false,
                                                 options);
        if (!grouped) {
            pack_->WrapStorage([](std::unique_ptr<storage::ChunkStorage> inner) {
                return std::make_unique<UngroupedStorage>(std::move(inner));
            });
        }
    }
    pack::PackFile& pack() { return *pack_; }
    uint64_t Waits() const { return faults_.counters().flushes; }
    Bytes Image() const { return fixtures::ReadFile(path_); }

  private:
    std::string path_;
    fixtures::FaultFileSystem faults_;
    std::unique_ptr<pack::PackFile> pack_;
};

struct PhaseRun {
    uint64_t waits = 0;  // in the phase alone
    Bytes image;         // after the phase
    std::vector<std::wstring> lines;
};

PhaseRun RunPhase(const std::string& path, const Bytes& image, repair::Phase phase, bool grouped) {
    CountedPack counted(path, image, grouped);
    fixtures::RunState run;
    fixtures::RecordingProgress progress;
    repair::RunPipelineUpTo(counted.pack(), run.state, progress, phase);
    progress.Clear();
    const uint64_t before = counted.Waits();
    repair::PhaseRowOf(phase).run(counted.pack(), run.state, progress);
    PhaseRun result;
    result.waits = counted.Waits() - before;
    result.image = counted.Image();
    result.lines = progress.Lines();
    return result;
}

// Files that stay, with the damage of each case between them.
Bytes ManyDamagedRuns() {
    PackBuilder b;
    for (int i = 0; i < 12; ++i) {
        b.File(b.Root(), u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i)),
               std::string(static_cast<size_t>(20 + 7 * i), 'x'));
        // Long runs become free chunks; a short one behind a free chunk joins it.
        if (i % 3 == 2) {
            b.Free(32);
            b.Raw(std::string(5, '\x01'));
        } else {
            b.Raw(std::string(static_cast<size_t>(16 + 13 * i), '\0'));
        }
    }
    b.File(b.Root(), u"last", "behind the damage");
    return b.Build();
}

Bytes ManyOrphans() {
    PackBuilder b;
    for (int i = 0; i < 15; ++i) {
        const std::u16string name(1, static_cast<char16_t>(u'a' + i));
        b.File(b.Root(), u"kept " + name, "kept");
        b.File(PackBuilder::kNoParent, u"lost " + name, std::string(static_cast<size_t>(i), 'l'));
        if (i % 4 == 0) b.Free(40);
    }
    return b.Build();
}

Bytes ManyFreeNeighbours() {
    PackBuilder b;
    for (int i = 0; i < 10; ++i) {
        b.File(b.Root(), u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i)), "data");
        for (int k = 0; k <= i % 3; ++k) b.Free(static_cast<uint32_t>(16 + 8 * k));
    }
    b.File(b.Root(), u"end", "after the last free run");
    return b.Build();
}

TEST(FlushGroupsTest, PhasesWithIndependentWritesWaitOnceAndWriteWhatTheyAlwaysWrote) {
    struct Case {
        const char* name;
        Bytes image;
        repair::Phase phase;
        uint64_t groupedWaits;
        uint64_t ungroupedAtLeast;
    };
    const Case cases[] = {
        {"many damaged runs", ManyDamagedRuns(), repair::Phase::ChunkScan, 1, 12},
        // The prefixes share one wait; the header names the last orphan after them.
        {"many orphans", ManyOrphans(), repair::Phase::FreeOrphans, 2, 15},
        {"many free neighbours", ManyFreeNeighbours(), repair::Phase::MergeFreeChunks, 1, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        const PhaseRun grouped = RunPhase(path, c.image, c.phase, true);
        const PhaseRun ungrouped = RunPhase(path, c.image, c.phase, false);
        EXPECT_EQ(grouped.image, ungrouped.image);
        EXPECT_EQ(grouped.lines, ungrouped.lines);
        EXPECT_NE(grouped.image, c.image) << "the phase had nothing to write";
        EXPECT_EQ(grouped.waits, c.groupedWaits);
        EXPECT_GE(ungrouped.waits, c.ungroupedAtLeast);
    }
}

// The whole repair, in both compaction modes, over the same packs: the same file and lines
// with and without groups, and fewer waits with them.
TEST(FlushGroupsTest, AWholeRepairLeavesTheSamePackWithFewerWaits) {
    const std::pair<const char*, Bytes> packs[] = {{"many damaged runs", ManyDamagedRuns()},
                                                   {"many orphans", ManyOrphans()},
                                                   {"many free neighbours", ManyFreeNeighbours()}};
    for (const auto& [name, image] : packs) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::string(name) + (full ? ", full" : ", fast"));
            std::vector<std::wstring> lines[2];
            Bytes after[2];
            uint64_t waits[2] = {};
            fixtures::TempDir dir;
            for (int grouped = 0; grouped < 2; ++grouped) {
                CountedPack counted(dir.File("Content.vrac"), image, grouped == 1);
                fixtures::RecordingProgress progress;
                repair::PackRepair(counted.pack(), progress, {.fullCompaction = full});
                lines[grouped] = progress.Lines();
                waits[grouped] = counted.Waits();
                after[grouped] = counted.Image();
            }
            EXPECT_EQ(after[1], after[0]);
            EXPECT_EQ(lines[1], lines[0]);
            EXPECT_LT(waits[1], waits[0]);
        }
    }
}

}  // namespace
