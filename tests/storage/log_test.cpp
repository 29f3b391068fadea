/*
 * Checks the text, colour and flushing of log lines, and which sink a thread's log calls reach.
 * Most line tests write through a ConsoleLogSink into a RecordingConsole, whose text shows colour
 * changes as markers such as <red>, and compare the result whole. The free functions take no sink:
 * they use the calling thread's CurrentLogSink slot, which a LogCapture or a SinkSwap fills for
 * the length of a test. Tests that compare whole time stamps run under LogTest, which pins the
 * zone and restores it. The last test runs the real console in a child process.
 */
#include "storage/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_console.h"

namespace {

using platform::Stream;

// What another unit's static initialiser sees: the log must already work then.
storage::LogSink* const sinkSeenDuringStaticInit = storage::CurrentLogSink();

constexpr int64_t kMarch5th = 1709647651;  // 2024/03/05 14:07:31 UTC

// Time stamps are local time; the tests pin the zone so that they read the same anywhere.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        hadZone_ = zone != nullptr;
        // Copied before SetZone runs, because changing the environment may invalidate the pointer
        // that getenv returned.
        if (hadZone_) savedZone_ = zone;
        SetZone("UTC");
    }
    // Runs after a failed assertion too, so a zone set inside a test does not leak into the next
    // one.
    void TearDown() override { SetZone(hadZone_ ? savedZone_.c_str() : ""); }
    // An empty zone removes the variable.
    static void SetZone(const char* zone) {
#ifdef _WIN32
        // On Windows an empty value removes the variable, so no separate branch is needed here.
        _putenv_s("TZ", zone);
        _tzset();
#else
        if (*zone == '\0') {
            unsetenv("TZ");
        } else {
            setenv("TZ", zone, 1);
        }
        // Makes the C library read TZ again; without it, local time conversions may go on using
        // the earlier zone.
        tzset();
#endif
    }

  private:
    bool hadZone_ = false;
    std::string savedZone_;
};

struct LineCase {
    storage::LogLevel level;
    std::string plain;     // the level part on a file or pipe
    std::string coloured;  // the rest of the line from " [" on, on a terminal
};

// Info sets no colour, Warn and Crit colour just the letter, and Debug colours the letter and then
// the message, with the reset after the line end. That is why the coloured form is kept as the
// whole rest of the line.
const std::vector<LineCase>& LineCases() {
    static const std::vector<LineCase> cases = {
        {storage::LogLevel::Info, "INFO", " [I Trovemend.exe 5128] Failed to find free chunk\n"},
        {storage::LogLevel::Warn, "WARN",
         " [<yellow>W<plain> Trovemend.exe 5128] Failed to find free chunk\n"},
        {storage::LogLevel::Crit, "CRIT",
         " [<red>C<plain> Trovemend.exe 5128] Failed to find free chunk\n"},
        {storage::LogLevel::Debug, "DEBUG",
         " [<grey>D<plain> Trovemend.exe 5128]<grey> Failed to find free chunk\n<plain>"},
    };
    return cases;
}

TEST_F(LogTest, WithoutTerminalLinesCarryLevelNamesAndNoColour) {
    for (const LineCase& c : LineCases()) {
        SCOPED_TRACE(static_cast<int>(c.level));
        RecordingConsole console(/*outIsTerminal=*/false);
        // The name and process id given here differ from those passed to Write; the expected line
        // has the latter, so Write must use its arguments and not the sink's own fields.
        storage::ConsoleLogSink sink(console, "ignored", 1);
        EXPECT_FALSE(sink.colour);
        sink.Write(kMarch5th, 40218750, c.level, "Trovemend.exe", 5128,
                   L"Failed to find free chunk");
        EXPECT_EQ(console.Out(), "2024/03/05 14:07:31 40218750 [" + c.plain +
                                     " Trovemend.exe 5128] Failed to find free chunk\n");
        EXPECT_EQ(console.SetColourCalls(Stream::Out), 0);
        // The whole line must have been flushed by the time Write returns, not left in a buffer.
        EXPECT_EQ(console.FlushedText(Stream::Out), console.Out());
        EXPECT_EQ(console.Err(), "");
    }
}

TEST_F(LogTest, OnTerminalLinesCarryColouredLettersAndEndAtPlain) {
    for (const LineCase& c : LineCases()) {
        SCOPED_TRACE(static_cast<int>(c.level));
        RecordingConsole console(/*outIsTerminal=*/true);
        storage::ConsoleLogSink sink(console, "ignored", 1);
        EXPECT_TRUE(sink.colour);
        sink.Write(kMarch5th, 40218750, c.level, "Trovemend.exe", 5128,
                   L"Failed to find free chunk");
        // No space is added after the tick count, as the coloured text starts with its own.
        EXPECT_EQ(console.Out(), "2024/03/05 14:07:31 40218750" + c.coloured);
        EXPECT_EQ(console.FlushedText(Stream::Out), console.Out());
    }
}

TEST_F(LogTest, FieldsAreUnsignedDecimalAndMessageIsUtf8) {
    RecordingConsole console;
    storage::ConsoleLogSink sink(console, "x", 0);
    // The date has a single digit in month, day and time fields, so missing zero padding would
    // show. 0xFFFFFFFF must print as 4294967295, where a signed field would give -1. The name is
    // already UTF-8 and passes through unchanged, while the wide message is encoded: U+00E9
    // becomes C3 A9 and U+4E2D becomes E4 B8 AD.
    sink.Write(981173106, 0xFFFFFFFFu, storage::LogLevel::Crit, "Trove m\xC3\xA9nd", 0xFFFFFFFFu,
               L"size 96 at caf\u00E9 \u4E2D");
    EXPECT_EQ(console.Out(),
              "2001/02/03 04:05:06 4294967295 [CRIT Trove m\xC3\xA9nd 4294967295] size 96 at "
              "caf\xC3\xA9 \xE4\xB8\xAD\n");
}

// A message can carry text from a pack; its control characters must not reach the terminal
// (or a log file that is later shown on one), and the line must stay one line.
TEST_F(LogTest, ControlCharactersInTheMessageAreShownAsReplacement) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "file");
        RecordingConsole console(terminal);
        storage::ConsoleLogSink sink(console, "x", 0);
        // Escape, bell, carriage return, line feed, delete and the C1 control 9B each become one
        // U+FFFD, which is EF BF BD in UTF-8. Printable text between them, such as "]0;title",
        // stays, and the sole line feed in the output is the one that ends the line.
        sink.Write(kMarch5th, 1, storage::LogLevel::Crit, "Trovemend", 7,
                   L"name \x1b]0;title\x07 \r\n\x7f\x9b end");
        const std::string level = terminal ? "<red>C<plain>" : "CRIT";
        EXPECT_EQ(console.Out(), "2024/03/05 14:07:31 1 [" + level +
                                     " Trovemend 7] name \xEF\xBF\xBD]0;title\xEF\xBF\xBD "
                                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end\n");
    }
}

TEST_F(LogTest, FormatLocalTimeZeroPadsLocalFields) {
    struct Case {
        int64_t time;
        const char* zone;
        std::wstring expected;
    };
    // POSIX zone rules count hours west of UTC as positive: XYZ+5 turns 14:07:31 into 09:07:31,
    // and XYZ-2 carries the last second of 1999 into the next year.
    const std::vector<Case> cases = {
        {981173106, "UTC", L"2001/02/03 04:05:06"},
        {0, "UTC", L"1970/01/01 00:00:00"},
        {946684799, "UTC", L"1999/12/31 23:59:59"},
        // A fixed zone two hours east of UTC, written as a POSIX zone rule.
        {946684799, "XYZ-2", L"2000/01/01 01:59:59"},
        {kMarch5th, "XYZ+5", L"2024/03/05 09:07:31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone + std::string(" ") + std::to_string(c.time));
        SetZone(c.zone);
        EXPECT_EQ(storage::FormatLocalTime(c.time), c.expected);
        // The stream overload must append the same text after what the stream already holds.
        std::wostringstream stream;
        stream << L"at ";
        storage::FormatLocalTime(stream, c.time);
        EXPECT_EQ(stream.str(), L"at " + c.expected);
    }
}

TEST(ProgramNameFromTest, TakesThePartAfterTheLastSeparator) {
    struct Case {
        std::string invocation;
        std::string expected;
    };
    // Both kinds of slash separate on any platform. Without a separator the whole string is the
    // name, and a trailing one leaves an empty name.
    const std::vector<Case> cases = {
        {"C:\\tools\\Trovemend.exe", "Trovemend.exe"},
        {"tools/Trovemend.exe", "Trovemend.exe"},
        {"Trovemend", "Trovemend"},
        {"", ""},
        {"/usr/local/bin/trovemend", "trovemend"},
        {"mixed\\dirs/and\\Trovemend.exe", "Trovemend.exe"},
        {"ends/with/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.invocation);
        EXPECT_EQ(storage::ProgramNameFrom(c.invocation), c.expected);
    }
}

// Puts a sink in place of this thread's for one test.
class SinkSwap {
  public:
    // CurrentLogSink gives a reference to this thread's slot, so assigning to it swaps the sink.
    // The old pointer is saved in the initialiser list, before the body overwrites it.
    explicit SinkSwap(storage::LogSink* sink) : saved_(storage::CurrentLogSink()) {
        storage::CurrentLogSink() = sink;
    }
    // Must run on the thread that made the object, since the slot belongs to that thread; a null
    // sink is put back like any other.
    ~SinkSwap() { storage::CurrentLogSink() = saved_; }

  private:
    storage::LogSink* saved_;
};

TEST(LogFunctionTest, WritesOneCritLineWithTheSinksOwnNameAndTimes) {
    fixtures::LogCapture capture("capture.exe", 4242);
    const int64_t before = platform::WallClockSeconds();
    // The difference from this reading is taken modulo 2^32: with 0xFFFFFFF0 here and 5 in the
    // line it is 21, so a counter that wraps during the call still passes.
    const uint32_t tickBefore = platform::DefaultClock().TickCount();
    storage::Log(L"Allocate: free chunk at 1048576 is not in the index");
    const uint32_t tickAfter = platform::DefaultClock().TickCount();
    const int64_t after = platform::WallClockSeconds();

    // An ASSERT, because the next line takes the first record, which must exist.
    ASSERT_EQ(capture.records.size(), 1u);
    const fixtures::LoggedLine& line = capture.records[0];
    EXPECT_EQ(line.level, storage::LogLevel::Crit);
    EXPECT_EQ(line.name, "capture.exe");
    EXPECT_EQ(line.processId, 4242u);
    EXPECT_EQ(line.message, L"Allocate: free chunk at 1048576 is not in the index");
    EXPECT_GE(line.time, before);
    EXPECT_LE(line.time, after);
    // Wrap-aware: the tick lies between the two readings taken around the call.
    EXPECT_LE(static_cast<uint32_t>(line.tickCount - tickBefore),
              static_cast<uint32_t>(tickAfter - tickBefore));
}

TEST(LogFunctionTest, NoSinkOnThisThreadMeansNoLine) {
    SinkSwap swap(nullptr);
    storage::Log(L"dropped");  // must simply return
    storage::LogWithoutAllocating("dropped");
    EXPECT_EQ(storage::CurrentLogSink(), nullptr);
}

// A sink that is no console sink gets the line through its own Write, the text as wide text.
TEST(LogFunctionTest, WithoutAllocatingReachesAnySinkAsOneCritLine) {
    fixtures::LogCapture capture("capture.exe", 4242);
    const int64_t before = platform::WallClockSeconds();
    // The argument is narrow UTF-8, and the record must hold it decoded: the bytes C3 A9 arrive as
    // the single character U+00E9.
    storage::LogWithoutAllocating("Failed to allocate 64 bytes (with alignment 16) caf\xC3\xA9");
    ASSERT_EQ(capture.records.size(), 1u);
    const fixtures::LoggedLine& line = capture.records[0];
    EXPECT_EQ(line.level, storage::LogLevel::Crit);
    EXPECT_EQ(line.name, "capture.exe");
    EXPECT_EQ(line.processId, 4242u);
    EXPECT_EQ(line.message, L"Failed to allocate 64 bytes (with alignment 16) caf\u00E9");
    EXPECT_GE(line.time, before);
}

// The console sink's own path, which the exhaustion report takes: the same line as Write.
TEST_F(LogTest, ConsoleLineWithoutAllocatingIsTheLineOfWrite) {
    for (bool terminal : {false, true}) {
        for (const LineCase& c : LineCases()) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.level)) + (terminal ? " terminal" : ""));
            RecordingConsole written(terminal);
            storage::ConsoleLogSink(written, "ignored", 1)
                .Write(kMarch5th, 40218750, c.level, "Trovemend.exe", 5128, L"Out-of-memory");
            RecordingConsole direct(terminal);
            storage::ConsoleLogSink(direct, "ignored", 1)
                .WriteWithoutAllocating(kMarch5th, 40218750, c.level, "Trovemend.exe", 5128,
                                        "Out-of-memory");
            EXPECT_EQ(direct.Out(), written.Out());
            EXPECT_EQ(direct.FlushedText(Stream::Out), direct.Out());
            // Two empty outputs would also be equal, so the start of the line is checked as well.
            // Searching backwards from position 0 can match only there, which makes this a
            // starts-with test.
            EXPECT_EQ(direct.Out().rfind("2024/03/05 14:07:31 40218750 [", 0), 0u) << direct.Out();
        }
    }
}

TEST(ProcessSinkTest, IsTheConsoleSinkNamedAfterTheProgram) {
    storage::LogSink* sink = storage::CurrentLogSink();
    ASSERT_NE(sink, nullptr);
    // The slot must already have held this same sink when the static initialiser read it, not a
    // null or a temporary one.
    EXPECT_EQ(sinkSeenDuringStaticInit, sink);
    auto* console = dynamic_cast<storage::ConsoleLogSink*>(sink);
    ASSERT_NE(console, nullptr);
#ifdef _WIN32
    EXPECT_EQ(sink->name, "storage_tests.exe");
#else
    EXPECT_EQ(sink->name, "storage_tests");
#endif
    EXPECT_EQ(sink->processId, platform::ProcessId());
    // Compared with the real standard output, so the test holds whether the run is shown on a
    // terminal or sent to a pipe.
    EXPECT_EQ(console->colour, platform::DefaultConsole().IsTerminal(Stream::Out));
}

TEST(ProcessSinkTest, EveryThreadStartsAtTheProcessSink) {
    // Read before the capture below takes over this thread's slot; afterwards the slot would give
    // the capture.
    storage::LogSink* const processSink = storage::CurrentLogSink();
    fixtures::LogCapture mine;
    storage::LogSink* seenByOtherThread = nullptr;
    // Joined at once, so the write to seenByOtherThread has finished before it is read.
    std::thread([&] { seenByOtherThread = storage::CurrentLogSink(); }).join();
    EXPECT_EQ(seenByOtherThread, processSink);
    EXPECT_EQ(storage::CurrentLogSink(), &mine);
}

TEST_F(LogTest, LinesFromManyThreadsNeverMix) {
    // A Debug line on a terminal changes colour four times, which gives other threads the most
    // places to break in.
    RecordingConsole console(/*outIsTerminal=*/true);
    storage::ConsoleLogSink sink(console, "Trovemend", 7);
    // Must stay at 10 or below, as the check further down reads the thread number from a single
    // digit.
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < kLines; ++i) {
                // The thread number goes into both the tick field and the message, so a line
                // pieced together from two threads does not match.
                sink.Write(0, static_cast<uint32_t>(t), storage::LogLevel::Debug, sink.name,
                           sink.processId, L"thread " + std::to_wstring(t) + L" line");
            }
        });
    }
    // The text is read without a lock below, so the writers must have finished first.
    for (std::thread& thread : threads) thread.join();

    // Each Debug line ends with its line end and the reset of the colour.
    const std::string& text = console.Out();
    const std::string end = "\n<plain>";
    std::vector<int> perThread(kThreads, 0);
    int count = 0;
    // Cuts the text at each end marker and goes on just behind it. Text left over without a marker
    // fails the ASSERT instead of being dropped.
    for (size_t at = 0, next; at < text.size(); at = next + end.size()) {
        next = text.find(end, at);
        ASSERT_NE(next, std::string::npos) << "unterminated line at " << at;
        const std::string line = text.substr(at, next - at);
        ++count;
        // "1970/01/01 00:00:00 " is 20 characters long, so index 20 is the tick, which is the
        // thread number. A shorter line gives -1 and fails the range check.
        const int t = line.size() > 20 ? line[20] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(line, "1970/01/01 00:00:00 " + std::to_string(t) +
                            " [<grey>D<plain> Trovemend 7]<grey> thread " + std::to_string(t) +
                            " line")
            << "line " << count;
        ++perThread[static_cast<size_t>(t)];
    }
    // The loop above proves that the lines found are whole; the counts prove that none is missing:
    // 8 * 300 = 2400 in total and 300 from each thread.
    EXPECT_EQ(count, kThreads * kLines);
    for (int n : perThread) EXPECT_EQ(n, kLines);
}

// The real console sink, built in a child whose standard output is a pipe or a terminal.
TEST(ConsoleLogSinkProcessTest, ColoursOnlyReachATerminal) {
    // The sink is built inside the child, so its choice of colour rests on the child's standard
    // output and not on that of the test run.
    auto logOneLine = [] {
        storage::ConsoleLogSink sink(platform::DefaultConsole(), "Trovemend.exe", 5128);
        sink.Write(0, 1, storage::LogLevel::Crit, sink.name, sink.processId, L"boom");
    };
    const fixtures::ChildResult piped = fixtures::RunInChild(logOneLine);
    EXPECT_TRUE(piped.exited);
    // The search starts at the tick count, because the zone is not pinned here and the local time
    // before it can differ between machines.
    EXPECT_NE(piped.out.find(" 1 [CRIT Trovemend.exe 5128] boom\n"), std::string::npos)
        << piped.out;
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);

#ifndef _WIN32  // POSIX only: a pseudo-terminal; the Windows console takes attributes instead
    // The last argument asks for a pseudo-terminal. There the letter must stand between the escape
    // sequences for bright red and for reset, where the recording console shows markers.
    const fixtures::ChildResult terminal = fixtures::RunInChild(logOneLine, "", true);
    EXPECT_TRUE(terminal.exited);
    EXPECT_NE(terminal.out.find(" 1 [\x1b[91mC\x1b[0m Trovemend.exe 5128] boom\n"),
              std::string::npos)
        << terminal.out;
#endif
}

}  // namespace
