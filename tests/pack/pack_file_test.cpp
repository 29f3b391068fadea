#include "pack/pack_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "pack/format.h"
#include "pack/index_check.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/pack_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

using packbytes::PackBytes;

std::vector<uint64_t> ChainOf(const PackFile& pack) {
    return {pack.freeChain.begin(), pack.freeChain.end()};
}

using packbytes::Joined;

void ExpectEmptyPackFile(const std::string& path) {
    ASSERT_EQ(std::filesystem::file_size(path), 16777244u);
    const packbytes::Bytes bytes = packbytes::ReadWholeFile(path);
    std::vector<uint8_t> expected = {
        0x1C, 0x00, 0x00, 0x00, 'V',  'R',  'A',  'C',  0x02, 0x00, 0x00, 0x00,  // header
        0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // root 28
        0x4E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // free 78
        0x32, 0x00, 0x00, 0x00, 'P',  'D',  'I',  'R',  0x01, 0x00, 0x00, 0x00,  // root
        0x00, 0x00, 0x00, 0x00,                                                  // no entries
    };
    expected.insert(expected.end(), 32, 0x00);      // hash
    expected.insert(expected.end(), {0x00, 0x00});  // the empty name
    expected.insert(expected.end(), {0xCE, 0xFF, 0xFF, 0x00, 'F', 'R', 'E', 'E'});
    expected.insert(expected.end(), 8, 0x00);  // end of chain
    ASSERT_EQ(expected.size(), 94u);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(bytes[i], expected[i]) << "byte " << i;
    for (size_t i = expected.size(); i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(PackFileTest, MissingOrEmptyFileBecomesTheEmptyPack) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> prepare;
    } cases[] = {
        {"missing path", [](const std::string&) {}},
        {"zero-byte file", [](const std::string& path) { packbytes::WriteWholeFile(path, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string path = dir.File("Content.vrac");
        c.prepare(path);
        {
            PackFile pack(Utf8ToWide(path), false);
            EXPECT_EQ(pack.RootOffset(), 28u);
            EXPECT_EQ(pack.FirstFreeOffset(), 78u);
            EXPECT_EQ(pack.storage->FileSize(), 16777244);
            // The new pack's one free chunk is listed although the index was not asked for.
            EXPECT_EQ(ChainOf(pack), std::vector<uint64_t>{78});
            EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
        }
        ExpectEmptyPackFile(path);
        // Reopening with the index gives the same single free chunk.
        PackFile again(Utf8ToWide(path), true);
        EXPECT_EQ(ChainOf(again), std::vector<uint64_t>{78});
        EXPECT_EQ(again.freeByBegin.at(78), 16777166u);
    }
}

TEST(PackFileTest, MissingDirectoryFailsWithoutEndlessRetry) {
    fixtures::TempDir dir;
    const std::string path = dir.File("no/such/dir/Content.vrac");
    try {
        PackFile pack(Utf8ToWide(path), false);
        ADD_FAILURE() << "opened";
    } catch (const File::FileNotFound& error) {
        EXPECT_EQ(error.errorCode, 2u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

template <typename Error>
void ExpectConstructionFails(const packbytes::Bytes& bytes,
                             const std::function<void(const Error&)>& check) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    packbytes::WriteWholeFile(path, bytes);
    try {
        PackFile pack(Utf8ToWide(path), true);
        ADD_FAILURE() << "opened";
    } catch (const Error& error) {
        check(error);
    }
    // Nothing is written to a pack that does not open.
    EXPECT_EQ(packbytes::ReadWholeFile(path), bytes);
}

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
        pack.Set32(0, 100000);
        ExpectConstructionFails<File::RunReclamation>(
            pack.bytes, [](const File::RunReclamation& e) { EXPECT_EQ(e.offset, 0u); });
    }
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
        PackBytes pack;
        c.damage(pack);
        ExpectConstructionFails<File::InvalidPackFormat>(
            pack.bytes, [&](const File::InvalidPackFormat& e) { EXPECT_EQ(e.version, c.version); });
    }
}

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
    const uint64_t c = bytes.AddFree(200);
    bytes.AddFile(46);
    // Link order C, A, B: not the file order.
    bytes.Chain({c, a, b});
    bytes.WriteTo(path);

    PackFile pack(Utf8ToWide(path), true);
    EXPECT_EQ(ChainOf(pack), (std::vector<uint64_t>{c, a, b}));
    EXPECT_EQ(pack.freeByBegin.at(a), 100u);
    EXPECT_EQ(*pack.freeByEnd.at(b + 40), b);
    EXPECT_EQ(pack.freeBySize.count(200), 1u);
    EXPECT_TRUE(pack.orderedFreeOffsets.empty());
    EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");

    pack.keepFreeOffsetsOrdered = true;
    pack.BuildFreeIndex();
    EXPECT_EQ(pack.orderedFreeOffsets, (std::set<uint64_t>{a, b, c}));
    EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
}

TEST(PackFileTest, BrokenChainsFailWithTheLinkHoldersOffset) {
    const ChainCase cases[] = {
        {"empty chain",
         [](PackBytes& p) {
             p.AddFree(50);
             return uint64_t{0};
         },
         true},
        {"self loop",
         [](PackBytes& p) {
             const uint64_t x = p.AddFree(50);
             p.Chain({x});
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
             return b;
         },
         false},
        {"first free is the root PDIR",
         [](PackBytes& p) {
             p.AddFree(50);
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
             p.SetNext(x, x + 60);
             return x;
         },
         false},
        {"link to a FREE chunk shorter than its prefix",
         [](PackBytes& p) {
             const uint64_t x = p.AddFree(50);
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
            PackFile pack(Utf8ToWide(path), true);
            EXPECT_TRUE(pack.freeChain.empty());
            EXPECT_EQ(Joined(pack::CheckFreeIndex(pack)), "");
            continue;
        }
        try {
            PackFile pack(Utf8ToWide(path), true);
            ADD_FAILURE() << "opened";
        } catch (const File::RunReclamation& error) {
            EXPECT_EQ(error.offset, expected);
        }
        // Without the index the same pack opens; the walk fails when asked for.
        PackFile pack(Utf8ToWide(path), false);
        EXPECT_THROW(pack.BuildFreeIndex(), File::RunReclamation);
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
        PackFile pack(Utf8ToWide(path), false);
        pack.SetRootOffset(0x0102030405060708ull);
        pack.SetFirstFreeOffset(78);
        pack.FlushHeader();
        EXPECT_EQ(pack.RootOffset(), 0x0102030405060708ull);
    }
    const auto header = packbytes::ReadAt(path, 12, 16);
    EXPECT_EQ(bytes::Load64(header.data()), 0x0102030405060708ull);
    EXPECT_EQ(bytes::Load64(header.data() + 8), 78u);
}

}  // namespace
