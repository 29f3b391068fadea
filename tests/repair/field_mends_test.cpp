// The mends that take back a chunk a flipped bit hit (a length that gained a bit, a tag, a
// name), run whole: the damaged bytes, the line, the tree kept; and where the proof fails on
// purpose (a hash that does not match, an entry that names nothing, two candidates) the result
// the run gave before these mends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/entry_fill.h"
#include "repair/name_mend.h"
#include "repair/pack_repair.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::PackBuilder;

struct Outcome {
    std::vector<std::wstring> lines;
    fixtures::PackCheck check;
};

Outcome RepairImage(const Bytes& image) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    fixtures::WriteFile(path, image);
    fixtures::RecordingProgress progress;
    {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        fixtures::FakeClock clock;
        repair::PackRepair(pack, progress, {.clock = &clock});
    }
    return {progress.Lines(), fixtures::CheckPackFile(path)};
}

bool HasLineStarting(const Outcome& outcome, const std::wstring& start) {
    for (const std::wstring& line : outcome.lines) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

std::map<std::string, std::string> Files(const Outcome& outcome) {
    std::map<std::string, std::string> files;
    for (const auto& [path, entry] : fixtures::FilesOf(outcome.check.tree))
        files[path] = entry.hash;
    return files;
}

// /d/a, /d/b and /c, laid out root, d, a, b, c. Each case damages one chunk, with or without
// what its mend needs for proof.
TEST(FieldMendsTest, EachMendKeepsTheTreeOnProofAndFallsBackWithout) {
    struct Case {
        const char* name;
        std::function<void(PackBuilder&, Bytes&, ChunkId d, ChunkId a)> damage;
        std::wstring line;  // the start of the mend's line; empty: no mend
        std::vector<std::string> kept;
    };
    const std::vector<std::string> all = {"/c", "/d/a", "/d/b"};
    const Case cases[] = {
        {"a file's length gained a bit: its hash proves the shorter one",
         [](PackBuilder& b, Bytes& image, ChunkId, ChunkId a) {
             const uint64_t at = b.OffsetOf(a);
             fixtures::Store32At(image, at, fixtures::Load32At(image, at) | 0x400);
         },
         L"length of the chunk at location ", all},
        {"a file's length gained a bit and its data changed: nothing proves it, and it is "
         "damage up to the next chunk, as before",
         [](PackBuilder& b, Bytes& image, ChunkId, ChunkId a) {
             const uint64_t at = b.OffsetOf(a);
             fixtures::Store32At(image, at, fixtures::Load32At(image, at) | 0x400);
             image[at + b.LengthOf(a) - 1] ^= 1;
         },
         L"",
         {"/c", "/d/b"}},
        {"a directory's length gained a bit: its fields and entries prove the shorter one",
         [](PackBuilder& b, Bytes& image, ChunkId d, ChunkId) {
             const uint64_t at = b.OffsetOf(d);
             fixtures::Store32At(image, at, fixtures::Load32At(image, at) | 0x100);
         },
         L"length of the chunk at location ", all},
        {"a file's tag hit: its hash proves it a file",
         [](PackBuilder& b, Bytes& image, ChunkId, ChunkId a) { image[b.OffsetOf(a) + 5] ^= 4; },
         L"tag of the chunk at location ", all},
        {"a directory's tag hit: its entries prove it a directory",
         [](PackBuilder& b, Bytes& image, ChunkId d, ChunkId) { image[b.OffsetOf(d) + 6] ^= 1; },
         L"tag of the chunk at location ", all},
        {"a directory's tag hit and an entry naming nothing: it stays damage, its files go",
         [](PackBuilder& b, Bytes& image, ChunkId d, ChunkId) {
             const uint64_t at = b.OffsetOf(d);
             image[at + 6] ^= 1;
             fixtures::Store32At(image, at + 48 + 4, 0x12345678);  // first entry's name hash
         },
         L"",
         {"/c"}},
        {"a file's name hit: one single-bit change hashes to its entry's",
         [](PackBuilder& b, Bytes& image, ChunkId, ChunkId a) { image[b.OffsetOf(a) + 44] ^= 2; },
         L"a had a damaged name, restored", all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId d = builder.Dir(builder.Root(), u"d");
        const ChunkId a = builder.File(d, u"a", "data of a");
        builder.File(d, u"b", "data of b");
        builder.File(builder.Root(), u"c", "data of c");
        Bytes image = builder.Build();
        c.damage(builder, image, d, a);

        const Outcome outcome = RepairImage(image);

        EXPECT_TRUE(outcome.check.sound) << outcome.check.Describe();
        if (!c.line.empty()) {
            EXPECT_TRUE(HasLineStarting(outcome, c.line)) << testing::PrintToString(outcome.lines);
        }
        std::vector<std::string> kept;
        for (const auto& [path, hash] : Files(outcome)) kept.push_back(path);
        EXPECT_EQ(kept, c.kept) << testing::PrintToString(outcome.lines);
    }
}

TEST(NameMendTest, OnlyOneSingleBitChangeThatHashesRightIsTaken) {
    const uint32_t hash = pack::EntryNameHash(u"textures");
    // One unit hit.
    const auto mend = repair::FindNameMend(u"texturgs", hash);
    ASSERT_TRUE(mend.has_value());
    EXPECT_EQ(mend->unit, 6u);
    EXPECT_EQ(mend->value, u'e');
    // Two units hit: no single change finds it.
    EXPECT_FALSE(repair::FindNameMend(u"texturgz", hash).has_value());
    // A name that already fits, the case bit included, needs nothing.
    EXPECT_FALSE(repair::FindNameMend(u"TEXTURES", hash).has_value());
    // A hash no single change reaches.
    EXPECT_FALSE(repair::FindNameMend(u"textures", 0x12345678).has_value());
}

}  // namespace

// A directory above intact files, or a file, that lost its start, or a directory that lost its
// entries (a sector zeroed over them): /d/a, /d/b and /c, laid out root, f, d, g, a, b, c (f
// and g free chunks). Each case zeroes one part of d or a, with or without what its mend needs for
// proof; without proof the run drops what it dropped before these mends, and says nothing of a
// mend.
TEST(FieldMendsTest, AZeroedStartOrEntryTableComesBackOnProofAndIsDroppedWithout) {
    constexpr uint64_t kFixed = 48;            // prefix, name length, entry count, hash
    constexpr uint64_t kEntries = kFixed + 4;  // behind the name "d" and its terminator
    struct Layout {
        PackBuilder builder;
        ChunkId f, d, g, a;
    };
    struct Case {
        const char* name;
        std::function<void(Layout&)> before;  // knobs on the builder
        std::function<void(Layout&, Bytes&)> damage;
        std::wstring line;  // the mend's line, "{d}" standing for d's offset; empty: none
        std::vector<std::string> kept;
    };
    auto zero = [](Bytes& image, uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to; ++i) image[i] = 0;
    };
    const std::wstring restored =
        L"start of the chunk at location {d} restored from its name, its contents and the entry "
        L"naming it";
    const std::wstring restoredA =
        L"start of the chunk at location {a} restored from its name, its contents and the entry "
        L"naming it";
    const std::wstring filled2 =
        L"lost entries of the directory at location {d} found again, proven by its hash: 2";
    const std::vector<std::string> all = {"/c", "/d/a", "/d/b"};
    const std::vector<std::string> before = {"/c"};
    // d with 28 more files, so that its table is long.
    auto manyMore = [](Layout& l) {
        for (int i = 0; i < 28; ++i) {
            const std::string name = "m" + std::to_string(10 + i);
            l.builder.File(l.d, std::u16string(name.begin(), name.end()), "data of " + name);
        }
    };
    std::vector<std::string> allOfMany = all;
    for (int i = 0; i < 28; ++i) allOfMany.push_back("/d/m" + std::to_string(10 + i));
    std::sort(allOfMany.begin(), allOfMany.end());
    const Case cases[] = {
        {"d's prefix and fields zeroed: its name and entries prove it where its entry points",
         nullptr,
         [&](Layout& l, Bytes& image) {
             zero(image, l.builder.OffsetOf(l.d), l.builder.OffsetOf(l.d) + kFixed);
         },
         restored, all},
        {"the free chunk in front zeroed too: it is shortened to end where d begins", nullptr,
         [&](Layout& l, Bytes& image) {
             zero(image, l.builder.OffsetOf(l.f), l.builder.OffsetOf(l.d) + kFixed);
         },
         restored, all},
        {"d's start zeroed and its name hit: the name does not hash to the entry's name hash",
         nullptr,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at, at + kFixed);
             image[at + kFixed] ^= 1;
         },
         L"", before},
        {"d's start zeroed and an entry's name hash wrong: its entries do not prove it", nullptr,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at, at + kFixed);
             fixtures::Store32At(image, at + kEntries, 0x12345678);
         },
         L"", before},
        {"d's start zeroed and bytes behind it: the length is no name and whole entries", nullptr,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at, at + kFixed);
             // The entries' last byte and the start of a: the run now reaches up to b.
             zero(image, at + l.builder.LengthOf(l.d) - 1, l.builder.OffsetOf(l.a) + 8);
         },
         L"", before},
        {"g and a's prefix and name length zeroed: a's name and hash prove it where its entry "
         "points",
         nullptr,
         [&](Layout& l, Bytes& image) {
             zero(image, l.builder.OffsetOf(l.g), l.builder.OffsetOf(l.a) + 12);
         },
         restoredA, all},
        {"g and a's start zeroed and a's data hit: its hash does not match, a goes as before",
         nullptr,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.a);
             zero(image, l.builder.OffsetOf(l.g), at + 12);
             image[at + l.builder.LengthOf(l.a) - 1] ^= 1;
         },
         L"",
         {"/c", "/d/b"}},
        {"g and a's start zeroed up into its hash: nothing proves its data",
         nullptr,
         [&](Layout& l, Bytes& image) {
             zero(image, l.builder.OffsetOf(l.g), l.builder.OffsetOf(l.a) + 20);
         },
         L"",
         {"/c", "/d/b"}},
        {"a's start zeroed where the run begins: the free prefix written there took four bytes "
         "of its hash",
         nullptr,
         [&](Layout& l, Bytes& image) {
             zero(image, l.builder.OffsetOf(l.a), l.builder.OffsetOf(l.a) + 12);
         },
         L"",
         {"/c", "/d/b"}},
        {"d's entries zeroed: its stored hash proves a and b, the unnamed chunks, in their places",
         nullptr,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at + kEntries, at + l.builder.LengthOf(l.d));
         },
         filled2, all},
        {"d's second entry zeroed: b alone fills it", nullptr,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at + kEntries + 12, at + l.builder.LengthOf(l.d));
         },
         L"lost entries of the directory at location {d} found again, proven by its hash: 1", all},
        {"d's table of 30 entries zeroed: its stored hash proves the one choice of its 30 "
         "unnamed children",
         manyMore,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at + kEntries, at + l.builder.LengthOf(l.d));
         },
         L"lost entries of the directory at location {d} found again, proven by its hash: 30",
         allOfMany},
        {"d's table of 30 entries zeroed and one child's data hit: its hash no longer proves "
         "the choice",
         manyMore,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at + kEntries, at + l.builder.LengthOf(l.d));
             // a's stored hash, which the directory's hash is taken over.
             image[l.builder.OffsetOf(l.a) + 12] ^= 1;
         },
         L"", before},
        {"d's entries zeroed and its hash hit: no choice proves it", nullptr,
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at + kEntries, at + l.builder.LengthOf(l.d));
             image[at + 20] ^= 1;
         },
         L"", before},
        {"d's entries zeroed and never hashed: a zero hash proves nothing",
         [](Layout& l) { l.builder.ZeroHash(l.d); },
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at + kEntries, at + l.builder.LengthOf(l.d));
         },
         L"", before},
        {"d's entries zeroed and a copy of a unnamed too: two choices prove it, none is taken",
         [](Layout& l) { l.builder.File(PackBuilder::kNoParent, u"a", "data of a"); },
         [&](Layout& l, Bytes& image) {
             const uint64_t at = l.builder.OffsetOf(l.d);
             zero(image, at + kEntries, at + l.builder.LengthOf(l.d));
         },
         L"", before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        PackBuilder& builder = l.builder;
        l.f = builder.Free(40);
        l.d = builder.Dir(builder.Root(), u"d");
        l.g = builder.Free(40);
        l.a = builder.File(l.d, u"a", "data of a");
        builder.File(l.d, u"b", "data of b");
        builder.File(builder.Root(), u"c", "data of c");
        if (c.before) c.before(l);
        Bytes image = builder.Build();
        c.damage(l, image);

        const Outcome outcome = RepairImage(image);

        EXPECT_TRUE(outcome.check.sound) << outcome.check.Describe();
        std::wstring line = c.line;
        for (const auto& [placeholder, chunk] : {std::pair{L"{d}", l.d}, std::pair{L"{a}", l.a}}) {
            if (const size_t at = line.find(placeholder); at != std::wstring::npos) {
                line.replace(at, 3, std::to_wstring(builder.OffsetOf(chunk)));
            }
        }
        for (const std::wstring& mend : {restored.substr(0, 20), filled2.substr(0, 20)}) {
            const bool expected = !line.empty() && line.rfind(mend, 0) == 0;
            EXPECT_EQ(HasLineStarting(outcome, mend), expected)
                << testing::PrintToString(outcome.lines);
        }
        if (!line.empty()) {
            EXPECT_TRUE(HasLineStarting(outcome, line)) << testing::PrintToString(outcome.lines);
        }
        std::vector<std::string> kept;
        for (const auto& [path, hash] : Files(outcome)) kept.push_back(path);
        EXPECT_EQ(kept, c.kept) << testing::PrintToString(outcome.lines);
    }
}

// The search behind an entry fill, on hashes alone: a directory of three entries, the first still
// naming its chunk, the other two lost, and unnamed chunks to choose from.
TEST(EntryFillTest, OnlyTheOneChoiceInNameHashOrderThatGivesTheStoredHashBackIsTaken) {
    auto digest = [](uint8_t seed) {
        pack::Digest d{};
        d.fill(seed);
        return d;
    };
    auto hashOf = [](const std::vector<pack::Digest>& children) {
        pack::DirectoryHasher hasher;
        for (const pack::Digest& child : children) hasher.AddChild(child.data());
        pack::Digest d;
        hasher.Final(d.data());
        return d;
    };
    const std::vector<repair::FillEntry> entries = {
        {false, 10, digest(1)}, {true, 0, {}}, {true, 0, {}}};
    // By name hash: 5 (below the entry still there), 20, 30, 40.
    const std::vector<repair::FillCandidate> candidates = {
        {100, 40, digest(4)}, {200, 20, digest(2)}, {300, 5, digest(9)}, {400, 30, digest(3)}};
    const pack::Digest stored = hashOf({digest(1), digest(2), digest(4)});
    struct Case {
        const char* name;
        std::vector<repair::FillCandidate> candidates;
        pack::Digest stored;
        uint64_t budget;
        std::optional<std::vector<size_t>> fill;
    };
    std::vector<repair::FillCandidate> withCopy = candidates;
    withCopy.push_back({500, 40, digest(4)});  // a byte-identical copy of the chunk at 100
    const Case cases[] = {
        {"one choice proves it: 20 then 40", candidates, stored, 1u << 20,
         std::vector<size_t>{1, 0}},
        {"the hash wanted in the other order is no choice: entries keep name-hash order",
         candidates, hashOf({digest(1), digest(4), digest(2)}), 1u << 20, std::nullopt},
        {"a chunk below the entry that stays cannot come after it", candidates,
         hashOf({digest(1), digest(9), digest(2)}), 1u << 20, std::nullopt},
        {"no choice proves it", candidates, hashOf({digest(1), digest(2), digest(7)}), 1u << 20,
         std::nullopt},
        {"two choices prove it", withCopy, stored, 1u << 20, std::nullopt},
        {"a zero hash proves nothing", candidates, pack::Digest{}, 1u << 20, std::nullopt},
        {"too few candidates", {candidates[1]}, stored, 1u << 20, std::nullopt},
        {"the walk's budget spent", candidates, stored, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t budget = c.budget;
        EXPECT_EQ(repair::ProveEntryFill(entries, c.stored, c.candidates, budget), c.fill);
    }
}

// A table that lost many places at once (a sector zeroed over most of a large directory): the
// unnamed chunks between the surviving entries are as many as the places, or one more, so the
// one choice in name-hash order is found without trying the subsets that cannot fill them.
TEST(EntryFillTest, ManyLostPlacesAreFilledWhenTheCandidatesLeaveOneOrFewChoices) {
    auto digest = [](size_t seed) {
        pack::Digest d{};
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed * 7 + i);
        return d;
    };
    auto hashOf = [](const std::vector<pack::Digest>& children) {
        pack::DirectoryHasher hasher;
        for (const pack::Digest& child : children) hasher.AddChild(child.data());
        pack::Digest d;
        hasher.Final(d.data());
        return d;
    };
    // 60 children with name hashes 100, 200, ...; the first and the 31st still name their chunk.
    constexpr size_t kChildren = 60;
    std::vector<repair::FillEntry> entries;
    std::vector<pack::Digest> children;
    std::vector<repair::FillCandidate> candidates;
    std::vector<size_t> expected;
    for (size_t i = 0; i < kChildren; ++i) {
        const uint32_t nameHash = static_cast<uint32_t>(100 * (i + 1));
        children.push_back(digest(i));
        if (i % 30 == 0) {
            entries.push_back({false, nameHash, digest(i)});
            continue;
        }
        entries.push_back({true, 0, {}});
        // Listed by offset, which is no name-hash order.
        candidates.push_back({uint64_t{(kChildren - i) * 1000}, nameHash, digest(i)});
        expected.push_back(candidates.size() - 1);
    }
    const pack::Digest stored = hashOf(children);
    std::vector<repair::FillCandidate> withStranger = candidates;
    withStranger.push_back({7, 250, digest(500)});  // between the first two lost places
    std::vector<repair::FillCandidate> withCopy = candidates;
    withCopy.push_back({9, candidates[10].nameHash, candidates[10].hash});
    std::vector<repair::FillCandidate> oneHit = candidates;
    oneHit[20].hash[0] ^= 1;
    std::vector<repair::FillCandidate> oneShort = candidates;
    oneShort.erase(oneShort.begin() + 30);
    struct Case {
        const char* name;
        std::vector<repair::FillCandidate> candidates;
        std::optional<std::vector<size_t>> fill;
    };
    const Case cases[] = {
        {"as many candidates as places: the one choice", candidates, expected},
        {"one stranger among them: still one choice proves it", withStranger, expected},
        {"a copy of one candidate: two choices prove it, none is taken", withCopy, std::nullopt},
        {"one candidate's hash hit: no choice proves it", oneHit, std::nullopt},
        {"one candidate missing: a run cannot be filled", oneShort, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t budget = 1u << 26;
        EXPECT_EQ(repair::ProveEntryFill(entries, stored, c.candidates, budget), c.fill);
    }
}
