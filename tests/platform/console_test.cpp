// The console seen from outside: what bytes reach standard output and error of a child.
#include "platform/console.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using fixtures::RunInChild;
using platform::Colour;
using platform::DefaultConsole;
using platform::Stream;

struct ColourCase {
    Colour colour;
    const char* escape;
};

const std::vector<ColourCase> kColours = {
    {Colour::BrightYellow, "\x1b[93m"},
    {Colour::BrightRed, "\x1b[91m"},
    {Colour::DarkGrey, "\x1b[90m"},
    {Colour::Plain, "\x1b[0m"},
};

void WriteColoured(Colour colour) {
    platform::Console& console = DefaultConsole();
    console.Write(Stream::Out, "before ");
    console.SetColour(Stream::Out, colour);
    console.Write(Stream::Out, "after\n");
    console.Flush(Stream::Out);
    ::_exit(console.IsTerminal(Stream::Out) ? 1 : 0);
}

// Standard error into standard output's pipe, so that the order of the two can be seen.
void ErrorIntoOutput() {
#ifdef _WIN32
    SetStdHandle(STD_ERROR_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE));
#else
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
#endif
}

// Reads up to size bytes of standard input past what the console took.
size_t ReadInput(char* buffer, unsigned size) {
#ifdef _WIN32
    const int got = ::_read(0, buffer, size);
#else
    const ssize_t got = ::read(STDIN_FILENO, buffer, size);
#endif
    return got > 0 ? static_cast<size_t>(got) : 0;
}

TEST(ConsoleTest, PipeGetsTheTextAndNoEscapes) {
    for (const ColourCase& c : kColours) {
        SCOPED_TRACE(c.escape + 1);
        const auto child = RunInChild([&c] { WriteColoured(c.colour); });
        EXPECT_EQ(child.exitCode, 0);  // not a terminal
        EXPECT_EQ(child.out, "before after\n");
    }
}

#ifndef _WIN32
// POSIX only: these need a pseudo-terminal as the child's standard output.
TEST(ConsoleTest, TerminalGetsTheColourEscapes) {
    for (const ColourCase& c : kColours) {
        SCOPED_TRACE(c.escape + 1);
        const auto child = RunInChild([&c] { WriteColoured(c.colour); }, "", true);
        EXPECT_EQ(child.exitCode, 1);  // a terminal
        EXPECT_EQ(child.out, std::string("before ") + c.escape + "after\n");
    }
}

TEST(ConsoleTest, ColourOnStandardErrorDependsOnStandardErrorAlone) {
    const auto child = RunInChild(
        [] {
            DefaultConsole().SetColour(Stream::Err, Colour::BrightRed);
            DefaultConsole().Write(Stream::Err, "error\n");
        },
        "", true);
    EXPECT_EQ(child.err, "error\n");  // stderr is a pipe even though stdout is a terminal
}

// The width is asked of the terminal each time, so a resized window is seen at once; a pipe
// has none.
TEST(ConsoleTest, ColumnsIsTheTerminalsWidthAndZeroOnAPipe) {
    const auto child = RunInChild(
        [] {
            platform::Console& console = DefaultConsole();
            const unsigned before = console.Columns(Stream::Out);
            winsize size{};
            size.ws_row = 24;
            size.ws_col = 57;
            ::ioctl(STDOUT_FILENO, TIOCSWINSZ, &size);
            const unsigned narrow = console.Columns(Stream::Out);
            size.ws_col = 203;
            ::ioctl(STDOUT_FILENO, TIOCSWINSZ, &size);
            const unsigned wide = console.Columns(Stream::Out);
            const unsigned onPipe = console.Columns(Stream::Err);
            console.Write(Stream::Err, std::to_string(before) + " " + std::to_string(narrow) + " " +
                                           std::to_string(wide) + " " + std::to_string(onPipe));
        },
        "", true);
    EXPECT_EQ(child.err, "0 57 203 0");  // a new pseudo-terminal starts without a size
}

#endif

TEST(ConsoleTest, WritingToErrorFlushesOutputFirst) {
    const auto child = RunInChild([] {
        ErrorIntoOutput();
        platform::Console& console = DefaultConsole();
        console.Write(Stream::Out, "status ");
        console.Write(Stream::Out, "line\n");
        console.Write(Stream::Err, "Fatal error: x\n");
        console.Write(Stream::Out, "after\n");
        console.Flush(Stream::Out);
    });
    EXPECT_EQ(child.out, "status line\nFatal error: x\nafter\n");
}

TEST(ConsoleTest, OutputIsHeldUntilFlushed) {
    const auto child = RunInChild([] {
        DefaultConsole().Write(Stream::Out, "held");
        ::_exit(0);  // no exit handlers: what is still buffered is lost
    });
    EXPECT_EQ(child.out, "");
}

TEST(ConsoleTest, BufferedOutputIsFlushedAtNormalExit) {
    const auto child = RunInChild([] {
        DefaultConsole().Write(Stream::Out, "unflushed tail");
        std::exit(0);  // as a return from main does
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.out, "unflushed tail");
}

TEST(ConsoleTest, LongAndNonAsciiTextArrivesWhole) {
    std::string expected;
    for (int i = 0; expected.size() < 300000; ++i) {
        expected += std::to_string(i) + " caf\xC3\xA9 \xE4\xB8\xAD ";
        if (i % 1000 == 0) expected += std::string(20000, 'x');  // larger than the buffer
    }
    const auto child = RunInChild([&expected] {
        for (size_t at = 0, piece = 1; at < expected.size(); at += piece, piece = piece * 3 + 1) {
            if (piece > 50000) piece = 7;
            DefaultConsole().Write(Stream::Out, std::string_view(expected).substr(at, piece));
        }
        DefaultConsole().Flush(Stream::Out);
    });
    EXPECT_EQ(child.out.size(), expected.size());
    EXPECT_TRUE(child.out == expected);
}

TEST(ConsoleTest, ReadOneByteTakesExactlyOneByte) {
    const auto child = RunInChild(
        [] {
            DefaultConsole().ReadOneByte();
            char rest[16] = {};
            const size_t got = ReadInput(rest, sizeof(rest));
            DefaultConsole().Write(Stream::Out, std::string(rest, got));
            DefaultConsole().Flush(Stream::Out);
        },
        "\nrest");
    EXPECT_EQ(child.out, "rest");
}

TEST(ConsoleTest, ReadOneByteReturnsAtEndOfInput) {
    const auto child = RunInChild([] {
        DefaultConsole().Write(Stream::Out, "Press <ENTER> to quit...\n");
        DefaultConsole().ReadOneByte();
        DefaultConsole().ReadOneByte();
        DefaultConsole().Write(Stream::Out, "done");
        DefaultConsole().Flush(Stream::Out);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.out, "Press <ENTER> to quit...\ndone");
}

}  // namespace
