// The console's buffer and its ends, the same on every system.
#include "platform/console_core.h"

#include <cstring>

namespace platform {
namespace {

std::atomic<bool> outLineOpen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void MarkOutLineWriting() noexcept { outLineOpen.store(true); }
// A write ending in "ab\n" leaves the line closed; one ending in "ab" leaves it open.
void SettleOutLine(char lastWritten) noexcept { outLineOpen.store(lastWritten != '\n'); }
bool OutLineMayBeOpen() noexcept { return outLineOpen.load(); }

void BufferedConsole::Write(Stream stream, std::string_view utf8) {
    std::lock_guard<std::mutex> hold(mutex_);
    const Busy busy(busy_);
    if (stream == Stream::Err) {
        FlushOutLocked();
        WriteThrough(Stream::Err, utf8.data(), utf8.size());
        return;
    }
    AppendOutLocked(utf8);
}

void BufferedConsole::Flush(Stream stream) {
    if (stream != Stream::Out) return;  // standard error is never buffered
    std::lock_guard<std::mutex> hold(mutex_);
    const Busy busy(busy_);
    FlushOutLocked();
}

void BufferedConsole::FlushAtExit() {
    std::lock_guard<std::mutex> hold(mutex_);
    const Busy busy(busy_);
    FlushOutLocked();
    // Set under the lock after the flush, so every later append takes the write-through branch of
    // AppendOutLocked.
    exiting_ = true;
}

void BufferedConsole::EndWithoutLock(void (*write)(const char* data, size_t length)) noexcept {
    // Reads the flag instead of locking, because the interrupted thread may itself hold the mutex
    // and would then wait forever.
    if (!busy_.load()) {
        write(buffer_, used_);
        used_ = 0;
    }
    if (OutLineMayBeOpen()) write("\n", 1);
}

void BufferedConsole::AppendOutLocked(std::string_view text) {
    // Text of 8192 bytes or more never fits the buffer, so it goes straight out, after the held
    // bytes to keep the order.
    if (exiting_ || text.size() >= sizeof(buffer_)) {
        FlushOutLocked();
        WriteThrough(Stream::Out, text.data(), text.size());
        return;
    }
    // With 8000 bytes held, 192 are left: a text of 300 flushes first and is then copied to the
    // buffer's start.
    if (text.size() > sizeof(buffer_) - used_) FlushOutLocked();
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
}

void BufferedConsole::FlushOutLocked() {
    WriteThrough(Stream::Out, buffer_, used_);
    used_ = 0;
}

}  // namespace platform
