/*
 * Lays out small pack files byte by byte, opens them and checks where Allocate puts a chunk, what
 * free space is left and how far the file grows. A typical test builds the bytes with PackBytes,
 * opens them as an OpenPack, allocates, then compares the returned view, the free chain and the
 * file length with numbers worked out by hand. Those numbers follow from best fit with a minimum
 * remainder of 46 bytes, and from growth by at least 16777216 bytes. Later tests force refusals
 * and failures and check that the pack is unchanged; the last one checks the growth arithmetic
 * without a file.
 */
#include "pack/allocation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/index_check.h"
#include "pack/pack_file.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/mapped_chunk_storage.h"
#include "storage/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/free_index_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/pack_bytes.h"
#include "tests/support/pack_checker.h"
#include "tests/support/system_codes.h"
#include "tests/support/temp_dir.h"

namespace {

using packbytes::FreeOnDisk;
using packbytes::PackBytes;

using packbytes::Joined;

// Besides the chain, the header names the chain's head after every allocation.
struct OpenPack : packbytes::IndexedPack {
    using IndexedPack::IndexedPack;
    // Hides the base class's Expect and calls it first, so open.Expect in a test also checks the
    // head that FirstFreeOffset reports. An empty chain is reported as 0, which cannot be a free
    // chunk's place because the header lies there.
    void Expect(const std::vector<FreeOnDisk>& chain) const {
        IndexedPack::Expect(chain);
        EXPECT_EQ(pack->FirstFreeOffset(), chain.empty() ? 0 : chain.front().offset);
    }
};

// What a caller gets: length bytes at the chunk's place, its length field set.
void ExpectChunk(const storage::ChunkViewRef& chunk, uint64_t offset, uint32_t length) {
    // ASSERT_TRUE returns from this helper alone: a null view ends these checks before offset() or
    // data() is used, while the calling test goes on.
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk.offset(), static_cast<int64_t>(offset));
    EXPECT_EQ(chunk.size(), length);
    EXPECT_EQ(pack::ChunkLength(chunk.data()), length);
    // An allocated chunk still carries the free tag. Allocate sets the length but does not turn
    // the chunk into a file or a directory.
    EXPECT_EQ(pack::ChunkTag(chunk.data()), pack::kTagFree);
}

// Free chunks 5000/100, 3000/100, 1000/200, 7000/146, chained in the given order.
PackBytes FourFreeChunks(const std::vector<uint64_t>& chain) {
    // The chunks are appended in offset order with used space between them, so no two free chunks
    // touch and none can merge. The chain order is passed separately, which lets a test link them
    // in an order unlike the file's.
    PackBytes bytes;
    bytes.FillTo(1000);
    bytes.AddFree(200);
    bytes.FillTo(3000);
    bytes.AddFree(100);
    bytes.FillTo(5000);
    bytes.AddFree(100);
    bytes.FillTo(7000);
    bytes.AddFree(146);
    // A used chunk at the end keeps 7000/146 from being a trailing free chunk, so growth starts at
    // 7200 and absorbs nothing.
    bytes.AddFile(54);  // the file is 7200 bytes
    bytes.Chain(chain);
    return bytes;
}

// A free chunk fits when it has exactly the requested length or at least 46 bytes more. For 60,
// the 100-byte chunks would leave 40, so 146 is split and leaves 86 at 7060. For 101, 146 would
// leave 45, so 200 is split and leaves 99 at 1101. For 160, even 200 leaves just 40, so the file
// grows.
TEST(AllocateTest, WorkedExampleOfBestFit) {
    const struct {
        uint32_t request;
        uint64_t offset;
        // The chain from its head. A remainder is put in front, while an exact fit drops out and
        // the others keep their order.
        std::vector<FreeOnDisk> after;
        uint64_t fileSize;
    } cases[] = {
        {100, 3000, {{5000, 100}, {1000, 200}, {7000, 146}}, 7200},
        {60, 7000, {{7060, 86}, {5000, 100}, {3000, 100}, {1000, 200}}, 7200},
        {101, 1000, {{1101, 99}, {5000, 100}, {3000, 100}, {7000, 146}}, 7200},
        {160,
         7200,
         {{7360, 16777216 - 160}, {5000, 100}, {3000, 100}, {1000, 200}, {7000, 146}},
         7200 + 16777216},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // A new pack for each case, because an allocation changes the chain that the next case
        // would start from.
        OpenPack open(FourFreeChunks({5000, 3000, 1000, 7000}));
        storage::ChunkViewRef chunk = open.pack->Allocate(c.request);
        ExpectChunk(chunk, c.offset, c.request);
        open.Expect(c.after);
        EXPECT_EQ(open.FileSize(), c.fileSize);
    }
}

// For a copy written in a later flush group: the same chunk, chain, header and file as
// Allocate(length, true), except that a split chunk's length field still reads the whole free
// chunk (the copy writes it), over the remainder's prefix.
TEST(AllocateTest, AllocateForCopyLeavesOnlyTheLengthFieldToTheCopy) {
    const struct {
        uint32_t request;
        uint64_t offset;
        uint32_t lengthOnDisk;  // what the chunk's first 4 bytes read afterwards
    } cases[] = {
        {100, 3000, 100},  // exact: nothing to write
        {60, 7000, 146},   // split: the remainder at 7060 is on disk, the 60 is not
        {101, 1000, 200},
        {160, 0, 0},  // nothing fits: no growth either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Two packs with the same bytes: one goes through Allocate, the other through
        // AllocateForCopy, and whatever differs afterwards is what the copy still has to write.
        OpenPack reference(FourFreeChunks({5000, 3000, 1000, 7000}));
        OpenPack open(FourFreeChunks({5000, 3000, 1000, 7000}));
        // The second argument is reuseOnly. Without it the request for 160 would grow the
        // reference file, and the two packs could not be compared.
        const storage::ChunkViewRef allocated = reference.pack->Allocate(c.request, true);
        const storage::ChunkViewRef chunk = open.pack->AllocateForCopy(c.request);
        // Both views are null or neither is, so a single test of chunk further down is enough for
        // both.
        ASSERT_EQ(static_cast<bool>(chunk), static_cast<bool>(allocated));
        // begin and end come from two temporary peers, so freeChain has to refer to the pack's own
        // list. Iterators into two separate copies could not form a range.
        EXPECT_EQ(std::vector<uint64_t>(pack::FreeIndexPeer(*open.pack).freeChain.begin(),
                                        pack::FreeIndexPeer(*open.pack).freeChain.end()),
                  std::vector<uint64_t>(pack::FreeIndexPeer(*reference.pack).freeChain.begin(),
                                        pack::FreeIndexPeer(*reference.pack).freeChain.end()));
        EXPECT_EQ(Joined(pack::CheckFreeIndex(*open.pack)), "");
        EXPECT_EQ(open.pack->FirstFreeOffset(), reference.pack->FirstFreeOffset());
        EXPECT_EQ(open.FileSize(), reference.FileSize());
        // The request for 160 yields no view; the index, header and file length have been compared
        // by now, and the rest reads through chunk.
        if (!chunk) continue;
        EXPECT_EQ(chunk.offset(), static_cast<int64_t>(c.offset));
        EXPECT_GE(chunk.size(), c.request);
        EXPECT_EQ(pack::ChunkLength(chunk.data()), c.lengthOnDisk);
        // The copy's length field makes the two files the same.
        bytes::Store32(chunk.data(), c.request);
        // The length was stored through the mapped view, so both storages are flushed before their
        // files are read back and compared.
        open.pack->Storage().FlushAll();
        reference.pack->Storage().FlushAll();
        EXPECT_TRUE(fixtures::ReadFile(open.path) == fixtures::ReadFile(reference.path));
    }
}

// The two 100-byte chunks tie. Chunk 5000 comes before 3000 in the first and third orders and
// after it in the second, yet 3000 has to win, so the choice cannot depend on the links.
TEST(AllocateTest, LowestOffsetAmongEqualLengthsWhateverTheChainOrder) {
    const std::vector<std::vector<uint64_t>> orders = {
        {5000, 3000, 1000, 7000}, {3000, 5000, 1000, 7000}, {7000, 1000, 5000, 3000}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.front());
        OpenPack open(FourFreeChunks(order));
        // FindFreeChunk is asked first and takes nothing: the Allocate that follows still finds
        // the same chunk free.
        EXPECT_EQ(*open.pack->FindFreeChunk(100), 3000u);
        storage::ChunkViewRef chunk = open.pack->Allocate(100);
        ExpectChunk(chunk, 3000, 100);
        EXPECT_EQ(Joined(pack::CheckFreeIndex(*open.pack)), "");
    }
}

// In the first case the file ends at 1000 and 10 bytes are short, so it grows by 16777216. The
// region at 970 is then 30 + 16777216 = 16777246 long, and taking 40 leaves 16777206 at 1010. In
// the last case the shortfall is 16777186; adding 46 gives 16777232, more than the usual step, so
// that becomes the growth and exactly 46 bytes remain.
TEST(AllocateTest, TrailingFreeChunkIsAbsorbedIntoTheGrowth) {
    const struct {
        const char* what;
        uint32_t trailing;  // free chunk at 970, ending the file
        uint32_t request;
        std::vector<FreeOnDisk> after;
        uint64_t fileSize;
    } cases[] = {
        {"too short (worked example)", 30, 40, {{1010, 16777206}}, 16778216},
        {"1 to 45 bytes too long", 60, 40, {{1010, 16777236}}, 1030 + 16777216},
        {"shortfall plus the minimum remainder",
         30,
         16777216,
         {{970 + 16777216, 46}},
         1000 + 16777232},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackBytes bytes;
        bytes.FillTo(970);
        bytes.AddFree(c.trailing);
        bytes.Chain({970});
        OpenPack open(bytes);
        storage::ChunkViewRef chunk = open.pack->Allocate(c.request);
        // The chunk starts at 970, where the free chunk began, not at the old end of the file.
        // Growth extends the trailing chunk instead of leaving it behind as a fragment.
        ExpectChunk(chunk, 970, c.request);
        open.Expect(c.after);
        EXPECT_EQ(open.FileSize(), c.fileSize);
    }
}

// A request of 154 leaves 46 and is served from the chunk, while 155 leaves 45 and is not. An
// exact 200 leaves nothing, which is allowed too.
TEST(AllocateTest, MinimumRemainderBoundary) {
    // The only free chunk, 200 bytes at 1000, is not at the end of the file.
    const struct {
        uint32_t request;
        bool reused;
    } cases[] = {{200, true}, {199, false}, {155, false}, {154, true}, {100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        PackBytes bytes;
        bytes.FillTo(1000);
        bytes.AddFree(200);
        bytes.AddFile(46);
        bytes.Chain({1000});
        OpenPack open(bytes);
        // The search has to agree with what Allocate does next: a value exactly when the chunk is
        // reused, none when the file grows.
        EXPECT_EQ(open.pack->FindFreeChunk(c.request).has_value(), c.reused);
        storage::ChunkViewRef chunk = open.pack->Allocate(c.request);
        if (c.reused) {
            ExpectChunk(chunk, 1000, c.request);
            if (c.request == 200) {
                open.Expect({});
            } else {
                open.Expect({{1000 + c.request, 200 - c.request}});
            }
            EXPECT_EQ(open.FileSize(), 1246u);
        } else {
            ExpectChunk(chunk, 1246, c.request);
            EXPECT_EQ(open.FileSize(), 1246u + 16777216);
            // The growth's remainder goes in front of the chunk that did not fit, which stays
            // whole. For 199 that is 16777017 bytes at 1445, followed by 1000/200.
            open.Expect({{1246 + c.request, 16777216 - c.request}, {1000, 200}});
        }
    }
}

// Below 16777216 the file grows by that step, or by the request plus 46 if this is more: 16777170
// + 46 is exactly the step, and 16777171 + 46 is one byte over. From 16777216 on, the growth is
// the request itself and leaves no remainder.
TEST(AllocateTest, GrowthSizes) {
    const struct {
        uint32_t request;
        uint64_t growth;
    } cases[] = {
        {50, 16777216},       {16777170, 16777216}, {16777171, 16777217},
        {16777215, 16777261}, {16777216, 16777216}, {16777300, 16777300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // The braces matter: with PackBytes() this line would declare a function instead of a
        // pack.
        OpenPack open(PackBytes{});  // header and root only: 78 bytes, no free space
        storage::ChunkViewRef chunk = open.pack->Allocate(c.request);
        ExpectChunk(chunk, 78, c.request);
        EXPECT_EQ(open.FileSize(), 78 + c.growth);
        if (c.growth == c.request) {
            open.Expect({});
        } else {
            open.Expect({{78 + c.request, static_cast<uint32_t>(c.growth - c.request)}});
        }
    }
}

TEST(AllocateTest, ReuseOnlyWithoutFitChangesNothing) {
    OpenPack open(FourFreeChunks({5000, 3000, 1000, 7000}));
    // The local name hides the namespace for ordinary use, but a name before :: is looked up among
    // namespaces and types alone, so pack::FreeIndexPeer below still works.
    pack::PackFile& pack = *open.pack;
    const auto before = fixtures::ReadFile(open.path);
    const std::vector<uint64_t> chain(pack::FreeIndexPeer(pack).freeChain.begin(),
                                      pack::FreeIndexPeer(pack).freeChain.end());
    // auto drops a reference, so this is a copy taken before the call and not a view of the index
    // that would change with it.
    const auto byBegin = pack::FreeIndexPeer(pack).freeByBegin;
    storage::ChunkViewRef none = pack.Allocate(160, true);
    EXPECT_FALSE(none);
    EXPECT_EQ(fixtures::ReadFile(open.path), before);
    EXPECT_EQ(std::vector<uint64_t>(pack::FreeIndexPeer(pack).freeChain.begin(),
                                    pack::FreeIndexPeer(pack).freeChain.end()),
              chain);
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin, byBegin);
    EXPECT_EQ(pack.FirstFreeOffset(), 5000u);
    EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
    // With reuseOnly a fitting chunk is still used.
    ExpectChunk(pack.Allocate(100, true), 3000, 100);
}

// Splitting 1000/300 leaves 200 bytes at 1100, which end at 1300 where the other free chunk
// begins. The two become one chunk of 240, and the chain loses its entry for 1300.
TEST(AllocateTest, SplitRemainderMergesWithFollowingFreeChunks) {
    PackBytes bytes;
    bytes.FillTo(1000);
    bytes.AddFree(300);  // 1000
    bytes.AddFree(40);   // 1300: too short for the request, merges into the remainder
    bytes.AddFile(46);
    bytes.Chain({1300, 1000});
    OpenPack open(bytes);
    storage::ChunkViewRef chunk = open.pack->Allocate(100);
    ExpectChunk(chunk, 1000, 100);
    open.Expect({{1100, 240}});
}

// The second request, 4294967250, plus 46 wraps to exactly 0, so both sides of the wrap are
// covered.
TEST(AllocateTest, NoWrapOfTheRequestPlusMinimumRemainder) {
    // 4294967295 + 46 wraps to 45 in 32 bits, which would wrongly select the 100-byte chunk.
    PackBytes bytes;
    bytes.AddFree(100);
    bytes.AddFile(46);
    bytes.Chain({78});
    OpenPack open(bytes);
    EXPECT_FALSE(open.pack->FindFreeChunk(4294967295u).has_value());
    EXPECT_FALSE(open.pack->FindFreeChunk(4294967250u).has_value());
    EXPECT_FALSE(open.pack->Allocate(4294967295u, true));
    open.Expect({{78, 100}});
}

// A sparse file that ends in a free chunk of nearly 4 GiB.
TEST(AllocateTest, RequestsNearTheChunkLimitAreRefusedBeforeAnyChange) {
    const uint32_t huge = 4294967200u;
    // None of these can be served. The first two would leave 10 and 45 bytes, below the minimum,
    // and the last two are 1 and 95 bytes longer than the chunk. Growth would add a step of
    // 16777216 to a chunk just 95 bytes below the 32-bit limit.
    const uint32_t requests[] = {huge - 10, huge - 45, huge + 1, 4294967295u};
    for (uint32_t request : requests) {
        SCOPED_TRACE(request);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        PackBytes head;
        head.SetFirstFree(78);
        PackBytes prefix;
        // The free chunk's first 16 bytes: length, tag and an 8-byte link to the next free chunk,
        // left at zero to end the chain.
        prefix.bytes.assign(16, 0);
        prefix.Set32(0, huge);
        prefix.Set32(4, pack::kTagFree);
        const uint64_t size = 78 + uint64_t{huge};
        // Just two pieces are written, the header with the root and the free chunk's prefix. The
        // rest of the nearly 4 GiB stays a hole.
        packbytes::WriteSparse(path, size, {{0, head.bytes}, {78, prefix.bytes}});
        pack::PackFile pack(storage::Utf8ToWide(path), true);
        // 94 bytes reach from the header to the end of the free chunk's prefix (78 + 16), so a
        // changed length, tag or link would show.
        const auto start = packbytes::ReadAt(path, 0, 94);
        fixtures::LogCapture log;
        try {
            pack.Allocate(request);
            ADD_FAILURE() << "allocated";
        } catch (const BasicRuntimeError&) {
            ADD_FAILURE() << "a pack error for a size limit";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("more than a chunk length can hold"),
                      std::string::npos)
                << error.what();
        }
        // The refusal is logged exactly once.
        EXPECT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(std::filesystem::file_size(path), size);
        EXPECT_EQ(packbytes::DiskChain(path), (std::vector<FreeOnDisk>{{78, huge}}));
        EXPECT_EQ(packbytes::ReadAt(path, 0, 94), start);
        EXPECT_EQ(std::vector<uint64_t>(pack::FreeIndexPeer(pack).freeChain.begin(),
                                        pack::FreeIndexPeer(pack).freeChain.end()),
                  std::vector<uint64_t>{78});
        EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
    }
}

// The chunks of a file, from their length fields read one by one: true when they tile the file
// exactly. Reads only the 8-byte prefixes, so a sparse file of gigabytes costs nothing.
bool ChunksTileTheFile(const std::string& path, std::string* problem) {
    const uint64_t size = std::filesystem::file_size(path);
    uint64_t at = 0;
    while (at < size) {
        const packbytes::Bytes prefix = packbytes::ReadAt(path, at, 8);
        // A short read means fewer than 8 bytes are left. The loop ends with at below size, and
        // the check after it reports where the chunks stopped.
        if (prefix.size() < 8) break;
        const uint32_t length = pack::ChunkLength(prefix.data());
        // A length below 8 could not cover its own prefix, and 0 would keep the loop at one place
        // for good. Comparing with size - at cannot wrap, since at is below size here.
        if (length < 8 || length > size - at) {
            *problem = "chunk at " + std::to_string(at) + " of length " + std::to_string(length);
            return false;
        }
        at += length;
    }
    if (at != size) *problem = "chunks end at " + std::to_string(at);
    return at == size;
}

// Whatever makes an allocation fail (a full disk, no room for the blocks of a sparse free
// chunk, a grown view that cannot be made), the pack is left as it was: the file's length and
// bytes, the header, the chain on disk and in the index, the storage's length.
TEST(AllocateTest, AFailedAllocationLeavesFileHeaderChainAndStorageAsTheyWere) {
    enum class Layout { kTrailingFree, kNoFree, kFreeInside, kHugeTrailingFree };
    enum class Fault { kDiskFull, kNoRoomForHoles, kGrownViewFails };
    // Large enough to matter, yet growth still fits: 0xF0000000 + 0x1000000 = 0xF1000000 stays
    // within 32 bits. The request therefore gets past the size limit and fails for lack of blocks.
    constexpr uint32_t kHuge = 0xF0000000u;  // a sparse trailing free chunk at 78
    const struct {
        const char* what;
        Layout layout;
        uint32_t request;
        Fault fault;
        uint64_t servedAt;  // where the request lands once there is room
    } cases[] = {
        {"trailing free chunk, disk full", Layout::kTrailingFree, 40, Fault::kDiskFull, 970},
        {"trailing free chunk, no room for its blocks", Layout::kTrailingFree, 40,
         Fault::kNoRoomForHoles, 970},
        {"trailing free chunk, grown view fails", Layout::kTrailingFree, 40, Fault::kGrownViewFails,
         970},
        {"no free chunk, grown view fails", Layout::kNoFree, 40, Fault::kGrownViewFails, 1000},
        {"free chunk reused whole, no room for its blocks", Layout::kFreeInside, 200,
         Fault::kNoRoomForHoles, 1000},
        {"free chunk split, no room for its blocks", Layout::kFreeInside, 100,
         Fault::kNoRoomForHoles, 1000},
        {"sparse free chunk of nearly 4 GiB, no room for its blocks", Layout::kHugeTrailingFree,
         kHuge + 100, Fault::kNoRoomForHoles, 78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        uint64_t size = 0;
        if (c.layout == Layout::kHugeTrailingFree) {
            PackBytes head;
            head.SetFirstFree(78);
            PackBytes prefix;
            prefix.bytes.assign(16, 0);
            prefix.Set32(0, kHuge);
            prefix.Set32(4, pack::kTagFree);
            size = 78 + uint64_t{kHuge};
            packbytes::WriteSparse(path, size, {{0, head.bytes}, {78, prefix.bytes}});
        } else {
            PackBytes bytes;
            if (c.layout == Layout::kTrailingFree) {
                bytes.FillTo(970);
                bytes.AddFree(30);
                bytes.Chain({970});
            } else if (c.layout == Layout::kFreeInside) {
                bytes.FillTo(1000);
                bytes.AddFree(200);
                bytes.AddFile(100);
                bytes.Chain({1000});
            } else {
                bytes.FillTo(1000);
            }
            bytes.WriteTo(path);
            size = bytes.Size();
        }
        // Taken before the pack is opened. 100 bytes cover the header, the root and, in the huge
        // layout, the free chunk's prefix at 78.
        const packbytes::Bytes start = packbytes::ReadAt(path, 0, 100);
        const auto chain = packbytes::DiskChain(path);

        // Declared before pack, which reaches it through a pointer: locals are destroyed in
        // reverse order, so the file system outlives the pack.
        fixtures::FaultFileSystem faults;
        pack::PackFileOptions options;
        options.openStorage = storage::ChunkStorageOver(&faults);
        pack::PackFile pack(storage::Utf8ToWide(path), true, options);
        const std::vector<uint64_t> indexed(pack::FreeIndexPeer(pack).freeChain.begin(),
                                            pack::FreeIndexPeer(pack).freeChain.end());
        // The cast is unchecked and relies on openStorage having made a MappedChunkStorage. It is
        // needed for LiveViewCount below.
        auto& storage = static_cast<storage::MappedChunkStorage&>(pack.Storage());
        switch (c.fault) {
            case Fault::kDiskFull:
                // 1000 spare bytes are far less than the growth of 16777216, so extending the file
                // has to fail.
                faults.SetDiskLimit(static_cast<int64_t>(size) + 1000);
                break;
            case Fault::kNoRoomForHoles:
                faults.FailReservations(fixtures::DiskFullCode());
                break;
            case Fault::kGrownViewFails:
                // The growth remaps the views held, then maps the new one.
                faults.FailMap(faults.counters().maps + storage.LiveViewCount() + 1, ENOMEM);
                break;
        }
        fixtures::LogCapture log;
        try {
            pack.Allocate(c.request);
            ADD_FAILURE() << "allocated";
        } catch (const File::OutOfDiskSpace&) {
            // Both disk faults surface as OutOfDiskSpace and the mapping fault as CannotMapFile,
            // so each handler also checks that the fault was of its kind.
            EXPECT_NE(c.fault, Fault::kGrownViewFails);
        } catch (const File::CannotMapFile& error) {
            EXPECT_EQ(c.fault, Fault::kGrownViewFails);
            EXPECT_NE(std::string(error.what()).find("AllocateSpaceForChunk"), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(std::filesystem::file_size(path), size);
        // The storage reports a length of its own, which has to go back together with the file's.
        EXPECT_EQ(pack.Storage().FileSize(), static_cast<int64_t>(size));
        EXPECT_EQ(packbytes::ReadAt(path, 0, 100), start);
        EXPECT_EQ(packbytes::DiskChain(path), chain);
        EXPECT_EQ(std::vector<uint64_t>(pack::FreeIndexPeer(pack).freeChain.begin(),
                                        pack::FreeIndexPeer(pack).freeChain.end()),
                  indexed);
        EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
        std::string problem;
        EXPECT_TRUE(ChunksTileTheFile(path, &problem)) << problem;
        // The remaining checks read the whole file, and the retry would need real blocks for
        // nearly 4 GiB.
        if (c.layout == Layout::kHugeTrailingFree) continue;
        EXPECT_TRUE(fixtures::ParsesAsChunkSequence(fixtures::ReadFile(path), &problem)) << problem;

        // Once there is room, the same request is served.
        faults.SetDiskLimit(-1);
        faults.FailReservations(0);
        // The retry uses the same open pack, so it also proves that the index in memory is still
        // usable after the failure, not just the file.
        storage::ChunkViewRef chunk = pack.Allocate(c.request);
        ExpectChunk(chunk, c.servedAt, c.request);
        EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
    }
}

// With n = length - trailing, growth is n itself once n reaches 16777216, otherwise the larger of
// 16777216 and n + 46. The region is trailing plus growth and must fit in 32 bits. For length 40
// and trailing 30, n is 10, growth 16777216 and the region 16777246.
TEST(GrowthPlanTest, Limits) {
    const uint32_t max = 4294967295u;
    const struct {
        uint64_t fileSize;
        uint32_t length, trailing;
        bool ok;
        uint32_t growBy, region;
    } cases[] = {
        {78, 50, 0, true, 16777216, 16777216},
        {1000, 40, 30, true, 16777216, 16777246},
        {78, max, 0, true, max, max},
        {78, max - 46, 0, true, max - 46, max - 46},
        {78, max, 100, true, max - 100, max},
        {78, max - 10, max - 20, false, 0, 0},   // n = 10: a whole step on top
        {78, max, max - 16777200, false, 0, 0},  // n + 46 just past a step
        {78, max - 16777216, max - 16777216, true, 16777216, max},
        {0x7FFFFFFFFFFFFF00ull, 50, 0, false, 0, 0},  // the file size itself would overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " with " + std::to_string(c.trailing));
        const pack::GrowthPlan plan = pack::PlanGrowth(c.fileSize, c.length, c.trailing);
        EXPECT_EQ(plan.ok, c.ok) << plan.refusal;
        EXPECT_EQ(plan.refusal.empty(), c.ok);
        if (c.ok) {
            EXPECT_EQ(plan.growBy, c.growBy);
            EXPECT_EQ(plan.regionLength, c.region);
            // The region is either used up exactly or leaves a remainder of at least 46. The sum
            // is made in 64 bits because 4294967295 + 46 would wrap to 45.
            EXPECT_TRUE(plan.regionLength == c.length ||
                        uint64_t{plan.regionLength} >= uint64_t{c.length} + 46);
        }
    }
}

}  // namespace
