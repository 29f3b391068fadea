// The real trovemend binary: command-line errors on standard error with the usage text, the
// advice texts with exit code 0, the prompt only without arguments, and pack paths that reach
// the file system byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace {

using fixtures::TempDir;
using fixtures::ToolResult;
using fixtures::ToolRun;

const std::string kUsage =
    "Usage:\n"
    "    Trovemend [options] {pack_file}\n"
    "\n"
    "Required Arguments:\n"
    "       pack_file The pack file to check\n"
    "Optional Arguments:\n"
    "    -f --full    Attempt full data compaction (default is fast compaction)\n";

const std::string kBanner =
    "\n"
    "========================\n"
    "   Trovemend starting   \n"
    "========================\n"
    "\n";

// The binary of this build, whatever the support library was told about it.
ToolResult RunTrovemend(const std::vector<std::string>& args, const std::string& directory,
                        const std::string& input = "") {
    ToolRun run;
    run.args = args;
    run.workingDirectory = directory;
    run.input = input;
    run.program = TROVEMEND_BINARY;
    return fixtures::RunTool(run);
}

constexpr const char* kPrompt = "Press <ENTER> to quit...\n";

// A pack of another version: its header is well formed, so the open reads it and refuses it.
fixtures::Bytes OtherVersionPack() {
    fixtures::PackBuilder builder;
    builder.File(builder.Root(), u"f", "data");
    builder.HeaderVersion(3);
    return builder.Build();
}

std::string UnableToOpen(const std::string& path) {
    return "Unable to open " + path +
           "\nPlease make sure that Tarnhold is not currently running and try again.\n";
}

std::string NotSupported(const std::string& path) {
    return path + " is not a supported pack file.\nPlease make sure your Trovemend and " + path +
           " are from the same version of Tarnhold.\n";
}

TEST(MainTest, CommandLineErrorsGoToStandardErrorWithTheUsage) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-f"}, "Not all required arguments are set: pack_file"},
        {{"--full"}, "Not all required arguments are set: pack_file"},
        {{""}, "Not all required arguments are set: pack_file"},
        {{"a.vrac", "b.vrac"}, "Too many arguments or an optional argument is unrecognised."},
        {{"--verbose", "a.vrac"}, "Too many arguments or an optional argument is unrecognised."},
        {{"a.vrac="}, "Incorrect use of = in argument."},
        {{"--full=", "a.vrac"}, "Incorrect use of = in argument."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " / " + std::to_string(c.args.size()) + " args");
        const ToolResult result = RunTrovemend(c.args, dir.path());
        EXPECT_EQ(result.exitCode, 1) << result.Describe();
        EXPECT_EQ(result.out, "\n");  // no banner, no prompt
        EXPECT_EQ(result.err, "Command line error: " + c.message + "\n" + kUsage + "\n");
    }
    // Nothing was created by a run that never got past its command line.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A help word anywhere on the line shows the usage on standard output and touches no file.
TEST(MainTest, HelpWordsPrintTheUsageOnStandardOutputAndCreateNothing) {
    TempDir dir;
    std::vector<std::vector<std::string>> lines = {
        {"--help"}, {"-h"}, {"-f", "--help"}, {"x.vrac", "-h"}, {"--help", "a.vrac", "b.vrac"},
    };
#ifdef _WIN32
    lines.push_back({"/?"});
    lines.push_back({"x.vrac", "/?"});
#endif
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(args.front() + " / " + std::to_string(args.size()) + " args");
        const ToolResult result = RunTrovemend(args, dir.path());
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // Any other word keeps its meaning: these name packs, which are created and repaired.
    for (const std::string name : {"--help=x", "--HELP", "-help"}) {
        SCOPED_TRACE(name);
        const ToolResult result = RunTrovemend({name}, dir.path());
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(result.out.rfind(kBanner, 0), 0u) << result.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/" + name));
    }
}

TEST(MainTest, PathWithBlanksAndNonAsciiArrivesWholeAndIsPrintedUnquoted) {
    TempDir dir;
    const std::string path = dir.path() + "/No Such Dir \xC3\x9C\xE4\xB8\xAD/My Pack \xC3\xA9.vrac";
    const ToolResult result = RunTrovemend({path}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.out, kBanner + UnableToOpen(path));
    EXPECT_EQ(result.err, "");
}

TEST(MainTest, UnsupportedPackGetsAdviceAndExitCodeZero) {
    TempDir dir;
    const std::string path = dir.path() + "/old pack \xC3\xA4.vrac";
    const fixtures::Bytes notAPack = OtherVersionPack();
    fixtures::WriteFile(path, notAPack);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{path}, std::vector<std::string>{"--full", path}}) {
        SCOPED_TRACE(args.size());
        const ToolResult result = RunTrovemend(args, dir.path());
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(result.out, kBanner + NotSupported(path));
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(fixtures::ReadFile(path), notAPack);  // never changed
}

#ifndef _WIN32
// POSIX only: a name of bytes that are no UTF-8 (Windows names are UTF-16).
TEST(MainTest, PathThatIsNotUtf8OpensThatExactFile) {
    TempDir dir;
    const std::string name = "bad\xFF name.vrac";
    fixtures::WriteFile(dir.File(name), OtherVersionPack());
    const ToolResult result = RunTrovemend({name}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    // Shown in its wide form (the stray byte as U+FFFD); opened by its own bytes, so the file
    // that is no pack was found rather than a new one created under the shown name.
    EXPECT_EQ(result.out, kBanner + NotSupported("bad\xEF\xBF\xBD name.vrac"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad\xEF\xBF\xBD name.vrac")));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{name});
}

#endif

TEST(MainTest, WithoutArgumentsRepairsContentVracAndPrompts) {
    TempDir dir;
    fixtures::WriteFile(dir.File("Content.vrac"), OtherVersionPack());
    const ToolResult result = RunTrovemend({}, dir.path(), "\n");
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.out, kBanner + NotSupported("Content.vrac") + kPrompt);
    EXPECT_EQ(result.err, "");

    // Standard input at its end: the wait returns at once.
    const ToolResult atEnd = RunTrovemend({}, dir.path());
    EXPECT_FALSE(atEnd.timedOut);
    EXPECT_EQ(atEnd.exitCode, 0) << atEnd.Describe();
    EXPECT_EQ(atEnd.out, kBanner + NotSupported("Content.vrac") + kPrompt);
}

TEST(MainTest, WithoutArgumentsCreatesAndRepairsAMissingPack) {
    TempDir dir;
    const ToolResult result = RunTrovemend({}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_TRUE(result.out.starts_with(kBanner)) << result.Describe();
    EXPECT_TRUE(result.out.ends_with(kPrompt)) << result.Describe();
    const std::vector<std::string> lines = fixtures::VisibleLines(result.out, true);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "Finished repairing pack file");
    EXPECT_TRUE(fixtures::CheckPackFile(dir.File("Content.vrac")).sound);
}

TEST(MainTest, FullCompactionSpellingsAndNoPromptWithArguments) {
    TempDir dir;
    fixtures::PackBuilder builder;
    const fixtures::ChunkId a = builder.Dir(builder.Root(), u"a");
    builder.File(a, u"b", "data of b");
    builder.Free(64);
    builder.File(builder.Root(), u"c", "data of c");
    const fixtures::Bytes image = builder.Build();
    const std::string path = dir.File("x pack.vrac");

    const struct {
        std::vector<std::string> args;
        bool full;
    } cases[] = {
        {{path}, false},      {{path, "--full"}, true},    {{"--full", path}, true},
        {{"-f", path}, true}, {{"--full=no", path}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        fixtures::WriteFile(path, image);
        const ToolResult result = RunTrovemend(c.args, dir.path());
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.find("Press <ENTER>"), std::string::npos);
        const std::string compaction =
            c.full ? "performing full compaction" : "performing fast compaction";
        EXPECT_NE(result.out.find(compaction), std::string::npos) << result.Describe();
        EXPECT_NE(result.out.find("Repairing pack file " + path + "\n"), std::string::npos)
            << result.Describe();
        const fixtures::PackCheck check = fixtures::CheckPackFile(path);
        EXPECT_TRUE(check.sound) << check.Describe();
        EXPECT_EQ(fixtures::FilesOf(check.tree).size(), 2u);
    }
}

TEST(MainTest, OtherErrorsAreFatalWithExitCodeOne) {
    // Damage from the first chunk to the end leaves nothing to repair: the pipeline gives up,
    // and the entry point reports it on standard error after ending the open line on standard
    // output.
    TempDir dir;
    fixtures::PackBuilder builder;
    const fixtures::ChunkId garbage = builder.Raw(std::string(10, '\x01'));
    builder.Order({garbage, builder.Root()});
    const fixtures::ChunkId file = builder.File(builder.Root(), u"f", "file data");
    builder.Tag(builder.Root(), "PDIX");
    builder.Tag(file, "FILX");
    const std::string path = dir.File("damaged.vrac");
    fixtures::WriteFile(path, builder.Build());

    const ToolResult result = RunTrovemend({path}, dir.path());
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_TRUE(result.out.starts_with(kBanner)) << result.Describe();
    EXPECT_TRUE(result.out.ends_with("\n"));
    EXPECT_TRUE(result.err.ends_with(
        "Fatal error: Your pack file has become corrupted and cannot be repaired. Currently the "
        "only way to fix this is to delete Content.vrac and download it again by running the "
        "client.\n"))
        << result.Describe();
    EXPECT_EQ(result.out.find("Press <ENTER>"), std::string::npos);
}

}  // namespace
