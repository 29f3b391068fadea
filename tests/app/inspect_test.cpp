// The inspection tool's command line, the names it lets an extraction write, the JSON strings
// of its listing, how a pack shortened under it ends it and what an interrupted run leaves.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/inspect/inspect_command_line.h"
#include "app/inspect/inspect_commands.h"
#include "app/inspect/json_text.h"
#include "app/inspect/safe_names.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/interrupt.h"
#ifdef _WIN32
#include "platform/windows/control_events.h"
#endif
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace {

using app::inspect::Command;
using app::inspect::InspectArguments;
using app::inspect::ParseInspectArguments;

// Every row checks all the parsed fields, not just the one it is about, so a flag that leaks into
// another field or a leftover operand also fails.
TEST(InspectCommandLineTest, CommandsOperandsAndFlags) {
    struct Case {
        std::vector<std::string> args;
        Command command;
        std::string pack, destination;
        std::vector<std::string> paths;
        bool full, json, salvage;
    };
    // Options may stand before or after the operands. A bare "--" ends them: in {"extract", "p",
    // "d", "--", "--salvage"} the last word becomes a path and salvage stays false. A lone "-"
    // counts as an operand, so it lands in pack. A help request wins over what was already read:
    // "check x --help" yields Command::Help with an empty pack.
    const std::vector<Case> cases = {
        {{"check", "p.vrac"}, Command::Check, "p.vrac", "", {}, false, false, false},
        {{"check", "--full", "p.vrac"}, Command::Check, "p.vrac", "", {}, true, false, false},
        {{"list", "p.vrac", "--json"}, Command::List, "p.vrac", "", {}, false, true, false},
        {{"extract", "p", "d"}, Command::Extract, "p", "d", {}, false, false, false},
        {{"extract", "p", "d", "/a", "b/c", "--salvage"},
         Command::Extract,
         "p",
         "d",
         {"/a", "b/c"},
         false,
         false,
         true},
        {{"extract", "p", "d", "--", "--salvage"},
         Command::Extract,
         "p",
         "d",
         {"--salvage"},
         false,
         false,
         false},
        {{"list", "-"}, Command::List, "-", "", {}, false, false, false},
        {{"check", "x", "--help"}, Command::Help, "", "", {}, false, false, false},
        {{"--version"}, Command::Version, "", "", {}, false, false, false},
    };
    for (const Case& c : cases) {
        // The parser takes the whole argument vector, so the program name has to fill the first
        // element before the row's own words are appended.
        std::vector<std::string> argv = {"trovemend-inspect"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const InspectArguments parsed = ParseInspectArguments(argv);
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_EQ(parsed.pack, c.pack);
        EXPECT_EQ(parsed.destination, c.destination);
        EXPECT_EQ(parsed.paths, c.paths);
        EXPECT_EQ(parsed.full, c.full);
        EXPECT_EQ(parsed.json, c.json);
        EXPECT_EQ(parsed.salvage, c.salvage);
    }
}

// The exact message is compared, so rewording an error in the parser means changing these rows
// too.
TEST(InspectCommandLineTest, MalformedLinesSayWhy) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Options are checked per command: --full is good for check but refused for list, and --json
    // the other way round. The first row leaves only the program name in argv.
    const std::vector<Case> cases = {
        {{}, "No command given."},
        {{"repair", "p"}, "Unknown command: repair"},
        {{"check"}, "check needs a pack."},
        {{"check", "a", "b"}, "Too many arguments for check."},
        {{"list", "--full", "p"}, "Unknown option for list: --full"},
        {{"check", "--json", "p"}, "Unknown option for check: --json"},
        {{"extract", "p"}, "extract needs a pack and a destination."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"trovemend-inspect"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A line that parses without throwing reaches ADD_FAILURE, which is not fatal, so the
        // remaining rows still run. An exception of another type is not caught here and ends the
        // test as a failure.
        try {
            ParseInspectArguments(argv);
            ADD_FAILURE() << "accepted";
        } catch (const Utility::CommandLineFormatIncorrect& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(SafeNamesTest, RefusesEveryNameThatCouldLeaveTheDestination) {
    struct Case {
        std::u16string name;
        bool refused;
    };
    // Several rows sit on either side of a limit. 230 units pass and 231 do not; "..hidden" passes
    // while ".." does not. Device names match in any case and with an extension, as "Nul.txt" and
    // "COM1.log" show, but only as the whole stem, so "CONSOLE" and "COM0" pass. The lone
    // surrogate is built by a cast because a string literal cannot spell it as a universal
    // character name.
    const std::vector<Case> cases = {
        {u"plain.txt", false},
        {u"with blank inside", false},
        {u"..hidden", false},
        {u"\u00e9t\u00e9", false},
        {u"\U0001F600", false},
        {u"CONSOLE", false},
        {u"COM0", false},
        {u"", true},
        {u".", true},
        {u"..", true},
        {u"/etc/x", true},
        {u"a/b", true},
        {u"a\\b", true},
        {u"c:", true},
        {u"new\nline", true},
        {u"tab\t", true},
        {std::u16string(1, u'\x7f'), true},
        {u"\u0085", true},
        {u"trailing.", true},
        {u"trailing ", true},
        {u"con", true},
        {u"Nul.txt", true},
        {u"lpt9", true},
        {u"COM1.log", true},
        {u"what?", true},
        {u"a|b", true},
        {std::u16string(1, static_cast<char16_t>(0xD800)), true},
        {std::u16string(231, u'x'), true},
        {std::u16string(230, u'x'), false},
    };
    for (const Case& c : cases) {
        // The name is traced as numbers, since control characters and a lone surrogate would not
        // be readable in a failure message.
        SCOPED_TRACE(::testing::PrintToString(std::vector<uint16_t>(c.name.begin(), c.name.end())));
        // An empty result means the name is accepted. Only the presence of a reason is checked,
        // not its wording.
        EXPECT_EQ(!app::inspect::RefusalOf(c.name).empty(), c.refused);
    }
}

TEST(JsonTextTest, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::u16string text;
        std::string json;
    };
    // The expected strings include the enclosing quotes. Non-ASCII text stays as plain UTF-8, so
    // U+00E9 becomes C3 A9, while 0x7F is escaped although JSON does not demand it. An unpaired
    // surrogate has no UTF-8 form and comes out as U+FFFD, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {u"plain", "\"plain\""},
        {u"q\"b\\", "\"q\\\"b\\\\\""},
        {u"l\ni\tn\re", "\"l\\ni\\tn\\re\""},
        {std::u16string(u"\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {u"\u00e9", "\"\xC3\xA9\""},
        {std::u16string(1, static_cast<char16_t>(0xDC00)), "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(app::inspect::JsonString(c.text), c.json);
    }
}

// On a terminal the long commands show the repair's status line and bar, and blank it before
// their own lines; to a file or a pipe they write only their lines.
TEST(InspectProgressTest, StatusLinesOnATerminalOnlyAndClearedBeforeTheReport) {
    fixtures::PackBuilder b;
    const fixtures::ChunkId file = b.File(b.Root(), u"f", std::string(3000, 'f'));
    b.WrongHash(file);
    fixtures::TempDir dir;
    fixtures::WriteFile(dir.File("p.vrac"), b.Build());
    InspectArguments arguments;
    arguments.pack = dir.File("p.vrac");
    struct Case {
        Command command;
        int exitCode;
    };
    for (const Case& c : {Case{Command::Check, 1}, Case{Command::List, 1}}) {
        arguments.command = c.command;
        SCOPED_TRACE(static_cast<int>(c.command));
        fixtures::RecordingConsole plain(false);
        fixtures::RecordingConsole terminal(true);
        const auto run =
            c.command == Command::Check ? app::inspect::RunCheck : app::inspect::RunList;
        EXPECT_EQ(run(arguments, plain), c.exitCode);
        EXPECT_EQ(run(arguments, terminal), c.exitCode);
        EXPECT_EQ(plain.Out().find('\r'), std::string::npos) << plain.Out();
        EXPECT_NE(terminal.Out().find("] "), std::string::npos) << "no bar: " << terminal.Out();
        // What stays visible is exactly what a file receives.
        std::vector<std::string> seen;
        for (const std::string& line : fixtures::VisibleLines(terminal.Out())) {
            if (line.find_first_not_of(' ') != std::string::npos) seen.push_back(line);
        }
        EXPECT_EQ(seen, fixtures::VisibleLines(plain.Out())) << terminal.Out();
    }
}

#ifndef _WIN32
// POSIX only: a mapped file cannot be shortened on Windows. A writer that cuts the pack while
// the inspection reads a view past the new end ends the run with exit code 2 and the
// inspection's own line, never with the repair's exit code 1 and its advice.
TEST(InspectFaultsTest, APackShortenedWhileItIsReadEndsWithExitCodeTwo) {
    fixtures::TempDir dir;
    const std::string path = dir.File("p.vrac");
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    fixtures::WriteFile(path, fixtures::Bytes(4 * page, 7));
    const fixtures::ChildResult result = fixtures::RunInChild([&] {
        app::inspect::EndViewFaultsAsUnusable();
        const std::unique_ptr<storage::ChunkStorage> pack =
            storage::CreateStorageAlongsideWriters(storage::Utf8ToWide(path));
        const storage::ChunkViewRef view(pack->MapRegion(2 * page, 1000, false));
        // The writer, as it were.
        if (truncate(path.c_str(), page) != 0) _exit(3);
        (void)static_cast<volatile uint8_t*>(view.data())[500];
        _exit(4);  // the access did not fault
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, app::inspect::kExitUnusable);
    EXPECT_EQ(result.err,
              "Fatal error: The pack file was shortened by another program while it was being "
              "read. Nothing was written to it: run the inspection again once that program is "
              "done.\n");
    EXPECT_EQ(result.out, "\n");
}

#endif

// A terminal that interrupts the process the moment a line holding marker shows, the way the
// system does: a signal on POSIX, the console's control handler on a thread of its own on
// Windows.
class InterruptingConsole : public fixtures::RecordingConsole {
  public:
    explicit InterruptingConsole(std::string marker)
        : RecordingConsole(true), marker_(std::move(marker)) {}
    void Write(platform::Stream stream, std::string_view utf8) override {
        RecordingConsole::Write(stream, utf8);
        if (utf8.find(marker_) == std::string_view::npos) return;
#ifdef _WIN32
        std::thread([] { platform::windows::OnControlEvent(CTRL_C_EVENT); }).join();
#else
        raise(SIGINT);
#endif
    }

  private:
    std::string marker_;
};

#ifdef _WIN32
constexpr uint32_t kInterruptedExit = platform::windows::kInterruptedExitCode;
#else
constexpr uint32_t kInterruptedExit = 130;
#endif

// Runs body in a child that names its temporary directory on its first line, and returns that
// directory: on Windows the child runs the test again, in a directory of its own, and the
// parent removes it; on POSIX it is the parent's.
std::string RunInterrupted(const fixtures::TempDir& dir, const std::function<void()>& body,
                           fixtures::ChildResult* child) {
    *child = fixtures::RunInChild([&] {
        platform::DefaultConsole().Write(platform::Stream::Out, dir.path() + "\n");
        platform::DefaultConsole().Flush(platform::Stream::Out);
        platform::InstallInterruptHandling();
        body();
    });
    const size_t lineEnd = child->out.find('\n');
    return lineEnd == std::string::npos ? std::string() : child->out.substr(0, lineEnd);
}

// What a run left anywhere below path: files only, as a directory may stay behind, empty, on
// systems that keep a removed file's name while it is open.
std::vector<std::string> FilesBelow(const std::string& path) {
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_directory()) files.push_back(it->path().generic_string());
    }
    return files;
}

// Interrupted the moment the extraction's progress shows, which is while a file's last piece
// has been written under its partial name and before it is put in place (or, on a slow machine,
// while an earlier file is being written).
TEST(InspectExtractTest, AnInterruptedExtractLeavesNoPartialFileAndCanBeRunAgain) {
    fixtures::PackBuilder b;
    b.File(b.Root(), u"big", std::string(3u << 20, 'b'));
    b.File(b.Root(), u"small", "small data");
    fixtures::TempDir dir;
    fixtures::WriteFile(dir.File("p.vrac"), b.Build());
    InspectArguments arguments;
    arguments.command = Command::Extract;
    arguments.pack = dir.File("p.vrac");
    arguments.destination = dir.File("out");

    fixtures::ChildResult child;
    const std::string childDir = RunInterrupted(
        dir,
        [&] {
            InterruptingConsole console("Extracting files");
            app::inspect::RunExtract(arguments, console);
        },
        &child);
    ASSERT_TRUE(child.exited) << child.err;
    EXPECT_EQ(static_cast<uint32_t>(child.exitCode), kInterruptedExit) << child.err;
    ASSERT_FALSE(childDir.empty()) << child.out;
    arguments.pack = childDir + "/p.vrac";
    arguments.destination = childDir + "/out";
    size_t finished = 0;
    for (const auto& entry : std::filesystem::directory_iterator(arguments.destination)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".trovemend-part"), std::string::npos) << "left behind: " << name;
        ++finished;
    }
    EXPECT_LT(finished, 2u) << "the interrupt came after the extraction";

    fixtures::RecordingConsole console;
    EXPECT_EQ(app::inspect::RunExtract(arguments, console), 0) << console.Err();
    EXPECT_EQ(fixtures::ReadFile(arguments.destination + "/small"),
              fixtures::Bytes({'s', 'm', 'a', 'l', 'l', ' ', 'd', 'a', 't', 'a'}));
    EXPECT_EQ(fixtures::ReadFile(arguments.destination + "/big").size(), 3u << 20);
    std::error_code error;
    if (childDir != dir.path()) std::filesystem::remove_all(childDir, error);
}

// Interrupted while it copies the pack, when the scratch copy is open and mapped (an overlay
// too small for any write sends the check to the copy), or while the repair runs with its
// writes in memory, a check leaves nothing in the temporary directory.
TEST(InspectCheckTest, AnInterruptedCheckLeavesNoScratchCopy) {
    fixtures::PackBuilder b;
    b.File(b.Root(), u"data", std::string(100000, 'd'));
    fixtures::TempDir dir;
    fixtures::WriteFile(dir.File("p.vrac"), b.Build());
    std::filesystem::create_directory(dir.File("scratch"));
    InspectArguments arguments;
    arguments.command = Command::Check;
    arguments.pack = dir.File("p.vrac");
    struct Case {
        const char* name;
        uint64_t overlayBytes;
        const char* marker;
    };
    for (const Case& c : {Case{"copy", 0, "Reading the pack"},
                          Case{"in memory", app::inspect::kCheckOverlayBytes, "Checking"}}) {
        SCOPED_TRACE(c.name);
        fixtures::ChildResult child;
        const std::string childDir = RunInterrupted(
            dir,
            [&] {
        // The copy goes where the environment says temporary files go.
#ifdef _WIN32
                SetEnvironmentVariableA("TMP", dir.File("scratch").c_str());
#else
                setenv("TMPDIR", dir.File("scratch").c_str(), 1);
#endif
                InterruptingConsole console(c.marker);
                app::inspect::RunCheckWithOverlay(arguments, console, c.overlayBytes);
            },
            &child);
        // No ASSERT in the loop: a child on Windows must come through the first case to reach
        // its own.
        EXPECT_TRUE(child.exited) << child.err;
        EXPECT_EQ(static_cast<uint32_t>(child.exitCode), kInterruptedExit) << child.err;
        EXPECT_FALSE(childDir.empty()) << child.out;
        if (!child.exited || childDir.empty()) continue;
        EXPECT_EQ(FilesBelow(childDir + "/scratch"), std::vector<std::string>{});
#ifndef _WIN32
        EXPECT_TRUE(std::filesystem::is_empty(childDir + "/scratch"))
            << "the scratch directory was left";
#endif
        EXPECT_TRUE(std::filesystem::exists(childDir + "/p.vrac")) << "the pack went";
        std::error_code error;
        if (childDir != dir.path()) std::filesystem::remove_all(childDir, error);
    }
}

}  // namespace
