// The batch planner on its own: each rule that ends a batch, one row each, on a pack that stops
// in front of the orphans (so an orphan is still a chunk in use that no directory names, and no
// merge has joined the free chunks yet). A row may then change what the planner reads (a length
// in the file, a directory's place in the working state) as a run that got there would have.
#include "repair/slide_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/free_index.h"
#include "pack/pack_file.h"
#include "repair/phases.h"
#include "repair/repair_state.h"
#include "storage/chunk_storage.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::PackBuilder;

// A file chunk of about length bytes (a one-unit name).
std::string DataFor(uint32_t length) { return std::string(length - 48, 'd'); }

// The length of the chunk of a file of the root named with one unit, holding DataFor(100).
uint32_t FileLength() {
    PackBuilder probe;
    const ChunkId file = probe.File(probe.Root(), u"a", DataFor(100));
    probe.Build();
    return probe.LengthOf(file);
}

struct Layout {
    PackBuilder builder;
    ChunkId run = 0;  // the free chunk the batch slides into
    std::vector<ChunkId> moved;
    std::vector<ChunkId> crossed;
    // What the row changes once the pipeline stands in front of the orphans.
    std::function<void(pack::PackFile&, repair::RepairState&, const PackBuilder&)> tamper;
};

struct Row {
    const char* what;
    std::function<Layout()> make;
};

// The planner's batch for the layout's run, on the pack as the phases before compaction leave it.
repair::SlideBatch PlanOn(fixtures::OpenPack& open, Layout& layout) {
    fixtures::RunState run;
    fixtures::RecordingProgress progress;
    run.state.fullCompaction = true;
    repair::RunPipelineUpTo(open.pack(), run.state, progress, repair::Phase::FreeOrphans);
    if (layout.tamper) layout.tamper(open.pack(), run.state, layout.builder);
    const uint64_t fileSize = pack::FileSizeOf(open.pack().Storage());
    const pack::FreeRun freeRun =
        open.pack().FreeSpace().RunFrom(layout.builder.OffsetOf(layout.run), fileSize);
    return repair::PlanSlideBatch(open.pack(), run.state, freeRun);
}

// The batch the layout says: its moved chunks one behind another from the run's start.
void ExpectBatch(const repair::SlideBatch& batch, const Layout& layout) {
    const PackBuilder& b = layout.builder;
    ASSERT_EQ(batch.moves.size(), layout.moved.size());
    uint64_t to = b.OffsetOf(layout.run);
    for (size_t i = 0; i < layout.moved.size(); ++i) {
        SCOPED_TRACE("move " + std::to_string(i));
        EXPECT_EQ(batch.moves[i].from, b.OffsetOf(layout.moved[i]));
        EXPECT_EQ(batch.moves[i].to, to);
        EXPECT_EQ(batch.moves[i].length, b.LengthOf(layout.moved[i]));
        to += b.LengthOf(layout.moved[i]);
    }
    std::vector<uint64_t> crossed;
    for (ChunkId hole : layout.crossed) crossed.push_back(b.OffsetOf(hole));
    EXPECT_EQ(batch.crossedHoles, crossed);
    if (!layout.moved.empty()) {
        EXPECT_EQ(batch.runBegin, b.OffsetOf(layout.run));
        EXPECT_EQ(batch.releasedEnd,
                  b.OffsetOf(layout.moved.back()) + b.LengthOf(layout.moved.back()));
    }
}

void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Layout layout = row.make();
        fixtures::OpenPack open(layout.builder.Build());
        ExpectBatch(PlanOn(open, layout), layout);
    }
}

// A run, then two files of the root: what most rows start from.
Layout RunThenTwoFiles(uint32_t runLength) {
    Layout l;
    l.run = l.builder.Free(runLength);
    const ChunkId a = l.builder.File(l.builder.Root(), u"a", DataFor(100));
    const ChunkId b = l.builder.File(l.builder.Root(), u"b", DataFor(100));
    l.moved = {a, b};
    return l;
}

TEST(SlideBatchTest, EachStopRuleEndsTheBatchWhereOneChunkAtATimeWouldStopSplitting) {
    const std::vector<Row> rows = {
        {"every chunk up to the end of the file", [] { return RunThenTwoFiles(400); }},
        {"a chunk no directory names ends it",
         [] {
             Layout l;
             l.run = l.builder.Free(400);
             const ChunkId a = l.builder.File(l.builder.Root(), u"a", DataFor(100));
             l.builder.File(PackBuilder::kNoParent, u"o", DataFor(100));
             l.builder.File(l.builder.Root(), u"b", DataFor(100));
             l.moved = {a};
             return l;
         }},
        {"a first chunk no directory names leaves the batch empty",
         [] {
             Layout l;
             l.run = l.builder.Free(400);
             l.builder.File(PackBuilder::kNoParent, u"o", DataFor(100));
             l.builder.File(l.builder.Root(), u"a", DataFor(100));
             return l;
         }},
        {"a chunk shorter than a free prefix ends it",
         [] {
             Layout l = RunThenTwoFiles(400);
             const ChunkId b = l.moved[1];
             l.moved.pop_back();
             l.tamper = [b](pack::PackFile& pack, repair::RepairState&, const PackBuilder& built) {
                 pack::RewriteChunkLength(pack.Storage(), built.OffsetOf(b), 12);
             };
             return l;
         }},
        {"a chunk running past the end of the file ends it",
         [] {
             Layout l = RunThenTwoFiles(400);
             const ChunkId b = l.moved[1];
             l.moved.pop_back();
             l.tamper = [b](pack::PackFile& pack, repair::RepairState&, const PackBuilder& built) {
                 pack::RewriteChunkLength(pack.Storage(), built.OffsetOf(b), 1000);
             };
             return l;
         }},
        {"copies that leave exactly a remainder's room",
         [] { return RunThenTwoFiles(2 * FileLength() + pack::kMinimumRemainder); }},
        {"a copy that would leave less than a remainder ends it",
         [] {
             Layout l = RunThenTwoFiles(2 * FileLength() + pack::kMinimumRemainder - 1);
             l.moved.pop_back();
             return l;
         }},
        {"a first copy that would leave less than a remainder leaves it empty",
         [] {
             Layout l = RunThenTwoFiles(FileLength() + pack::kMinimumRemainder - 1);
             l.moved.clear();
             return l;
         }},
        {"a parent inside the run ends it",
         [] {
             // The directory stands in the run's front, as a move before this batch leaves it.
             Layout l;
             l.run = l.builder.Free(400);
             const ChunkId a = l.builder.File(l.builder.Root(), u"a", DataFor(100));
             const ChunkId d = l.builder.Dir(l.builder.Root(), u"d");
             const ChunkId run = l.run;
             const ChunkId c = l.builder.File(d, u"c", DataFor(100));
             l.builder.Order({l.builder.Root(), l.run, a, c});
             l.moved = {a};
             l.tamper = [d, run](pack::PackFile& pack, repair::RepairState& state,
                                 const PackBuilder& built) {
                 // A whole copy of it there, behind the run's prefix, so that only its place
                 // and not its tag tells it from a parent the batch may keep.
                 const uint64_t at = built.OffsetOf(run) + 16;
                 const uint32_t length = built.LengthOf(d);
                 const storage::ChunkViewRef from = pack::MapRegionAt(
                     pack.Storage(), built.OffsetOf(d), length, pack::Access::Read);
                 const storage::ChunkViewRef to =
                     pack::MapRegionAt(pack.Storage(), at, length, pack::Access::Write);
                 std::memcpy(to.data(), from.data(), length);
                 to.Flush();
                 state.MoveLocation(state.LocationAt(built.OffsetOf(d)), at);
             };
             return l;
         }},
        {"a parent that is no directory ends it",
         [] {
             Layout l;
             l.run = l.builder.Free(400);
             const ChunkId a = l.builder.File(l.builder.Root(), u"a", DataFor(100));
             const ChunkId d = l.builder.Dir(l.builder.Root(), u"d");
             const ChunkId c = l.builder.File(d, u"c", DataFor(100));
             l.builder.Order({l.builder.Root(), l.run, a, c});
             l.moved = {a};
             l.tamper = [a, d](pack::PackFile&, repair::RepairState& state,
                               const PackBuilder& built) {
                 state.MoveLocation(state.LocationAt(built.OffsetOf(d)), built.OffsetOf(a));
             };
             return l;
         }},
        {"free chunks between the chunks are crossed",
         [] {
             Layout l;
             l.run = l.builder.Free(400);
             const ChunkId a = l.builder.File(l.builder.Root(), u"a", DataFor(100));
             const ChunkId hole = l.builder.Free(50);
             const ChunkId b = l.builder.File(l.builder.Root(), u"b", DataFor(100));
             l.moved = {a, b};
             l.crossed = {hole};
             return l;
         }},
        {"free chunks behind the last chunk are not crossed",
         [] {
             Layout l = RunThenTwoFiles(400);
             l.builder.Free(50);
             return l;
         }},
        {"a run of two free chunks is no batch's",
         [] {
             Layout l = RunThenTwoFiles(400);
             const ChunkId second = l.builder.Free(200);
             l.builder.Order({l.builder.Root(), l.run, second});
             l.moved.clear();
             return l;
         }},
    };
    RunRows(rows);
}

#ifndef _WIN32
// A free chunk whose length is near the largest a chunk can say, at the end of a file left
// sparse: crossing it would make the run longer than one chunk could say.
constexpr uint32_t kHuge = pack::kMaxChunkLength - 200;

void Store32At(Bytes& image, uint64_t at, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The layout with a free chunk of kHuge bytes behind its chunks, and then, when behind is set,
// one more file of the root: written with the free chunk's bytes left a hole and the root's
// entry naming that file moved on with it.
Layout WithHugeFreeChunk(Layout layout, bool behind, fixtures::TempDir& dir, std::string& path) {
    const ChunkId huge = layout.builder.Free(16);
    const ChunkId last =
        behind ? layout.builder.File(layout.builder.Root(), u"z", DataFor(100)) : huge;
    Bytes image = layout.builder.Build();
    const uint64_t at = layout.builder.OffsetOf(huge);
    Store32At(image, at, kHuge);
    const uint64_t shift = kHuge - 16;
    if (behind) {
        const uint64_t old = layout.builder.OffsetOf(last);
        const uint64_t root = layout.builder.OffsetOf(layout.builder.Root());
        bool moved = false;
        for (uint64_t i = root; i + 8 <= root + layout.builder.LengthOf(0); ++i) {
            uint64_t value = 0;
            for (uint64_t k = 8; k-- > 0;) value = value << 8 | image[i + k];
            if (value != old) continue;
            Store32At(image, i, static_cast<uint32_t>(old + shift));
            Store32At(image, i + 4, static_cast<uint32_t>((old + shift) >> 32));
            moved = true;
            break;
        }
        EXPECT_TRUE(moved) << "no entry of the root names the file behind the free chunk";
    }
    path = dir.File("Content.vrac");
    fixtures::WriteFile(path, Bytes(image.begin(), image.begin() + static_cast<long>(at + 16)));
    std::filesystem::resize_file(path, at + kHuge);
    if (behind) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at + kHuge));
        file.write(reinterpret_cast<const char*>(image.data() + at + 16),
                   static_cast<std::streamsize>(image.size() - at - 16));
    }
    return layout;
}

TEST(SlideBatchTest, AFreeChunkTooLongToJoinTheRunTakesTheLastMoveBackWithIt) {
    struct HugeRow {
        const char* what;
        bool fileBehind;
        std::function<Layout()> make;
    };
    const std::vector<HugeRow> rows = {
        {"right behind the first chunk, at the end of the file: no batch", false,
         [] {
             Layout l;
             l.run = l.builder.Free(400);
             l.builder.File(l.builder.Root(), u"a", DataFor(100));
             return l;
         }},
        {"right behind the first chunk, a file behind it: no batch", true,
         [] {
             Layout l;
             l.run = l.builder.Free(400);
             l.builder.File(l.builder.Root(), u"a", DataFor(100));
             return l;
         }},
        {"behind a crossed free chunk: the move before it goes back, and its crossed chunk too",
         false,
         [] {
             Layout l;
             l.run = l.builder.Free(400);
             const ChunkId a = l.builder.File(l.builder.Root(), u"a", DataFor(100));
             l.builder.Free(50);
             l.builder.File(l.builder.Root(), u"b", DataFor(100));
             l.moved = {a};
             return l;
         }},
    };
    for (const HugeRow& row : rows) {
        SCOPED_TRACE(row.what);
        fixtures::TempDir dir;
        std::string path;
        Layout layout = WithHugeFreeChunk(row.make(), row.fileBehind, dir, path);
        fixtures::OpenPack open(path);
        ExpectBatch(PlanOn(open, layout), layout);
    }
}
#endif

}  // namespace
