// The fixture builder and the soundness checker that every later test trusts: a built pack
// is sound with the tree it was described with, every damage knob is seen as the damage it
// is, and the checker survives arbitrary bytes.
#include "tests/support/pack_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "pack/format.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

// SHA-256 of zero bytes. It serves twice: as the hash of a file without data, and as the hash of a
// root without entries, since no entry hashes go into it.
const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A root with two directories, three files and two free chunks between them.
struct SmallPack {
    // The builder already holds a root when it is constructed, so the calls below can hang
    // children on b.Root() without creating it first.
    PackBuilder b;
    ChunkId a, ab, data, c, free1, free2, top;
    // The order of these calls is the order of the chunks in the image: root, a, ab, free1, data,
    // c, free2, top. Rows further down rely on top being the last chunk, for instance when the
    // image is cut by one byte.
    SmallPack() {
        a = b.Dir(b.Root(), u"a");
        ab = b.File(a, u"b", "hello");
        free1 = b.Free(100);
        data = b.Dir(b.Root(), u"Data");
        c = b.File(data, u"c", std::string(300, 'x'));
        // The size counts the whole chunk, so 16 bytes hold just the length, the tag and the
        // eight-byte link to the next free chunk, with nothing behind them.
        free2 = b.Free(16);
        top = b.File(b.Root(), u"top", "");
    }
};

TEST(PackBuilder, BuiltPackIsSoundWithTheDescribedTree) {
    SmallPack p;
    Bytes image = p.b.Build();
    PackCheck check = CheckPack(image);
    ASSERT_TRUE(check.sound) << check.Describe();
    EXPECT_TRUE(ParsesAsChunkSequence(image));

    // FilesOf leaves the directories out, so the comparison covers path, content hash and size of
    // the three files, and the directories are checked by the counts below.
    Tree files = FilesOf(check.tree);
    Tree expected = {
        {"/a/b", TreeEntry{false, Sha256Hex("hello"), 5}},
        {"/Data/c", TreeEntry{false, Sha256Hex(std::string(300, 'x')), 300}},
        {"/top", TreeEntry{false, kEmptyDigest, 0}},
    };
    EXPECT_EQ(files, expected);
    ASSERT_EQ(check.tree.count("/"), 1u);
    EXPECT_TRUE(check.tree.at("/").directory);
    // For a directory the size is its number of entries, here a, Data and top, not a number of
    // bytes.
    EXPECT_EQ(check.tree.at("/").size, 3u);
    // Three files plus the directories "/", "/a" and "/Data".
    EXPECT_EQ(check.tree.size(), 6u);
    // TreeOf reads the image on its own, so both ways of walking a pack have to agree on the
    // files.
    EXPECT_EQ(FilesOf(TreeOf(image)), expected);
    EXPECT_EQ(p.b.PathOf(p.ab), "/a/b");
    // PathOf gives the root an empty path, while the checker's tree files it under "/".
    EXPECT_EQ(p.b.PathOf(p.b.Root()), "");
}

TEST(PackBuilder, LaysChunksOutGaplessInDeclarationOrder) {
    SmallPack p;
    Bytes image = p.b.Build();
    std::vector<ChunkId> order = {p.b.Root(), p.a, p.ab, p.free1, p.data, p.c, p.free2, p.top};
    // The header takes the first 28 bytes, so the first chunk starts there. Each following chunk
    // must start exactly where the previous length ends, and the stored length, the chunk's first
    // four bytes, must say the same.
    uint64_t position = 28;
    for (ChunkId id : order) {
        EXPECT_EQ(p.b.OffsetOf(id), position) << "chunk " << id;
        EXPECT_EQ(Load32At(image, position), p.b.LengthOf(id));
        position += p.b.LengthOf(id);
    }
    EXPECT_EQ(position, image.size());
    EXPECT_EQ(p.b.Size(), image.size());
    // Lengths as the format defines them: 48 + 2 * nameLength + 12 * entries; 44 + 2 * nameLength
    // + data.
    EXPECT_EQ(p.b.LengthOf(p.b.Root()), 48u + 2 + 36);
    // The name length counts the terminating zero: "Data" is five 16-bit units, or 10 bytes, and
    // the one entry adds 12, which makes 70. The root above has just the terminator, 2 bytes, and
    // three entries, 36 bytes, which makes 86.
    EXPECT_EQ(p.b.LengthOf(p.data), 48u + 10 + 12);
    EXPECT_EQ(p.b.LengthOf(p.ab), 44u + 4 + 5);
    EXPECT_EQ(Load64At(image, 12), 28u);
    // Default free chain: layout order.
    EXPECT_EQ(Load64At(image, 20), p.b.OffsetOf(p.free1));
    // The link to the next free chunk sits 8 bytes into a free chunk, behind length and tag. A
    // link of 0 ends the chain, which works because offset 0 is the header's own.
    EXPECT_EQ(Load64At(image, p.b.OffsetOf(p.free1) + 8), p.b.OffsetOf(p.free2));
    EXPECT_EQ(Load64At(image, p.b.OffsetOf(p.free2) + 8), 0u);
}

TEST(PackBuilder, EmptyPackHasTheEmptyDigestAsRootHash) {
    PackBuilder b;
    Bytes image = b.Build();
    // 28 bytes of header and a root of 48 fixed bytes plus the 2-byte terminator of its empty
    // name. The root's hash starts 16 bytes into its chunk, hence 28 + 16 below.
    ASSERT_EQ(image.size(), 78u);
    EXPECT_EQ(HexDigest(image.data() + 28 + 16), kEmptyDigest);
    PackCheck check = CheckPack(image);
    EXPECT_TRUE(check.sound) << check.Describe();  // an empty root is allowed
    EXPECT_EQ(Load64At(image, 20), 0u);
}

TEST(PackBuilder, EntriesAreSortedByNameHashWithTheRightHashes) {
    PackBuilder b;
    // "a" 0x86B7B9F4, "abc" 0x1D57A586, "Data" 0x630EE610.
    b.File(b.Root(), u"a", "1");
    b.File(b.Root(), u"abc", "2");
    b.File(b.Root(), u"Data", "3");
    Bytes image = b.Build();
    // The entries follow the root's fixed fields and its empty name. Each takes 12 bytes and
    // begins with the name hash, so the hashes are read at steps of 12.
    uint64_t entries = 28 + 48 + 2;
    EXPECT_EQ(Load32At(image, entries), 0x1D57A586u);
    EXPECT_EQ(Load32At(image, entries + 12), 0x630EE610u);
    // "a" was added first but comes last, because the hashes are compared as unsigned numbers. Its
    // top bit is set, so a signed comparison would have put it in front.
    EXPECT_EQ(Load32At(image, entries + 24), 0x86B7B9F4u);
    EXPECT_TRUE(CheckPack(image).sound);
}

TEST(PackBuilder, OrderPutsTheRootAnywhereAndStaysSound) {
    PackBuilder b;
    auto f = b.File(b.Root(), u"f", "data");
    auto free = b.Free(64);
    // The root is not in the list, and chunks left out follow the listed ones. It therefore starts
    // at 28 + 64 + 52 = 144, and the header's root offset has to follow it there.
    b.Order({free, f});  // root last
    Bytes image = b.Build();
    EXPECT_EQ(b.OffsetOf(free), 28u);
    EXPECT_EQ(b.OffsetOf(b.Root()), 28u + 64 + b.LengthOf(f));
    EXPECT_EQ(Load64At(image, 12), b.OffsetOf(b.Root()));
    PackCheck check = CheckPack(image);
    EXPECT_TRUE(check.sound) << check.Describe();
}

// One kind of damage and what must be said about it. A row spoils the pack either through the
// builder before the image is made, or in the finished bytes, where offsets are known.
struct DamageCase {
    const char* name;
    std::function<void(PackBuilder&, SmallPack&)> describe;
    std::function<void(Bytes&, const PackBuilder&, const SmallPack&)> corrupt;
    // The text that HasProblem must find among the reported problems, so a row fails when the pack
    // is rejected for some other reason alone.
    const char* problem;
    bool parses;  // still a gapless chunk sequence with a valid header
};

TEST(PackChecker, ReportsEveryKindOfDamage) {
    auto none = [](Bytes&, const PackBuilder&, const SmallPack&) {};
    const DamageCase cases[] = {
        {"wrong file hash", [](PackBuilder& b, SmallPack& p) { b.WrongHash(p.ab); }, none,
         "file at", true},
        {"changed data", [](PackBuilder& b, SmallPack& p) { b.ChangeData(p.ab, "HELLO"); }, none,
         "(/a): stored hash is wrong", true},
        {"wrong directory hash", [](PackBuilder& b, SmallPack& p) { b.WrongHash(p.data); }, none,
         "(/Data): stored hash is wrong", true},
        {"zero root hash", [](PackBuilder& b, SmallPack&) { b.ZeroHash(b.Root()); }, none,
         "(/): stored hash is wrong", true},
        {"garbage between chunks",
         [](PackBuilder& b, SmallPack&) {
             b.Raw(std::string(100, '\0'));
             // The file added behind the raw bytes makes them lie between chunks. Without it they
             // would be at the end of the image.
             b.File(b.Root(), u"z", "z");
         },
         none, "unknown tag", false},
        {"trailing bytes", [](PackBuilder& b, SmallPack&) { b.Raw("12345"); }, none,
         "5 trailing bytes", false},
        {"cut short", [](PackBuilder&, SmallPack&) {},
         [](Bytes& image, const PackBuilder&, const SmallPack&) {
             // The last chunk keeps its stored length, which now reaches one byte beyond the
             // image.
             Truncate(image, image.size() - 1);
         },
         "runs past the end", false},
        {"free chain loop",
         [](PackBuilder& b, SmallPack& p) {
             b.FreeChain({p.free1, p.free2, p.free1});
         },
         none, "loops back", true},
        {"header first free at a file",
         [](PackBuilder& b, SmallPack& p) { b.HeaderFirstFree(At(p.ab)); }, none,
         "is not a free chunk", true},
        {"link into a chunk's middle",
         [](PackBuilder& b, SmallPack& p) { b.NextFree(p.free1, At(p.free1, 20)); }, none,
         "is not a free chunk", true},
        {"free chunk off the chain", [](PackBuilder& b, SmallPack& p) { b.FreeChain({p.free2}); },
         none, "is not on the free chain", true},
        {"empty subdirectory", [](PackBuilder& b, SmallPack&) { b.Dir(b.Root(), u"e"); }, none,
         "is empty", true},
        {"orphan file",
         [](PackBuilder& b, SmallPack&) { b.File(PackBuilder::kNoParent, u"o", "x"); }, none,
         "is not reachable from the root", true},
        {"duplicate entry", [](PackBuilder& b, SmallPack& p) { b.Entry(b.Root(), At(p.ab)); }, none,
         "reached more than once", true},
        {"cycle", [](PackBuilder& b, SmallPack& p) { b.Entry(p.a, At(b.Root())); }, none,
         "reached more than once", true},
        {"entry at an arbitrary offset",
         [](PackBuilder& b, SmallPack&) { b.Entry(b.Root(), Offset(5)); }, none,
         "which is not a file or directory chunk", true},
        {"entry at a free chunk", [](PackBuilder& b, SmallPack& p) { b.Entry(p.a, At(p.free1)); },
         none, "which is not a file or directory chunk", true},
        {"unsorted entries", [](PackBuilder& b, SmallPack&) { b.UnsortedEntries(b.Root()); }, none,
         "not sorted", true},
        {"wrong name hash", [](PackBuilder& b, SmallPack& p) { b.WrongNameHash(p.c, 7); }, none,
         "wrong name hash", true},
        {"header version", [](PackBuilder& b, SmallPack&) { b.HeaderVersion(3); }, none,
         "header version 3", false},
        {"header length", [](PackBuilder& b, SmallPack&) { b.HeaderLength(29); }, none,
         "header length 29", false},
        {"header tag", [](PackBuilder& b, SmallPack&) { b.HeaderTag("VRAX"); }, none,
         "header tag VRAX", false},
        {"root at a file", [](PackBuilder& b, SmallPack& p) { b.HeaderRootOffset(At(p.ab)); }, none,
         "does not name a directory chunk", true},
        {"zero length", [](PackBuilder& b, SmallPack& p) { b.Length(p.c, 0); }, none,
         "below the minimum", false},
        {"length past the end", [](PackBuilder& b, SmallPack& p) { b.Length(p.top, 1000); }, none,
         "runs past the end", false},
        {"directory shorter than its entries", [](PackBuilder&, SmallPack&) {},
         [](Bytes& image, const PackBuilder& b, const SmallPack& p) {
             // Data is 70 bytes long and two entries would need 48 + 10 + 24 = 82. Its chunk
             // length is untouched, so the image still divides into chunks and the row expects it
             // to parse.
             Store32At(image, b.OffsetOf(p.data) + 12, 2);  // entryCount 2, room for 1
         },
         "shorter than its own fields", true},
        {"unknown tag", [](PackBuilder& b, SmallPack& p) { b.Tag(p.free2, "JUNK"); }, none,
         "unknown tag JUNK", false},
    };
    for (const DamageCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh pack for each row, so that one row's damage does not reach the next.
        SmallPack p;
        row.describe(p.b, p);
        Bytes image = p.b.Build();
        row.corrupt(image, p.b, p);
        PackCheck check = CheckPack(image);
        EXPECT_FALSE(check.sound);
        EXPECT_TRUE(check.HasProblem(row.problem)) << check.Describe();
        // Soundness and divisibility into chunks are judged apart: a cycle or a wrong hash makes
        // the pack unsound, yet the chunks still follow one another without a gap.
        EXPECT_EQ(ParsesAsChunkSequence(image), row.parses) << check.Describe();
    }
}

TEST(PackChecker, TreeOfKeepsOnlyIntactReachableFiles) {
    SmallPack p;
    p.b.WrongHash(p.ab);
    p.b.Entry(p.data, At(p.b.Root()));  // a cycle must not hang the walk
    p.b.File(PackBuilder::kNoParent, u"orphan", "o");
    Bytes image = p.b.Build();
    Tree tree = TreeOf(image);
    EXPECT_EQ(tree.count("/a/b"), 0u);
    EXPECT_EQ(tree.count("/Data/c"), 1u);
    EXPECT_EQ(tree.count("/top"), 1u);
    // The count also rules out what has no check of its own: the orphan under whatever path, and
    // directories.
    EXPECT_EQ(tree.size(), 2u);
}

TEST(PackChecker, FixHashesRepairsStoredHashes) {
    SmallPack p;
    // The new data is as long as the old, so the layout stays the same and just the hashes are out
    // of step.
    p.b.ChangeData(p.c, std::string(300, 'y'));
    p.b.WrongHash(p.ab);
    Bytes image = p.b.Build();
    ASSERT_FALSE(CheckPack(image).sound);
    FixHashes(image);
    PackCheck check = CheckPack(image);
    EXPECT_TRUE(check.sound) << check.Describe();
    // The hash is computed from the data that is there now. FixHashes does not bring the former
    // content back, it makes the hashes agree with the present one, up to the root, or the check
    // above would fail.
    EXPECT_EQ(check.tree.at("/Data/c").hash, Sha256Hex(std::string(300, 'y')));
}

TEST(PackChecker, DeepTreeIsWalkedWithoutRecursion) {
    // Deep enough that a walk recursing per level would run out of stack.
    PackBuilder b;
    ChunkId parent = b.Root();
    constexpr size_t kDepth = 100000;
    for (size_t i = 0; i < kDepth; ++i) parent = b.Dir(parent, u"d");
    b.File(parent, u"f", "leaf");
    Bytes image = b.Build();
    // The false turns off collecting the tree. With it, the checker would store a path for each
    // level, and 100000 paths of up to 200000 characters come to about ten billion characters.
    PackCheck check = CheckPack(image, false);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_TRUE(check.tree.empty());
    Tree files = TreeOf(image);
    ASSERT_EQ(files.size(), 1u);
    // One "/d" for each level and "/f" for the file: 200000 + 2 characters.
    EXPECT_EQ(files.begin()->first.size(), 2 * kDepth + 2);

    // A shallower one with its whole tree.
    PackBuilder shallow;
    parent = shallow.Root();
    for (int i = 0; i < 50; ++i) parent = shallow.Dir(parent, u"d");
    shallow.File(parent, u"f", "leaf");
    check = CheckPack(shallow.Build());
    EXPECT_TRUE(check.sound) << check.Describe();
    // The root, 50 directories and the file.
    EXPECT_EQ(check.tree.size(), 52u);
    EXPECT_EQ(check.tree.count("/d/d/d"), 1u);
}

TEST(PackChecker, SurvivesRandomDamage) {
    SmallPack p;
    // Data now hangs under both the root and a, so the walks also meet a subtree that is shared.
    p.b.Entry(p.a, At(p.data));
    Bytes original = p.b.Build();
    // The fixed seed repeats the same damage on each run, so a failing round can be found again.
    std::mt19937_64 random(20261221);
    int sound = 0;
    for (int round = 0; round < 4000; ++round) {
        // Each round starts from the undamaged bytes. Damage adds up within a round, by one to
        // four mutations, but not across rounds.
        Bytes image = original;
        int mutations = 1 + static_cast<int>(random() % 4);
        // A truncation at position 0 leaves nothing, and the remainder by a size of 0 on the next
        // line would be undefined.
        for (int m = 0; m < mutations && !image.empty(); ++m) {
            uint64_t at = random() % image.size();
            switch (random() % 6) {
                case 0:
                    image[at] = static_cast<uint8_t>(random());
                    break;
                case 1:
                    // A position too near the end for four bytes is skipped, and the round goes on
                    // with one mutation fewer in effect.
                    if (at + 4 <= image.size())
                        Store32At(image, at, static_cast<uint32_t>(random()));
                    break;
                case 2:  // a plausible offset: somewhere in or just past the file
                    if (at + 8 <= image.size())
                        Store64At(image, at, random() % (image.size() + 64));
                    break;
                case 3:
                    Truncate(image, at);
                    break;
                case 4:
                    Append(image, std::string(random() % 40, static_cast<char>(random())));
                    break;
                case 5:  // a length field of a chunk start
                    if (at + 4 <= image.size())
                        Store32At(image, at, static_cast<uint32_t>(random() % 400));
                    break;
            }
        }
        // The check has to come before FixHashes below, which changes the image in place.
        PackCheck check = CheckPack(image);
        if (check.sound) {
            ++sound;
            EXPECT_TRUE(ParsesAsChunkSequence(image));
            EXPECT_TRUE(check.problems.empty());
        } else {
            EXPECT_FALSE(check.problems.empty());
        }
        // The result is dropped on purpose: for TreeOf and FixHashes the test asks just that they
        // return on such bytes.
        TreeOf(image);
        FixHashes(image);
    }
    // Most mutations damage something the checker sees.
    EXPECT_LT(sound, 2000);
}

TEST(PackBuilder, FilesRoundTrip) {
    TempDir dir;
    SmallPack p;
    Bytes image = p.b.Build();
    WriteFile(dir.File("x.vrac"), image);
    EXPECT_EQ(ReadFile(dir.File("x.vrac")), image);
    EXPECT_TRUE(CheckPackFile(dir.File("x.vrac")).sound);
}

}  // namespace
}  // namespace fixtures
