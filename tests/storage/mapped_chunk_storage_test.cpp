/*
 * Drives a chunk storage that maps parts of a pack file into memory, and checks its bounds, its
 * errors and the bytes its views show. A typical test writes a patterned file with WriteFile,
 * opens it, maps a view and compares it with a slice of the same bytes, so expected values come
 * from the pattern and not from the storage. Views are held by ChunkViewRef, which gives them up
 * at the end of its scope; the live and mapped counts are checked against those scopes. Later
 * groups change the file length while views are held, since growing, resizing and truncating must
 * remap them or fail in a defined state. The last group uses sparse files to check block
 * allocation and extents beyond 32 bits.
 */
#include "storage/mapped_chunk_storage.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/bytes.h"
#include "storage/errors.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/system_codes.h"

namespace {

using fixtures::Bytes;
using fixtures::Pattern;
using fixtures::PutHeader;
using fixtures::ReadFile;
using fixtures::Slice;
using fixtures::Thrown;
using fixtures::ViewBytes;
using fixtures::WriteFile;

class StorageTest : public fixtures::StorageFileTest {};

// --- MapChunk -------------------------------------------------------------------------------

enum class Outcome { kView, kRunReclamation, kCannotMap };

// lengthField is what gets written into the chunk header, while expectedSize is what the view must
// report. The two differ for free chunks: a FREE chunk of 100000 bytes is shown through a view of
// 16. expectedSize is read only for kView.
struct MapChunkCase {
    const char* label;
    size_t fileSize;
    int64_t offset;
    uint32_t lengthField;
    const char* tag;
    Outcome outcome;
    uint32_t expectedSize;
};

TEST_F(StorageTest, MapChunkChecksTheProbeAndTheChunkAgainstTheFile) {
    // Two bounds are tested in turn. The 8 header bytes must lie in the file: 56 + 8 = 64 passes,
    // 57 + 8 = 65 does not. Then the length found there must fit: from offset 16, 48 ends at 64
    // and 49 ends at 65. The free chunk at 56 passes both with length 8, but its 16-byte prefix
    // would end at 72, so the mapping itself is what fails. A length of 0 also fails as a mapping
    // error and not as a bounds error.
    const std::vector<MapChunkCase> cases = {
        {"8 bytes before the end, length 8", 64, 56, 8, "PDIR", Outcome::kView, 8},
        {"7 bytes before the end", 64, 57, 8, "PDIR", Outcome::kRunReclamation, 0},
        {"negative offset", 64, -1, 8, "PDIR", Outcome::kRunReclamation, 0},
        {"offset past the end", 64, 100, 8, "PDIR", Outcome::kRunReclamation, 0},
        {"chunk ends exactly at the end", 64, 16, 48, "FILE", Outcome::kView, 48},
        {"chunk one byte past the end", 64, 16, 49, "FILE", Outcome::kRunReclamation, 0},
        {"whole 4 GiB length field", 64, 0, 0xFFFFFFFF, "FILE", Outcome::kRunReclamation, 0},
        {"free chunk of 100000 bytes", 100000, 0, 100000, "FREE", Outcome::kView, 16},
        {"free chunk across a page", 10000, 4090, 5000, "FREE", Outcome::kView, 16},
        {"free prefix past the end", 64, 56, 8, "FREE", Outcome::kCannotMap, 0},
        {"length field 0", 64, 8, 0, "FILE", Outcome::kCannotMap, 0},
        {"chunk across a page boundary", 10000, 4000, 200, "FILE", Outcome::kView, 200},
    };
    for (const MapChunkCase& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes content = Pattern(c.fileSize);
        // The sign is tested before the cast, because -1 as size_t would be a huge number. When
        // the 8 bytes do not fit, as at offset 57 of 64, the file keeps its plain pattern and the
        // request must fail before a header matters.
        if (c.offset >= 0 && static_cast<size_t>(c.offset) + 8 <= c.fileSize) {
            PutHeader(content, static_cast<size_t>(c.offset), c.lengthField, c.tag);
        }
        WriteFile(PackPath(), content);
        for (bool writable : {false, true}) {
            SCOPED_TRACE(writable ? "writable" : "read-only");
            auto storage = Open(writable);
            switch (c.outcome) {
                case Outcome::kView: {
                    // The braces of this case end the view's life, so the count after the switch
                    // can be zero while the storage is still open.
                    storage::ChunkViewRef view(storage->MapChunk(c.offset, writable));
                    EXPECT_EQ(view.offset(), c.offset);
                    EXPECT_EQ(view.size(), c.expectedSize);
                    EXPECT_EQ(view->writable, writable);
                    EXPECT_EQ(view->storage, storage.get());
                    EXPECT_EQ(ViewBytes(view),
                              Slice(content, static_cast<size_t>(c.offset), c.expectedSize));
                    // A writable storage counts the view as live. A read-only one reports 0 even
                    // though the view is held at this moment, so this count cannot be used there
                    // to find out whether views exist.
                    EXPECT_EQ(storage->LiveViewCount(), writable ? 1u : 0u);
                    break;
                }
                case Outcome::kRunReclamation: {
                    auto error = Thrown<File::RunReclamation>(
                        [&] { storage::ChunkViewRef view(storage->MapChunk(c.offset, false)); });
                    ASSERT_TRUE(error);
                    // The error carries the requested offset as an unsigned number, so -1 is
                    // expected back as 18446744073709551615.
                    EXPECT_EQ(error->offset, static_cast<uint64_t>(c.offset));
                    break;
                }
                case Outcome::kCannotMap: {
                    auto error = Thrown<File::CannotMapFile>(
                        [&] { storage::ChunkViewRef view(storage->MapChunk(c.offset, false)); });
                    ASSERT_TRUE(error);
                    // Searching backwards from position 0 can match only at the start, so the
                    // result is 0 for the right prefix and npos otherwise. The rest of the message
                    // is left open here.
                    EXPECT_EQ(
                        std::string(error->what()).rfind("Unable to MapViewOfFile in MapChunk.", 0),
                        0u)
                        << error->what();
                    break;
                }
            }
            // This also covers the failing cases: whatever MapChunk mapped to read the header must
            // be gone after it throws.
            EXPECT_EQ(storage->MappedViewCount(), 0u) << "every view was released";
        }
    }
}

TEST_F(StorageTest, ReadOnlyChunkViewCoversFourMoreBytesOnlyWhenTheFileHasThem) {
    Bytes content = Pattern(64);
    PutHeader(content, 0, 20, "FILE");
    // This chunk is 8 bytes long and ends at 28, yet its view is 16 bytes wide and runs to 36. The
    // file is long enough for that, so the view reaches past the chunk it belongs to.
    PutHeader(content, 20, 8, "FREE");
    PutHeader(content, 40, 24, "FILE");  // ends at the end of the file
    WriteFile(PackPath(), content);
    struct Case {
        const char* label;
        bool writable;
        int64_t offset;
        uint32_t size;
        size_t mapped;  // from the start of the page
    };
    // All offsets lie in the first page, so the mapped length is the offset plus the view size,
    // plus 4 where the extra bytes apply. The chunk at 0 ends at 20 with more file behind it,
    // hence 24; the chunk at 40 ends at 64, the end of the file, hence no addition. Free chunks
    // and writable storages get no addition either.
    const std::vector<Case> cases = {
        {"read-only, bytes follow", false, 0, 20, 24},
        {"read-only, at the end", false, 40, 24, 40 + 24},
        {"read-only, free chunk", false, 20, 16, 20 + 16},
        {"writable", true, 0, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Declared before the storage so that it is destroyed after it, as the storage works
        // through this file system. A new one per case also keeps the counters of one case out of
        // the next.
        fixtures::FaultFileSystem faults;
        auto storage = Open(c.writable, &faults);
        storage::ChunkViewRef view(storage->MapChunk(c.offset, false));
        // The reported size leaves out the 4 extra bytes; they show up only in the length of the
        // mapping below.
        EXPECT_EQ(view.size(), c.size);
        EXPECT_EQ(faults.counters().lastMapLength, c.mapped);
        EXPECT_EQ(ViewBytes(view), Slice(content, static_cast<size_t>(c.offset), c.size));
    }
}

TEST_F(StorageTest, ViewsStartAtTheirOffsetWithinAnAlignedMapping) {
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    Bytes content = Pattern(3 * page);
    WriteFile(PackPath(), content);
    auto storage = Open(true);
    // A mapping has to start on a page boundary, so the view's data pointer must be moved forward
    // by the remainder. With 4096-byte pages, 2 * page - 3 is 8189: the mapping starts at 4096,
    // the data 4093 bytes into it, and the 8 bytes run over into the next page. The offsets on and
    // beside the boundaries catch a remainder that is lost or applied twice.
    for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{page} - 1, int64_t{page},
                           int64_t{page} + 5, int64_t{2} * page - 3}) {
        SCOPED_TRACE(offset);
        storage::ChunkViewRef view(storage->MapRegion(offset, 8, false));
        EXPECT_EQ(ViewBytes(view), Slice(content, static_cast<size_t>(offset), 8));
    }
}

// --- MapRegion ------------------------------------------------------------------------------

struct RegionCase {
    const char* label;
    int64_t offset;
    uint32_t size;
    Outcome outcome;
};

TEST_F(StorageTest, MapRegionChecksItsBoundsAndNeverMapsNothing) {
    // The bounds come first and the empty size second. 99 + 2 = 101 passes the end of the 100
    // bytes and is a bounds error, while 100 + 0 = 100 does not, so an empty region at the very
    // end gets as far as the mapping error. A size of 0xFFFFFFFF must not wrap when it is added to
    // the offset.
    const std::vector<RegionCase> cases = {
        {"whole file", 0, 100, Outcome::kView},
        {"last byte", 99, 1, Outcome::kView},
        {"one byte past the end", 99, 2, Outcome::kRunReclamation},
        {"negative offset", -8, 8, Outcome::kRunReclamation},
        {"size larger than the file", 0, 0xFFFFFFFF, Outcome::kRunReclamation},
        {"empty region", 10, 0, Outcome::kCannotMap},
        {"empty region at the end", 100, 0, Outcome::kCannotMap},
    };
    // No header is put into the pattern: the size of a region comes from the caller and not from a
    // length field in the file.
    const Bytes content = Pattern(100);
    WriteFile(PackPath(), content);
    // One storage serves the whole table, so a refused request must leave it able to answer the
    // next one.
    auto storage = Open(true);
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.outcome == Outcome::kView) {
            storage::ChunkViewRef view(storage->MapRegion(c.offset, c.size, true));
            EXPECT_EQ(ViewBytes(view), Slice(content, static_cast<size_t>(c.offset), c.size));
        } else if (c.outcome == Outcome::kRunReclamation) {
            auto error = Thrown<File::RunReclamation>(
                [&] { storage::ChunkViewRef view(storage->MapRegion(c.offset, c.size, true)); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->offset, static_cast<uint64_t>(c.offset));
        } else {
            auto error = Thrown<File::CannotMapFile>(
                [&] { storage::ChunkViewRef view(storage->MapRegion(c.offset, c.size, true)); });
            ASSERT_TRUE(error);
            EXPECT_EQ(
                std::string(error->what()).rfind("Unable to MapViewOfFile for chunk header.", 0),
                0u);
        }
        EXPECT_EQ(storage->LiveViewCount(), 0u);
    }
}

// A copy sees what a view would: the file's bytes, and bytes written through a writable view
// that no flush has reached yet, whether the view came from a window or was mapped alone.
TEST_F(StorageTest, ReadRegionCopiesWhatAViewShowsAndChecksItsBounds) {
    struct Case {
        const char* label;
        int64_t offset;
        uint32_t size;
        bool inside;
    };
    // Reading differs from mapping in one point: zero bytes at offset 100 are a valid read that
    // copies nothing, where MapRegion refuses the same request. Zero bytes at 101 are still
    // refused, because the offset alone lies past the end.
    const std::vector<Case> cases = {
        {"whole file", 0, 100, true},
        {"last byte", 99, 1, true},
        {"nothing at the end", 100, 0, true},
        {"one byte past the end", 99, 2, false},
        {"past the end", 101, 0, false},
        {"negative offset", -8, 8, false},
        {"size larger than the file", 0, 0xFFFFFFFF, false},
    };
    const Bytes content = Pattern(100);
    WriteFile(PackPath(), content);
    for (const bool writable : {true, false}) {
        auto storage = Open(writable);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (writable ? ", writable" : ", read-only"));
            // Refused cases get 8 filler bytes whatever their size, even for 0xFFFFFFFF. That is
            // enough only because the bounds must be checked before the first byte is copied, and
            // the unchanged filler shows that they were.
            Bytes copy(c.inside ? c.size : 8, 0xEE);
            if (c.inside) {
                storage->ReadRegion(c.offset, c.size, copy.data());
                EXPECT_EQ(copy, Slice(content, static_cast<size_t>(c.offset), c.size));
            } else {
                auto error = Thrown<File::RunReclamation>(
                    [&] { storage->ReadRegion(c.offset, c.size, copy.data()); });
                ASSERT_TRUE(error);
                EXPECT_EQ(error->offset, static_cast<uint64_t>(c.offset));
                EXPECT_EQ(copy, Bytes(8, 0xEE)) << "nothing is copied";
            }
            // Whatever the read used to reach the bytes, it must not leave a mapping behind, on
            // success or on failure.
            EXPECT_EQ(storage->MappedViewCount(), 0u);
        }
    }
}

TEST_F(StorageTest, ReadRegionSeesUnflushedWritesThroughAnyView) {
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    WriteFile(PackPath(), Bytes(4 * page, 0));
    struct Case {
        const char* label;
        storage::WindowLimits limits;
    };
    const std::vector<Case> cases = {
        {"views from windows", {page, 4u * page}},
        {"views mapped alone", {page, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Built directly and not through Open, because the window limits of the case have to be
        // passed to the constructor.
        auto storage = std::make_unique<storage::MappedChunkStorage>(
            L"x", true, PackPath(), platform::DefaultFileSystem(), storage::Sharing::ExcludeWriters,
            c.limits);
        // Two views in one stretch: the second one shows a walk, which may open a window.
        storage::ChunkViewRef first(storage->MapRegion(page + 10, 8, true));
        storage::ChunkViewRef second(storage->MapRegion(page + 100, 8, true));
        // Nothing is flushed between this write and the read below; the copy has to show the bytes
        // all the same.
        std::memcpy(second.data(), "written!", 8);
        Bytes copy(8, 0);
        storage->ReadRegion(page + 100, 8, copy.data());
        EXPECT_EQ(std::string(copy.begin(), copy.end()), "written!");
        // Across a window's edge, from the file.
        std::memcpy(first.data(), "abcdefgh", 8);
        // The read starts at page + 10 and is a page long, so it ends at 2 * page + 10 and crosses
        // a page boundary. The first view's bytes land at index 0 of the copy, and those written
        // at page + 100 land at index 90.
        Bytes across(page, 0);
        storage->ReadRegion(page + 10, page, across.data());
        EXPECT_EQ(std::string(across.begin(), across.begin() + 8), "abcdefgh");
        EXPECT_EQ(std::string(across.begin() + 90, across.begin() + 98), "written!");
    }
}

TEST_F(StorageTest, WritesThroughAViewReachTheFile) {
    WriteFile(PackPath(), Bytes(64, 0));
    {
        auto storage = Open(true);
        // Declared after the storage and therefore released before it. Both are gone by the time
        // the file is read back, so the comparison rests on the file and not on a mapping that is
        // still open.
        storage::ChunkViewRef view(storage->MapRegion(10, 4, true));
        std::memcpy(view.data(), "abcd", 4);
        view.Flush();
    }
    Bytes expected(64, 0);
    std::memcpy(expected.data() + 10, "abcd", 4);
    EXPECT_EQ(ReadFile(PackPath()), expected);
}

// --- The empty file -------------------------------------------------------------------------

TEST_F(StorageTest, EmptyFileHasNoMappingUntilItFirstGrows) {
    // A mapping of zero bytes cannot be made, so the storage has to open without one. Two
    // different errors follow: mapping the whole file reports the empty file as such, while
    // mapping a chunk at 0 fails the ordinary bounds check, since 0 + 8 is past the end.
    WriteFile(PackPath(), {});
    auto storage = Open(true);
    EXPECT_FALSE(storage->HasMapping());
    EXPECT_TRUE(Thrown<File::ZeroByteFileMap>([&] { storage->MapEntireFile(); }));
    auto error = Thrown<File::RunReclamation>([&] { storage->MapChunk(0, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->offset, 0u);

    {
        // The arguments are the growth, the start counted from the old end, and the view's length.
        // The old end is 0 here, so the view covers the bytes from 0 to 28, which is the whole new
        // file.
        storage::ChunkViewRef header(storage->AllocateSpaceForChunk(28, 0, 28));
        EXPECT_TRUE(storage->HasMapping());
        EXPECT_EQ(header.offset(), 0);
        EXPECT_EQ(header.size(), 28u);
        EXPECT_EQ(ViewBytes(header), Bytes(28, 0));
        // A chunk header as it lies in the file: the length 28 as a little-endian 32-bit number,
        // then the tag. The count of 8 is given because the literal contains zeros, at which a
        // string function would stop.
        std::memcpy(header.data(), "\x1c\0\0\0VRAC", 8);
        header.Flush();
    }
    EXPECT_EQ(storage->FileSize(), 28);
    storage::ChunkViewRef whole(storage->MapEntireFile());
    EXPECT_EQ(whole.size(), 28u);
    EXPECT_EQ(Bytes(whole.data(), whole.data() + 8), (Bytes{0x1c, 0, 0, 0, 'V', 'R', 'A', 'C'}));
}

TEST_F(StorageTest, ReadOnlyEmptyFileCannotBeMappedWhole) {
    WriteFile(PackPath(), {});
    auto storage = Open(false);
    EXPECT_TRUE(Thrown<File::ZeroByteFileMap>([&] { storage->MapEntireFile(); }));
}

TEST_F(StorageTest, MapEntireFileShowsTheWholeFileInEitherMode) {
    // The length is not a multiple of a usual page size, so a view that reported the rounded-up
    // extent of its mapping would fail the comparison.
    const Bytes content = Pattern(5000);
    WriteFile(PackPath(), content);
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable);
        auto storage = Open(writable);
        storage::ChunkViewRef whole(storage->MapEntireFile());
        EXPECT_EQ(whole.offset(), 0);
        EXPECT_EQ(whole->writable, writable);
        EXPECT_EQ(ViewBytes(whole), content);
        EXPECT_EQ(storage->LiveViewCount(), writable ? 1u : 0u);
    }
}

// --- AllocateSpaceForChunk ------------------------------------------------------------------

struct AllocateCase {
    const char* label;
    uint32_t growBy;
    // Counted from the end of the file before it grows. In a file of 100 bytes, -16 means offset
    // 84, inside the old bytes, and 0 means the first new byte.
    int64_t startFromEnd;
    uint32_t length;
    bool fits;
};

TEST_F(StorageTest, AllocateSpaceForChunkChecksThatTheViewLiesInTheGrownFile) {
    // A view fits when it starts at 0 or later and ends within the old length plus the growth.
    // With a growth of 1000, a start at 84 and a length of 1016 end exactly at 1100, and 1017 is
    // one too many. Growing by 0 for an empty view is refused too, although 100 + 0 does not pass
    // the end. For INT64_MAX, adding the old length would overflow a signed 64-bit number, so the
    // check must hold without relying on that sum.
    const std::vector<AllocateCase> cases = {
        {"nothing grown", 0, 0, 8, false},
        {"nothing grown, nothing mapped", 0, 0, 0, false},
        {"over a trailing free chunk", 1000, -16, 1016, true},
        {"one byte too long", 1000, -16, 1017, false},
        {"before the start of the file", 100, -101, 8, false},
        {"start at the new end", 100, 100, 1, false},
        {"whole new tail", 100, 0, 100, true},
        {"inside the old file only", 100, -50, 10, true},
        {"huge offset from the end", 100, INT64_MAX, 1, false},
        {"hugely negative offset", 100, INT64_MIN, 1, false},
    };
    for (const AllocateCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes content = Pattern(100);
        WriteFile(PackPath(), content);
        auto storage = Open(true);
        if (!c.fits) {
            auto error = Thrown<File::RunReclamation>([&] {
                storage::ChunkViewRef view(
                    storage->AllocateSpaceForChunk(c.growBy, c.startFromEnd, c.length));
            });
            ASSERT_TRUE(error);
            // The error names the old end of the file and not the requested start. The length and
            // the bytes are as before, so the refusal has to come before the file grows.
            EXPECT_EQ(error->offset, 100u);
            EXPECT_EQ(storage->FileSize(), 100);
            EXPECT_EQ(ReadFile(PackPath()), content);
            continue;
        }
        storage::ChunkViewRef view(
            storage->AllocateSpaceForChunk(c.growBy, c.startFromEnd, c.length));
        // Computed only after the refused cases have left the loop, because 100 + INT64_MAX would
        // overflow.
        const int64_t start = 100 + c.startFromEnd;
        EXPECT_EQ(view.offset(), start);
        EXPECT_EQ(view.size(), c.length);
        EXPECT_TRUE(view->writable);
        EXPECT_EQ(storage->FileSize(), 100 + c.growBy);
        EXPECT_EQ(std::filesystem::file_size(PackPath()), 100 + c.growBy);
        Bytes expected = content;
        expected.resize(100 + c.growBy, 0);
        EXPECT_EQ(ViewBytes(view), Slice(expected, static_cast<size_t>(start), c.length));
        EXPECT_EQ(ReadFile(PackPath()), expected) << "the grown part reads as zero";
    }
}

TEST_F(StorageTest, GrowthKeepsEarlierViewsValidWithTheSameBytes) {
    // The views lie at different places and have different rights: the file chunk covers 100 to
    // 4100 and the free chunk 4100 to 9000. Remapping therefore has to restore an offset, a size
    // and a writable flag for each of the three.
    Bytes content = Pattern(9000);
    PutHeader(content, 0, 28, "VRAC");
    PutHeader(content, 100, 4000, "FILE");
    PutHeader(content, 4100, 4900, "FREE");
    WriteFile(PackPath(), content);
    auto storage = Open(true);

    storage::ChunkViewRef header(storage->MapChunk(0, true));
    storage::ChunkViewRef file(storage->MapChunk(100, false));
    storage::ChunkViewRef copy = file;  // two holders of one record
    storage::ChunkViewRef free(storage->MapChunk(4100, true));
    std::memcpy(header.data() + 8, "changed!", 8);  // unflushed: still visible after remap
    // Growth may move the mapped bytes, but the records themselves must stay where they are, since
    // other holders point to them. Code that keeps a pointer from data() across a growth has no
    // such promise and should ask for it again.
    storage::ChunkView* const records[] = {header.get(), file.get(), free.get()};

    for (uint32_t step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        // Released at the end of each round, so the live count below stays at 4 and does not rise
        // with the steps.
        storage::ChunkViewRef grown(storage->AllocateSpaceForChunk(1 << 20, 0, 64));
        EXPECT_EQ(storage->FileSize(), 9000 + int64_t{step} * (1 << 20));
        EXPECT_EQ(header.get(), records[0]);
        EXPECT_EQ(file.get(), records[1]);
        EXPECT_EQ(free.get(), records[2]);
        // Remapping must not touch the number of holders, or the record would be released too
        // early or not at all.
        EXPECT_EQ(file->refCount, 2u);
        EXPECT_EQ(header.offset(), 0);
        EXPECT_EQ(header.size(), 28u);
        EXPECT_EQ(file.offset(), 100);
        EXPECT_EQ(file.size(), 4000u);
        EXPECT_FALSE(file->writable);
        // The free chunk is remapped with its 16-byte view size and not with the 4900 bytes of its
        // length field.
        EXPECT_EQ(free.size(), 16u);
        Bytes expectedHeader = Slice(content, 0, 28);
        std::memcpy(expectedHeader.data() + 8, "changed!", 8);
        EXPECT_EQ(ViewBytes(header), expectedHeader);
        EXPECT_EQ(ViewBytes(file), Slice(content, 100, 4000));
        EXPECT_EQ(ViewBytes(free), Slice(content, 4100, 16));
        // Records are counted, not holders: header, file, free and grown make 4, although the file
        // record has two references.
        EXPECT_EQ(storage->LiveViewCount(), 4u);
    }
}

// --- ResizeChunk ----------------------------------------------------------------------------

TEST_F(StorageTest, ResizeChunkRewritesTheLengthAndRemapsWhenItGrows) {
    struct Case {
        const char* label;
        uint32_t newLength;
        bool refused;
    };
    // The shortest length accepted is not below the 8 bytes of a header, so 7 and 0 are refused.
    // At the other end the chunk starts at 200 in a file of 10000: 200 + 9800 ends exactly at the
    // end, while 9801 would pass it. Resizing does not lengthen the file.
    const std::vector<Case> cases = {
        {"below a header", 7, true},
        {"zero", 0, true},
        {"same size", 64, false},
        {"shrink", 24, false},
        {"grow across pages", 9000, false},
        {"to the end of the file", 10000 - 200, false},
        {"one past the end of the file", 10000 - 199, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes content = Pattern(10000);
        PutHeader(content, 200, 64, "FREE");
        WriteFile(PackPath(), content);
        auto storage = Open(true);
        storage::ChunkViewRef view(storage->MapRegion(200, 64, true));
        storage::ChunkView* const record = view.get();
        if (c.refused) {
            auto error = Thrown<File::RunReclamation>(
                [&] { storage->ResizeChunk(view.get(), c.newLength); });
            ASSERT_TRUE(error);
            // A refusal reports the chunk's own offset and leaves both the view and the file as
            // they were, so the length field must not be written before the check.
            EXPECT_EQ(error->offset, 200u);
            EXPECT_EQ(view.size(), 64u);
            EXPECT_EQ(ReadFile(PackPath()), content);
            continue;
        }
        storage->ResizeChunk(view.get(), c.newLength);
        // Growing from 64 to 9000 bytes needs a larger mapping, yet the caller's record stays the
        // same one with the same single holder.
        EXPECT_EQ(view.get(), record);
        EXPECT_EQ(view.size(), c.newLength);
        EXPECT_EQ(view->refCount, 1u);
        EXPECT_EQ(storage->LiveViewCount(), 1u);
        Bytes expected = content;
        // Only the 4 bytes at 200 change. The bytes a grown chunk takes in keep their old content;
        // they are not cleared.
        bytes::Store32(expected.data() + 200, c.newLength);
        EXPECT_EQ(ReadFile(PackPath()), expected) << "only the length field changed";
        EXPECT_EQ(ViewBytes(view), Slice(expected, 200, c.newLength));
    }
}

TEST_F(StorageTest, ResizeChunkFlushesTheLengthField) {
    Bytes content = Pattern(256);
    PutHeader(content, 32, 64, "FREE");
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    faults.KeepShadowImages(true);
    auto storage = Open(true, &faults);
    storage::ChunkViewRef view(storage->MapRegion(32, 64, true));
    storage->ResizeChunk(view.get(), 48);
    // Reading the file back could show a mapped write before it is flushed, so the flush is
    // counted instead. The view is still held here, so the flush belongs to ResizeChunk and not to
    // the release of the view.
    EXPECT_EQ(faults.counters().flushes, 1u);
    EXPECT_EQ(bytes::Load32(faults.ShadowImage(PackPath()).data() + 32), 48u);
}

TEST_F(StorageTest, ResizeChunkRefusesAViewMappedForReading) {
    Bytes content = Pattern(256);
    PutHeader(content, 32, 64, "FREE");
    WriteFile(PackPath(), content);
    auto storage = Open(true);
    // The storage is writable and 48 would be an acceptable length; the refusal depends only on
    // how this view was mapped.
    storage::ChunkViewRef view(storage->MapRegion(32, 64, false));
    EXPECT_TRUE(Thrown<File::TriedToWriteReadOnly>([&] { storage->ResizeChunk(view.get(), 48); }));
    EXPECT_EQ(ReadFile(PackPath()), content);
}

// --- TruncateFile ---------------------------------------------------------------------------

TEST_F(StorageTest, TruncateFileCutsTheFileAndRemapsTheViewsInside) {
    const Bytes content = Pattern(20000);
    WriteFile(PackPath(), content);
    auto storage = Open(true);
    storage::ChunkViewRef kept(storage->MapRegion(4000, 100, true));
    storage->TruncateFile(5000);
    EXPECT_EQ(storage->FileSize(), 5000);
    EXPECT_EQ(std::filesystem::file_size(PackPath()), 5000u);
    EXPECT_EQ(ViewBytes(kept), Slice(content, 4000, 100));
    // The bounds must follow the new length at once: 4990 + 11 = 5001 is one byte past 5000,
    // though it was well inside the old 20000.
    auto error = Thrown<File::RunReclamation>([&] { storage->MapRegion(4990, 11, false); });
    ASSERT_TRUE(error);

    storage->TruncateFile(6000);  // lengthening adds zeros
    EXPECT_EQ(storage->FileSize(), 6000);
    // The bytes from 5000 to 6000 must be zero and not the pattern that stood there before the
    // cut.
    Bytes expected = Slice(content, 0, 5000);
    expected.resize(6000, 0);
    EXPECT_EQ(ReadFile(PackPath()), expected);
    EXPECT_EQ(ViewBytes(kept), Slice(content, 4000, 100));
}

// The file is cut first and mapped afterwards, and it is the mapping of zero bytes that fails. The
// exception therefore does not mean that nothing happened: the file on disk is empty and FileSize
// says so.
TEST_F(StorageTest, TruncationToZeroReportsTheEmptyMappingAndLeavesAUsableStorage) {
    WriteFile(PackPath(), Pattern(100));
    auto storage = Open(true);
    auto error = Thrown<File::CannotMapFile>([&] { storage->TruncateFile(0); });
    ASSERT_TRUE(error);
    // The doubled dot after MapFile is part of the expected text, which is compared in full.
    EXPECT_EQ(std::string(error->what()), "Unable to CreateFileMapping in MapFile.. Error Code: " +
                                              std::to_string(EINVAL) + " Offset: 0 Size: 0");
    EXPECT_EQ(error->offset, 0u);
    EXPECT_EQ(std::filesystem::file_size(PackPath()), 0u);
    EXPECT_EQ(storage->FileSize(), 0);

    // Nothing crashes afterwards: requests are refused, and the first growth maps again.
    EXPECT_TRUE(Thrown<File::RunReclamation>([&] { storage->MapChunk(0, false); }));
    EXPECT_TRUE(Thrown<File::ZeroByteFileMap>([&] { storage->MapEntireFile(); }));
    // With no mapping and no views this has nothing to write, and it must return without an error.
    storage->FlushAll();
    storage::ChunkViewRef view(storage->AllocateSpaceForChunk(16, 0, 16));
    EXPECT_EQ(ViewBytes(view), Bytes(16, 0));
    EXPECT_EQ(std::filesystem::file_size(PackPath()), 16u);
}

TEST_F(StorageTest, TruncationBelowAHeldViewFailsItsRemapButReleasesCleanly) {
    WriteFile(PackPath(), Pattern(20000));
    auto storage = Open(true);
    storage::ChunkViewRef inside(storage->MapRegion(100, 100, true));
    // Ends at 15100, beyond the new length of 10000, so it cannot be mapped again, whereas the
    // view at 100 could be. One such view is enough to make the truncation throw, after the file
    // has already been cut.
    storage::ChunkViewRef beyond(storage->MapRegion(15000, 100, true));
    auto error = Thrown<File::CannotMapFile>([&] { storage->TruncateFile(10000); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()).rfind("Unable to MapViewOfFile in MapFile.", 0), 0u);
    EXPECT_EQ(std::filesystem::file_size(PackPath()), 10000u);
    // A view that could not be remapped has a null data pointer. Whoever holds views across a
    // truncation that threw must check for it before touching the bytes.
    EXPECT_EQ(beyond.data(), nullptr);
    storage->FlushAll();  // skips the unmapped view
    // Flushing and releasing a view without a mapping must both work, and the mapped count must
    // still come down to zero at the end.
    beyond.Flush();
    beyond.Reset();
    inside.Reset();
    EXPECT_EQ(storage->MappedViewCount(), 0u);
}

TEST_F(StorageTest, FailedTruncationKeepsTheLengthAndRemapsTheViews) {
    const Bytes content = Pattern(3000);
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    // High enough for the file of 3000 bytes to be opened and mapped, and too low for the
    // lengthening to 5000 below.
    faults.SetDiskLimit(4000);
    auto storage = Open(true, &faults);
    storage::ChunkViewRef view(storage->MapRegion(10, 20, true));

    struct Case {
        const char* label;
        uint64_t newLength;
        std::string message;
    };
    // Both failures come before the length changes. 1 << 63 does not fit a signed 64-bit offset
    // and appears in the message as -9223372036854775808. The second length is a valid offset, and
    // the disk limit stops it. The two cases share one storage, so the second also shows that it
    // still works after the first.
    const std::vector<Case> cases = {
        {"beyond any offset", uint64_t{1} << 63,
         "Unable to SetFilePointer in TruncateFile. Error Code: " + std::to_string(EINVAL) +
             " Offset: -9223372036854775808 Size: 0"},
        {"disk full while lengthening", 5000,
         "Unable to SetEndOfFile in TruncateFile. Error Code: " +
             std::to_string(fixtures::DiskFullCode()) + " Offset: 0 Size: 5000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto error = Thrown<File::CannotMapFile>([&] { storage->TruncateFile(c.newLength); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(storage->FileSize(), 3000);
        EXPECT_EQ(std::filesystem::file_size(PackPath()), 3000u);
        // Checked with ASSERT because the next line reads through the pointer.
        ASSERT_NE(view.data(), nullptr);
        EXPECT_EQ(ViewBytes(view), Slice(content, 10, 20));
    }
}

// --- Sparse files ---------------------------------------------------------------------------

#ifndef _WIN32
// Bytes of the file that have blocks.
int64_t AllocatedBytes(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return -1;
    // st_blocks counts units of 512 bytes, whatever block size the file system itself uses.
    return static_cast<int64_t>(status.st_blocks) * 512;
}
#endif

// Writes the pieces into a file of size bytes whose other bytes are holes. False when the
// file system gave the holes blocks anyway (then there is nothing to test).
bool WriteSparseFile(const std::string& path, int64_t size,
                     const std::vector<std::pair<int64_t, Bytes>>& pieces) {
    WriteFile(path, {});
    // Lengthening an empty file leaves one hole of the full size; writing the pieces afterwards
    // gives blocks only to the places they touch.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
    int64_t written = 0;
    {
        // Opened for reading as well as writing, because opening for writing alone would truncate
        // the file and lose its length. The surrounding block closes the stream, so the pieces
        // have left its buffer before the blocks are counted.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        for (const auto& [offset, piece] : pieces) {
            out.seekp(offset);
            out.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(piece.size()));
            written += static_cast<int64_t>(piece.size());
        }
    }
#ifdef _WIN32
    (void)written;
    return true;  // holes are not counted here; the file is long and mostly zeros all the same
#else
    // Two limits, because sizes differ widely. For a file of 1 MiB holding an 8-byte piece, the
    // second limit, 512 KiB, is the one that bites; for a file of 4 GiB it is the first, the
    // written bytes plus 1 MiB.
    return AllocatedBytes(path) < written + (1 << 20) && AllocatedBytes(path) < size / 2;
#endif
}

#ifndef _WIN32
// POSIX only: holes and their blocks are counted by st_blocks.

TEST_F(StorageTest, WritableViewsOfAHoleGetTheirBlocksAndViewsForReadingDoNot) {
    const int64_t page = platform::DefaultFileSystem().PageSize();
    const int64_t size = 256 * page;
    Bytes header(8, 0);
    PutHeader(header, 0, 64 * static_cast<uint32_t>(page), "FILE");
    if (!WriteSparseFile(PackPath(), size, {{10 * page + 8, header}})) {
        GTEST_SKIP() << "the file system here does not keep holes";
    }
    struct Case {
        const char* label;
        std::function<storage::ChunkViewRef(storage::MappedChunkStorage&)> map;
        int64_t pages;  // the pages the view spans, which must have blocks afterwards
    };
    // The cases for reading come first: blocks once given stay with the file, and after a writable
    // case an unchanged count would prove nothing. Starting 5 bytes into page 100, a region of 3
    // pages touches pages 100 to 103, which makes 4. The chunk of 64 pages starts 8 bytes into
    // page 10 and ends in page 74, which makes 65.
    const std::vector<Case> cases = {
        {"region for reading",
         [&](storage::MappedChunkStorage& s) {
             return storage::ChunkViewRef(
                 s.MapRegion(100 * page + 5, static_cast<uint32_t>(3 * page), false));
         },
         0},
        {"chunk for reading",
         [&](storage::MappedChunkStorage& s) {
             return storage::ChunkViewRef(s.MapChunk(10 * page + 8, false));
         },
         0},
        {"region for writing",
         [&](storage::MappedChunkStorage& s) {
             return storage::ChunkViewRef(
                 s.MapRegion(100 * page + 5, static_cast<uint32_t>(3 * page), true));
         },
         4},
        {"chunk for writing",
         [&](storage::MappedChunkStorage& s) {
             return storage::ChunkViewRef(s.MapChunk(10 * page + 8, true));
         },
         65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int64_t before = AllocatedBytes(PackPath());
        auto storage = Open(true);
        storage::ChunkViewRef view = c.map(*storage);
        const int64_t after = AllocatedBytes(PackPath());
        if (c.pages == 0) {
            EXPECT_EQ(after, before);
        } else {
            // One page less than the view spans, because the page with the chunk's header already
            // had its blocks. The upper limit leaves 16 pages for the file system's own rounding;
            // even 65 + 16 = 81 pages is far below the 256 of the file.
            EXPECT_GE(after - before, (c.pages - 1) * page) << "the pages the view spans";
            EXPECT_LE(after - before, (c.pages + 16) * page) << "and not the whole file";
        }
        EXPECT_EQ(storage->FileSize(), size);
        EXPECT_EQ(std::filesystem::file_size(PackPath()), static_cast<uintmax_t>(size));
        EXPECT_EQ(ViewBytes(view).back(), 0) << "a hole's bytes stay zero";
    }
    // After the four cases the file holds the header and otherwise zeros: giving blocks to a hole
    // must not change what it reads as.
    Bytes expected(static_cast<size_t>(size), 0);
    std::copy(header.begin(), header.end(), expected.begin() + 10 * page + 8);
    EXPECT_EQ(ReadFile(PackPath()), expected);
}

#endif

// The largest chunk the format allows, at an offset whose page remainder pushes the view's
// extent past 32 bits.
TEST_F(StorageTest, AChunkOfNearly4GiBMapsAtAnOffsetThatIsNotPageAligned) {
    const uint32_t length = 0xFFFFFF00u;
    const int64_t page = platform::DefaultFileSystem().PageSize();
    // With 4096-byte pages the offset is 6840, which is 2744 bytes into its page. 2744 +
    // 4294967040 = 4294969784, which no longer fits 32 bits, so an extent computed in uint32_t
    // would wrap to a tiny mapping.
    const int64_t offset = page + page - 1352;  // remainder + length passes 4294967295
    const int64_t size = offset + length + 100;
    Bytes header(8, 0);
    PutHeader(header, 0, length, "FILE");
    // Marks the chunk's final byte, so that the far end of the view can be told from the zeros of
    // the hole around it.
    Bytes last{0xEE};
    if (!WriteSparseFile(PackPath(), size, {{offset, header}, {offset + length - 1, last}})) {
        GTEST_SKIP() << "the file system here does not keep holes";
    }
    struct Case {
        const char* label;
        bool writableStorage;
        bool region;
    };
    for (Case c : {Case{"chunk, writable storage", true, false},
                   Case{"chunk, read-only storage", false, false},
                   Case{"region, writable storage", true, true}}) {
        SCOPED_TRACE(c.label);
        auto storage = Open(c.writableStorage);
        // Mapped for reading even in a writable storage. As the hole test above shows, a writable
        // view would give blocks to the hole, here nearly 4 GiB of them.
        storage::ChunkViewRef view(c.region ? storage->MapRegion(offset, length, false)
                                            : storage->MapChunk(offset, false));
        EXPECT_EQ(view.offset(), offset);
        EXPECT_EQ(view.size(), length);
        // A few bytes at the start, the middle and the end are enough; copying the view as the
        // other tests do would take nearly 4 GiB of memory.
        EXPECT_EQ(Bytes(view.data(), view.data() + 8), header);
        EXPECT_EQ(view.data()[length - 1], 0xEE);
        EXPECT_EQ(view.data()[length / 2], 0);
    }
}

}  // namespace
