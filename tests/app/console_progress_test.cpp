// The console reporter's exact output: the status line behind a carriage return, its blanking,
// the progress bar and the finished lines.
#include "app/console_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "storage/log.h"
#include "storage/text.h"
#include "tests/support/recording_console.h"

namespace {

constexpr int64_t kPinnedTime = 1700000000;

std::string Stamp() { return WideToUtf8(FormatLocalTime(kPinnedTime)); }

LocalisedMessage Message(const std::wstring& text) {
    return LocalisedMessage(text, {{1, text.c_str()}});
}

// What a terminal shows after the text: lines as they stand, "\r" returning to column 0 and
// overwriting from there. The last element is the line the cursor is on.
std::vector<std::string> Screen(const std::string& text) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : text) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

class ConsoleProgressTest : public testing::Test {
  protected:
    RecordingConsole console;
    ConsoleRepairProgress progress{console, [] { return kPinnedTime; }};
};

TEST_F(ConsoleProgressTest, StampIsTheFixedLocalTimeFormat) {
    const std::string stamp = Stamp();
    ASSERT_EQ(stamp.size(), 19u);
    for (size_t i = 0; i < stamp.size(); ++i) {
        SCOPED_TRACE(i);
        const char expected = i == 4 || i == 7 ? '/' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
        if (expected != 0) {
            EXPECT_EQ(stamp[i], expected);
        } else {
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9');
        }
    }
}

TEST_F(ConsoleProgressTest, FirstStatusBlanksOneCell) {
    EXPECT_EQ(progress.lineLength, 0u);
    progress.WriteStatus(Messages::CheckingChunks);
    EXPECT_EQ(console.Out(), "\r \r" + Stamp() + " Checking all chunks are valid...");
    EXPECT_EQ(progress.lineLength, 19u + 1u + 32u);
    EXPECT_EQ(console.Err(), "");
}

TEST_F(ConsoleProgressTest, StatusAfterLongerLineBlanksItFully) {
    progress.WriteStatus(Messages::ScanSpeedNote);
    const uint64_t longLength = progress.lineLength;
    console.Clear();
    progress.WriteStatus(Message(L"short"));
    EXPECT_EQ(console.Out(), "\r" + std::string(longLength + 1, ' ') + "\r" + Stamp() + " short");

    RecordingConsole fresh;
    ConsoleRepairProgress again(fresh, [] { return kPinnedTime; });
    again.WriteStatus(Messages::ScanSpeedNote);
    again.SetProgress(0.5);
    again.WriteStatus(Message(L"short"));
    EXPECT_EQ(Screen(fresh.Out()), std::vector<std::string>{Stamp() + " short"});
}

TEST_F(ConsoleProgressTest, LineLengthCountsUtf16UnitsAndTextIsUtf8) {
    progress.WriteStatus(Message(L"\u00e9\U0001F600"));
    EXPECT_EQ(progress.lineLength, 19u + 1u + 1u + 2u);
    EXPECT_EQ(console.Out(), "\r \r" + Stamp() + " \xC3\xA9\xF0\x9F\x98\x80");
}

TEST_F(ConsoleProgressTest, ShowsOnlyTheDefaultText) {
    const LocalisedMessage message(L"default", {{1, L"one"}, {4, L"four"}});
    progress.WriteStatus(message);
    EXPECT_EQ(console.Out(), "\r \r" + Stamp() + " default");
}

TEST_F(ConsoleProgressTest, ProgressBarCellsAndPercentage) {
    const struct {
        double fraction;
        std::string expected;
    } cases[] = {
        {0.0, " [>" + std::string(49, ' ') + "]  0.0%"},
        {0.5, " [" + std::string(25, '=') + ">" + std::string(24, ' ') + "] 50.0%"},
        {1.0, " [" + std::string(50, '=') + "] 100.0%"},
        {0.05, " [==>" + std::string(47, ' ') + "]  5.0%"},
        {0.425, " [" + std::string(21, '=') + ">" + std::string(28, ' ') + "] 42.5%"},
        {0.999, " [" + std::string(49, '=') + ">] 99.9%"},
        // Outside 0..1 the cells saturate instead of reaching an undefined conversion.
        {-0.5, " [" + std::string(50, ' ') + "] -50.0%"},
        {3.0, " [" + std::string(50, '=') + "] 300.0%"},
        {std::numeric_limits<double>::quiet_NaN(), " [>" + std::string(49, ' ') + "]  nan%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        console.Clear();
        progress.lineLength = 7;
        progress.SetProgress(c.fraction);
        EXPECT_EQ(console.Out(), c.expected);
        EXPECT_EQ(progress.lineLength, 67u);
    }
    console.Clear();
    progress.SetProgress(1e300);
    EXPECT_TRUE(console.Out().starts_with(" [" + std::string(50, '=') + "] 1"));
    progress.SetProgress(-1e300);
    EXPECT_TRUE(console.Out().find(" [" + std::string(50, ' ') + "] -1") != std::string::npos);
}

TEST_F(ConsoleProgressTest, TwoBarsOnOneLineAdd120) {
    progress.WriteStatus(Message(L"x"));
    const uint64_t before = progress.lineLength;
    progress.SetProgress(0.25);
    progress.SetProgress(0.75);
    EXPECT_EQ(progress.lineLength, before + 120u);
    const std::string bar1 = " [" + std::string(12, '=') + ">" + std::string(37, ' ') + "] 25.0%";
    const std::string bar2 = " [" + std::string(37, '=') + ">" + std::string(12, ' ') + "] 75.0%";
    EXPECT_EQ(console.Out(), "\r \r" + Stamp() + " x" + bar1 + bar2);
    // The next status line blanks both bars.
    progress.WriteStatus(Message(L"y"));
    EXPECT_EQ(Screen(console.Out()), std::vector<std::string>{Stamp() + " y"});
}

TEST_F(ConsoleProgressTest, WriteLineEndsAndFlushesTheLine) {
    progress.WriteLine(Messages::FreeChainDone, false);
    progress.WriteLine(Format(Messages::HashRepaired, std::wstring(L"/a")), true);
    progress.WriteStatus(Messages::MergingFreeChunks);
    EXPECT_EQ(Screen(console.Out()),
              (std::vector<std::string>{Stamp() + " Checking free chain... done",
                                        Stamp() + " /a hash isn't in sync, repaired",
                                        Stamp() + " Merging free chunks..."}));
    // The finished lines have been pushed out; the open status line on a file need not be.
    const std::string flushed = console.FlushedText(platform::Stream::Out);
    EXPECT_TRUE(flushed.ends_with("/a hash isn't in sync, repaired\n"))
        << testing::PrintToString(flushed);
    EXPECT_EQ(console.FlushCount(platform::Stream::Out), 2);
    // The line just ended is blanked on the fresh line: lineLength still holds its length.
    const std::string second = Stamp() + " /a hash isn't in sync, repaired";
    EXPECT_TRUE(console.Out().find("\n\r" + std::string(second.size() + 1, ' ') + "\r") !=
                std::string::npos);
}

TEST(ConsoleProgressTerminalTest, StatusLineIsFlushedOnlyOnATerminal) {
    RecordingConsole terminal(true);
    ConsoleRepairProgress onTerminal(terminal, [] { return kPinnedTime; });
    onTerminal.WriteStatus(Message(L"a"));
    onTerminal.SetProgress(0.5);
    EXPECT_EQ(terminal.FlushedText(platform::Stream::Out), terminal.Out());

    RecordingConsole file(false);
    ConsoleRepairProgress onFile(file, [] { return kPinnedTime; });
    onFile.WriteStatus(Message(L"a"));
    onFile.SetProgress(0.5);
    EXPECT_EQ(file.FlushCount(platform::Stream::Out), 0);
}

TEST_F(ConsoleProgressTest, InputSideIsInert) {
    progress.OnRepairStart();
    EXPECT_EQ(progress.PendingRequest(), 0);
    progress.AcknowledgeRequest();
    progress.SetStage(true);
    progress.SetStage(false);
    progress.OnRepairEnd();
    EXPECT_EQ(console.Out(), "");
    EXPECT_FALSE(progress.LineOpen());
    progress.WriteStatus(Message(L"a"));
    EXPECT_TRUE(progress.LineOpen());
    progress.WriteLine(Message(L"b"), false);
    EXPECT_FALSE(progress.LineOpen());
}

TEST(ConsoleProgressClockTest, DefaultTimeSourceIsTheWallClock) {
    RecordingConsole console;
    ConsoleRepairProgress progress(console);
    progress.WriteStatus(Message(L"now"));
    const std::string out = console.Out();
    ASSERT_EQ(out.size(), 3u + 19u + 4u);
    EXPECT_TRUE(out.starts_with("\r \r2"));  // a year of this millennium
    EXPECT_TRUE(out.ends_with(" now"));
}

}  // namespace
