// The storage's window cache seen from the outside: which views a window serves and which are
// mapped alone, what a walk costs, eviction under the bound while views are held, windows
// across growth and truncation, writes and flushes through windowed views, and a refused
// window. Windows here are a few pages long, so that a small file has many.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/mapped_chunk_storage.h"
#include "storage/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/storage_fixture.h"

namespace {

using fixtures::Bytes;
using fixtures::Pattern;
using fixtures::PutHeader;
using fixtures::ReadFile;
using fixtures::Slice;
using fixtures::Thrown;
using fixtures::ViewBytes;
using fixtures::WriteFile;

const int64_t kPage = platform::DefaultFileSystem().PageSize();
const uint32_t kPageU = platform::DefaultFileSystem().PageSize();

class WindowCacheTest : public fixtures::StorageFileTest {
  protected:
    // Windows of four pages, at most two of them mapped at once.
    static storage::WindowLimits SmallWindows(uint64_t windows = 2) {
        return storage::WindowLimits{static_cast<uint64_t>(4 * kPage),
                                     windows * static_cast<uint64_t>(4 * kPage)};
    }

    std::unique_ptr<storage::MappedChunkStorage> OpenWith(bool writable,
                                                          storage::WindowLimits limits,
                                                          fixtures::FaultFileSystem* faults) {
        return std::make_unique<storage::MappedChunkStorage>(
            storage::Utf8ToWide(PackPath()), writable, PackPath(), *faults,
            storage::Sharing::ExcludeWriters, limits);
    }
};

// Maps and releases one byte at offset: the first view of a stretch, which is mapped alone and
// lets the next view there open a window.
void Touch(storage::MappedChunkStorage& storage, int64_t offset) {
    storage::ChunkViewRef view(storage.MapRegion(offset, 1, false));
}

TEST_F(WindowCacheTest, SmallViewsComeFromAWindowAndTheRestAreMappedAlone) {
    // Eleven pages and a bit: the last stretch is cut at the end of the file.
    const Bytes content = Pattern(static_cast<size_t>(11 * kPage + 100));
    WriteFile(PackPath(), content);
    struct Case {
        const char* label;
        int64_t offset;
        uint32_t size;
        bool fromWindow;
        size_t windowLength;  // the map a window makes
    };
    const size_t window = static_cast<size_t>(4 * kPage);
    const std::vector<Case> cases = {
        {"inside a window", kPage + 10, 100, true, window},
        {"exactly a window", 4 * kPage, 4 * kPageU, true, window},
        {"at the very start of a window", 4 * kPage, 8, true, window},
        {"ending at a window's edge", 8 * kPage - 8, 8, true, window},
        {"crossing a window's edge", 4 * kPage - 10, 20, false, 0},
        {"larger than a window", 0, 4 * kPageU + 1, false, 0},
        {"in the last window, cut at the end of the file", 11 * kPage, 100, true,
         static_cast<size_t>(3 * kPage + 100)},
    };
    for (const Case& c : cases) {
        for (bool writable : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (writable ? ", writable" : ", for reading"));
            fixtures::FaultFileSystem faults;
            auto storage = OpenWith(true, SmallWindows(), &faults);
            Touch(*storage, c.offset);
            const uint64_t maps = faults.counters().maps;
            {
                storage::ChunkViewRef view(storage->MapRegion(c.offset, c.size, writable));
                EXPECT_EQ(ViewBytes(view), Slice(content, static_cast<size_t>(c.offset), c.size));
                EXPECT_EQ(faults.counters().maps, maps + 1);
                const size_t remainder = static_cast<size_t>(c.offset % kPage);
                EXPECT_EQ(faults.counters().lastMapLength,
                          c.fromWindow ? c.windowLength : remainder + c.size);
                EXPECT_EQ(storage->WindowCount(), c.fromWindow ? 1u : 0u);
                EXPECT_EQ(storage->MappedViewCount(), 1u);
            }
            // The same view again costs a map only when it is mapped alone.
            storage::ChunkViewRef again(storage->MapRegion(c.offset, c.size, writable));
            EXPECT_EQ(faults.counters().maps, maps + (c.fromWindow ? 1 : 2));
            EXPECT_EQ(ViewBytes(again), Slice(content, static_cast<size_t>(c.offset), c.size));
        }
    }
}

// A walk over many small chunks: the first chunk of a stretch is probed by a read and mapped
// alone; the second one's probe opens the window, and every chunk after it is probed and
// served from that window without a system call.
TEST_F(WindowCacheTest, AWalkOverSmallChunksCostsOneMapPerWindowAndNoProbeReads) {
    // The read-only view of a chunk covers 4 bytes more: the last chunk leaves room for them.
    const size_t chunks = static_cast<size_t>(4 * kPage / 64) - 1;
    Bytes content = Pattern(static_cast<size_t>(8 * kPage));
    for (size_t i = 0; i < chunks; ++i)
        PutHeader(content, i * 64, 64, i % 5 == 0 ? "PDIR" : "FILE");
    WriteFile(PackPath(), content);
    for (bool writableStorage : {false, true}) {
        SCOPED_TRACE(writableStorage ? "writable storage" : "read-only storage");
        fixtures::FaultFileSystem faults;
        auto storage = OpenWith(writableStorage, SmallWindows(), &faults);
        for (size_t i = 0; i < chunks; ++i) {
            storage::ChunkViewRef view(storage->MapChunk(static_cast<int64_t>(i * 64), false));
            EXPECT_EQ(view.size(), 64u);
            ASSERT_EQ(ViewBytes(view), Slice(content, i * 64, 64)) << i;
        }
        EXPECT_EQ(faults.counters().maps, 2u) << "the first chunk alone, then one window";
        EXPECT_EQ(faults.counters().reads, 1u) << "the probe of the first chunk only";
        EXPECT_EQ(storage->MappedViewCount(), 0u);
        EXPECT_EQ(storage->WindowCount(), 1u) << "the idle window is kept";
        storage.reset();
        EXPECT_EQ(faults.counters().unmaps, faults.counters().maps) << "and unmapped at the end";
    }
}

// Views scattered so widely that their stretches seldom come back soon are mapped alone: a
// window there would serve one view and cost more than that view mapped on its own.
TEST_F(WindowCacheTest, ViewsThatSeldomComeBackToAStretchSoonOpenNoWindow) {
    const Bytes content = Pattern(static_cast<size_t>(40 * kPage));
    WriteFile(PackPath(), content);
    struct Case {
        const char* label;
        int64_t step;  // stretches between one view and the next, of the ten the file has
        uint64_t maps;
        size_t windows;
    };
    // A stride of 3 comes back to a stretch after ten others; one of 1 after ten too, but a
    // second view in the same stretch right away (two per stretch) opens its window.
    for (Case c : {Case{"every stretch once per round", 3, 30, 0},
                   Case{"two views per stretch in a row", 1, 15 + 15, 2}}) {
        SCOPED_TRACE(c.label);
        fixtures::FaultFileSystem faults;
        auto storage = OpenWith(true, SmallWindows(2), &faults);
        for (int64_t i = 0; i < 30; ++i) {
            const int64_t stretch = c.step == 3 ? (i * 3) % 10 : (i / 2) % 10;
            const int64_t at = stretch * 4 * kPage + 64 * (i % 2) + 8;
            storage::ChunkViewRef view(storage->MapRegion(at, 32, false));
            ASSERT_EQ(ViewBytes(view), Slice(content, static_cast<size_t>(at), 32));
        }
        EXPECT_EQ(storage->WindowCount(), c.windows);
        EXPECT_EQ(faults.counters().maps, c.maps);
    }
}

TEST_F(WindowCacheTest, EvictionTakesOnlyIdleWindowsAndTheBoundHoldsWhileViewsAreHeld) {
    const Bytes content = Pattern(static_cast<size_t>(40 * kPage));
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    auto storage = OpenWith(true, SmallWindows(2), &faults);
    const uint64_t bound = 8 * static_cast<uint64_t>(kPage);

    auto windowed = [&](int64_t stretch, int64_t at, uint32_t size, bool writable) {
        Touch(*storage, stretch * 4 * kPage);
        return storage::ChunkViewRef(storage->MapRegion(stretch * 4 * kPage + at, size, writable));
    };
    storage::ChunkViewRef held = windowed(0, 100, 64, true);
    uint8_t* const heldData = held.data();
    std::memcpy(held.data(), "held", 4);  // unflushed: must survive every eviction
    ASSERT_EQ(storage->WindowCount(), 1u);

    // Idle windows come and go; the held one stays where it is.
    for (int64_t stretch = 1; stretch < 10; ++stretch) {
        SCOPED_TRACE(stretch);
        storage::ChunkViewRef view = windowed(stretch, 8, 32, false);
        EXPECT_EQ(ViewBytes(view),
                  Slice(content, static_cast<size_t>(stretch * 4 * kPage + 8), 32));
        EXPECT_LE(storage->WindowBytes(), bound);
        EXPECT_LE(storage->WindowCount(), 2u);
        EXPECT_EQ(held.data(), heldData);
        EXPECT_EQ(Bytes(held.data(), held.data() + 4), (Bytes{'h', 'e', 'l', 'd'}));
    }

    // With both windows held, a view of a third stretch is mapped alone and the bound holds.
    storage::ChunkViewRef second = windowed(3, 0, 16, false);
    EXPECT_EQ(storage->WindowCount(), 2u);
    const uint64_t maps = faults.counters().maps;
    Touch(*storage, 7 * 4 * kPage);
    storage::ChunkViewRef third(storage->MapRegion(7 * 4 * kPage + 50, 50, false));
    EXPECT_EQ(faults.counters().maps, maps + 2) << "the touch and the view, each alone";
    EXPECT_EQ(faults.counters().lastMapLength, 100u);
    EXPECT_EQ(ViewBytes(third), Slice(content, static_cast<size_t>(28 * kPage + 50), 50));
    EXPECT_EQ(storage->WindowCount(), 2u);
    EXPECT_LE(storage->PeakWindowBytes(), bound);

    // Once the third stretch's view is gone and one window is idle again, it can be replaced.
    third.Reset();
    second.Reset();
    storage::ChunkViewRef fourth(storage->MapRegion(7 * 4 * kPage + 50, 50, false));
    EXPECT_EQ(faults.counters().lastMapLength, static_cast<size_t>(4 * kPage));
    EXPECT_EQ(Bytes(held.data(), held.data() + 4), (Bytes{'h', 'e', 'l', 'd'}));
    EXPECT_LE(storage->PeakWindowBytes(), bound);
}

TEST_F(WindowCacheTest, NoWindowsAtAllWhenTheBoundIsBelowOneWindow) {
    const Bytes content = Pattern(static_cast<size_t>(8 * kPage));
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    auto storage =
        OpenWith(true, storage::WindowLimits{static_cast<uint64_t>(4 * kPage), 0}, &faults);
    for (int i = 0; i < 5; ++i) {
        storage::ChunkViewRef view(storage->MapRegion(100 + i, 10, false));
        EXPECT_EQ(ViewBytes(view), Slice(content, static_cast<size_t>(100 + i), 10));
    }
    EXPECT_EQ(faults.counters().maps, 5u);
    EXPECT_EQ(storage->PeakWindowBytes(), 0u);
}

TEST_F(WindowCacheTest, WindowedViewsStayValidAcrossGrowthAndTruncation) {
    const Bytes content = Pattern(static_cast<size_t>(12 * kPage));
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    auto storage = OpenWith(true, SmallWindows(3), &faults);
    Touch(*storage, kPage);
    storage::ChunkViewRef reading(storage->MapRegion(kPage + 200, 100, false));
    storage::ChunkViewRef writing(storage->MapRegion(kPage + 8, 300, true));
    Touch(*storage, 9 * kPage);
    storage::ChunkViewRef late(storage->MapRegion(9 * kPage + 5, 40, false));
    ASSERT_GE(storage->WindowCount(), 2u);
    storage::ChunkView* const records[] = {reading.get(), writing.get(), late.get()};
    std::memcpy(writing.data() + 192, "unflushed", 9);  // bytes the reading view shows too

    Bytes expected = content;
    std::memcpy(expected.data() + kPage + 200, "unflushed", 9);
    auto check = [&] {
        EXPECT_EQ(reading.get(), records[0]);
        EXPECT_EQ(writing.get(), records[1]);
        EXPECT_EQ(late.get(), records[2]);
        EXPECT_EQ(ViewBytes(reading), Slice(expected, static_cast<size_t>(kPage + 200), 100));
        EXPECT_EQ(ViewBytes(writing), Slice(expected, static_cast<size_t>(kPage + 8), 300));
        EXPECT_EQ(ViewBytes(late), Slice(expected, static_cast<size_t>(9 * kPage + 5), 40));
        EXPECT_LE(storage->WindowBytes(), 12 * static_cast<uint64_t>(kPage));
        EXPECT_LE(storage->WindowReach(), storage->FileSize()) << "no window maps past the end";
    };

    {
        SCOPED_TRACE("growth");
        storage::ChunkViewRef grown(storage->AllocateSpaceForChunk(8 * kPageU, 0, 64));
        expected.resize(static_cast<size_t>(20 * kPage), 0);
        check();
        EXPECT_EQ(ViewBytes(grown), Bytes(64, 0));
    }
    {
        SCOPED_TRACE("truncation inside the last window");
        storage->TruncateFile(static_cast<uint64_t>(10 * kPage));
        expected.resize(static_cast<size_t>(10 * kPage));
        check();
    }
    {
        // A window cut from the longer file would still show the old bytes here.
        SCOPED_TRACE("growth after truncation reads zeros");
        storage::ChunkViewRef grown(storage->AllocateSpaceForChunk(2 * kPageU, 0, 16));
        expected.resize(static_cast<size_t>(12 * kPage), 0);
        check();
        Touch(*storage, 9 * kPage);
        storage::ChunkViewRef tail(storage->MapRegion(10 * kPage, 2 * kPageU, false));
        EXPECT_EQ(ViewBytes(tail), Bytes(static_cast<size_t>(2 * kPage), 0));
    }
    {
        SCOPED_TRACE("truncation below a held view");
        late.Reset();
        storage->TruncateFile(static_cast<uint64_t>(3 * kPage));
        expected.resize(static_cast<size_t>(3 * kPage));
        EXPECT_EQ(ViewBytes(reading), Slice(expected, static_cast<size_t>(kPage + 200), 100));
        EXPECT_EQ(ViewBytes(writing), Slice(expected, static_cast<size_t>(kPage + 8), 300));
        EXPECT_LE(storage->WindowReach(), storage->FileSize());
        auto error =
            Thrown<File::RunReclamation>([&] { storage->MapRegion(3 * kPage - 4, 8, false); });
        ASSERT_TRUE(error);
    }
    reading.Reset();
    writing.Reset();
    EXPECT_EQ(storage->MappedViewCount(), 0u);
    storage.reset();
    EXPECT_EQ(faults.counters().unmaps, faults.counters().maps);
}

TEST_F(WindowCacheTest, WritesThroughOneViewShowInEveryOtherViewOfTheSameBytes) {
    const Bytes content = Pattern(static_cast<size_t>(12 * kPage));
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    auto storage = OpenWith(true, SmallWindows(3), &faults);
    const int64_t edge = 4 * kPage;
    Touch(*storage, edge - 64);
    // A read window, then a writable window over the same stretch, then a view across the
    // window's edge mapped alone: three mappings of the same bytes.
    storage::ChunkViewRef reading(storage->MapRegion(edge - 64, 64, false));
    storage::ChunkViewRef writing(storage->MapRegion(edge - 32, 32, true));
    storage::ChunkViewRef across(storage->MapRegion(edge - 16, 32, true));
    EXPECT_EQ(storage->WindowCount(), 2u);
    EXPECT_EQ(faults.counters().maps, 4u);

    std::memcpy(writing.data() + 16, "ABCD", 4);  // file offset edge - 16
    EXPECT_EQ(Bytes(reading.data() + 48, reading.data() + 52), (Bytes{'A', 'B', 'C', 'D'}));
    EXPECT_EQ(Bytes(across.data(), across.data() + 4), (Bytes{'A', 'B', 'C', 'D'}));
    std::memcpy(across.data() + 8, "wxyz", 4);  // file offset edge - 8
    EXPECT_EQ(Bytes(writing.data() + 24, writing.data() + 28), (Bytes{'w', 'x', 'y', 'z'}));
    EXPECT_EQ(Bytes(reading.data() + 56, reading.data() + 60), (Bytes{'w', 'x', 'y', 'z'}));
}

// A flush through a windowed view writes back its own range and waits: the image that only
// flushed bytes reach holds them at once, other bytes of the window stay unflushed, and a
// later open of the file reads them back.
TEST_F(WindowCacheTest, AFlushThroughAWindowedViewReachesTheFile) {
    const Bytes content(static_cast<size_t>(8 * kPage), 0);
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    faults.KeepShadowImages(true);
    Bytes expected = content;
    {
        auto storage = OpenWith(true, SmallWindows(), &faults);
        Touch(*storage, 5 * kPage);
        storage::ChunkViewRef flushed(storage->MapRegion(5 * kPage + 5, 40, true));
        storage::ChunkViewRef other(storage->MapRegion(5 * kPage + 3000, 40, true));
        ASSERT_EQ(storage->WindowCount(), 1u);
        ASSERT_EQ(faults.counters().lastMapLength, static_cast<size_t>(4 * kPage));
        storage::ChunkViewRef neighbour(storage->MapRegion(5 * kPage + 3040, 40, true));
        std::memset(flushed.data(), 0x5A, 40);
        std::memset(other.data(), 0xA5, 40);
        std::memset(neighbour.data(), 0xC3, 40);  // never flushed
        EXPECT_EQ(Slice(faults.ShadowImage(PackPath()), static_cast<size_t>(5 * kPage + 5), 40),
                  Bytes(40, 0));

        flushed.Flush();
        EXPECT_EQ(faults.counters().flushes, 1u);
        const Bytes& shadow = faults.ShadowImage(PackPath());
        EXPECT_EQ(Slice(shadow, static_cast<size_t>(5 * kPage + 5), 40), Bytes(40, 0x5A));
        EXPECT_EQ(shadow[static_cast<size_t>(5 * kPage + 4)], 0);
        EXPECT_EQ(shadow[static_cast<size_t>(5 * kPage + 45)], 0);
        EXPECT_EQ(Slice(shadow, static_cast<size_t>(5 * kPage + 3000), 40), Bytes(40, 0))
            << "a flush writes back only its own view's bytes, not its window's";
        other.Flush(10, 1000);  // clamped to the view, not to its window
        Bytes otherFlushed(50, 0);
        std::memset(otherFlushed.data() + 10, 0xA5, 30);
        EXPECT_EQ(Slice(faults.ShadowImage(PackPath()), static_cast<size_t>(5 * kPage + 3000), 50),
                  otherFlushed);
    }
    std::memset(expected.data() + 5 * kPage + 5, 0x5A, 40);
    std::memset(expected.data() + 5 * kPage + 3000, 0xA5, 40);
    std::memset(expected.data() + 5 * kPage + 3040, 0xC3, 40);
    EXPECT_EQ(ReadFile(PackPath()), expected);
    auto again = storage::CreateChunkStorage(storage::Utf8ToWide(PackPath()), false);
    storage::ChunkViewRef view(again->MapRegion(5 * kPage + 5, 40, false));
    EXPECT_EQ(ViewBytes(view), Bytes(40, 0x5A));
}

TEST_F(WindowCacheTest, ResizeChunkOfAWindowedViewRewritesTheLengthAndGrowsItsView) {
    Bytes content = Pattern(static_cast<size_t>(12 * kPage));
    PutHeader(content, static_cast<size_t>(kPage + 64), 64, "FREE");
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    faults.KeepShadowImages(true);
    auto storage = OpenWith(true, SmallWindows(), &faults);
    Touch(*storage, kPage);
    storage::ChunkViewRef view(storage->MapRegion(kPage + 64, 64, true));
    ASSERT_EQ(storage->WindowCount(), 1u);
    struct Case {
        const char* label;
        uint32_t newLength;
    };
    for (Case c : {Case{"shrink", 32}, Case{"grow inside the window", 2000},
                   Case{"grow past the window", 4 * kPageU}}) {
        SCOPED_TRACE(c.label);
        const uint64_t flushes = faults.counters().flushes;
        storage->ResizeChunk(view.get(), c.newLength);
        EXPECT_EQ(view.size(), c.newLength);
        EXPECT_EQ(faults.counters().flushes, flushes + 1);
        bytes::Store32(content.data() + kPage + 64, c.newLength);
        EXPECT_EQ(ViewBytes(view), Slice(content, static_cast<size_t>(kPage + 64), c.newLength));
        EXPECT_EQ(bytes::Load32(faults.ShadowImage(PackPath()).data() + kPage + 64), c.newLength);
    }
    EXPECT_EQ(ReadFile(PackPath()), content);
}

TEST_F(WindowCacheTest, AWindowTheSystemRefusesFailsTheViewWithItsOwnFigures) {
    const Bytes content = Pattern(static_cast<size_t>(8 * kPage));
    struct Case {
        const char* label;
        bool chunk;
        std::string message;
    };
    Bytes withChunk = content;
    PutHeader(withChunk, static_cast<size_t>(kPage + 40), 200, "FILE");
    WriteFile(PackPath(), withChunk);
    const std::string aligned = std::to_string(kPage);
    const std::vector<Case> cases = {
        {"region", false,
         "Unable to MapViewOfFile for chunk header.. Error Code: 12 Offset: " + aligned +
             " Size: 70"},
        // The header's probe asks for the window first, and fails as a probe.
        {"chunk", true,
         "Unable to MapViewOfFile for chunk header.. Error Code: 12 Offset: " + aligned +
             " Size: 48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::FaultFileSystem faults;
        auto storage = OpenWith(true, SmallWindows(), &faults);
        Touch(*storage, 0);
        faults.FailMap(faults.counters().maps + 1, ENOMEM);
        auto error = Thrown<File::CannotMapFile>([&] {
            storage::ChunkViewRef view(c.chunk ? storage->MapChunk(kPage + 40, false)
                                               : storage->MapRegion(kPage + 40, 30, true));
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(faults.counters().lastMapLength, static_cast<size_t>(4 * kPage))
            << "the refused map was the window's";
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->offset, static_cast<uint64_t>(kPage));
        EXPECT_EQ(storage->LiveViewCount(), 0u);
        EXPECT_EQ(storage->WindowCount(), 0u);
        // The next try makes the window.
        storage::ChunkViewRef view(storage->MapRegion(kPage + 40, 30, true));
        EXPECT_EQ(ViewBytes(view), Slice(withChunk, static_cast<size_t>(kPage + 40), 30));
        EXPECT_EQ(storage->WindowCount(), 1u);
    }
}

// Holes and their blocks are seen through st_blocks, which Windows has no counterpart of.
#ifndef _WIN32
// Bytes of the file that have blocks.
int64_t AllocatedBytes(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return -1;
    return static_cast<int64_t>(status.st_blocks) * 512;
}

// A writable window spans holes, but only the pages a writable view spans get their blocks.
TEST_F(WindowCacheTest, AWindowOverHolesGivesBlocksOnlyToTheWritableViewsPages) {
    const int64_t size = 256 * kPage;
    WriteFile(PackPath(), {});
    std::filesystem::resize_file(PackPath(), static_cast<uintmax_t>(size));
    if (AllocatedBytes(PackPath()) > size / 2) GTEST_SKIP() << "no holes on this file system";
    fixtures::FaultFileSystem faults;
    auto storage = OpenWith(true,
                            storage::WindowLimits{static_cast<uint64_t>(64 * kPage),
                                                  static_cast<uint64_t>(128 * kPage)},
                            &faults);
    const int64_t before = AllocatedBytes(PackPath());
    Touch(*storage, 64 * kPage);
    storage::ChunkViewRef reading(storage->MapRegion(70 * kPage, 4 * kPageU, false));
    EXPECT_EQ(AllocatedBytes(PackPath()), before) << "reading needs no blocks";
    storage::ChunkViewRef writing(storage->MapRegion(80 * kPage + 5, 3 * kPageU, true));
    EXPECT_EQ(faults.counters().lastMapLength, static_cast<size_t>(64 * kPage));
    const int64_t after = AllocatedBytes(PackPath());
    EXPECT_GE(after - before, 3 * kPage);
    EXPECT_LE(after - before, 20 * kPage) << "the view's pages, not the window's";
    std::memset(writing.data(), 0x77, 3 * kPageU);
    writing.Flush();
    EXPECT_EQ(std::filesystem::file_size(PackPath()), static_cast<uintmax_t>(size));
}
#endif

}  // namespace
