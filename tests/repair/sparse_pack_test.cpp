// A pack with holes (a file left sparse, a free chunk never written, a run of zeros after a
// crash): the phases map for writing only the bytes they write, so the holes stay holes and a
// full disk is never asked for blocks the repair does not need.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pack/pack_file.h"
#include "repair/phases.h"
#include "repair/repair_state.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_bytes.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"
#include "tests/support/temp_dir.h"

// POSIX only: holes and their blocks are counted by st_blocks.
#ifndef _WIN32
namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::PackBuilder;

constexpr uint32_t kBig = 16u << 20;
constexpr uint64_t kPage = 4096;

// The image's pages that hold anything but zeros, as pieces for a sparse file.
std::vector<std::pair<uint64_t, Bytes>> NonZeroPages(const Bytes& image) {
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    for (uint64_t at = 0; at < image.size(); at += kPage) {
        const uint64_t end = std::min<uint64_t>(at + kPage, image.size());
        const auto begin = image.begin() + static_cast<std::ptrdiff_t>(at);
        const auto stop = image.begin() + static_cast<std::ptrdiff_t>(end);
        if (std::all_of(begin, stop, [](uint8_t b) { return b == 0; })) continue;
        if (!pieces.empty() && pieces.back().first + pieces.back().second.size() == at) {
            pieces.back().second.insert(pieces.back().second.end(), begin, stop);
        } else {
            pieces.emplace_back(at, Bytes(begin, stop));
        }
    }
    return pieces;
}

uint64_t AllocatedBytes(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return 0;
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

TEST(SparsePackTest, PhasesBeforeCompactionGiveNoBlocksToHolesTheyOnlyRead) {
    PackBuilder builder;
    builder.File(builder.Root(), u"big", std::string(kBig, '\0'));  // a file of zeros, all hole
    const ChunkId cut = builder.Free(kBig);                         // holds the chain's bad link
    builder.Raw(std::string(kBig, '\0'));  // zeros after a crash: an orphan free chunk
    builder.File(PackBuilder::kNoParent, u"lost", std::string(kBig, '\0'));  // a sparse orphan
    const ChunkId tail = builder.File(builder.Root(), u"tail", "end");
    builder.NextFree(cut, fixtures::At(tail));  // the chain is cut at the free chunk
    const Bytes image = builder.Build();

    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    packbytes::WriteSparse(path, image.size(), NonZeroPages(image));
    if (AllocatedBytes(path) >= kBig) GTEST_SKIP() << "this file system keeps no holes";

    {
        fixtures::OpenPack open(path);
        fixtures::RunState run;
        fixtures::RecordingProgress progress;
        // Chunk scan, chain check and cut, content scan, orphan freeing, merging. A free chunk
        // is only ever mapped by its prefix; a file is read, and an orphan gets a new prefix.
        repair::RunPipelineUpTo(open.pack(), run.state, progress, repair::Phase::Compaction);
        EXPECT_LT(AllocatedBytes(path), 1u << 20) << progress.Describe();
    }
}

}  // namespace
#endif
