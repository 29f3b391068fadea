// The diagnostic log: one console sink built before main, a per-thread pointer to it and
// the process-wide lock that keeps every line whole.
#include "storage/log.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "storage/text.h"

namespace storage {

namespace {

// Constant-initialised, so it is usable from any static initialiser.
std::mutex logLock;

constexpr const char* kLevelNames[] = {"INFO", "WARN", "CRIT", "DEBUG"};
constexpr const char* kLevelLetters[] = {"I", "W", "C", "D"};

size_t LevelIndex(LogLevel level) {
    const auto index = static_cast<size_t>(level);
    return index < 4 ? index : static_cast<size_t>(LogLevel::Crit);
}

// The parts of a line that are numbers, formatted in place: a line must still go out when
// the heap is exhausted. Text beyond the capacity is cut; no part of a line comes near it.
class ReservedText {
  public:
    void Clear() { used_ = 0; }

    void Append(std::string_view text) {
        const size_t count = std::min(text.size(), sizeof(text_) - used_);
        std::memcpy(text_ + used_, text.data(), count);
        used_ += count;
    }

    // As printf's "%0*d": at least width characters, zero-padded after any sign.
    void AppendNumber(int64_t value, size_t width = 0) {
        char digits[20];
        size_t count = 0;
        uint64_t magnitude =
            value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            Append("-");
            if (width > 0) --width;
        }
        for (size_t pad = count; pad < width; ++pad) Append("0");
        while (count > 0) Append(std::string_view(&digits[--count], 1));
    }

    std::string_view View() const { return {text_, used_}; }

  private:
    char text_[64] = {};
    size_t used_ = 0;
};

// Reserved before main and used only under the log lock.
constinit ReservedText reservedLine;

// "%04d/%02d/%02d %02d:%02d:%02d" of the time in local time.
void AppendLocalTime(ReservedText& text, int64_t time) {
    const std::tm local = platform::LocalTime(time);
    text.AppendNumber(local.tm_year + 1900, 4);
    text.Append("/");
    text.AppendNumber(local.tm_mon + 1, 2);
    text.Append("/");
    text.AppendNumber(local.tm_mday, 2);
    text.Append(" ");
    text.AppendNumber(local.tm_hour, 2);
    text.Append(":");
    text.AppendNumber(local.tm_min, 2);
    text.Append(":");
    text.AppendNumber(local.tm_sec, 2);
}

// Set on the thread that is building the process sink: a log line asked for meanwhile (the
// heap running out while the name is copied) must not re-enter that initialisation.
thread_local bool buildingProcessSink = false;

alignas(ConsoleLogSink) unsigned char processSinkStorage[sizeof(ConsoleLogSink)];

// Built on first use, whichever unit's static initialiser or allocation comes first, and
// never destroyed, so that lines logged during static destruction still reach the console.
LogSink* ProcessSink() {
    static LogSink* const sink = [] {
        // The first conversion to local time loads the zone's rules from the heap; done now,
        // a line written when the heap is exhausted still shows local time.
        platform::LocalTime(platform::WallClockSeconds());
        buildingProcessSink = true;
        LogSink* built = new (processSinkStorage)
            ConsoleLogSink(platform::DefaultConsole(),
                           ProgramNameFrom(platform::ProgramInvocation()), platform::ProcessId());
        buildingProcessSink = false;
        return built;
    }();
    return sink;
}

[[maybe_unused]] LogSink* const processSinkBuiltEarly = ProcessSink();

}  // namespace

ConsoleLogSink::ConsoleLogSink(platform::Console& console, std::string name, uint32_t processId)
    : LogSink(std::move(name), processId),
      colour(console.IsTerminal(platform::Stream::Out)),
      console_(console) {}

void LogSink::WriteWithoutAllocating(int64_t time, uint32_t tickCount, LogLevel level,
                                     const std::string& name, uint32_t processId,
                                     std::string_view utf8Message) {
    Write(time, tickCount, level, name, processId, Utf8ToWide(std::string(utf8Message)));
}

void ConsoleLogSink::Write(int64_t time, uint32_t tickCount, LogLevel level,
                           const std::string& name, uint32_t processId,
                           const std::wstring& message) {
    // The conversion allocates, so it happens before the lock is taken: an allocation that
    // fails while the lock is held would log the failure and wait for the lock forever.
    // A message may quote a pack; no control character of it may reach a terminal.
    const std::string text = WideToUtf8(ForDisplay(message));
    WriteWithoutAllocating(time, tickCount, level, name, processId, text);
}

void ConsoleLogSink::WriteWithoutAllocating(int64_t time, uint32_t tickCount, LogLevel level,
                                            const std::string& name, uint32_t processId,
                                            std::string_view utf8Message) {
    const size_t index = LevelIndex(level);

    using platform::Colour;
    using platform::Stream;
    std::lock_guard<std::mutex> hold(logLock);
    ReservedText& line = reservedLine;
    line.Clear();
    AppendLocalTime(line, time);
    line.Append(" ");
    line.AppendNumber(tickCount);
    line.Append(" [");
    console_.Write(Stream::Out, line.View());
    if (!colour) {
        console_.Write(Stream::Out, kLevelNames[index]);
    } else if (level == LogLevel::Info) {
        console_.Write(Stream::Out, kLevelLetters[index]);
    } else {
        const Colour letterColour = level == LogLevel::Warn   ? Colour::BrightYellow
                                    : level == LogLevel::Crit ? Colour::BrightRed
                                                              : Colour::DarkGrey;
        console_.SetColour(Stream::Out, letterColour);
        console_.Write(Stream::Out, kLevelLetters[index]);
        console_.SetColour(Stream::Out, Colour::Plain);
    }
    console_.Write(Stream::Out, " ");
    console_.Write(Stream::Out, name);
    line.Clear();
    line.Append(" ");
    line.AppendNumber(processId);
    line.Append("]");
    console_.Write(Stream::Out, line.View());
    const bool greyMessage = colour && level == LogLevel::Debug;
    if (greyMessage) console_.SetColour(Stream::Out, Colour::DarkGrey);
    console_.Write(Stream::Out, " ");
    console_.Write(Stream::Out, utf8Message);
    console_.Write(Stream::Out, "\n");
    // The reset goes out with the line: on a terminal it is text in the same stream.
    if (greyMessage) console_.SetColour(Stream::Out, Colour::Plain);
    console_.Flush(Stream::Out);
}

LogSink*& CurrentLogSink() {
    thread_local LogSink* current = ProcessSink();
    return current;
}

std::string ProgramNameFrom(const std::string& invocation) {
    const size_t separator = invocation.find_last_of("\\/");
    if (separator == std::string::npos) return invocation;
    return invocation.substr(separator + 1);
}

void Log(const std::wstring& message) {
    const int64_t time = platform::WallClockSeconds();
    const uint32_t tickCount = platform::DefaultClock().TickCount();
    if (buildingProcessSink) {
        // The process sink is half built on this thread: write through a nameless stand-in.
        ConsoleLogSink standIn(platform::DefaultConsole(), std::string(), platform::ProcessId());
        standIn.Write(time, tickCount, LogLevel::Crit, standIn.name, standIn.processId, message);
        return;
    }
    LogSink* sink = CurrentLogSink();
    if (sink == nullptr) return;
    sink->Write(time, tickCount, LogLevel::Crit, sink->name, sink->processId, message);
}

void LogWithoutAllocating(std::string_view utf8Message) {
    const int64_t time = platform::WallClockSeconds();
    const uint32_t tickCount = platform::DefaultClock().TickCount();
    if (buildingProcessSink) {
        // As in Log: the half-built process sink is not used. An empty name takes no heap.
        ConsoleLogSink standIn(platform::DefaultConsole(), std::string(), platform::ProcessId());
        standIn.WriteWithoutAllocating(time, tickCount, LogLevel::Crit, standIn.name,
                                       standIn.processId, utf8Message);
        return;
    }
    LogSink* sink = CurrentLogSink();
    if (sink == nullptr) return;
    sink->WriteWithoutAllocating(time, tickCount, LogLevel::Crit, sink->name, sink->processId,
                                 utf8Message);
}

std::wstring FormatLocalTime(int64_t time) {
    const std::tm local = platform::LocalTime(time);
    return fmt::format(L"{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void FormatLocalTime(std::wostream& stream, int64_t time) { stream << FormatLocalTime(time); }

}  // namespace storage
