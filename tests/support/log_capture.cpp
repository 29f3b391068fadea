/*
 * Swaps itself in as the current log sink and stores each message as a full record and as UTF-8
 * text; nested captures must end in reverse order, since each restores the sink it saved.
 */
#include "tests/support/log_capture.h"

#include <utility>

#include "storage/text.h"

namespace fixtures {

LogCapture::LogCapture(std::string name, uint32_t processId)
    : storage::LogSink(std::move(name), processId), previous_(storage::CurrentLogSink()) {
    storage::CurrentLogSink() = this;
}

LogCapture::~LogCapture() { storage::CurrentLogSink() = previous_; }

void LogCapture::Write(int64_t time, uint32_t tickCount, storage::LogLevel level,
                       const std::string& name, uint32_t processId, const std::wstring& message) {
    records.push_back({time, tickCount, level, name, processId, message});
    lines.push_back(storage::WideToUtf8(message));
}

}  // namespace fixtures
