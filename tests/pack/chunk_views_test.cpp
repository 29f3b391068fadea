// The typed chunk views: every accessor reads the field at its place, the parse is checked
// against the chunk's length, an entry or a byte outside what the view maps is refused, and
// the storage seam turns positions into the storage's offsets and back.
#include "pack/chunk_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "tests/support/pack_bytes.h"

namespace {

using packbytes::Bytes;
using packbytes::PackBytes;

// Appends a FILE chunk named name holding data, with the hash given (or the right one).
uint64_t AppendFile(PackBytes& pack, const std::u16string& name, const std::string& data,
                    const pack::Digest* hash = nullptr) {
    // The chunk's offset is the pack's size before appending; tests use it later to map the chunk.
    const uint64_t at = pack.Size();
    // The stored name length counts UTF-16 units with the terminating zero: "readme" gives 7
    // units, so 14 bytes of name come before the data.
    const auto nameLength = static_cast<uint32_t>(name.size() + 1);
    const auto length =
        static_cast<uint32_t>(pack::file_chunk::kName + 2 * nameLength + data.size());
    // Zero-filled, which supplies the name's terminator: the loop below writes name.size() units
    // and leaves the last one alone.
    Bytes chunk(length, 0);
    bytes::Store32(chunk.data() + pack::prefix::kLength, length);
    bytes::Store32(chunk.data() + pack::prefix::kTag, pack::kTagFile);
    bytes::Store32(chunk.data() + pack::file_chunk::kNameLength, nameLength);
    for (size_t i = 0; i < name.size(); ++i)
        bytes::Store16(chunk.data() + pack::file_chunk::kName + 2 * i,
                       static_cast<uint16_t>(name[i]));
    uint8_t* dataAt = chunk.data() + pack::file_chunk::kName + 2 * nameLength;
    std::memcpy(dataAt, data.data(), data.size());
    pack::Digest right;
    // The hash covers the data bytes alone, not the name or the fixed fields. It is computed even
    // when a wrong one is given, and the choice is made when it is copied in.
    pack::FileContentHash(dataAt, static_cast<uint32_t>(data.size()), right.data());
    std::memcpy(chunk.data() + pack::file_chunk::kHash, (hash ? *hash : right).data(),
                pack::kHashSize);
    pack.bytes.insert(pack.bytes.end(), chunk.begin(), chunk.end());
    return at;
}

uint64_t AppendDirectory(PackBytes& pack, const std::u16string& name,
                         const std::vector<pack::DirectoryChild>& children) {
    // Size and contents come from two separate calls, which must be given the same name and number
    // of children or the builder would not match the buffer.
    const uint64_t at = pack.Size();
    Bytes chunk(pack::DirectoryChunkSize(name.c_str(), children.size()), 0);
    pack::BuildDirectoryChunk(chunk.data(), name.c_str(), children);
    pack.bytes.insert(pack.bytes.end(), chunk.begin(), chunk.end());
    return at;
}

TEST(ChunkViewsTest, FileViewReadsNameHashAndData) {
    PackBytes bytes;
    // One nonzero byte is enough to make a digest that differs from the hash of "data", so the
    // second file looks damaged while its lengths stay valid.
    pack::Digest wrong{};
    wrong[0] = 1;
    const uint64_t good = AppendFile(bytes, u"readme", "hello");
    const uint64_t bad = AppendFile(bytes, u"x", "data", &wrong);
    packbytes::IndexedPack open(bytes);

    const pack::FileView file(open.Chunk(good));
    ASSERT_TRUE(file.Fits());
    EXPECT_EQ(file.Position(), good);
    EXPECT_EQ(file.Name(), u"readme");
    EXPECT_EQ(file.DataSize(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Data()), file.DataSize()), "hello");
    EXPECT_EQ(file.StoredHash(), file.ContentHash());

    const pack::FileView damaged(open.Chunk(bad));
    // Fits judges the lengths and not the content, so a file with a wrong hash still fits. Damage
    // shows only when StoredHash and ContentHash are compared.
    ASSERT_TRUE(damaged.Fits());
    EXPECT_EQ(damaged.StoredHash(), wrong);
    EXPECT_NE(damaged.ContentHash(), wrong);
}

TEST(ChunkViewsTest, FileFieldsAloneGiveTheHashButNoNameOrData) {
    PackBytes bytes;
    const uint64_t at = AppendFile(bytes, u"name", "0123456789");
    packbytes::IndexedPack open(bytes);
    const uint32_t length = pack::LengthOf(open.Chunk(at));

    struct Case {
        const char* what;
        uint32_t length;
        bool fits;
    };
    // The name takes 5 units, or 10 bytes, after the fixed fields. A length of kName + 4 cuts it
    // short, while kName + 10 holds it exactly with no data behind it.
    const Case cases[] = {
        {"its own length", length, true},
        {"too short for its name", pack::file_chunk::kName + 4, false},
        {"just the name", pack::file_chunk::kName + 10, true},
    };
    const pack::Digest stored = pack::FileView(open.Chunk(at)).StoredHash();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The chunk's length is passed in and not taken from the file, so one chunk on disk can
        // stand for all three cases. The mapped size stays kName whatever length is claimed.
        const pack::FileView fields = pack::FileView::MapFields(open.pack->Storage(), at, c.length);
        EXPECT_EQ(fields.Fits(), c.fits);
        EXPECT_EQ(fields.Chunk().size(), pack::file_chunk::kName);
        if (!c.fits) continue;
        EXPECT_EQ(fields.StoredHash(), stored);
        // The view holds only the fixed fields: what lies behind them is refused.
        EXPECT_THROW(fields.Name(), std::out_of_range);
        EXPECT_THROW(fields.Data(), std::out_of_range);
    }
}

TEST(ChunkViewsTest, DirectoryViewReadsEntriesInTheirOrder) {
    PackBytes bytes;
    // The children are given as b, a, c, but the chunk stores its entries sorted by name hash, so
    // the test cannot expect the offsets in this order.
    const uint64_t at = AppendDirectory(bytes, u"dir", {{u"b", 1000}, {u"a", 2000}, {u"c", 3000}});
    const uint64_t empty = AppendDirectory(bytes, u"", {});
    packbytes::IndexedPack open(bytes);

    const pack::DirectoryView directory(open.Chunk(at));
    ASSERT_TRUE(directory.IsDirectory());
    EXPECT_EQ(directory.Name(), u"dir");
    ASSERT_EQ(directory.EntryCount(), 3u);
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < directory.EntryCount(); ++i) {
        SCOPED_TRACE(i);
        offsets.push_back(directory.EntryOffset(i));
        // Entry 0 has no predecessor and must answer false as well, without reading in front of
        // the table.
        EXPECT_FALSE(directory.EntryBeforePrevious(i));
        if (i > 0) {
            // Equal hashes are allowed next to each other; just a falling hash would break the
            // order.
            EXPECT_LE(directory.EntryNameHash(i - 1), directory.EntryNameHash(i));
        }
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<uint64_t>{1000, 2000, 3000}));
    // Which child comes first depends on the hashes, so the first entry's offset is used to find
    // the name whose hash it should hold.
    EXPECT_EQ(directory.EntryNameHash(0),
              pack::EntryNameHash(directory.EntryOffset(0) == 1000   ? u"b"
                                  : directory.EntryOffset(0) == 2000 ? u"a"
                                                                     : u"c"));
    EXPECT_EQ(directory.StoredHash(), pack::Digest{});
    // With 3 entries, index 3 is the first one past the table. It must throw and not read the
    // bytes that follow.
    EXPECT_THROW(directory.EntryOffset(3), std::out_of_range);
    EXPECT_THROW(directory.EntryNameHash(3), std::out_of_range);

    const pack::DirectoryView none(open.Chunk(empty));
    EXPECT_TRUE(none.IsDirectory());
    EXPECT_EQ(none.EntryCount(), 0u);
    EXPECT_THROW(none.EntryOffset(0), std::out_of_range);
}

TEST(ChunkViewsTest, DirectoryViewRewritesAnEntryAndKeepsItsLayoutUnmapped) {
    PackBytes bytes;
    const uint64_t at = AppendDirectory(bytes, u"d", {{u"x", 700}});
    packbytes::IndexedPack open(bytes);
    pack::DirectoryView directory(open.Chunk(at));
    // The entry is found by the offset it holds, not by index or name. After 700 has become 900, a
    // second search for 700 finds nothing and throws.
    directory.SetEntryOffset(700, 900);
    EXPECT_EQ(directory.EntryOffset(0), 900u);
    EXPECT_THROW(directory.SetEntryOffset(700, 1), File::FileNotFound);
    // Layout is read once while mapped and again after Unmap. The equal values show that the view
    // keeps its own copy of the layout and does not need the bytes for it.
    const pack::DirectoryLayout layout = directory.Layout();
    directory.Unmap();
    EXPECT_FALSE(directory.Mapped());
    EXPECT_EQ(directory.Layout().entryCount, layout.entryCount);
    EXPECT_EQ(directory.Layout().entriesOffset, layout.entriesOffset);
}

TEST(ChunkViewsTest, AChunkTooShortForItsFieldsDoesNotFit) {
    PackBytes bytes;
    const uint64_t directory = AppendDirectory(bytes, u"name", {{u"a", 1}});
    // The data is empty on purpose: the chunk ends right after the name, so one more name unit
    // reaches past the end and not into data bytes.
    const uint64_t file = AppendFile(bytes, u"f", "");
    // Entry counts and name lengths that reach past the chunk's end.
    bytes.Set32(directory + pack::directory_chunk::kEntryCount, 2);
    bytes.Set32(file + pack::file_chunk::kNameLength, 3);
    packbytes::IndexedPack open(bytes);
    const pack::DirectoryView longTable(open.Chunk(directory));
    EXPECT_FALSE(longTable.Fits());
    // The tag still says directory, but a table that claims 2 entries with room for 1 makes
    // IsDirectory false. Callers can rely on it without asking Fits first.
    EXPECT_FALSE(longTable.IsDirectory());
    EXPECT_FALSE(pack::FileView(open.Chunk(file)).Fits());
}

TEST(ChunkViewsTest, HeaderAndFreePrefixFields) {
    PackBytes bytes;
    const uint64_t free = bytes.AddFree(40);
    bytes.Chain({free});
    packbytes::IndexedPack open(bytes);

    const pack::HeaderView header(open.pack->Header());
    EXPECT_TRUE(header.IsHeader());
    EXPECT_EQ(header.Version(), pack::kPackVersion);
    EXPECT_EQ(header.RootOffset(), 28u);
    EXPECT_EQ(header.FirstFreeOffset(), free);
    // The chunk at 28 is the root directory, which has to be refused as a header.
    EXPECT_FALSE(pack::HeaderView(open.Chunk(28)).IsHeader());

    pack::FreePrefixView prefix = pack::FreePrefixView::Map(open.pack->Storage(), free);
    EXPECT_TRUE(prefix.IsFreeChunk());
    EXPECT_EQ(prefix.Length(), 40u);
    EXPECT_EQ(prefix.NextFreeOffset(), 0u);
    // 12345 lies beyond this 118-byte file (78 + 40). The setter stores the link as given and does
    // not check that a chunk is there.
    prefix.SetNextFreeOffset(12345);
    prefix.Flush();
    // Read from the file and not through the view, after the flush. The link is the 8 bytes that
    // follow the prefix's length and tag.
    EXPECT_EQ(bytes::Load64(packbytes::ReadAt(open.path, free + 8, 8).data()), 12345u);
    // Puts back the length of 40 and a link of 0, so the chain ends properly again before the pack
    // is closed.
    prefix.Write(40, 0);
    prefix.Flush();
    EXPECT_FALSE(pack::FreePrefixView(open.Chunk(28)).IsFreeChunk());
}

TEST(ChunkViewsTest, ChunkLengthIsRewrittenInTheFile) {
    PackBytes bytes;
    const uint64_t at = bytes.AddFree(40);
    // 40 + 24 = 64, so the new length makes the first chunk cover both, and the chunks still tile
    // the file.
    bytes.AddFree(24);
    packbytes::IndexedPack open(bytes);
    pack::RewriteChunkLength(open.pack->Storage(), at, 64);
    EXPECT_EQ(bytes::Load32(packbytes::ReadAt(open.path, at, 4).data()), 64u);
}

// A field is written where it lies in the chunk the view starts with, and only there; one that
// would end past the view is refused before a byte changes.
TEST(ChunkViewsTest, AFieldOfAChunkIsWrittenInsideItsViewOnly) {
    PackBytes bytes;
    const uint64_t at = bytes.AddFree(40);
    packbytes::IndexedPack open(bytes);
    const storage::ChunkViewRef view =
        pack::MapRegionAt(open.pack->Storage(), at, 16, pack::Access::Write);
    pack::SetField32Of(view, 12, 0x01020304u);
    EXPECT_THROW(pack::SetField32Of(view, 13, 7), std::out_of_range);
    EXPECT_THROW(pack::SetField32Of(view, 16, 7), std::out_of_range);
    view.Flush();
    const std::vector<uint8_t> field = packbytes::ReadAt(open.path, at + 12, 8);
    EXPECT_EQ(bytes::Load32(field.data()), 0x01020304u);
    // The bytes behind the view are the next chunk's or the file's end: untouched.
    EXPECT_EQ(packbytes::ReadAt(open.path, at + 16, 4), std::vector<uint8_t>(4, 0));
}

// One view over a directory and two free chunks behind it: each is read and written at its
// file position, and a prefix or an entry that does not lie inside the view is refused before
// a byte is read or written.
TEST(ChunkViewsTest, ChunksSideBySideInOneViewAreReadAndWrittenOnlyInsideIt) {
    PackBytes bytes;
    const uint64_t directory = AppendDirectory(bytes, u"d", {{u"a", 1000}, {u"b", 2000}});
    const uint64_t first = bytes.AddFree(40);
    const uint64_t second = bytes.AddFree(24);
    const uint64_t end = bytes.Size();
    packbytes::IndexedPack open(bytes);
    storage::ChunkStorage& storage = open.pack->Storage();
    const auto span = static_cast<uint32_t>(end - directory);
    const storage::ChunkViewRef view =
        pack::MapRegionAt(storage, directory, span, pack::Access::Write);

    EXPECT_EQ(pack::TagAt(view, directory), pack::kTagPdir);
    EXPECT_EQ(pack::LengthAt(view, first), 40u);
    EXPECT_EQ(pack::TagAt(view, second), pack::kTagFree);
    EXPECT_EQ(pack::LengthAt(view, second), 24u);
    struct Outside {
        const char* what;
        uint64_t position;
    };
    for (const Outside& outside :
         {Outside{"in front of the view", directory - 1},
          Outside{"a prefix running past its end", end - 4}, Outside{"at its end", end},
          Outside{"far behind it", end + 4096}}) {
        SCOPED_TRACE(outside.what);
        EXPECT_THROW(pack::LengthAt(view, outside.position), std::out_of_range);
        EXPECT_THROW(pack::TagAt(view, outside.position), std::out_of_range);
        EXPECT_THROW(pack::WriteFreePrefixAt(view, outside.position, 16, 0), std::out_of_range);
        EXPECT_THROW(pack::SetEntryOffsetAt(view, outside.position, 1000, 3000), std::out_of_range);
    }
    // 16 bytes of a free prefix do not fit the last 8 of the view.
    EXPECT_THROW(pack::WriteFreePrefixAt(view, end - 8, 16, 0), std::out_of_range);

    pack::WriteFreePrefixAt(view, second, 24, first);
    pack::SetEntryOffsetAt(view, directory, 2000, 4000);
    EXPECT_THROW(pack::SetEntryOffsetAt(view, directory, 5000, 6000), File::FileNotFound);
    view.Flush();
    EXPECT_EQ(bytes::Load64(packbytes::ReadAt(open.path, second + 8, 8).data()), first);
    const pack::DirectoryView rewritten(pack::MapChunkAt(storage, directory, pack::Access::Read));
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < rewritten.EntryCount(); ++i)
        offsets.push_back(rewritten.EntryOffset(i));
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<uint64_t>{1000, 4000}));

    // A free chunk handed over as a view is linked in at its place in it, and one outside the
    // view is refused before the index or the file changes.
    const std::vector<uint8_t> before = packbytes::ReadAt(open.path, directory, span);
    EXPECT_THROW(open.pack->CreateFreeChunk(end - 8, 16, view), std::out_of_range);
    view.Flush();
    EXPECT_EQ(packbytes::ReadAt(open.path, directory, span), before);
    EXPECT_FALSE(open.pack->FreeSpace().Contains(end - 8));
}

TEST(ChunkViewsTest, StorageSeamKeepsPositionsAndTheirSignedForm) {
    EXPECT_EQ(pack::StorageOffset(0), 0);
    EXPECT_EQ(pack::StorageOffset(4096), 4096);
    const uint64_t beyond = uint64_t{1} << 63;
    // A damaged link can hold such a position; the storage refuses a negative offset.
    EXPECT_LT(pack::StorageOffset(beyond), 0);
    PackBytes bytes;
    packbytes::IndexedPack open(bytes);
    const storage::ChunkViewRef root =
        pack::MapChunkAt(open.pack->Storage(), 28, pack::Access::Read);
    EXPECT_EQ(pack::PositionOf(root), 28u);
    EXPECT_EQ(pack::TagOf(root), pack::kTagPdir);
    EXPECT_EQ(pack::FileSizeOf(open.pack->Storage()), open.FileSize());
}

// A length rewritten across a sector boundary goes in two steps, each changing one sector's
// bytes, through a value that claims no more than the larger of the two lengths.
TEST(ChunkViewsTest, ALengthAcrossASectorBoundaryChangesOneSectorAtATime) {
    struct Row {
        const char* name;
        uint64_t position;
        uint32_t old;
        uint32_t length;
        std::optional<uint32_t> step;
    };
    const Row rows[] = {
        {"inside one sector", 100, 0x018E, 0x00AC, std::nullopt},
        {"ending at the boundary", 508, 0x018E, 0x00AC, std::nullopt},
        {"shrinking, one byte before the boundary", 511, 0x018E, 0x00AC, 0x008E},
        {"growing, one byte before the boundary", 511, 0x00AC, 0x018E, 0x008E},
        {"shrinking, three bytes before the boundary", 1021, 0x02345678, 0x01000010, 0x01345678},
        {"only the first sector's bytes change", 511, 0x0190, 0x01AC, std::nullopt},
        {"only the second sector's bytes change", 511, 0x02AC, 0x01AC, std::nullopt},
        {"unchanged", 511, 0x01AC, 0x01AC, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<uint32_t> step =
            pack::LengthStepAcrossSector(row.position, row.old, row.length);
        EXPECT_EQ(step, row.step);
        if (step) {
            EXPECT_LE(*step, std::max(row.old, row.length));
        }
    }
}

}  // namespace
