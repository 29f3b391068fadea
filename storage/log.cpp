// The diagnostic log: one console sink built before main, a per-thread pointer to it and
// the process-wide lock that keeps every line whole.
#include "storage/log.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <mutex>
#include <new>
#include <ostream>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "storage/text.h"

namespace {

// Constant-initialised, so it is usable from any static initialiser.
std::mutex logLock;

constexpr const char* kLevelNames[] = {"INFO", "WARN", "CRIT", "DEBUG"};
constexpr const char* kLevelLetters[] = {"I", "W", "C", "D"};

size_t LevelIndex(LogLevel level) {
    const auto index = static_cast<size_t>(level);
    return index < 4 ? index : static_cast<size_t>(LogLevel::Crit);
}

// Set on the thread that is building the process sink: a log line asked for meanwhile (the
// heap running out while the name is copied) must not re-enter that initialisation.
thread_local bool buildingProcessSink = false;

alignas(ConsoleLogSink) unsigned char processSinkStorage[sizeof(ConsoleLogSink)];

// Built on first use, whichever unit's static initialiser or allocation comes first, and
// never destroyed, so that lines logged during static destruction still reach the console.
LogSink* ProcessSink() {
    static LogSink* const sink = [] {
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

void ConsoleLogSink::Write(int64_t time, uint32_t tickCount, LogLevel level,
                           const std::string& name, uint32_t processId,
                           const std::wstring& message) {
    // Everything that allocates happens before the lock is taken: an allocation that fails
    // while the lock is held would log the failure and wait for the lock forever.
    const std::string stamp = WideToUtf8(FormatLocalTime(time)) + fmt::format(" {} [", tickCount);
    const std::string tail = fmt::format(" {} {}]", name, processId);
    // A message may quote a pack; no control character of it may reach a terminal.
    const std::string text = " " + WideToUtf8(ForDisplay(message)) + "\n";
    const size_t index = LevelIndex(level);

    using platform::Colour;
    using platform::Stream;
    std::lock_guard<std::mutex> hold(logLock);
    console_.Write(Stream::Out, stamp);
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
    console_.Write(Stream::Out, tail);
    const bool greyMessage = colour && level == LogLevel::Debug;
    if (greyMessage) console_.SetColour(Stream::Out, Colour::DarkGrey);
    console_.Write(Stream::Out, text);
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

std::wstring FormatLocalTime(int64_t time) {
    const std::tm local = platform::LocalTime(time);
    return fmt::format(L"{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void FormatLocalTime(std::wostream& stream, int64_t time) { stream << FormatLocalTime(time); }
