#include "storage/overlay_chunk_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/storage_fixture.h"

namespace {

using fixtures::Bytes;
using fixtures::Pattern;
using fixtures::PutHeader;
using fixtures::ReadFile;
using fixtures::WriteFile;

constexpr uint64_t kPage = 4096;

// A pack file of patterned bytes with a few chunk prefixes, its read-only storage beside
// writers (as the check opens it) and an overlay over it.
class OverlayTest : public fixtures::StorageFileTest {
  protected:
    void Make(size_t size, uint64_t limitBytes = 16 * kPage) {
        content = Pattern(size);
        PutHeader(content, 0, 64, "FILE");
        PutHeader(content, 64, 5000, "PDIR");
        PutHeader(content, 5064, 100, "FREE");
        WriteFile(PackPath(), content);
        const std::wstring path = storage::Utf8ToWide(PackPath());
        base = storage::CreateStorageAlongsideWriters(path);
        overlay = storage::CreateOverlayStorage(path, *base, PackPath(), limitBytes);
    }
    storage::OverlayChunkStorage& Overlay() {
        return static_cast<storage::OverlayChunkStorage&>(*overlay);
    }
    std::vector<uint8_t> Read(int64_t offset, uint32_t size) {
        std::vector<uint8_t> bytes(size);
        overlay->ReadRegion(offset, size, bytes.data());
        return bytes;
    }
    std::vector<uint8_t> Content(size_t offset, size_t size) const {
        return {content.begin() + static_cast<std::ptrdiff_t>(offset),
                content.begin() + static_cast<std::ptrdiff_t>(offset + size)};
    }

    Bytes content;
    std::unique_ptr<storage::ChunkStorage> base;
    std::unique_ptr<storage::ChunkStorage> overlay;
};

// Every view of the same bytes shows one memory: a view of the pack taken before a write over
// its bytes shows the write, so do later views, copies and chunk lengths; the file keeps its
// bytes, and only the pages written cost memory.
TEST_F(OverlayTest, WritesAreSeenByEveryViewAndNeverReachThePack) {
    Make(64 * 1024);
    storage::ChunkViewRef before(overlay->MapRegion(100, 8000, false));
    const storage::ChunkViewRef chunk(overlay->MapChunk(64, false));
    EXPECT_EQ(chunk.size(), 5000u);
    EXPECT_EQ(std::memcmp(before.data(), content.data() + 100, 8000), 0);
    EXPECT_EQ(Overlay().WrittenPages(), 0u) << "reading wrote";

    {
        const storage::ChunkViewRef write(overlay->MapRegion(5000, 200, true));
        std::memset(write.data(), 0xAB, 200);
        // The length of the chunk at 64 rewritten through a view of its own.
        const storage::ChunkViewRef prefix(overlay->MapRegion(64, 8, true));
        bytes::Store32(prefix.data(), 4900);
        write.Flush();
    }
    EXPECT_EQ(before.data()[5000 - 100], 0xAB);
    EXPECT_EQ(before.data()[5199 - 100], 0xAB);
    EXPECT_EQ(before.data()[5200 - 100], content[5200]);
    EXPECT_EQ(bytes::Load32(chunk.data()), 4900u);
    std::vector<uint8_t> expected = Content(4990, 20);
    std::memset(expected.data() + 10, 0xAB, 10);
    EXPECT_EQ(Read(4990, 20), expected);
    storage::ChunkViewRef again(overlay->MapChunk(64, false));
    EXPECT_EQ(again.size(), 4900u);
    // The pages of [64, 72) and [5000, 5200): page 0 and page 1.
    EXPECT_EQ(Overlay().WrittenPages(), 2u);
    EXPECT_TRUE(Overlay().Written(4095, 1));
    EXPECT_FALSE(Overlay().Written(2 * kPage, 100));
    // Bytes of unwritten pages still come from the pack.
    EXPECT_EQ(Read(3 * kPage, 64), Content(3 * kPage, 64));
    // Views through the private memory give back its unwritten pages when they go, and only
    // those: the written bytes stay.
    {
        const storage::ChunkViewRef wide(overlay->MapRegion(10, 6 * kPage, false));
        EXPECT_EQ(wide.data()[5000 - 10], 0xAB);
        EXPECT_EQ(wide.data()[3 * kPage - 10], content[3 * kPage]);
    }
    before.Reset();
    again.Reset();
    EXPECT_EQ(Read(5000, 200), std::vector<uint8_t>(200, 0xAB));
    EXPECT_EQ(Read(64, 4)[0], 4900 % 256);
    EXPECT_EQ(Read(2 * kPage, 64), Content(2 * kPage, 64));
    EXPECT_EQ(ReadFile(PackPath()), content) << "the pack was written";
}

// More pages than the bound, or any growth, is refused before anything changes; a shortening
// only moves the end.
TEST_F(OverlayTest, WritesPastTheBoundAndGrowthAreRefusedBeforeAnythingChanges) {
    Make(64 * 1024, 4 * kPage);
    {
        const storage::ChunkViewRef three(overlay->MapRegion(0, 3 * kPage, true));
        std::memset(three.data(), 1, 3 * kPage);
    }
    EXPECT_EQ(Overlay().WrittenPages(), 3u);
    // Pages already written cost nothing more.
    { const storage::ChunkViewRef again(overlay->MapRegion(100, 2 * kPage, true)); }
    EXPECT_THROW(overlay->MapRegion(3 * kPage - 10, 2 * kPage, true), storage::OverlayExhausted);
    EXPECT_EQ(Overlay().WrittenPages(), 3u);
    EXPECT_FALSE(Overlay().Written(3 * kPage, 1));
    EXPECT_THROW(overlay->MapEntireFile(), storage::OverlayExhausted);
    EXPECT_THROW(overlay->AllocateSpaceForChunk(100, 0, 100), storage::OverlayExhausted);
    EXPECT_THROW(overlay->TruncateFile(64 * 1024 + 1), storage::OverlayExhausted);
    EXPECT_EQ(overlay->FileSize(), 64 * 1024);

    overlay->TruncateFile(3 * kPage + 100);
    EXPECT_EQ(overlay->FileSize(), static_cast<int64_t>(3 * kPage + 100));
    EXPECT_THROW(overlay->MapChunk(3 * kPage + 100, false), File::RunReclamation);
    EXPECT_THROW(overlay->MapRegion(3 * kPage + 50, 100, false), File::RunReclamation);
    EXPECT_EQ(Read(3 * kPage, 64), Content(3 * kPage, 64));
    EXPECT_EQ(ReadFile(PackPath()), content);
}

// The same refusals as the mapped storage gives a writable copy: ranges outside the file, a
// chunk running past its end, a view of no bytes, a read-only view resized.
TEST_F(OverlayTest, RefusesWhatTheMappedStorageRefuses) {
    Make(8 * 1024);
    EXPECT_THROW(overlay->MapRegion(-1, 8, false), File::RunReclamation);
    EXPECT_THROW(overlay->MapRegion(8 * 1024 - 7, 8, false), File::RunReclamation);
    EXPECT_THROW(overlay->MapRegion(100, 0, false), File::CannotMapFile);
    EXPECT_THROW(overlay->MapChunk(8 * 1024 - 7, false), File::RunReclamation);
    {
        const storage::ChunkViewRef free(overlay->MapChunk(5064, false));
        EXPECT_EQ(free.size(), 16u);
        const storage::ChunkViewRef file(overlay->MapChunk(0, false));
        EXPECT_THROW(overlay->ResizeChunk(file.get(), 32), File::TriedToWriteReadOnly);
        const storage::ChunkViewRef writable(overlay->MapChunk(0, true));
        EXPECT_THROW(overlay->ResizeChunk(writable.get(), 9000), File::RunReclamation);
        overlay->ResizeChunk(writable.get(), 9000 - 8192 + 100);
        EXPECT_EQ(bytes::Load32(file.data()), 9000u - 8192u + 100u);
        bytes::Store32(writable.data(), 8193);
    }
    EXPECT_THROW(overlay->MapChunk(0, false), File::RunReclamation);
    EXPECT_EQ(ReadFile(PackPath()), content);
}

}  // namespace
