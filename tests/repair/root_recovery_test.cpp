// The root found or rebuilt when the header's rootOffset names no usable directory: the
// damaged bytes, the run's lines and the tree it keeps, and where each proof fails (two
// candidates, a root whose fields do not fit, two top-level chunks of one name) the fallback.
#include "repair/root_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::At;
using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::PackBuilder;

struct Outcome {
    bool completed = false;
    std::vector<std::wstring> lines;
    fixtures::PackCheck check;
};

Outcome RepairImage(const Bytes& image) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    fixtures::WriteFile(path, image);
    fixtures::RecordingProgress progress;
    Outcome outcome;
    try {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        fixtures::FakeClock clock;
        repair::PackRepair(pack, progress, {.clock = &clock});
        outcome.completed = true;
    } catch (const File::CorruptPackFile&) {
    }
    outcome.lines = progress.Lines();
    outcome.check = fixtures::CheckPackFile(path);
    return outcome;
}

bool HasLine(const Outcome& outcome, const std::wstring& line) {
    for (const std::wstring& l : outcome.lines) {
        if (l == line) return true;
    }
    return false;
}

// The paths of the files kept, each with its data's hash.
std::map<std::string, std::string> Files(const Outcome& outcome) {
    std::map<std::string, std::string> files;
    for (const auto& [path, entry] : fixtures::FilesOf(outcome.check.tree))
        files[path] = entry.hash;
    return files;
}

TEST(RootRecoveryTest, TheOnlyUnnamedDirectoryNoDirectoryNamesIsTakenAsTheRoot) {
    struct Case {
        const char* name;
        std::function<void(PackBuilder&, ChunkId)> damage;
    };
    const Case cases[] = {
        {"root offset inside a chunk",
         [](PackBuilder& b, ChunkId f) { b.HeaderRootOffset(At(f, 8)); }},
        {"root offset names a file", [](PackBuilder& b, ChunkId f) { b.HeaderRootOffset(At(f)); }},
        {"root offset outside the file",
         [](PackBuilder& b, ChunkId) { b.HeaderRootOffset(fixtures::Offset(1u << 30)); }},
        {"root offset names a free chunk",
         [](PackBuilder& b, ChunkId) { b.HeaderRootOffset(At(b.Free(64))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId d = builder.Dir(builder.Root(), u"d");
        const ChunkId f = builder.File(d, u"f", "data");
        builder.File(builder.Root(), u"g", "more data");
        c.damage(builder, f);
        const Bytes image = builder.Build();

        const Outcome outcome = RepairImage(image);

        ASSERT_TRUE(outcome.completed);
        EXPECT_TRUE(outcome.check.sound) << outcome.check.Describe();
        EXPECT_TRUE(HasLine(outcome, L"root directory found at location " +
                                         std::to_wstring(builder.OffsetOf(builder.Root())) +
                                         L", header repaired"));
        EXPECT_EQ(Files(outcome),
                  (std::map<std::string, std::string>{{"/d/f", fixtures::Sha256Hex("data")},
                                                      {"/g", fixtures::Sha256Hex("more data")}}));
    }
}

TEST(RootRecoveryTest, ADestroyedRootIsRebuiltFromWhatNoDirectoryNames) {
    struct Case {
        const char* name;
        // Another unnamed directory nothing names, and the root, intact, named by the header
        // no more: two candidates.
        bool secondUnnamed;
        bool sameNames;  // two top-level files whose names differ only in case
        bool rootFieldsDoNotFit;
        std::wstring line;
        std::map<std::string, std::string> kept;
    };
    const std::string a = fixtures::Sha256Hex("a data");
    const std::string b = fixtures::Sha256Hex("b data");
    const std::string x = fixtures::Sha256Hex("x data");
    const Case cases[] = {
        {"the root's tag and length destroyed",
         false,
         false,
         false,
         L"rebuilt the root directory from 2 top-level entries",
         {{"/d/a", a}, {"/b", b}}},
        {"the root's fields do not fit its length, and an entry is wrong",
         false,
         false,
         true,
         L"rebuilt the root directory from 2 top-level entries",
         {{"/d/a", a}, {"/b", b}}},
        {"the root offset wrong and two unnamed directories: neither is taken, what they name "
         "is top level",
         true,
         false,
         false,
         L"rebuilt the root directory from 3 top-level entries",
         {{"/d/a", a}, {"/b", b}, {"/x", x}}},
        {"two top-level files of the same name: both left out",
         false,
         true,
         false,
         L"rebuilt the root directory from 1 top-level entries",
         {{"/d/a", a}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder builder;
        const ChunkId d = builder.Dir(builder.Root(), u"d");
        builder.File(d, u"a", "a data");
        builder.File(builder.Root(), u"b", "b data");
        if (c.secondUnnamed) {
            const ChunkId other = builder.Dir(PackBuilder::kNoParent, u"");
            builder.File(other, u"x", "x data");
        }
        if (c.sameNames) builder.File(PackBuilder::kNoParent, u"B", "other b");
        if (c.secondUnnamed) {
            builder.HeaderRootOffset(fixtures::Offset(1u << 30));
        } else if (!c.rootFieldsDoNotFit) {
            builder.Tag(builder.Root(), "PDIX");
        }
        Bytes image = builder.Build();
        const uint64_t root = builder.OffsetOf(builder.Root());
        if (c.rootFieldsDoNotFit) {
            // A count that needs more entries than the chunk holds, and an entry whose name
            // hash names no child: the count its length leaves room for is not proven.
            fixtures::Store32At(image, root + 12, 7);
            fixtures::Store32At(image, root + 50, 0x12345678);
        } else if (!c.secondUnnamed) {
            // A length that is no longer the run's: the tag cannot be proven back either.
            fixtures::Store32At(image, root, 0x01010101);
        }

        const Outcome outcome = RepairImage(image);

        ASSERT_TRUE(outcome.completed);
        EXPECT_TRUE(outcome.check.sound) << outcome.check.Describe();
        EXPECT_TRUE(HasLine(outcome, c.line)) << testing::PrintToString(outcome.lines);
        EXPECT_EQ(Files(outcome), c.kept);
    }
}

// A pack whose every chunk behind the header is damage to its end has nothing to keep: it is
// given up, as before.
TEST(RootRecoveryTest, APackWithNoChunkLeftIsGivenUp) {
    PackBuilder builder;
    const ChunkId f = builder.File(builder.Root(), u"f", "data");
    builder.Tag(builder.Root(), "PDIX");
    builder.Tag(f, "FILX");
    const Bytes image = builder.Build();

    const Outcome outcome = RepairImage(image);

    EXPECT_FALSE(outcome.completed);
}

}  // namespace
