// Diagnostic lines: local time, tick count, level, program name and process id, message.
// Every line is written whole under one process-wide lock and flushed at once.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace platform {
class Console;
}

namespace storage {

enum class LogLevel : uint8_t { Info = 0, Warn = 1, Crit = 2, Debug = 3 };

class LogSink {
  public:
    LogSink(std::string programName, uint32_t pid) : name(std::move(programName)), processId(pid) {}
    virtual ~LogSink() = default;
    virtual void Write(int64_t time, uint32_t tickCount, LogLevel level, const std::string& name,
                       uint32_t processId, const std::wstring& message) = 0;
    // The same line from UTF-8 text, for a report made when the heap is exhausted. This one
    // converts the text and calls Write, which may allocate; the console sink never does.
    virtual void WriteWithoutAllocating(int64_t time, uint32_t tickCount, LogLevel level,
                                        const std::string& name, uint32_t processId,
                                        std::string_view utf8Message);

    std::string name;
    uint32_t processId;
};

// Writes to standard output; letters and colours on a terminal, level names otherwise.
class ConsoleLogSink : public LogSink {
  public:
    ConsoleLogSink(platform::Console& console, std::string name, uint32_t processId);
    void Write(int64_t time, uint32_t tickCount, LogLevel level, const std::string& name,
               uint32_t processId, const std::wstring& message) override;
    // Every line goes out this way: its numbers are formatted into a buffer reserved for them,
    // and nothing touches the heap.
    void WriteWithoutAllocating(int64_t time, uint32_t tickCount, LogLevel level,
                                const std::string& name, uint32_t processId,
                                std::string_view utf8Message) override;

    bool colour;

  private:
    platform::Console& console_;
};

// The sink Log writes to on this thread; starts at the process's console sink.
LogSink*& CurrentLogSink();

// Makes sink the log sink of this thread while it lives, and puts the one it replaced back;
// nullptr drops every line. A repair run sets its caller's sink this way, on its own thread and
// on each worker it starts, so that runs on two threads never write through each other's.
class ScopedLogSink {
  public:
    explicit ScopedLogSink(LogSink* sink) : previous_(CurrentLogSink()) { CurrentLogSink() = sink; }
    ~ScopedLogSink() { CurrentLogSink() = previous_; }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

  private:
    LogSink* previous_;
};

// The program's name as logged: the part of its invocation after the last '\' or '/'.
std::string ProgramNameFrom(const std::string& invocation);

// One Crit line through CurrentLogSink.
void Log(const std::wstring& message);

// One Crit line through CurrentLogSink that needs no heap when the sink is a console sink:
// the allocation front reports exhaustion with it.
void LogWithoutAllocating(std::string_view utf8Message);

// "%04d/%02d/%02d %02d:%02d:%02d" of the time in local time.
void FormatLocalTime(std::wostream& stream, int64_t time);
std::wstring FormatLocalTime(int64_t time);

}  // namespace storage
