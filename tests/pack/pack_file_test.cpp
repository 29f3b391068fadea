/*
 * Constructs PackFile objects over prepared files and checks which are created, recreated, refused
 * or opened untouched, and what the free index then holds. Most tests write an image into a
 * temporary directory, construct the pack, and compare either the index in memory or the bytes on
 * disk. Where a fault or a count of calls is needed, the storage is opened over a FaultFileSystem
 * through the options, which must be armed before construction because creation happens inside the
 * constructor. FreeIndexPeer gives the tests access to the index's containers. Bytes are compared
 * on disk after the pack's scope has ended.
 */
#include "pack/pack_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pack/format.h"
#include "pack/index_check.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/free_index_peer.h"
#include "tests/support/pack_bytes.h"
#include "tests/support/system_codes.h"
#include "tests/support/temp_dir.h"

namespace {

using packbytes::PackBytes;

// Copies the chain in link order, so it can be compared with a plain vector. The two ends come
// from two temporary peers and still form one range, because a peer refers to the pack's own
// containers and does not copy them.
std::vector<uint64_t> ChainOf(const pack::PackFile& pack) {
    return {pack::FreeIndexPeer(pack).freeChain.begin(), pack::FreeIndexPeer(pack).freeChain.end()};
}

using packbytes::Joined;

// Compares a file byte for byte with a newly created pack. An ASSERT in here ends just this
// helper, and the calling test goes on with its next case.
void ExpectEmptyPackFile(const std::string& path) {
    // 28 bytes of header and 16777216 bytes of growth. The growth holds the 50-byte root and one
    // free chunk for the remainder.
    ASSERT_EQ(std::filesystem::file_size(path), 16777244u);
    const packbytes::Bytes bytes = fixtures::ReadFile(path);
    std::vector<uint8_t> expected = {
        0x1C, 0x00, 0x00, 0x00, 'V',  'R',  'A',  'C',  0x02, 0x00, 0x00, 0x00,  // header
        0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // root 28
        0x4E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // free 78
        0x32, 0x00, 0x00, 0x00, 'P',  'D',  'I',  'R',  0x01, 0x00, 0x00, 0x00,  // root
        0x00, 0x00, 0x00, 0x00,                                                  // no entries
    };
    // A new root is stored with 32 zero bytes as its hash, not with the digest of empty input.
    expected.insert(expected.end(), 32, 0x00);      // hash
    expected.insert(expected.end(), {0x00, 0x00});  // the empty name
    // The free chunk's length, lowest byte first: 0x00FFFFCE is 16777166, which is 16777216 less
    // the 50 bytes of the root. Starting at 78, it ends exactly at the end of the file.
    expected.insert(expected.end(), {0xCE, 0xFF, 0xFF, 0x00, 'F', 'R', 'E', 'E'});
    expected.insert(expected.end(), 8, 0x00);  // end of chain
    ASSERT_EQ(expected.size(), 94u);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(bytes[i], expected[i]) << "byte " << i;
    // The inside of the free chunk must be zero as well. ASSERT stops at the first differing byte,
    // where EXPECT could report millions.
    for (size_t i = expected.size(); i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(PackFileTest, MissingOrEmptyFileBecomesTheEmptyPack) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> prepare;
    } cases[] = {
        {"missing path", [](const std::string&) {}},
        {"zero-byte file", [](const std::string& path) { fixtures::WriteFile(path, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        c.prepare(path);
        {
            // The second argument says whether to build the free index on opening. This case
            // passes false and still finds the index filled, because creating the pack fills it.
            pack::PackFile pack(storage::Utf8ToWide(path), false);
            EXPECT_EQ(pack.RootOffset(), 28u);
            EXPECT_EQ(pack.FirstFreeOffset(), 78u);
            EXPECT_EQ(pack.Storage().FileSize(), 16777244);
            // The new pack's one free chunk is listed although the index was not asked for.
            EXPECT_EQ(ChainOf(pack), std::vector<uint64_t>{78});
            EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
        }
        // The pack was closed at the end of the scope above, so this reads the file without a
        // mapping still open on it.
        ExpectEmptyPackFile(path);
        // Reopening with the index gives the same single free chunk.
        pack::PackFile again(storage::Utf8ToWide(path), true);
        EXPECT_EQ(ChainOf(again), std::vector<uint64_t>{78});
        // freeByBegin maps a chunk's start to its length: 16777244 - 78.
        EXPECT_EQ(pack::FreeIndexPeer(again).freeByBegin.at(78), 16777166u);
    }
}

// A creation that fails, wherever it fails, leaves an empty file behind (which the next run
// creates afresh) and ends the construction with the fault's own error.
TEST(PackFileTest, FailedCreationLeavesAnEmptyFileThatALaterRunCreates) {
    // One way for the creation to fail. An empty error text means that the message is not
    // compared, and failing with some std::exception is enough.
    struct Fault {
        std::string what;
        std::function<void(fixtures::FaultFileSystem&)> arm;
        std::string error;  // what() of the error the construction ends with
    };
    std::vector<Fault> faults = {
        {"disk full at the header's growth",
         [](fixtures::FaultFileSystem& f) { f.FailGrow(1, fixtures::DiskFullCode()); },
         "Not enough space on the disk"},
        {"disk full at the free tail's growth",
         [](fixtures::FaultFileSystem& f) { f.FailGrow(2, fixtures::DiskFullCode()); },
         "Not enough space on the disk"},
        {"room for the header only", [](fixtures::FaultFileSystem& f) { f.SetDiskLimit(28); },
         "Not enough space on the disk"},
        {"the free tail's growth fails otherwise",
         [](fixtures::FaultFileSystem& f) { f.FailGrow(2, EIO); },
         "Unable to CreateFileMapping in MapFile.. Error Code: " + std::to_string(EIO) +
             " Offset: 0 Size: 16777244"},
    };
    // The creation's own mappings and write-backs: those of a whole construction less those
    // of opening the finished pack.
    uint64_t maps = 0;
    uint64_t flushes = 0;
    {
        fixtures::TempDir dir;
        const std::wstring path = storage::Utf8ToWide(dir.File("Content.vrac"));
        // Two file systems keep two sets of counters. The first construction finds no file and
        // creates one, the second must come after it and finds the file complete, so subtracting
        // leaves the calls that creation alone makes.
        fixtures::FaultFileSystem creating;
        fixtures::FaultFileSystem opening;
        pack::PackFileOptions options;
        options.openStorage = storage::ChunkStorageOver(&creating);
        { pack::PackFile created(path, false, options); }
        options.openStorage = storage::ChunkStorageOver(&opening);
        { pack::PackFile opened(path, false, options); }
        maps = creating.counters().maps - opening.counters().maps;
        flushes = creating.counters().flushes - opening.counters().flushes;
    }
    // With a count of zero the loops below would add no faults, and the test would pass without
    // having tried them.
    ASSERT_GT(maps, 0u);
    ASSERT_GT(flushes, 0u);
    // One fault for each mapping the creation makes, so that no step between two mappings is left
    // out. Counting from 1 matches the way FailMap numbers the calls.
    for (uint64_t k = 1; k <= maps; ++k) {
        faults.push_back({"mapping " + std::to_string(k) + " fails",
                          [k](fixtures::FaultFileSystem& f) { f.FailMap(k, EIO); }, ""});
    }
    // An error thrown straight out of a write-back: the run ends there, after that write.
    for (uint64_t k = 1; k <= flushes; ++k) {
        faults.push_back({"error after write-back " + std::to_string(k),
                          [k](fixtures::FaultFileSystem& f) {
                              // The callback runs once write-back k is done, so what that write
                              // covered has already reached the file when the error leaves the
                              // constructor.
                              f.CallAfterFlush(k, [] { throw std::runtime_error("stopped"); });
                          },
                          "stopped"});
    }
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        fixtures::FaultFileSystem faulty;
        // Has to happen before the pack is constructed, since the whole creation runs in its
        // constructor.
        fault.arm(faulty);
        pack::PackFileOptions options;
        options.openStorage = storage::ChunkStorageOver(&faulty);
        try {
            pack::PackFile pack(storage::Utf8ToWide(path), false, options);
            ADD_FAILURE() << "created";
        } catch (const std::exception& error) {
            if (!fault.error.empty()) {
                EXPECT_EQ(std::string(error.what()), fault.error);
            }
        }
        // Checked with ASSERT because file_size would throw on a missing path and end the whole
        // test.
        ASSERT_TRUE(std::filesystem::exists(path));
        // Zero length is the state that the next run treats like a missing file. Bytes left over
        // here would have to be recognised as an unfinished creation first.
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        {
            // No options here, so this run goes through the ordinary storage without a fault and
            // has to finish what the failed one could not.
            pack::PackFile later(storage::Utf8ToWide(path), false);
            EXPECT_EQ(ChainOf(later), std::vector<uint64_t>{78});
        }
        ExpectEmptyPackFile(path);
    }
}

// The 28 bytes of header plus a growth of 16777216.
constexpr uint64_t kFreshPackSize = 16777244;

// Lays out a header from free values, so the cases can make wrong ones too: length at 0, tag at 4
// and version at 8 with four bytes each, then root at 12 and first free chunk at 20 with eight
// bytes each.
packbytes::Bytes HeaderBytes(uint32_t length, uint32_t tag, uint32_t version, uint64_t root,
                             uint64_t firstFree) {
    packbytes::Bytes header(28, 0);
    bytes::Store32(header.data(), length);
    bytes::Store32(header.data() + 4, tag);
    bytes::Store32(header.data() + 8, version);
    bytes::Store64(header.data() + 12, root);
    bytes::Store64(header.data() + 20, firstFree);
    return header;
}

// A header with the right length, tag and version. An offset of 0 means that it names no root or
// no free chunk yet.
packbytes::Bytes NewHeader(uint64_t root, uint64_t firstFree) {
    return HeaderBytes(28, pack::kTagVrac, 2, root, firstFree);
}

// Just the first 16 bytes of a free chunk, ending the chain. The body needs no bytes of its own,
// as whatever an image does not list is zero.
packbytes::Bytes FreePrefix(uint32_t length) {
    packbytes::Bytes prefix(16, 0);
    pack::WriteFreePrefix(prefix.data(), length, 0);
    return prefix;
}

// A directory chunk without entries. With an empty name it takes 50 bytes, which is why the free
// tail in the images begins at 28 + 50 = 78.
packbytes::Bytes Directory(const std::u16string& name) {
    packbytes::Bytes chunk(pack::DirectoryChunkSize(name.c_str(), 0), 0);
    pack::BuildDirectoryChunk(chunk.data(), name.c_str(), {});
    return chunk;
}

// A file described by its size and the few places where it is not zero, each given as offset and
// bytes. This keeps images of 16 MiB short to write down.
struct ImageCase {
    const char* what;
    uint64_t size;
    std::vector<std::pair<uint64_t, packbytes::Bytes>> pieces;  // the rest is zero
};

// What an interrupted creation leaves behind, at each of its writes, through a process that
// was killed (everything written so far) or a power loss (only what was flushed).
TEST(PackFileTest, UnfinishedNewPackIsCreatedAfresh) {
    // The rows follow the creation's progress. The growth is one free chunk of 16777216 at 28,
    // which is split into 50 bytes for the root and 16777166 at 78. The root then replaces the
    // 50-byte chunk, and the header names it last. Rows out of that order stand for a power loss
    // that kept a later write and lost an earlier one.
    const ImageCase cases[] = {
        {"28 zero bytes", 28, {}},
        {"the header, naming nothing", 28, {{0, NewHeader(0, 0)}}},
        {"a header cut short before its version",
         28,
         {{0, HeaderBytes(28, pack::kTagVrac, 0, 0, 0)}}},
        {"the header and the grown tail", kFreshPackSize, {{0, NewHeader(0, 0)}}},
        {"a zero header and the growth's free chunk", kFreshPackSize, {{28, FreePrefix(16777216)}}},
        {"the header and the growth's free chunk",
         kFreshPackSize,
         {{0, NewHeader(0, 0)}, {28, FreePrefix(16777216)}}},
        {"the free tail split off",
         kFreshPackSize,
         {{0, NewHeader(0, 0)}, {28, FreePrefix(16777216)}, {78, FreePrefix(16777166)}}},
        {"the root's space cut out and the tail named",
         kFreshPackSize,
         {{0, NewHeader(0, 78)}, {28, FreePrefix(50)}, {78, FreePrefix(16777166)}}},
        {"the root written but not yet named",
         kFreshPackSize,
         {{0, NewHeader(0, 78)}, {28, Directory(u"")}, {78, FreePrefix(16777166)}}},
        {"a root named before it was written",
         kFreshPackSize,
         {{0, NewHeader(28, 78)}, {28, FreePrefix(50)}, {78, FreePrefix(16777166)}}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        packbytes::WriteSparse(path, c.size, c.pieces);
        try {
            pack::PackFile pack(storage::Utf8ToWide(path), false);
            // A leftover that was merely opened would keep its root offset of 0 in most rows.
            // Having 28 here shows that the creation was run again.
            EXPECT_EQ(pack.RootOffset(), 28u);
            EXPECT_EQ(ChainOf(pack), std::vector<uint64_t>{78});
            EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not created afresh: " << error.what();
            // Without a created pack the byte comparison below has nothing to say, so the loop
            // moves on to the next image.
            continue;
        }
        ExpectEmptyPackFile(path);
    }
}

// Whatever may hold more than an unfinished creation is opened as it is, and not one byte of
// it changes: a file longer than a new pack, a byte the creation never writes, a named root.
TEST(PackFileTest, FileThatMayHoldMoreThanAnUnfinishedNewPackIsNotRecreated) {
    struct Case {
        ImageCase image;
        bool invalid;  // the open ends with File::InvalidPackFormat; otherwise it succeeds
    };
    // Whether a row opens depends on its header alone. Those with the right length, tag and
    // version open even if they name no root or their free chain is odd, because the index is not
    // asked for. Zeroed headers, version 3 and length 27 are refused.
    const Case cases[] = {
        {{"zeros one byte longer than a new pack", kFreshPackSize + 1, {}}, true},
        {{"a zero header on a longer file", kFreshPackSize + 4096, {{28, FreePrefix(16777216)}}},
         true},
        {{"a zero header and one byte of content", kFreshPackSize, {{5000, {0x41}}}}, true},
        {{"a header naming nothing and one byte of content",
          kFreshPackSize,
          {{0, NewHeader(0, 0)}, {kFreshPackSize - 1, {0x01}}}},
         false},
        {{"a header naming nothing and a named directory",
          kFreshPackSize,
          {{0, NewHeader(0, 0)}, {28, Directory(u"a")}}},
         false},
        {{"a free chain the creation does not make",
          kFreshPackSize,
          {{0, NewHeader(0, 78)}, {28, Directory(u"")}, {78, FreePrefix(1000)}}},
         false},
        {{"version 3", 28, {{0, HeaderBytes(28, pack::kTagVrac, 3, 0, 0)}}}, true},
        {{"a header of another length", 28, {{0, HeaderBytes(27, pack::kTagVrac, 2, 0, 0)}}}, true},
        {{"a finished new pack",
          kFreshPackSize,
          {{0, NewHeader(28, 78)}, {28, Directory(u"")}, {78, FreePrefix(16777166)}}},
         false},
        {{"a compacted new pack", 78, {{0, NewHeader(28, 0)}, {28, Directory(u"")}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        packbytes::WriteSparse(path, c.image.size, c.image.pieces);
        // Read before the pack is constructed, as the constructor is what might rewrite the file.
        const packbytes::Bytes before = fixtures::ReadFile(path);
        fixtures::FaultFileSystem counting;
        pack::PackFileOptions options;
        options.openStorage = storage::ChunkStorageOver(&counting);
        try {
            pack::PackFile pack(storage::Utf8ToWide(path), false, options);
            // Reached when the constructor returned, while the check in the handler is reached
            // when it threw. One of the two runs for each row, and an error of another type leaves
            // the test as a failure.
            EXPECT_FALSE(c.invalid) << "opened";
        } catch (const File::InvalidPackFormat&) {
            EXPECT_TRUE(c.invalid) << "refused";
        }
        // The byte comparison alone would miss a write that puts the same bytes back, or a file
        // grown and cut again. The counters show that no resize and no write-back was made at all.
        EXPECT_EQ(counting.counters().grows, 0u);
        EXPECT_EQ(counting.counters().truncates, 0u);
        EXPECT_EQ(counting.counters().flushes, 0u);
        EXPECT_TRUE(fixtures::ReadFile(path) == before) << "the file changed";
    }
}

TEST(PackFileTest, MissingDirectoryFailsWithoutEndlessRetry) {
    fixtures::TempDir dir;
    // The constructor creates a missing file but not the directories above it, so this path cannot
    // be opened however often it is tried.
    const std::string path = dir.File("no/such/dir/Content.vrac");
    try {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        ADD_FAILURE() << "opened";
    } catch (const File::FileNotFound& error) {
#ifdef _WIN32
        EXPECT_EQ(error.errorCode, 3u);  // ERROR_PATH_NOT_FOUND: the directory is missing
#else
        // ENOENT, which POSIX systems give for a missing directory and a missing file alike.
        // Windows has separate codes for the two.
        EXPECT_EQ(error.errorCode, 2u);
#endif
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Error cannot be deduced from a lambda, so callers name it. An exception of another type is not
// caught here and fails the calling test.
template <typename Error>
void ExpectConstructionFails(const packbytes::Bytes& bytes,
                             const std::function<void(const Error&)>& check) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    fixtures::WriteFile(path, bytes);
    try {
        // The index is asked for, so both the header check and the walk along the free chain could
        // refuse the pack.
        pack::PackFile pack(storage::Utf8ToWide(path), true);
        ADD_FAILURE() << "opened";
    } catch (const Error& error) {
        check(error);
    }
    // Nothing is written to a pack that does not open.
    EXPECT_EQ(fixtures::ReadFile(path), bytes);
}

// Two errors are told apart. If the first chunk does not fit in the file, RunReclamation carries
// its offset 0. If it fits but is no header of the supported kind, InvalidPackFormat is thrown.
TEST(PackFileTest, HeaderValidation) {
    {
        SCOPED_TRACE("5-byte file");
        ExpectConstructionFails<File::RunReclamation>(
            packbytes::Bytes{1, 2, 3, 4, 5},
            [](const File::RunReclamation& e) { EXPECT_EQ(e.offset, 0u); });
    }
    {
        SCOPED_TRACE("header length beyond the file");
        PackBytes pack;
        // The length field claims 100000 bytes, more than the file has. Tag and version stay
        // right, so the length alone causes the error.
        pack.Set32(0, 100000);
        ExpectConstructionFails<File::RunReclamation>(
            pack.bytes, [](const File::RunReclamation& e) { EXPECT_EQ(e.offset, 0u); });
    }
    // The last member is the version the error must carry: the stored one when length and tag are
    // right, such as 3 in the row for version 3, and 0 when the chunk is refused before its
    // version counts.
    const struct {
        const char* what;
        std::function<void(PackBytes&)> damage;
        uint32_t version;
    } cases[] = {
        {"PDIR first chunk", [](PackBytes& p) { p.Set32(4, pack::kTagPdir); }, 0},
        {"FREE first chunk", [](PackBytes& p) { p.Set32(4, pack::kTagFree); }, 0},
        {"header length 29", [](PackBytes& p) { p.Set32(0, 29); }, 0},
        {"header length 27", [](PackBytes& p) { p.Set32(0, 27); }, 0},
        // A first chunk too short for its own prefix, or of no bytes at all (a zeroed header).
        {"header length 5", [](PackBytes& p) { p.Set32(0, 5); }, 0},
        {"header length 0", [](PackBytes& p) { p.Set32(0, 0); }, 0},
        {"zeroed header",
         [](PackBytes& p) {
             p.Set32(0, 0);
             p.Set32(4, 0);
             p.Set32(8, 0);
         },
         0},
        {"version 3", [](PackBytes& p) { p.Set32(8, 3); }, 3},
        {"version 1", [](PackBytes& p) { p.Set32(8, 1); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pack is built anew for each row, so the one damaged field is the sole difference
        // from a pack that opens.
        PackBytes pack;
        c.damage(pack);
        ExpectConstructionFails<File::InvalidPackFormat>(
            pack.bytes, [&](const File::InvalidPackFormat& e) { EXPECT_EQ(e.version, c.version); });
    }
}

// A pack with a given free chain. The offset an error carries is that of the chunk holding the bad
// link, not the link's target, and it is 0 when the header holds it.
struct ChainCase {
    const char* what;
    // Builds the pack; returns the offset the error must carry (unused when ok).
    std::function<uint64_t(PackBytes&)> build;
    bool ok;
};

TEST(PackFileTest, BuildFreeIndexFollowsTheChain) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    PackBytes bytes;
    const uint64_t a = bytes.AddFree(100);
    bytes.AddFile(60);
    const uint64_t b = bytes.AddFree(40);
    // This chunk begins right where b ends. The walk still has to list them as two, since it takes
    // the chunks as they are linked and joins nothing.
    const uint64_t c = bytes.AddFree(200);
    bytes.AddFile(46);
    // Link order C, A, B: not the file order.
    bytes.Chain({c, a, b});
    bytes.WriteTo(path);

    pack::PackFile pack(storage::Utf8ToWide(path), true);
    EXPECT_EQ(ChainOf(pack), (std::vector<uint64_t>{c, a, b}));
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeByBegin.at(a), 100u);
    // freeByEnd is keyed by the offset just behind a chunk, b + 40 for the 40-byte one, and its
    // value has to be dereferenced to reach the chunk's start.
    EXPECT_EQ(*pack::FreeIndexPeer(pack).freeByEnd.at(b + 40), b);
    EXPECT_EQ(pack::FreeIndexPeer(pack).freeBySize.count(200), 1u);
    // The set of sorted offsets stays empty as long as keepFreeOffsetsOrdered is off.
    EXPECT_TRUE(pack::FreeIndexPeer(pack).orderedFreeOffsets.empty());
    EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");

    // The flag has to be set before the walk is repeated, because the walk is what fills the set.
    pack::FreeIndexPeer(pack).keepFreeOffsetsOrdered = true;
    pack.BuildFreeIndex();
    // The set holds the offsets in file order, a, b, c, whereas the chain keeps its link order c,
    // a, b.
    EXPECT_EQ(pack::FreeIndexPeer(pack).orderedFreeOffsets, (std::set<uint64_t>{a, b, c}));
    EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
}

TEST(PackFileTest, BrokenChainsFailWithTheLinkHoldersOffset) {
    const ChainCase cases[] = {
        {"empty chain",
         [](PackBytes& p) {
             // The free chunk exists but nothing links to it, so the header names no first free
             // chunk. Opening accepts that: the index is built from the chain and not by searching
             // the file for free chunks.
             p.AddFree(50);
             return uint64_t{0};
         },
         true},
        {"self loop",
         [](PackBytes& p) {
             const uint64_t x = p.AddFree(50);
             p.Chain({x});
             // Comes after Chain, so that it replaces the link Chain has set.
             p.SetNext(x, x);
             return x;
         },
         false},
        {"loop A -> B -> A closes at B",
         [](PackBytes& p) {
             const uint64_t a = p.AddFree(50);
             const uint64_t b = p.AddFree(50);
             p.Chain({a, b});
             p.SetNext(b, a);
             // A's link to B is in order. The loop closes with B's link back to A, a chunk already
             // visited, so B is the one to report.
             return b;
         },
         false},
        {"first free is the root PDIR",
         [](PackBytes& p) {
             p.AddFree(50);
             // Offset 28 is a real chunk, but a directory. The header holds this link, hence the
             // expected offset 0.
             p.SetFirstFree(28);
             return uint64_t{0};
         },
         false},
        {"first free past the end",
         [](PackBytes& p) {
             p.AddFree(50);
             p.SetFirstFree(100000);
             return uint64_t{0};
         },
         false},
        {"link to a FILE",
         [](PackBytes& p) {
             const uint64_t x = p.AddFree(50);
             const uint64_t file = p.AddFile(46);
             p.Chain({x});
             p.SetNext(x, file);
             return x;
         },
         false},
        {"link into the middle of a chunk",
         [](PackBytes& p) {
             const uint64_t x = p.AddFree(50);
             p.AddFile(100);
             p.Chain({x});
             // x is 50 bytes long, so the file chunk begins at x + 50 and this link points 10
             // bytes into it, where no chunk starts.
             p.SetNext(x, x + 60);
             return x;
         },
         false},
        {"link to a FREE chunk shorter than its prefix",
         [](PackBytes& p) {
             const uint64_t x = p.AddFree(50);
             // Eight bytes hold length and tag but not the link behind them. The file chunk that
             // follows keeps those bytes readable, so the link must be refused for the chunk's own
             // length and not for the end of the file.
             const uint64_t tiny = p.AddRaw(8, "FREE");
             p.AddFile(46);
             p.Chain({x});
             p.SetNext(x, tiny);
             return x;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        PackBytes bytes;
        const uint64_t expected = c.build(bytes);
        bytes.WriteTo(path);
        if (c.ok) {
            pack::PackFile pack(storage::Utf8ToWide(path), true);
            EXPECT_TRUE(pack::FreeIndexPeer(pack).freeChain.empty());
            EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
            // The good chain has no error to compare, and the part below expects the walk to fail.
            continue;
        }
        try {
            pack::PackFile pack(storage::Utf8ToWide(path), true);
            ADD_FAILURE() << "opened";
        } catch (const File::RunReclamation& error) {
            EXPECT_EQ(error.offset, expected);
        }
        // Without the index the same pack opens; the walk fails when asked for.
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        // The walk throws the same error type when it is started by hand, so a caller that puts
        // off the index has to expect it here instead of at construction.
        EXPECT_THROW(pack.BuildFreeIndex(), File::RunReclamation);
        // After a failed walk the index does not match the pack, and CheckFreeIndex says so. It
        // must not be used as if it were complete.
        EXPECT_FALSE(pack::CheckFreeIndex(pack).empty());
    }
}

TEST(PackFileTest, HeaderAccessWritesTheMappedHeader) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    PackBytes bytes;
    bytes.AddFree(50);
    bytes.WriteTo(path);
    {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        // Eight different bytes, so a swapped byte order or a value cut to 32 bits would show. It
        // is no real chunk offset, and the setter stores it without checking.
        pack.SetRootOffset(0x0102030405060708ull);
        pack.SetFirstFreeOffset(78);
        pack.FlushHeader();
        EXPECT_EQ(pack.RootOffset(), 0x0102030405060708ull);
    }
    // Read from the file after the pack is closed: 16 bytes from offset 12, which are the root
    // offset followed by the first free offset.
    const auto header = packbytes::ReadAt(path, 12, 16);
    EXPECT_EQ(bytes::Load64(header.data()), 0x0102030405060708ull);
    EXPECT_EQ(bytes::Load64(header.data() + 8), 78u);
}

}  // namespace
