/*
 * Checks the byte-level rules of the pack format: how names are hashed, how directory chunks are
 * built, parsed and patched, how stored names are read, and how free prefixes and content hashes
 * come out. Tables of literal expectations carry most of the checks, and the hash is also compared
 * with a second implementation written here. Build and DirectoryWithOffsets make the directory
 * chunks that the builder and offset tests then read back through the parser or by raw loads.
 * Several rows use sizes that would wrap in 32 bits, so the parsers are held to arithmetic that
 * cannot overflow.
 */
#include "pack/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/errors.h"

namespace {

using pack::EntryNameHash;

// MurmurHash2 read byte by byte, straight from its definition: a cross-check for the
// hash's 32-bit loads and tail step.
uint32_t ReferenceMurmur2(const std::vector<uint8_t>& data) {
    const uint32_t m = 0x5bd1e995;
    // The hash starts from the byte count alone, which amounts to a seed of 0. Empty input
    // therefore stays 0 through the final mixing, matching the 0x00000000 rows of the worked
    // values.
    uint32_t h = static_cast<uint32_t>(data.size());
    size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) {
        // Each byte is widened before its shift. A plain uint8_t would be promoted to signed int,
        // and a byte of 0x80 or more shifted by 24 would reach the sign bit.
        uint32_t k = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                     static_cast<uint32_t>(data[i + 2]) << 16 |
                     static_cast<uint32_t>(data[i + 3]) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    // Zero to three bytes are left here, and the cases fall through so that the higher bytes are
    // mixed in first. The multiply sits in case 1 because it runs once for a non-empty tail and
    // not at all when nothing is left. UTF-16 input has an even byte count, so the tests below
    // reach only the tails of 0 and 2 bytes.
    switch (data.size() - i) {
        case 3:
            h ^= static_cast<uint32_t>(data[i + 2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[i + 1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[i];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Writes the low byte of each unit first, whatever the byte order of the host, so the reference
// hash sees the same bytes on any machine.
std::vector<uint8_t> Utf16LeBytes(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t unit : text) {
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return out;
}

// Only the part before the first '/' or '\\' counts, and ASCII case does not. "Data", "data/x.dat"
// and "Data\\y" therefore share one value, while a name that begins with a separator has an empty
// first component and hashes to 0 like "".
TEST(EntryNameHashTest, WorkedValuesAndSeparators) {
    const struct {
        std::u16string name;
        uint32_t hash;
    } cases[] = {
        {u"", 0x00000000},        {u"a", 0x86B7B9F4},    {u"abc", 0x1D57A586},
        {u"Data", 0x630EE610},    {u"data", 0x630EE610}, {u"data/x.dat", 0x630EE610},
        {u"Data\\y", 0x630EE610}, {u"a/b", 0x86B7B9F4},  {u"A\\c", 0x86B7B9F4},
        {u"A", 0x86B7B9F4},       {u"/x", 0x00000000},   {u"\\", 0x00000000},
    };
    for (const auto& c : cases) {
        // The label narrows each unit to a char. It only identifies the row in a failure message,
        // so losing high bits does no harm.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(EntryNameHash(c.name), c.hash);
        // The same name is passed as a string object and as a zero-terminated pointer, because
        // both forms of call must give one result.
        EXPECT_EQ(EntryNameHash(c.name.c_str()), c.hash);
    }
}

TEST(EntryNameHashTest, LowerCasingIsThatOfTheCLocaleOnly) {
    // Without the lower-casing step "Data" would hash to this value.
    EXPECT_EQ(ReferenceMurmur2(Utf16LeBytes(u"Data")), 0xF7EC91FFu);
    EXPECT_NE(EntryNameHash(u"Data"), 0xF7EC91FFu);

    const struct {
        std::u16string first, second;
        bool equal;
    } pairs[] = {
        {u"\u00C9", u"\u00E9", false},  // É and é: non-ASCII letters are not folded
        {u"Z", u"z", true},
        {u"@", u"`", false},  // 0x40 and 0x60 lie just outside A..Z
        {u"[", u"{", false},  // 0x5B and 0x7B
        {u"\u0130", u"i", false},
        {u"MiXeD.DAT", u"mixed.dat", true},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.first.begin(), p.first.end()));
        // Compares equality of the two hashes with the expected flag rather than with literal
        // values. The false rows rely on these particular names not colliding, which is settled
        // once because the hash is deterministic.
        EXPECT_EQ(EntryNameHash(p.first) == EntryNameHash(p.second), p.equal);
    }
}

TEST(EntryNameHashTest, AgreesWithByteWiseMurmurForAnyLength) {
    // A fixed seed makes mt19937 yield the same names on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::u16string name;
        // Lengths run from 0 to 18 units. An odd count leaves a two-byte tail after the 32-bit
        // loads, an even count leaves none, so both paths are exercised.
        const size_t length = random() % 19;
        for (size_t i = 0; i < length; ++i) {
            char16_t unit;
            do {
                // The modulus and the added 1 give 1 to 0xFFFF, never a zero unit. Separators and
                // capitals are drawn again because EntryNameHash would cut or fold them while the
                // reference hashes the raw bytes, and the two would then rightly differ.
                unit = static_cast<char16_t>(random() % 0xFFFF + 1);
            } while (unit == u'/' || unit == u'\\' || (unit >= u'A' && unit <= u'Z'));
            name.push_back(unit);
        }
        SCOPED_TRACE(length);
        EXPECT_EQ(EntryNameHash(name), ReferenceMurmur2(Utf16LeBytes(name)));
    }
}

// The size is 48 fixed bytes, two bytes for each name unit and for the terminator, and 12 bytes
// per child. For "abc" with three children that is 48 + 2 * 4 + 36 = 92; for "x/y" only "x" is
// stored, giving 48 + 4 + 36 = 88.
TEST(FormatTest, FirstComponentLengthAndDirectorySize) {
    const struct {
        std::u16string name;
        size_t units;
        uint64_t sizeWithThreeChildren;
    } cases[] = {
        {u"", 0, 86}, {u"abc", 3, 92}, {u"x/y", 1, 88}, {u"x\\y", 1, 88}, {u"/x", 0, 86},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(pack::FirstComponentLength(c.name.c_str()), c.units);
        EXPECT_EQ(pack::DirectoryChunkSize(c.name.c_str(), 3), c.sizeWithThreeChildren);
    }
    EXPECT_EQ(pack::DirectoryChunkSize(u"", 0), 50u);
}

// The result is 8 bytes longer than the chunk, and those bytes keep the 0xAA filler. Callers must
// take the chunk's length from its first four bytes and not from the vector's size.
std::vector<uint8_t> Build(const std::u16string& name,
                           const std::vector<pack::DirectoryChild>& children) {
    // Pre-filled so that a field the builder leaves unwritten shows up.
    std::vector<uint8_t> chunk(pack::DirectoryChunkSize(name.c_str(), children.size()) + 8, 0xAA);
    pack::BuildDirectoryChunk(chunk.data(), name.c_str(), children);
    return chunk;
}

TEST(BuildDirectoryChunkTest, StoresOnlyTheFirstComponent) {
    const auto chunk = Build(u"x/y", {});
    // 48 fixed bytes plus "x" and its terminator at two bytes each. The stored name length below
    // counts the terminator too, hence 2 for a one-letter name.
    EXPECT_EQ(bytes::Load32(chunk.data()), 52u);
    EXPECT_EQ(pack::ChunkTag(chunk.data()), pack::kTagPdir);
    EXPECT_EQ(bytes::Load32(chunk.data() + pack::directory_chunk::kNameLength), 2u);
    EXPECT_EQ(bytes::Load32(chunk.data() + pack::directory_chunk::kEntryCount), 0u);
    EXPECT_EQ(bytes::Load16(chunk.data() + 48), u'x');
    EXPECT_EQ(bytes::Load16(chunk.data() + 50), 0u);
    EXPECT_EQ(chunk[52], 0xAA) << "nothing written past the chunk";
}

TEST(BuildDirectoryChunkTest, NoChildrenGivesBareChunkWithZeroHash) {
    const struct {
        std::u16string name;
        uint32_t length;
    } cases[] = {{u"", 50}, {u"abc", 56}, {u"dir\\sub", 56}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        const auto chunk = Build(c.name, {});
        const uint32_t nameLength =
            bytes::Load32(chunk.data() + pack::directory_chunk::kNameLength);
        EXPECT_EQ(bytes::Load32(chunk.data()), c.length);
        EXPECT_EQ(c.length, 48 + 2 * nameLength);
        EXPECT_EQ(bytes::Load32(chunk.data() + pack::directory_chunk::kEntryCount), 0u);
        // Since the buffer was filled with 0xAA, zeros here prove that the builder wrote the hash
        // field and did not merely skip it.
        for (uint32_t i = 0; i < pack::kHashSize; ++i) {
            EXPECT_EQ(chunk[pack::directory_chunk::kHash + i], 0) << i;
        }
        EXPECT_EQ(bytes::Load16(chunk.data() + 48 + 2 * (nameLength - 1)), 0u);
        const auto layout = pack::ParseDirectoryChunk(chunk.data(), c.length);
        EXPECT_TRUE(layout.ok);
    }
}

TEST(BuildDirectoryChunkTest, EntriesSortedByHashWithOffsets) {
    // "a", "A" and "a/x" hash alike; the other names differ.
    const std::vector<pack::DirectoryChild> children = {
        {u"zeta", 1000}, {u"a", 2000},    {u"abc", 3000},
        {u"A", 4000},    {u"data", 5000}, {u"a/x", 6000},
    };
    const auto chunk = Build(u"dir", children);
    const uint32_t length = bytes::Load32(chunk.data());
    // Name "dir" gives 6 bytes, six entries give 72, and the fixed part with the terminator gives
    // 50, so 128 in all.
    ASSERT_EQ(length, 2 * 3 + 12 * 6 + 50u);
    const auto layout = pack::ParseDirectoryChunk(chunk.data(), length);
    ASSERT_TRUE(layout.ok);
    ASSERT_EQ(layout.entryCount, 6u);

    // Three of the children have equal hashes, and their order among themselves is not laid down.
    // Multisets compare the pairs without regard to order while still noticing a lost or doubled
    // entry.
    std::multiset<std::pair<uint32_t, uint64_t>> expected, found;
    for (const auto& child : children) expected.insert({EntryNameHash(child.name), child.offset});
    const uint8_t* entries = chunk.data() + layout.entriesOffset;
    for (uint32_t i = 0; i < layout.entryCount; ++i) {
        const uint8_t* entry = entries + 12 * i;
        found.insert({bytes::Load32(entry), bytes::Load64(entry + 4)});
        if (i > 0) {
            // Asks that no entry sorts before its predecessor. Equal neighbours pass, which a
            // check for strictly rising hashes would reject.
            EXPECT_FALSE(pack::EntryOrder(entry, entry - 12)) << "entry " << i;
        }
    }
    EXPECT_EQ(found, expected);
}

// Identical names give identical hashes, so the entries can be told apart only by their offsets.
std::vector<uint8_t> DirectoryWithOffsets(const std::vector<uint64_t>& offsets) {
    std::vector<pack::DirectoryChild> children;
    for (uint64_t offset : offsets) children.push_back({u"same", offset});
    return Build(u"d", children);
}

TEST(SetDirectoryEntryOffsetTest, ReplacesOnlyTheFirstMatch) {
    // All children share one name, so the entries are all equal by hash; find them by offset.
    auto chunk = DirectoryWithOffsets({100, 200, 200, 300});
    const uint32_t length = bytes::Load32(chunk.data());
    const auto layout = pack::ParseDirectoryChunk(chunk.data(), length);
    // Captures the chunk by reference and reads it anew on each call, so one lambda shows the
    // state after each change. The added 4 skips the entry's hash to reach its 64-bit offset.
    const auto offsets = [&] {
        std::multiset<uint64_t> all;
        for (uint32_t i = 0; i < layout.entryCount; ++i)
            all.insert(bytes::Load64(chunk.data() + layout.entriesOffset + 12 * i + 4));
        return all;
    };
    pack::SetDirectoryEntryOffset(chunk.data(), length, 200, 999);
    // Two entries hold 200 and only one may change per call. The second call then finds the one
    // that was left.
    EXPECT_EQ(offsets(), (std::multiset<uint64_t>{100, 200, 300, 999}));
    pack::SetDirectoryEntryOffset(chunk.data(), length, 200, 888);
    EXPECT_EQ(offsets(), (std::multiset<uint64_t>{100, 300, 888, 999}));
}

TEST(SetDirectoryEntryOffsetTest, NoMatchThrowsLocationAndLeavesChunkUnchanged) {
    // The path in the exception prints the offset as a signed 64-bit number, which is why the
    // all-ones value appears as "loc:-1".
    const struct {
        uint64_t oldOffset;
        std::string path;
    } cases[] = {{123, "loc:123"}, {0, "loc:0"}, {0xFFFFFFFFFFFFFFFFull, "loc:-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto chunk = DirectoryWithOffsets({100, 200});
        const auto before = chunk;
        try {
            pack::SetDirectoryEntryOffset(chunk.data(), bytes::Load32(chunk.data()), c.oldOffset,
                                          5);
            ADD_FAILURE() << "no error";
        } catch (const File::FileNotFound& error) {
            EXPECT_EQ(error.path, c.path);
            EXPECT_EQ(error.errorCode, 0u);
            EXPECT_EQ(std::string(error.what()), "File not found: " + c.path);
        }
        // Compares the whole buffer, including the filler behind the chunk, so a stray write
        // before the throw would show.
        EXPECT_EQ(chunk, before);
    }
}

TEST(SetDirectoryEntryOffsetTest, ReadsNoEntryBeyondTheChunkSize) {
    // The entry count claims three entries, but the size given covers only two.
    auto chunk = DirectoryWithOffsets({100, 200, 300});
    // 48 fixed bytes, 4 for "d" with its terminator, and two entries of 12 make 76. The entry
    // holding 300 begins exactly there, so it must not be found.
    const uint32_t twoEntries = 48 + 4 + 24;
    EXPECT_THROW(pack::SetDirectoryEntryOffset(chunk.data(), twoEntries, 300, 1),
                 File::FileNotFound);
    // 47 bytes is less than the fixed part, so no entry counts as present although the buffer does
    // hold offset 100.
    EXPECT_THROW(pack::SetDirectoryEntryOffset(chunk.data(), 47, 100, 1), File::FileNotFound);
    // A name length that puts the entries past the chunk.
    bytes::Store32(chunk.data() + pack::directory_chunk::kNameLength, 0xFFFFFFFF);
    EXPECT_THROW(pack::SetDirectoryEntryOffset(chunk.data(), bytes::Load32(chunk.data()), 100, 1),
                 File::FileNotFound);
}

// Read as a signed number, 0x80000000 would be negative and sort first. The last check asks for
// false on equal entries, as a sort comparator must answer.
TEST(FormatTest, EntryOrderComparesHashesUnsigned) {
    uint8_t low[12] = {}, high[12] = {};
    bytes::Store32(low, 0x7FFFFFFF);
    bytes::Store32(high, 0x80000000);
    EXPECT_TRUE(pack::EntryOrder(low, high));
    EXPECT_FALSE(pack::EntryOrder(high, low));
    EXPECT_FALSE(pack::EntryOrder(low, low));
}

// The data begins at 44 + 2 * nameLength, the terminator being counted in that length. With 3
// units and a chunk of 100 it begins at 50 and 50 bytes remain. A length of 0x80000001 doubles to
// 2 in 32 bits and would pass for a tiny name, so the sum must be made in a wider type.
TEST(ParseChunkTest, FileChunkBounds) {
    const struct {
        const char* what;
        uint32_t length;
        uint32_t nameLength;
        bool ok;
        uint32_t dataOffset, dataSize;
    } cases[] = {
        {"smallest", 46, 1, true, 46, 0},
        {"with data", 100, 3, true, 50, 50},
        {"no terminator room", 45, 1, false, 0, 0},
        {"shorter than fixed fields", 43, 0, false, 0, 0},
        {"name length 0", 46, 0, false, 0, 0},
        {"name past end", 60, 9, false, 0, 0},
        {"name exactly to end", 62, 9, true, 62, 0},
        {"name length wraps 32 bits", 100, 0x80000001, false, 0, 0},
        {"huge name length", 0xFFFFFFFF, 0xFFFFFFFF, false, 0, 0},
    };
    std::vector<uint8_t> chunk(200, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes::Store32(chunk.data() + pack::file_chunk::kNameLength, c.nameLength);
        const auto layout = pack::ParseFileChunk(chunk.data(), c.length);
        EXPECT_EQ(layout.ok, c.ok);
        // The zeros in the rejected rows are placeholders. Only an accepted layout has its fields
        // compared.
        if (c.ok) {
            EXPECT_EQ(layout.nameLength, c.nameLength);
            EXPECT_EQ(layout.dataOffset, c.dataOffset);
            EXPECT_EQ(layout.dataSize, c.dataSize);
        }
    }
}

// Entries begin at 48 + 2 * nameLength and need 12 bytes each, so one entry after an empty name
// ends at 62. The count 0x15555556 times 12 is 4294967304, which wraps to 8 in 32 bits and would
// seem to fit.
TEST(ParseChunkTest, DirectoryChunkBounds) {
    const struct {
        const char* what;
        uint32_t length, nameLength, entryCount;
        bool ok;
        uint32_t entriesOffset;
    } cases[] = {
        {"smallest", 50, 1, 0, true, 50},
        {"one entry", 62, 1, 1, true, 50},
        {"entry cut short", 61, 1, 1, false, 0},
        {"shorter than fixed fields", 47, 1, 0, false, 0},
        {"name length 0", 60, 0, 1, false, 0},
        {"name past end", 50, 2, 0, false, 0},
        {"entry count wraps 32 bits", 62, 1, 0x15555556, false, 0},
        {"name length wraps 32 bits", 62, 0x80000001, 0, false, 0},
        {"all huge", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, 0},
    };
    std::vector<uint8_t> chunk(200, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes::Store32(chunk.data() + pack::directory_chunk::kNameLength, c.nameLength);
        bytes::Store32(chunk.data() + pack::directory_chunk::kEntryCount, c.entryCount);
        const auto layout = pack::ParseDirectoryChunk(chunk.data(), c.length);
        EXPECT_EQ(layout.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(layout.nameLength, c.nameLength);
            EXPECT_EQ(layout.entryCount, c.entryCount);
            EXPECT_EQ(layout.entriesOffset, c.entriesOffset);
        }
    }
}

TEST(FormatTest, ReadNameStopsAtTerminatorOrLimit) {
    uint8_t at[10];
    const char16_t units[] = {u'a', u'\u00E9', 0, u'x', u'y'};
    // Units are stored through Store16 at byte positions, as names lie in a chunk, so reading them
    // does not rest on a char16_t array.
    for (size_t i = 0; i < 5; ++i) bytes::Store16(at + 2 * i, units[i]);
    EXPECT_EQ(pack::ReadName(at, 5), u"a\u00E9");
    EXPECT_EQ(pack::ReadName(at, 1), u"a");
    EXPECT_EQ(pack::ReadName(at, 0), u"");
    EXPECT_EQ(pack::ReadName(at + 6, 2), u"xy");
    // A stored name ends before its terminator's place even when a damaged field holds no
    // terminator there.
    EXPECT_EQ(pack::ReadStoredName(at + 6, 2), u"x");
    EXPECT_EQ(pack::ReadStoredName(at, 1), u"");
    // A length of 0 has no room even for a terminator. Taking one off it unchecked would wrap to a
    // huge limit, so it must yield an empty name.
    EXPECT_EQ(pack::ReadStoredName(at, 0), u"");
}

TEST(FormatTest, AppendedStoredNamesReadAsReadStoredNameReadsThemEachEndedByAZero) {
    uint8_t at[10];
    const char16_t units[] = {u'a', u'\u00E9', 0, u'x', u'y'};
    for (size_t i = 0; i < 5; ++i) bytes::Store16(at + 2 * i, units[i]);
    struct Case {
        size_t from;  // unit the field starts at
        uint32_t nameLength;
    };
    // The rows cover a terminator inside the field, one at its end, none at all, and lengths 1 and
    // 0. The last row claims one unit more than the array holds from unit 3, so it depends on the
    // terminator's place being left unread.
    const Case cases[] = {{0, 5}, {0, 3}, {0, 2}, {0, 1}, {0, 0}, {3, 2}, {3, 3}};
    std::u16string names = u"kept";
    // Constructing from the literal drops its terminator, so the zero that separates pooled names
    // is added by hand.
    names.push_back(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.nameLength));
        const size_t before = names.size();
        const size_t start = pack::AppendStoredName(names, at + 2 * c.from, c.nameLength);
        const std::u16string expected = pack::ReadStoredName(at + 2 * c.from, c.nameLength);
        EXPECT_EQ(start, before);
        // Building a string from the bare pointer reads up to the first zero, so this also shows
        // that the appended name is ended.
        EXPECT_EQ(std::u16string(names.data() + start), expected);
        ASSERT_EQ(names.size(), before + expected.size() + 1);
        EXPECT_EQ(names.back(), u'\0');
    }
    EXPECT_EQ(std::u16string(names.data()), u"kept") << "earlier names stay as they were";
}

TEST(FormatTest, WriteFreePrefixAndContentHashes) {
    uint8_t prefix[16];
    // 16777166 is 0x00FFFFCE, stored low byte first as CE FF FF 00. The tag follows, then the
    // 64-bit link, also low byte first. Distinct bytes in the link reveal any swap.
    pack::WriteFreePrefix(prefix, 16777166, 0x0102030405060708ull);
    const uint8_t expected[16] = {0xCE, 0xFF, 0xFF, 0x00, 'F',  'R',  'E',  'E',
                                  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(prefix, expected, 16));

    const uint8_t abcDigest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                   0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                   0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    uint8_t digest[32];
    pack::FileContentHash(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
    EXPECT_EQ(0, std::memcmp(digest, abcDigest, 32));

    // A directory hashes its children's hashes in entry order; none gives SHA-256("").
    const uint8_t emptyDigest[4] = {0xe3, 0xb0, 0xc4, 0x42};
    pack::DirectoryHasher empty;
    empty.Final(digest);
    EXPECT_EQ(0, std::memcmp(digest, emptyDigest, 4));
    // With one child the hasher has taken in just those 32 bytes, so its result must equal hashing
    // them directly as file content.
    pack::DirectoryHasher one;
    one.AddChild(abcDigest);
    one.Final(digest);
    uint8_t direct[32];
    pack::FileContentHash(abcDigest, 32, direct);
    EXPECT_EQ(0, std::memcmp(digest, direct, 32));
}

}  // namespace
