// Golden cases of the default run, end to end: the real trovemend binary repairs a pack that
// a fixture describes with one fault, and its first run must print exactly the expected lines,
// exit as expected and leave a sound pack with the expected files. A second run on the result
// must then be clean and leave the file byte for byte as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fixtures {
namespace {

constexpr uint64_t kGrowthStep = 16777216;
const char kCorruptText[] =
    "Fatal error: Your pack file has become corrupted and cannot be repaired. Currently the only "
    "way to fix this is to delete Content.vrac and download it again by running the client.\n";

std::vector<std::string> Banner() {
    return {"", "========================", "   Trovemend starting   ",
            "========================", ""};
}

// The lines one pipeline run writes, with the defaults of a sound pack.
struct RunLines {
    std::string chunks = "Checking all chunks are valid... done";
    std::string chain = "Checking free chain... done";
    uint64_t entries = 0;
    std::string repaired;  // empty: no "Repaired" line
    std::string orphans = "Freeing orphaned chunks... none found";
    uint64_t sizeBefore = 0;
    uint64_t sizeAfter = 0;
    std::vector<std::string> hashLines;  // the per-item "hash isn't in sync" lines
    bool hashesRepaired = false;
    bool full = false;  // full compaction ("--full")

    std::vector<std::string> For(const std::string& path) const {
        std::vector<std::string> lines = {
            "Repairing pack file " + path,
            "Note: If checking chunks takes more than a few minutes you may need to create a "
            "Windows Defender or anti-virus exclusion for Trovemend",
            chunks, chain,
            "Scanning pack contents... found " + std::to_string(entries) + " entries"};
        if (!repaired.empty()) lines.push_back(repaired);
        lines.push_back(orphans);
        lines.push_back("Merging free chunks... done");
        lines.push_back("Current pack file size is " + std::to_string(sizeBefore) +
                        (full ? ", performing full compaction" : ", performing fast compaction"));
        if (full) {
            lines.push_back(
                "Note: Current pack file size may temporarily grow during full compaction "
                "operation");
        }
        lines.push_back("New pack file size is " + std::to_string(sizeAfter) +
                        ", compaction finished");
        lines.insert(lines.end(), hashLines.begin(), hashLines.end());
        lines.push_back(hashesRepaired
                            ? "Checking content hashes... finished repairing hashes"
                            : "Checking content hashes... all content hashes are in sync");
        lines.push_back("Finished repairing pack file");
        return lines;
    }
};

std::string Repaired(int directories, int entries) {
    return "Repaired " + std::to_string(directories) + " broken directories containing " +
           std::to_string(entries) + " broken entries";
}

// The status line as the console leaves it when nothing overwrites it: text and one bar.
std::string WithBar(const std::string& text, double fraction) {
    std::string bar = " [";
    int n = static_cast<int>(fraction * 50.0);
    for (int i = 0; i < 50; ++i) bar += i < n ? '=' : i == n ? '>' : ' ';
    char percent[16];
    std::snprintf(percent, sizeof percent, "%4.1f", fraction * 100.0);
    return text + bar + "] " + percent + "%";
}

Tree FileTree(const std::map<std::string, std::string>& files) {
    Tree tree;
    for (const auto& [path, data] : files)
        tree[path] = TreeEntry{false, Sha256Hex(data), data.size()};
    return tree;
}

struct Golden {
    Bytes image;
    bool createFile = true;          // false: no pack file at all
    bool asDirectory = false;        // the pack path is a directory
    bool noArguments = false;        // run without arguments on Content.vrac
    bool full = false;               // run with "--full" (both runs)
    std::vector<std::string> lines;  // what follows the banner
    int exitCode = 0;
    std::string err;
    bool untouched = false;  // the file must stay as it was (and is not sound-checked)
    std::map<std::string, std::string> files;  // path -> data the repaired pack must hold
    uint64_t resultSize = 0;                   // 0: not checked
    bool soundInput = false;  // the fixture itself is sound (otherwise it must not be)
};

// The small tree most cases damage: /a/b, /top, in declaration (= layout) order.
struct Tree3 {
    PackBuilder b;
    ChunkId a = 0, ab = 0, top = 0;
    static constexpr const char* kTopData = "12345678";  // top is 60 bytes: fits no 100-byte hole
    std::map<std::string, std::string> Files() const {
        return {{"/a/b", "hello"}, {"/top", kTopData}};
    }
    void DeclareA() {
        a = b.Dir(b.Root(), u"a");
        ab = b.File(a, u"b", "hello");
    }
    void DeclareTop() { top = b.File(b.Root(), u"top", kTopData); }
};

using GoldenMaker = std::function<Golden()>;

const std::map<std::string, GoldenMaker>& Cases() {
    static const std::map<std::string, GoldenMaker> cases = {
        {"missing pack is created and shrunk to header and root",
         [] {
             // The new pack is the header, a 50-byte root and a 16 MiB free tail; fast
             // compaction trims the tail, so 78 bytes remain. The new root's zero hash is fixed.
             Golden g;
             g.createFile = false;
             g.noArguments = true;
             RunLines run;
             run.entries = 1;
             run.sizeBefore = 28 + kGrowthStep;
             run.sizeAfter = 78;
             run.hashesRepaired = true;
             g.lines = run.For("Content.vrac");
             g.lines.push_back("Press <ENTER> to quit...");
             g.resultSize = 78;
             return g;
         }},
        {"zero-byte pack is initialised like a missing one",
         [] {
             Golden g;
             g.noArguments = true;
             RunLines run;
             run.entries = 1;
             run.sizeBefore = 28 + kGrowthStep;
             run.sizeAfter = 78;
             run.hashesRepaired = true;
             g.lines = run.For("Content.vrac");
             g.lines.push_back("Press <ENTER> to quit...");
             g.resultSize = 78;
             return g;
         }},
        {"sound pack without free space is left unchanged",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             g.soundInput = true;
             return g;
         }},
        {"wrong stored file hash",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             t.b.WrongHash(t.ab);
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.sizeBefore = run.sizeAfter = g.image.size();
             run.hashLines = {"/a/b hash isn't in sync, repaired"};
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             return g;
         }},
        {"changed file data repairs the file and its directory",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             t.b.ChangeData(t.ab, "HELLO");
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.sizeBefore = run.sizeAfter = g.image.size();
             run.hashLines = {"/a/b hash isn't in sync, repaired",
                              "/a hash isn't in sync, repaired"};
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "HELLO"}, {"/top", Tree3::kTopData}};
             return g;
         }},
        {"100 garbage bytes between chunks are reclaimed",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Raw(std::string(100, '\0'));
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.chunks = "Checking all chunks are valid... reclaimed 100 bytes of corrupt space";
             run.entries = 4;
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             return g;
         }},
        {"10 garbage bytes truncate the pack and the root is rebuilt",
         [] {
             Tree3 t;
             t.DeclareA();
             ChunkId raw = t.b.Raw("gggggggggg");
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             uint64_t cut = t.b.OffsetOf(raw);
             RunLines run;
             run.chunks = "Checking all chunks are valid... found invalid chunk at location " +
                          std::to_string(cut) + ", truncating pack file";
             run.entries = 3;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             // The rebuilt root (one entry, 62 bytes) is allocated by growing the cut file.
             run.sizeBefore = cut + kGrowthStep;
             run.sizeAfter = cut + 62;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "hello"}};
             g.resultSize = cut + 62;
             return g;
         }},
        {"last chunk cut short",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             Truncate(g.image, g.image.size() - 1);
             uint64_t cut = t.b.OffsetOf(t.top);
             RunLines run;
             run.chunks = "Checking all chunks are valid... found invalid chunk at location " +
                          std::to_string(cut) + ", truncating pack file";
             run.entries = 3;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = cut + kGrowthStep;
             run.sizeAfter = cut + 62;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "hello"}};
             g.resultSize = cut + 62;
             return g;
         }},
        {"damage before the root is fatal",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             ChunkId raw = t.b.Raw("gggggggggg");
             t.b.Order({raw});
             Golden g;
             g.image = t.b.Build();
             g.lines = {"Repairing pack file x.vrac",
                        "Note: If checking chunks takes more than a few minutes you may need to "
                        "create a Windows Defender or anti-virus exclusion for Trovemend",
                        // The first status comes after the first one-byte step, at 29.
                        WithBar("Checking all chunks are valid...",
                                29.0 / static_cast<double>(g.image.size())),
                        ""};
             g.exitCode = 1;
             g.err = kCorruptText;
             g.untouched = true;
             return g;
         }},
        {"unsupported header version gives advice",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.HeaderVersion(3);
             Golden g;
             g.image = t.b.Build();
             g.lines = {"x.vrac is not a supported pack file.",
                        "Please make sure your Trovemend and x.vrac are from the same version of "
                        "Tarnhold."};
             g.untouched = true;
             return g;
         }},
        {"a first chunk that is not a header gives advice, also without arguments",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.HeaderTag("PDIR");
             Golden g;
             g.noArguments = true;
             g.image = t.b.Build();
             g.lines = {"Content.vrac is not a supported pack file.",
                        "Please make sure your Trovemend and Content.vrac are from the same "
                        "version of Tarnhold.",
                        "Press <ENTER> to quit..."};
             g.untouched = true;
             return g;
         }},
        {"a file too short for a header is a fatal error",
         [] {
             Golden g;
             g.image = Bytes{1, 2, 3, 4, 5};
             g.lines = {""};
             g.exitCode = 1;
             g.err =
                 "Fatal error: Your pack file needs to be repaired. Please run the Trovemend.exe "
                 "repair tool to fix it.\n";
             g.untouched = true;
             return g;
         }},
        {"a pack that cannot be opened gives advice",
         [] {
             Golden g;
             g.asDirectory = true;
             g.lines = {"Unable to open x.vrac",
                        "Please make sure that Tarnhold is not currently running and try again."};
             g.untouched = true;
             return g;
         }},
        {"free chain loop is cut",
         [] {
             Tree3 t;
             t.DeclareA();
             ChunkId f1 = t.b.Free(100);
             t.b.File(t.b.Root(), u"c", "c");
             ChunkId f2 = t.b.Free(100);
             t.DeclareTop();
             t.b.FreeChain({f1, f2, f1});
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.chain = "free chain error at location " + std::to_string(t.b.OffsetOf(f2)) +
                         ", cutting chain short";
             run.entries = 5;
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.files["/c"] = "c";
             g.resultSize = g.image.size();
             return g;
         }},
        {"header pointing at a file instead of a free chunk",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Free(100);
             t.DeclareTop();
             t.b.HeaderFirstFree(At(t.ab));
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.chain = "free chain error at location 0, cutting chain short";
             run.entries = 4;
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             return g;
         }},
        {"empty subdirectory is dropped and the root rebuilt",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Dir(t.b.Root(), u"e");
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             // The old root and the empty directory.
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             // The new root (two entries, 74 bytes) lands at the old end of the file.
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 74;
             return g;
         }},
        {"subdirectory that loses its only entry is dropped, not counted as rebuilt",
         [] {
             Tree3 t;
             t.DeclareA();
             const ChunkId e = t.b.Dir(t.b.Root(), u"e");
             t.b.Entry(e, Offset(0));
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             // Only the root is written anew; dropped are e's entry and the root's entry for e.
             run.repaired = Repaired(1, 2);
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 74;
             return g;
         }},
        {"orphan file is freed",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.File(PackBuilder::kNoParent, u"o", std::string(32, 'o'));  // 80 bytes
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             return g;
         }},
        {"root with an entry at a wild offset is rebuilt",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             t.b.Entry(t.b.Root(), Offset(5));
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 74;
             return g;
         }},
        {"cycle in the tree is broken",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             t.b.Entry(t.a, At(t.b.Root()));
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             // /a is rebuilt with its one good entry (64 bytes) at the old end of the file.
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 64;
             run.hashLines = {"/a hash isn't in sync, repaired"};
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 64;
             return g;
         }},
        {"fast compaction moves the highest chunk into an exact-fit hole",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Free(100);
             t.b.File(t.b.Root(), u"c", "cc");
             ChunkId top = t.b.File(t.b.Root(), u"top", std::string(48, 't'));  // 100 bytes
             Golden g;
             g.image = t.b.Build();
             EXPECT_EQ(t.b.LengthOf(top), 100u);
             RunLines run;
             run.entries = 5;
             run.sizeBefore = g.image.size();
             run.sizeAfter = g.image.size() - 100;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "hello"}, {"/c", "cc"}, {"/top", std::string(48, 't')}};
             g.resultSize = g.image.size() - 100;
             g.soundInput = true;
             return g;
         }},
        {"five trailing bytes are cut silently before a directory rebuild",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Dir(t.b.Root(), u"e");
             t.DeclareTop();
             t.b.Raw("12345");
             Golden g;
             g.image = t.b.Build();
             uint64_t end = g.image.size() - 5;
             RunLines run;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             run.sizeBefore = end + kGrowthStep;
             run.sizeAfter = end + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = end + 74;
             return g;
         }},
        {"full compaction after five trailing bytes and a directory rebuild",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Dir(t.b.Root(), u"e");
             t.DeclareTop();
             t.b.Raw("12345");
             Golden g;
             g.full = true;
             g.image = t.b.Build();
             uint64_t end = g.image.size() - 5;
             RunLines run;
             run.full = true;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             run.sizeBefore = end + kGrowthStep;
             // Not one free byte is left: the header, the new root (74) and the three chunks.
             run.sizeAfter = 28 + 74 + t.b.LengthOf(t.a) + t.b.LengthOf(t.ab) + t.b.LengthOf(t.top);
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = run.sizeAfter;
             return g;
         }},
        {"full compaction closes a hole the highest chunk does not fit",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Free(120);
             t.b.File(t.b.Root(), u"c", "cc");
             t.DeclareTop();
             Golden g;
             g.full = true;
             g.image = t.b.Build();
             RunLines run;
             run.full = true;
             run.entries = 5;
             run.sizeBefore = g.image.size();
             run.sizeAfter = g.image.size() - 120;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.files["/c"] = "cc";
             g.resultSize = g.image.size() - 120;
             g.soundInput = true;
             return g;
         }},
    };
    return cases;
}

std::vector<std::string> Concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class DefaultRun : public ::testing::TestWithParam<std::string> {};

TEST_P(DefaultRun, FirstRunRepairsAndSecondRunIsClean) {
    Golden g = Cases().at(GetParam())();
    TempDir dir;
    std::string name = g.noArguments ? "Content.vrac" : "x.vrac";
    std::string path = dir.File(name);
    if (g.asDirectory) {
        std::filesystem::create_directory(path);
    } else if (g.createFile) {
        WriteFile(path, g.image);
        if (!g.image.empty()) {
            EXPECT_EQ(CheckPack(g.image).sound, g.soundInput) << CheckPack(g.image).Describe();
        }
    }
    std::vector<std::string> args;
    if (g.full) args.push_back("--full");
    if (!g.noArguments) args.push_back(name);

    ToolResult first = RunTrovemend(args, dir.path());
    ASSERT_FALSE(first.timedOut) << first.Describe();
    EXPECT_EQ(first.exitCode, g.exitCode) << first.Describe();
    EXPECT_EQ(first.err, g.err);
    EXPECT_EQ(VisibleLines(first.out), Concat(Banner(), g.lines)) << first.out;

    if (g.asDirectory) {
        EXPECT_TRUE(std::filesystem::is_directory(path));
        return;
    }
    Bytes result = ReadFile(path);
    if (g.untouched) {
        EXPECT_EQ(result, g.image) << "the pack was changed";
        return;
    }
    PackCheck check = CheckPack(result);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_EQ(FilesOf(check.tree), FileTree(g.files));
    if (g.resultSize != 0) {
        EXPECT_EQ(result.size(), g.resultSize);
    }

    // Second run: the lines of a sound pack, and not one byte changed.
    ToolResult second = RunTrovemend(args, dir.path());
    ASSERT_FALSE(second.timedOut) << second.Describe();
    EXPECT_EQ(second.exitCode, 0) << second.Describe();
    EXPECT_EQ(second.err, "");
    RunLines clean;
    clean.full = g.full;
    clean.entries = check.tree.size();
    clean.sizeBefore = clean.sizeAfter = result.size();
    std::vector<std::string> expected = Concat(Banner(), clean.For(name));
    if (g.noArguments) expected.push_back("Press <ENTER> to quit...");
    EXPECT_EQ(VisibleLines(second.out), expected) << second.out;
    EXPECT_EQ(ReadFile(path), result) << "the second run changed the pack";
}

std::vector<std::string> CaseNames() {
    std::vector<std::string> names;
    for (const auto& [name, make] : Cases()) names.push_back(name);
    return names;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Golden, DefaultRun, ::testing::ValuesIn(CaseNames()), TestName);

TEST(VisibleLines, KeepsWhatFollowsTheLastCarriageReturnWithoutTimeStamp) {
    std::string out =
        "\r \r2024/01/02 03:04:05 Checking... [>  ] 0.0%\r      \r2024/01/02 03:04:06 done\n"
        "plain line\n\nPress <ENTER> to quit...\n";
    EXPECT_EQ(VisibleLines(out),
              (std::vector<std::string>{"done", "plain line", "", "Press <ENTER> to quit..."}));
    EXPECT_EQ(VisibleLines(out, true),
              (std::vector<std::string>{"done", "plain line", "Press <ENTER> to quit..."}));
    EXPECT_EQ(StripTimestamps("2024/01/02 03:04:05 a\r2024/01/02 03:04:05 b 2024/01/02 03:04:05 c"),
              "a\rb 2024/01/02 03:04:05 c");
}

TEST(ToolRunner, ReportsAHangAndKillsTheChild) {
    ToolRun run;
    run.program = "/bin/sleep";
    run.args = {"30"};
    run.timeoutSeconds = 1;
    ToolResult result = RunTool(run);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.signal, SIGKILL);
}

TEST(ToolRunner, CapturesBothStreamsExitCodeAndInput) {
    ToolRun run;
    run.program = "/bin/sh";
    // More than a pipe holds on both streams, so reading one while the other fills would hang.
    run.args = {"-c",
                "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                "cat; pwd; exit 3"};
    run.input = "in";
    TempDir dir;
    run.workingDirectory = dir.path();
    ToolResult result = RunTool(run);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.err, std::string(200000, 'e'));
    EXPECT_EQ(result.out, std::string(200000, 'o') + "in" +
                              std::filesystem::canonical(dir.path()).string() + "\n");
}

}  // namespace
}  // namespace fixtures

namespace fixtures {
namespace {

// A tree deep enough that a repair recursing per level would exhaust its stack. Built sound,
// it must come through unchanged with the lines of a sound pack.
TEST(DefaultRunDeepTree, HundredThousandNestedDirectoriesAreWalkedSafely) {
    constexpr size_t kDepth = 100000;
    PackBuilder b;
    ChunkId parent = b.Root();
    for (size_t i = 0; i < kDepth; ++i) parent = b.Dir(parent, u"d");
    b.File(parent, u"f", "leaf");
    Bytes image = b.Build();
    TempDir dir;
    WriteFile(dir.File("x.vrac"), image);

    ToolResult run = RunTrovemend({"x.vrac"}, dir.path(), 300);
    ASSERT_FALSE(run.timedOut) << run.Describe();
    EXPECT_EQ(run.exitCode, 0) << run.Describe();
    EXPECT_EQ(run.err, "");
    RunLines sound;
    sound.entries = kDepth + 2;
    sound.sizeBefore = sound.sizeAfter = image.size();
    EXPECT_EQ(VisibleLines(run.out), Concat(Banner(), sound.For("x.vrac")));
    EXPECT_EQ(ReadFile(dir.File("x.vrac")), image);
}

// A directory whose only entry is an empty directory: once the empty one is dropped, its parent
// is empty too and must go in the same run, or the first run would leave an empty directory
// and the second run would not be clean.
TEST(DefaultRunEmptiedDirectory, IsRemovedInTheSameRun) {
    PackBuilder b;
    ChunkId a = b.Dir(b.Root(), u"a");
    b.Dir(a, u"e");
    b.File(b.Root(), u"top", "12345678");
    TempDir dir;
    WriteFile(dir.File("x.vrac"), b.Build());
    ToolResult first = RunTrovemend({"x.vrac"}, dir.path());
    EXPECT_EQ(first.exitCode, 0) << first.Describe();
    Bytes result = ReadFile(dir.File("x.vrac"));
    PackCheck check = CheckPack(result);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_EQ(FilesOf(check.tree), FileTree({{"/top", "12345678"}}));
    ToolResult second = RunTrovemend({"x.vrac"}, dir.path());
    EXPECT_EQ(second.exitCode, 0) << second.Describe();
    RunLines clean;
    clean.entries = check.tree.size();
    clean.sizeBefore = clean.sizeAfter = result.size();
    EXPECT_EQ(VisibleLines(second.out), Concat(Banner(), clean.For("x.vrac")));
    EXPECT_EQ(ReadFile(dir.File("x.vrac")), result) << "the second run changed the pack";
}

}  // namespace
}  // namespace fixtures
