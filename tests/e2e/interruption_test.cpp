// The real binary meeting an end it did not choose: a reader that goes away (a closed pipe),
// Ctrl-C or a termination request in the middle of a repair. The repair must either go on to
// its end or stop with one notice and the usual exit code, and the pack must be left so that
// the next run repairs it with every intact file kept. Also: names from the pack never put a
// control character on the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>

#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fixtures {
namespace {

const char kNotice[] =
    "Repair interrupted. Running Trovemend again on the same pack finishes the repair.\n";

// A pack whose hash check writes far more lines than a pipe page holds: every file's stored
// hash is wrong, so each one gets its own line. A free chunk in the middle makes the run move
// chunks before that.
struct ManyRepairs {
    static constexpr int kDirectories = 8;
    static constexpr int kFilesPerDirectory = 60;
    std::map<std::string, std::string> files;  // path -> data
    Bytes image;

    ManyRepairs() {
        PackBuilder b;
        for (int d = 0; d < kDirectories; ++d) {
            const std::string dirName = "dir" + std::to_string(d);
            const ChunkId dir = b.Dir(b.Root(), std::u16string(dirName.begin(), dirName.end()));
            if (d == kDirectories / 2) b.Free(4096);
            for (int f = 0; f < kFilesPerDirectory; ++f) {
                const std::string name = "file" + std::to_string(f);
                const std::string data = "data of " + dirName + "/" + name;
                b.WrongHash(b.File(dir, std::u16string(name.begin(), name.end()), data));
                files["/" + dirName + "/" + name] = data;
            }
        }
        image = b.Build();
    }
};

Tree FileTree(const std::map<std::string, std::string>& files) {
    Tree tree;
    for (const auto& [path, data] : files) {
        tree[path] = TreeEntry{false, Sha256Hex(data), data.size()};
    }
    return tree;
}

// The pack is sound and holds every file with its data.
void ExpectSoundWithEveryFile(const std::string& path, const ManyRepairs& pack) {
    const PackCheck check = CheckPack(ReadFile(path));
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_EQ(FilesOf(check.tree), FileTree(pack.files));
}

// A run after the one under test: it finishes whatever is left and reports the pack sound.
void ExpectNextRunFinishes(const TempDir& dir, const ManyRepairs& pack) {
    const ToolResult next = RunTrovemend({"x.vrac"}, dir.path());
    ASSERT_FALSE(next.timedOut) << next.Describe();
    EXPECT_EQ(next.exitCode, 0) << next.Describe();
    EXPECT_EQ(next.err, "");
    ExpectSoundWithEveryFile(dir.File("x.vrac"), pack);
    const ToolResult clean = RunTrovemend({"x.vrac"}, dir.path());
    EXPECT_EQ(clean.exitCode, 0) << clean.Describe();
    EXPECT_NE(clean.out.find("all content hashes are in sync"), std::string::npos) << clean.out;
}

// `trovemend x.vrac | head -1`: the reader is gone after the first line. The run used to die
// of SIGPIPE at its next write, with most of the hashes left unrepaired.
TEST(ClosedOutputTest, RepairGoesOnToItsEndAfterTheReaderHasGone) {
    const ManyRepairs pack;
    TempDir dir;
    WriteFile(dir.File("x.vrac"), pack.image);

    ToolRun run;
    run.program = TrovemendBinary();
    run.args = {"x.vrac"};
    run.workingDirectory = dir.path();
    run.outMarker = "\n";
    run.closeOutAtMarker = true;
    const ToolResult result = RunTool(run);
    ASSERT_FALSE(result.timedOut) << result.Describe();
    ASSERT_TRUE(result.markerSeen) << result.Describe();
    EXPECT_EQ(result.signal, 0) << result.Describe();
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.err, "");
    // The run did all of its work: every hash is right now, not just the first few.
    ExpectSoundWithEveryFile(dir.File("x.vrac"), pack);
    ExpectNextRunFinishes(dir, pack);
}

// Ctrl-C or a termination request in the middle of the hash check (the run is waiting for its
// reader there, so it is certainly still running). It used to end with no word at all.
#ifndef _WIN32
// POSIX only: a signal sent at a point of the output (signalAtMarker).
TEST(InterruptedRunTest, EndsWithOneNoticeAndTheUsualCodeAndTheNextRunFinishes) {
    const struct {
        int signal;
        int exitCode;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        const ManyRepairs pack;
        TempDir dir;
        WriteFile(dir.File("x.vrac"), pack.image);

        ToolRun run;
        run.program = TrovemendBinary();
        run.args = {"x.vrac"};
        run.workingDirectory = dir.path();
        run.outMarker = "hash isn't in sync, repaired\n";
        run.signalAtMarker = c.signal;
        const ToolResult result = RunTool(run);
        ASSERT_FALSE(result.timedOut) << result.Describe();
        ASSERT_TRUE(result.markerSeen) << result.Describe();
        EXPECT_EQ(result.signal, 0) << result.Describe();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
        EXPECT_EQ(result.err, kNotice);
        EXPECT_EQ(result.out.find("Finished repairing pack file"), std::string::npos);
        ExpectNextRunFinishes(dir, pack);
    }
}

// Without arguments the run waits for Enter at its end; an interrupted run has no end to wait
// at and must not sit at the prompt.
TEST(InterruptedRunTest, WithoutArgumentsNoPromptFollowsTheNotice) {
    const ManyRepairs pack;
    TempDir dir;
    WriteFile(dir.File("Content.vrac"), pack.image);
    ToolRun run;
    run.program = TrovemendBinary();
    run.workingDirectory = dir.path();
    run.outMarker = "hash isn't in sync, repaired\n";
    run.signalAtMarker = SIGINT;
    const ToolResult result = RunTool(run);
    ASSERT_FALSE(result.timedOut) << result.Describe();
    EXPECT_EQ(result.exitCode, 130) << result.Describe();
    EXPECT_EQ(result.err, kNotice);
    EXPECT_EQ(result.out.find("Press <ENTER> to quit..."), std::string::npos);
}

// Names with ESC, BEL, a C1 control and DEL, shown in the lines of repaired hashes.
#endif

TEST(PackNamesOnTheConsoleTest, ControlCharactersAreShownAsReplacement) {
    PackBuilder b;
    const ChunkId dir = b.Dir(b.Root(), u"d\x1b]0;pwned\x07");
    b.WrongHash(b.File(dir,
                       u"f\x9b"
                       u"2J\x7f",
                       "data"));
    b.WrongHash(b.File(b.Root(), u"\x1b[31mred", "more"));
    TempDir temp;
    WriteFile(temp.File("x.vrac"), b.Build());
    const ToolResult result = RunTrovemend({"x.vrac"}, temp.path());
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    for (const char text : result.out) {
        const auto c = static_cast<unsigned char>(text);
        EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n') << static_cast<int>(c);
        EXPECT_NE(c, 0x7F);
    }
    EXPECT_EQ(result.out.find("\xC2\x9B"), std::string::npos);
    const std::vector<std::string> lines = VisibleLines(result.out);
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string shownFile =
        "/d" + replacement + "]0;pwned" + replacement + "/f" + replacement + "2J" + replacement;
    const std::string shownTop = "/" + replacement + "[31mred";
    EXPECT_NE(std::find(lines.begin(), lines.end(), shownFile + " hash isn't in sync, repaired"),
              lines.end())
        << result.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), shownTop + " hash isn't in sync, repaired"),
              lines.end())
        << result.out;
    const PackCheck check = CheckPack(ReadFile(temp.File("x.vrac")));
    EXPECT_TRUE(check.sound) << check.Describe();
}

}  // namespace
}  // namespace fixtures
