// Golden cases of the default run, end to end: the real trovemend binary repairs a pack that
// a fixture describes with one fault, and its first run must print exactly the expected lines,
// exit as expected and leave a sound pack with the expected files. A second run on the result
// must then be clean and leave the file as it was, byte for byte and modification time.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>

#include "tests/e2e/golden_cases.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fixtures {
namespace {

std::vector<std::string> Concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class DefaultRun : public ::testing::TestWithParam<std::string> {};

TEST_P(DefaultRun, FirstRunRepairsAndSecondRunIsClean) {
    Golden g = GoldenCases().at(GetParam())();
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

    // Second run: the lines of a sound pack, and not one byte changed. The modification time is
    // set well in the past first, so that any write, even of the same bytes, would move it.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(240));
    // Read back: a system may keep the time at a coarser grain than it was given.
    const auto pinned = std::filesystem::last_write_time(path);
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
    EXPECT_TRUE(std::filesystem::last_write_time(path) == pinned)
        << "the second run stamped a new modification time";
}

std::vector<std::string> CaseNames() {
    std::vector<std::string> names;
    for (const auto& [name, make] : GoldenCases()) names.push_back(name);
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

#ifndef _WIN32
// POSIX only: these start /bin/sleep and /bin/sh.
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

#endif

}  // namespace
}  // namespace fixtures

namespace fixtures {
namespace {

// A tree deep enough that a repair recursing per level would exhaust its stack. Built sound,
// it must come through unchanged with the lines of a sound pack.
TEST(DefaultRunDeepTree, HundredThousandNestedDirectoriesAreWalkedSafely) {
#ifdef _WIN32
    // A reduced depth: under Wine the run grows faster than the depth (52 s for 10000 levels,
    // more than the five-minute limit for 100000, which take 8.5 s natively).
    constexpr size_t kDepth = 10000;
#else
    constexpr size_t kDepth = 100000;
#endif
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
