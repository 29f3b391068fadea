// Small chunks copied instead of mapped: what a copy holds against what MapChunk shows, the
// chunks that are still mapped, the failures outside the file; and the two tree walks, which
// map no small file chunk yet read the same names, data and hashes as through views.
#include "repair/chunk_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/content_hashes.h"
#include "repair/content_scan.h"
#include "repair/phases.h"
#include "storage/errors.h"
#include "tests/support/forwarding_storage.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"
#include "tests/support/storage_fixture.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;

// Counts MapChunk by offset; reads go on to the storage below.
class CountingStorage : public fixtures::ForwardingStorage {
  public:
    using ForwardingStorage::ForwardingStorage;
    // Counts the call before passing it on, so a mapping that then throws is counted too.
    storage::ChunkView* MapChunk(int64_t offset, bool forWriting) override {
        ++mapped[offset];
        return ForwardingStorage::MapChunk(offset, forWriting);
    }
    // Reads are only totalled, not kept by offset: the tests need to know that some went through
    // here, not which ones.
    void ReadRegion(int64_t offset, uint32_t size, uint8_t* destination) override {
        ++reads;
        inner().ReadRegion(offset, size, destination);
    }
    // Keyed by chunk offset in the file. The tests ask count(offset), which for a map is 0 or 1:
    // it tells whether a chunk was mapped at all, not how often.
    std::map<int64_t, int> mapped;
    int reads = 0;
};

// Puts a CountingStorage around the storage of an open pack. Ownership moves into the pack through
// the callback, so the raw pointer is taken before the return. The reference is good only as long
// as the pack keeps that storage.
CountingStorage& Wrap(pack::PackFile& pack) {
    CountingStorage* counting = nullptr;
    pack.WrapStorage([&](std::unique_ptr<storage::ChunkStorage> inner) {
        auto wrapped = std::make_unique<CountingStorage>(std::move(inner));
        counting = wrapped.get();
        return wrapped;
    });
    counting->Adopt(pack.Header().get());
    return *counting;
}

// The length is in UTF-16 units, two bytes each in the chunk: 300 units take 600 bytes, well past
// a first read of 256.
std::u16string LongName(size_t units) { return std::u16string(units, u'n'); }

// The view from MapChunkAt is the reference. Each case goes first through the whole-chunk call,
// then through the start-only call followed by ExtendCopy, and both must end with the same bytes
// as the view.
TEST(ChunkCopyTest, ACopyHoldsWhatAViewShowsAndOnlySmallChunksAreCopied) {
    PackBuilder b;
    const ChunkId empty = b.File(b.Root(), u"empty", "");
    const ChunkId small = b.File(b.Root(), u"small", std::string(3000, 's'));
    const ChunkId longName = b.File(b.Root(), LongName(300), "x");
    // The fixed fields and the name count towards the limit as well, so their share is taken off
    // the data to keep the whole chunk within it.
    const ChunkId largest =
        b.File(b.Root(), u"largest", std::string(repair::kLongestCopiedChunk - 46 - 16, 'l'));
    // Here the data alone is as long as the limit, so the fields and the name push the chunk over
    // it.
    const ChunkId large = b.File(b.Root(), u"large", std::string(repair::kLongestCopiedChunk, 'L'));
    const ChunkId freeChunk = b.Free(64);
    const ChunkId dir = b.Dir(b.Root(), u"d");
    b.File(dir, u"in", "inside");
    const Bytes image = b.Build();
    struct Case {
        const char* label;
        ChunkId chunk;
        uint32_t firstRead;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"empty file, first read longer than the chunk", empty, 4096, true},
        {"small file, first read shorter", small, 16, true},
        {"small file, first read exactly the prefix", small, 8, true},
        {"a name longer than the first read", longName, 256, true},
        {"the longest chunk copied", largest, 4096, true},
        {"a chunk longer than that", large, 4096, false},
        {"a free chunk, shown by its prefix", freeChunk, 4096, false},
        {"a directory", dir, 4096, true},
    };
    OpenPack open(image);
    storage::ChunkStorage& storage = open.pack().Storage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const uint64_t at = b.OffsetOf(c.chunk);
        const storage::ChunkViewRef expected = pack::MapChunkAt(storage, at, pack::Access::Read);
        // Starts with leftover bytes to show that the call replaces what the buffer held: a copied
        // chunk must match exactly, and a mapped one must leave the buffer empty.
        std::vector<uint8_t> copy = {1, 2, 3};
        // An empty reference means the bytes are in copy; otherwise the view holds them.
        const storage::ChunkViewRef got = repair::CopyOrMapChunk(storage, at, c.firstRead, copy);
        if (c.copied) {
            EXPECT_FALSE(got);
            EXPECT_EQ(copy.size(), b.LengthOf(c.chunk));
            EXPECT_EQ(Bytes(copy.begin(), copy.end()),
                      Bytes(expected.data(), expected.data() + expected.size()));
        } else {
            ASSERT_TRUE(got);
            EXPECT_TRUE(copy.empty());
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_EQ(got.offset(), expected.offset());
        }
        // The start alone: at most the first read, and what follows on when extended.
        uint32_t length = 0;
        // The buffer still holds the whole chunk from the call above, so the size check below also
        // shows that it is cut back. For the small file with a first read of 16, length reports
        // the full chunk, over 3000 bytes, while copy holds 16.
        const storage::ChunkViewRef start =
            repair::CopyOrMapChunkStart(storage, at, c.firstRead, copy, length);
        if (c.copied) {
            EXPECT_EQ(length, b.LengthOf(c.chunk));
            EXPECT_EQ(copy.size(), std::min(length, c.firstRead));
            // Adds what the first read left out. Where that read already covered the chunk, as
            // with the empty file, the copy must come out unchanged.
            repair::ExtendCopy(storage, at, length, copy);
            EXPECT_EQ(Bytes(copy.begin(), copy.end()),
                      Bytes(expected.data(), expected.data() + expected.size()));
        } else {
            EXPECT_TRUE(start);
        }
    }
}

TEST(ChunkCopyTest, APrefixOrALengthPastTheEndIsRunReclamationAsForAView) {
    PackBuilder b;
    const ChunkId file = b.File(b.Root(), u"f", "data");
    // Only the stored length changes; the chunk's real bytes stay as they were built.
    b.Length(file, 1000);  // runs past the end of the file
    const Bytes image = b.Build();
    const uint64_t size = image.size();
    struct Case {
        const char* label;
        uint64_t at;
    };
    // At size - 7 there are 7 bytes left, one short of the 8 that a length and a tag take. The
    // last offset does not fit the signed 64-bit offsets of the storage, while 2^40 fits but lies
    // far past the end.
    const std::vector<Case> cases = {
        {"a length past the end", b.OffsetOf(file)},
        {"a prefix past the end", size - 7},
        {"at the end", size},
        {"far outside", uint64_t{1} << 40},
        {"not a storage offset", ~uint64_t{0}},
    };
    OpenPack open(image);
    storage::ChunkStorage& storage = open.pack().Storage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The expected offset is taken from the mapping path instead of being written out, so the
        // two paths are held to the same error whatever offset it carries.
        const auto expected = fixtures::Thrown<File::RunReclamation>(
            [&] { pack::MapChunkAt(storage, c.at, pack::Access::Read); });
        ASSERT_TRUE(expected);
        std::vector<uint8_t> copy;
        const auto error = fixtures::Thrown<File::RunReclamation>(
            [&] { repair::CopyOrMapChunk(storage, c.at, 4096, copy); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->offset, expected->offset);
    }
}

// A tree of small files, a long name, a large file and wrong hashes: the walks map only the
// directories and the large file, and find what they would through views.
TEST(ChunkCopyTest, TheTreeWalksMapNoSmallFile) {
    PackBuilder b;
    std::vector<ChunkId> small;
    ChunkId large = 0;
    ChunkId wrong = 0;
    ChunkId wrongLong = 0;
    for (int d = 0; d < 3; ++d) {
        const ChunkId dir =
            b.Dir(b.Root(), u"d" + std::u16string(1, static_cast<char16_t>('0' + d)));
        for (int f = 0; f < 6; ++f) {
            // Sizes run from 0 bytes (d and f both 0) to 7502 (f = 5, d = 2), so an empty file and
            // files of several thousand bytes are all among the small ones.
            const std::string data(static_cast<size_t>(f * 1500 + d), static_cast<char>('a' + f));
            small.push_back(
                b.File(dir, u"f" + std::u16string(1, static_cast<char16_t>('0' + f)), data));
        }
        if (d == 1) {
            wrongLong = b.File(dir, LongName(400), "long");
            small.push_back(wrongLong);
            large = b.File(dir, u"large", std::string(100000, 'L'));
        }
    }
    // The fifth file of the first directory: f = 4 and d = 0 give it 6000 bytes of 'e'.
    wrong = small[4];
    b.WrongHash(wrong);
    b.WrongHash(wrongLong);
    const Bytes image = b.Build();

    OpenPack open(image);
    RunState run;
    RecordingProgress progress;
    repair::RunPipelineUpTo(open.pack(), run.state, progress, repair::Phase::ContentScan);
    // Wrapped only after the earlier phases have run, so that their mappings are not counted
    // against the content scan.
    CountingStorage& counting = Wrap(open.pack());

    repair::ScanContents(open.pack(), run.state, progress);
    // 18 files from the loops and the long-named one make 19 small files; with the large file, the
    // three directories and the root that is 24.
    EXPECT_EQ(run.state.entriesFound, small.size() + 1 + 3 + 1);
    EXPECT_EQ(run.state.brokenDirectories, 0u) << "every name read whole";
    // The pack holds no orphans or free chunks, so a start left over would be a chunk the walk
    // failed to reach.
    EXPECT_EQ(run.state.chunkStarts.Size(), 0u);
    for (const ChunkId file : small) {
        EXPECT_EQ(counting.mapped.count(static_cast<int64_t>(b.OffsetOf(file))), 0u)
            << "the scan mapped " << b.PathOf(file);
    }
    EXPECT_EQ(counting.mapped.count(static_cast<int64_t>(b.OffsetOf(large))), 1u);
    // Guards the zero counts above: the small files were read through this storage, not simply
    // passed by.
    EXPECT_GT(counting.reads, 0);

    // Without this the large file's entry from the scan would satisfy the check below even if the
    // hash check never mapped it.
    counting.mapped.clear();
    RecordingProgress hashes;
    repair::CheckContentHashes(open.pack(), run.state, hashes);
    for (const ChunkId file : small) {
        EXPECT_EQ(counting.mapped.count(static_cast<int64_t>(b.OffsetOf(file))), 0u)
            << "the check mapped " << b.PathOf(file);
    }
    EXPECT_EQ(counting.mapped.count(static_cast<int64_t>(b.OffsetOf(large))), 1u);
    const std::vector<std::wstring> lines = hashes.Lines();
    // Widens the path char by char, which is enough because the names in this pack are ASCII.
    auto shown = [](const std::string& path) {
        return std::wstring(path.begin(), path.end()) + L" hash isn't in sync, repaired";
    };
    EXPECT_EQ(std::count(lines.begin(), lines.end(), shown(b.PathOf(wrong))), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), shown(b.PathOf(wrongLong))), 1);
    // The pack is closed before its file is read back, so the hashes below are those that reached
    // the file.
    open.Close();
    const Bytes after = fixtures::ReadFile(open.path());
    // Works out each hash again from the file itself. The data starts behind the name, whose
    // length counts two-byte units, and runs to the end of the chunk: 6000 bytes for the first
    // file, the 4 of "long" for the second.
    for (const ChunkId file : {wrong, wrongLong}) {
        const uint64_t at = b.OffsetOf(file);
        const uint32_t nameLength = fixtures::Load32At(after, at + pack::file_chunk::kNameLength);
        const uint64_t data = at + pack::file_chunk::kName + 2 * uint64_t{nameLength};
        const std::string content(
            after.begin() + static_cast<std::ptrdiff_t>(data),
            after.begin() + static_cast<std::ptrdiff_t>(at + b.LengthOf(file)));
        // The stored hash covers the data alone, without the name or the other fields.
        EXPECT_EQ(fixtures::HexDigest(after.data() + at + pack::file_chunk::kHash),
                  fixtures::Sha256Hex(content));
    }
}

}  // namespace
