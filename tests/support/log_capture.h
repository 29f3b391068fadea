// Diagnostic lines captured instead of printed: while a LogCapture lives it is this thread's
// log sink and keeps every line handed to it, fields and all; the sink it replaced is put
// back when it goes. Captures nest, the innermost one seeing the lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/log.h"

namespace fixtures {

// One line as the sink was given it.
struct LoggedLine {
    int64_t time = 0;
    uint32_t tickCount = 0;
    storage::LogLevel level = storage::LogLevel::Info;
    std::string name;
    uint32_t processId = 0;
    std::wstring message;
};

class LogCapture : public storage::LogSink {
  public:
    // name and processId are the sink's own, which Log passes back to Write.
    explicit LogCapture(std::string name = "tests", uint32_t processId = 0);
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void Write(int64_t time, uint32_t tickCount, storage::LogLevel level, const std::string& name,
               uint32_t processId, const std::wstring& message) override;

    std::vector<LoggedLine> records;
    std::vector<std::string> lines;  // each record's message as UTF-8

  private:
    storage::LogSink* previous_;
};

}  // namespace fixtures
