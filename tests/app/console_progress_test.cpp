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

std::string Stamp() { return storage::WideToUtf8(storage::FormatLocalTime(kPinnedTime)); }

Messages::LocalisedMessage Message(const std::wstring& text) {
    return Messages::LocalisedMessage(text, {{1, text.c_str()}});
}

// The line of a repaired hash, as the pipeline hands it over.
Messages::Problem HashLine(const std::wstring& path) {
    return Messages::Problem(Messages::ProblemCode::HashRepaired).WithPath(path);
}

Messages::Problem Line(Messages::ProblemCode code) { return Messages::Problem(code); }

// What a terminal shows after the text: rows as they stand, "\r" returning to column 0 of the
// cursor's row and overwriting from there. With a width, a row is full after that many
// characters (one per UTF-8 sequence) and the cursor moves on to the next row at once, as the
// strictest terminals do. The last element is the row the cursor is on.
std::vector<std::string> Screen(const std::string& text, size_t columns = 0) {
    std::vector<std::string> rows(1);
    size_t row = 0;
    size_t column = 0;
    auto nextRow = [&] {
        ++row;
        column = 0;
        if (row == rows.size()) rows.emplace_back();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            nextRow();
        } else if (c == '\r') {
            column = 0;
        } else {
            size_t length = 1;
            while (i + length < text.size() && (text[i + length] & 0xC0) == 0x80) ++length;
            // Each row holds one string per column.
            std::string& line = rows[row];
            std::vector<std::string> cells;
            for (size_t at = 0; at < line.size();) {
                size_t cell = 1;
                while (at + cell < line.size() && (line[at + cell] & 0xC0) == 0x80) ++cell;
                cells.push_back(line.substr(at, cell));
                at += cell;
            }
            const std::string glyph = text.substr(i, length);
            if (column < cells.size()) {
                cells[column] = glyph;
            } else {
                cells.resize(column);
                cells.push_back(glyph);
            }
            line.clear();
            for (const std::string& cell : cells) line += cell.empty() ? " " : cell;
            i += length - 1;
            ++column;
            if (columns != 0 && column == columns) nextRow();
        }
    }
    for (std::string& line : rows) line.erase(line.find_last_not_of(' ') + 1);
    return rows;
}

// The bar as the reporter draws it: filled cells, the ">" cell, and the percentage text.
std::string BarText(int filled, const std::string& percentage) {
    std::string bar = " [";
    for (int i = 0; i < 50; ++i) bar += i < filled ? '=' : (i == filled ? '>' : ' ');
    return bar + "] " + percentage;
}

// The rows a finished line takes when the terminal wraps it.
std::vector<std::string> Wrapped(const std::string& line, size_t columns) {
    std::vector<std::string> rows;
    for (size_t at = 0; at < line.size(); at += columns) rows.push_back(line.substr(at, columns));
    for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
    return rows;
}

class ConsoleProgressTest : public testing::Test {
  protected:
    RecordingConsole console;
    app::ConsoleRepairProgress progress{console, [] { return kPinnedTime; }};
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
    app::ConsoleRepairProgress again(fresh, [] { return kPinnedTime; });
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
    const Messages::LocalisedMessage message(L"default", {{1, L"one"}, {4, L"four"}});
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
    progress.WriteLine(Line(Messages::ProblemCode::FreeChainDone), repair::LineKind::Phase);
    progress.WriteLine(HashLine(L"/a"), repair::LineKind::PerItem);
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

// On a terminal narrower than the status line every carriage-return update used to leave the
// wrapped part of the last one behind. Each case is a terminal of this width; every update must
// rewrite the status row in place, with the time stamp first, the bar whole where it fits, the
// percentage where it fits, and the text shortened to what is left.
TEST(ConsoleProgressTerminalTest, StatusLinesAreFittedToTheTerminalAndRewriteInPlace) {
    const std::string stamp = Stamp();
    const std::string text = "Checking content hashes... 523 ( of 1234 )";
    const std::string bar = BarText(21, "42.5%");
    const std::string fullBar = BarText(50, "100.0%");
    const std::string merging = " Merging free chunks...";
    const struct {
        unsigned columns;
        std::string row;         // the status row with the 42.5% bar
        std::string fullRow;     // the status row once the bar is full
        std::string shorterRow;  // a shorter status without a bar
    } cases[] = {
        {130, stamp + " " + text + bar,
         stamp + " Checking content hashes... 1234 ( of 1234 )" + fullBar, stamp + merging},
        {100, stamp + " Checking content ..." + bar, stamp + " Checking content..." + fullBar,
         stamp + merging},
        {80, stamp + bar, stamp + fullBar, stamp + merging},
        {60, stamp + " Checking content hashes... 523... 42.5%",
         stamp + " Checking content hashes... 12... 100.0%", stamp + merging},
        {40, stamp + " Checking c... 42.5%", stamp + " Checking ... 100.0%",
         stamp + " Merging free chu..."},
        {27, stamp + " 42.5%", stamp + " 100.0%", stamp + " Mer..."},
        {25, stamp + " C...", stamp + " C...", stamp + " M..."},
        {20, stamp, stamp, stamp},
        {10, stamp.substr(0, 9), stamp.substr(0, 9), stamp.substr(0, 9)},
    };
    const std::string finished =
        stamp + " /a/rather/long/path/to/a/file hash isn't in sync, repaired";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        RecordingConsole console;
        console.SetColumns(platform::Stream::Out, c.columns);
        app::ConsoleRepairProgress progress(console, [] { return kPinnedTime; });

        progress.WriteStatus(Message(L"Checking content hashes... 0 ( of 1234 )"));
        progress.SetProgress(0.0);
        EXPECT_EQ(Screen(console.Out(), c.columns).size(), 1u) << console.Out();
        progress.WriteStatus(Message(L"Checking content hashes... 523 ( of 1234 )"));
        progress.SetProgress(0.425);
        EXPECT_EQ(Screen(console.Out(), c.columns), std::vector<std::string>{c.row});

        // A finished line is written whole, wrapped by the terminal, and the status goes on
        // below it on a row of its own.
        progress.WriteLine(HashLine(L"/a/rather/long/path/to/a/file"), repair::LineKind::PerItem);
        progress.WriteStatus(Message(L"Checking content hashes... 1234 ( of 1234 )"));
        progress.SetProgress(1.0);
        std::vector<std::string> expected = Wrapped(finished, c.columns);
        expected.push_back(c.fullRow);
        EXPECT_EQ(Screen(console.Out(), c.columns), expected) << console.Out();

        // A shorter line leaves nothing of the longer one.
        progress.WriteStatus(Message(L"Merging free chunks..."));
        expected.back() = c.shorterRow;
        EXPECT_EQ(Screen(console.Out(), c.columns), expected) << console.Out();
        EXPECT_EQ(console.FlushedText(platform::Stream::Out), console.Out());
    }
}

// The text is composed exactly as on any other output when the width is unknown.
TEST(ConsoleProgressTerminalTest, TerminalOfUnknownWidthGetsTheLineAsComposed) {
    RecordingConsole terminal(true);
    app::ConsoleRepairProgress onTerminal(terminal, [] { return kPinnedTime; });
    RecordingConsole file(false);
    app::ConsoleRepairProgress onFile(file, [] { return kPinnedTime; });
    for (app::ConsoleRepairProgress* progress : {&onTerminal, &onFile}) {
        progress->WriteStatus(Messages::ScanSpeedNote);
        progress->SetProgress(0.5);
        progress->WriteLine(Line(Messages::ProblemCode::FreeChainDone), repair::LineKind::Phase);
        progress->WriteStatus(Messages::MergingFreeChunks);
    }
    EXPECT_EQ(terminal.Out(), file.Out());
}

// A message can carry a name from the pack: none of its control characters may reach the
// console, so a name can neither move the cursor, nor recolour, nor retitle the terminal.
TEST(ConsoleProgressTerminalTest, ControlCharactersOfAMessageAreShownAsReplacement) {
    for (const unsigned columns : {0u, 200u}) {
        SCOPED_TRACE(columns);
        RecordingConsole console(true);
        console.SetColumns(platform::Stream::Out, columns);
        app::ConsoleRepairProgress progress(console, [] { return kPinnedTime; });
        progress.WriteLine(HashLine(L"/d\x1b]0;t\x07/f\x9b"
                                    L"2J\x7f\r\n"),
                           repair::LineKind::PerItem);
        progress.WriteStatus(Message(L"\x1b[31mred"));
        const std::string out = console.Out();
        for (const char c : out) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 || c == '\r' || c == '\n') << static_cast<int>(byte);
        }
        EXPECT_EQ(
            Screen(out),
            (std::vector<std::string>{
                Stamp() + " /d\xEF\xBF\xBD]0;t\xEF\xBF\xBD/f\xEF\xBF\xBD"
                          "2J\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD hash isn't in sync, repaired",
                Stamp() + " \xEF\xBF\xBD[31mred"}));
    }
}

TEST(ConsoleProgressTerminalTest, StatusLineIsFlushedOnlyOnATerminal) {
    RecordingConsole terminal(true);
    app::ConsoleRepairProgress onTerminal(terminal, [] { return kPinnedTime; });
    onTerminal.WriteStatus(Message(L"a"));
    onTerminal.SetProgress(0.5);
    EXPECT_EQ(terminal.FlushedText(platform::Stream::Out), terminal.Out());

    RecordingConsole file(false);
    app::ConsoleRepairProgress onFile(file, [] { return kPinnedTime; });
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
    progress.WriteLine(Line(Messages::ProblemCode::MergeDone), repair::LineKind::Phase);
    EXPECT_FALSE(progress.LineOpen());
}

TEST(ConsoleProgressClockTest, DefaultTimeSourceIsTheWallClock) {
    RecordingConsole console;
    app::ConsoleRepairProgress progress(console);
    progress.WriteStatus(Message(L"now"));
    const std::string out = console.Out();
    ASSERT_EQ(out.size(), 3u + 19u + 4u);
    EXPECT_TRUE(out.starts_with("\r \r2"));  // a year of this millennium
    EXPECT_TRUE(out.ends_with(" now"));
}

}  // namespace
