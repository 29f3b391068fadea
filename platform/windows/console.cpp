// The process's console over its standard handles. Standard output is buffered here and
// flushed on Flush, before anything goes to standard error, before a read of standard input
// and at exit. A handle that is a console gets UTF-16 through WriteConsoleW (what the console
// shows every character by) and colours as text attributes; a pipe or a file gets the UTF-8
// bytes and no colours. A write that fails (a reader that went away) is dropped.
#include "platform/console.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/windows/console_end.h"

namespace platform {
namespace {

HANDLE HandleOf(Stream stream) {
    return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool IsConsoleHandle(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Whether standard output's line may be open: set before each write to it and settled by the
// last byte written. Lock-free, so the ends that do not wait may read it.
std::atomic<bool> outLineOpen{false};

// The length of the longest prefix of text, at most limit bytes, that does not end inside a
// UTF-8 sequence (so that each piece converts on its own).
size_t WholeSequencePrefix(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut > 0 ? cut : limit;
}

bool WriteBytes(HANDLE handle, const char* data, size_t length) {
    while (length > 0) {
        const DWORD ask = length > 0x10000u ? 0x10000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(handle, data, ask, &written, nullptr) || written == 0) return false;
        data += written;
        length -= written;
    }
    return true;
}

// A console takes UTF-16; converted piece by piece in a fixed buffer, since the console must
// never allocate (heap exhaustion is reported through it).
bool WriteToConsole(HANDLE handle, const char* data, size_t length) {
    wchar_t wide[2048];
    while (length > 0) {
        const size_t piece = WholeSequencePrefix(data, length, 2048);
        const int units = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(piece), wide,
                                              static_cast<int>(sizeof wide / sizeof wide[0]));
        if (units <= 0) return false;
        const wchar_t* cursor = wide;
        DWORD left = static_cast<DWORD>(units);
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(handle, cursor, left, &written, nullptr) || written == 0) {
                return false;
            }
            cursor += written;
            left -= written;
        }
        data += piece;
        length -= piece;
    }
    return true;
}

void WriteAll(Stream stream, const char* data, size_t length) {
    if (length == 0) return;
    const HANDLE handle = HandleOf(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    if (stream == Stream::Out) outLineOpen.store(true);
    const bool whole = IsConsoleHandle(handle) ? WriteToConsole(handle, data, length)
                                               : WriteBytes(handle, data, length);
    if (stream == Stream::Out && whole) outLineOpen.store(data[length - 1] != '\n');
}

WORD AttributeFor(Colour colour) {
    switch (colour) {
        case Colour::BrightYellow:
            return 14;
        case Colour::BrightRed:
            return 12;
        case Colour::DarkGrey:
            return 8;
        case Colour::Plain:
            break;
    }
    return 7;
}

class WindowsConsole final : public Console {
  public:
    void Write(Stream stream, std::string_view utf8) override {
        std::lock_guard<std::mutex> hold(mutex_);
        const Busy busy(busy_);
        if (stream == Stream::Err) {
            FlushOutLocked();
            WriteAll(Stream::Err, utf8.data(), utf8.size());
            return;
        }
        AppendOutLocked(utf8);
    }

    void Flush(Stream stream) override {
        if (stream != Stream::Out) return;  // standard error is never buffered
        std::lock_guard<std::mutex> hold(mutex_);
        const Busy busy(busy_);
        FlushOutLocked();
    }

    bool IsTerminal(Stream stream) override { return IsConsoleHandle(HandleOf(stream)); }

    unsigned Columns(Stream stream) override {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return 0;
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        return width > 0 ? static_cast<unsigned>(width) : 0;
    }

    // The attribute applies to what is written after it, so held-back text goes out first.
    void SetColour(Stream stream, Colour colour) override {
        if (!IsTerminal(stream)) return;
        std::lock_guard<std::mutex> hold(mutex_);
        const Busy busy(busy_);
        FlushOutLocked();
        SetConsoleTextAttribute(HandleOf(stream), AttributeFor(colour));
    }

    void ReadOneByte() override {
        Flush(Stream::Out);  // a prompt must be visible before the wait
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
        char byte = 0;
        DWORD got = 0;
        ReadFile(input, &byte, 1, &got, nullptr);
    }

    // From the exit handler on, nothing is held back.
    void FlushAtExit() {
        std::lock_guard<std::mutex> hold(mutex_);
        const Busy busy(busy_);
        FlushOutLocked();
        exiting_ = true;
    }

    void EndForFault() noexcept {
        if (!busy_.load()) {
            WriteAll(Stream::Out, buffer_, used_);
            used_ = 0;
        }
        if (outLineOpen.load()) WriteAll(Stream::Out, "\n", 1);
    }

  private:
    class Busy {
      public:
        explicit Busy(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
        ~Busy() { flag_.store(false); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        std::atomic<bool>& flag_;
    };

    void AppendOutLocked(std::string_view text) {
        if (exiting_ || text.size() >= sizeof(buffer_)) {
            FlushOutLocked();
            WriteAll(Stream::Out, text.data(), text.size());
            return;
        }
        if (text.size() > sizeof(buffer_) - used_) FlushOutLocked();
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }

    void FlushOutLocked() {
        WriteAll(Stream::Out, buffer_, used_);
        used_ = 0;
    }

    std::mutex mutex_;
    char buffer_[8192];
    size_t used_ = 0;
    bool exiting_ = false;
    std::atomic<bool> busy_{false};
};

std::atomic<WindowsConsole*> builtConsole{nullptr};

alignas(WindowsConsole) unsigned char consoleStorage[sizeof(WindowsConsole)];

WindowsConsole& TheConsole() {
    // Built on first use and never destroyed, so that log lines written during static
    // destruction still have a console.
    static WindowsConsole* const console = [] {
        auto* created = new (consoleStorage) WindowsConsole();
        std::atexit([] { TheConsole().FlushAtExit(); });
        builtConsole.store(created);
        return created;
    }();
    return *console;
}

[[maybe_unused]] const bool consoleBuiltEarly = (TheConsole(), true);

}  // namespace

Console& DefaultConsole() { return TheConsole(); }

namespace windows {

void EndConsoleForFault() noexcept {
    WindowsConsole* const console = builtConsole.load();
    if (console != nullptr) console->EndForFault();
}

void WriteErrorForFault(const char* data, size_t length) noexcept {
    WriteAll(Stream::Err, data, length);
}

}  // namespace windows

}  // namespace platform
