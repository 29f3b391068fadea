// The process's console over its standard handles: the shared buffer of
// platform/console_core.h, written here. A handle that is a console gets UTF-16 through
// WriteConsoleW (what the console shows every character by) and colours as text attributes; a pipe
// or a file gets the UTF-8 bytes and no colours. A write that fails (a reader that went away) is
// dropped.
#include "platform/console.h"

#include <windows.h>

#include <cstddef>

#include "platform/console_core.h"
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
    if (stream == Stream::Out) MarkOutLineWriting();
    const bool whole = IsConsoleHandle(handle) ? WriteToConsole(handle, data, length)
                                               : WriteBytes(handle, data, length);
    if (stream == Stream::Out && whole) SettleOutLine(data[length - 1]);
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

class WindowsConsole final : public BufferedConsole {
  public:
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
        WithOutFlushed([&] { SetConsoleTextAttribute(HandleOf(stream), AttributeFor(colour)); });
    }

    void ReadOneByte() override {
        Flush(Stream::Out);  // a prompt must be visible before the wait
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
        char byte = 0;
        DWORD got = 0;
        ReadFile(input, &byte, 1, &got, nullptr);
    }

  private:
    void WriteThrough(Stream stream, const char* data, size_t length) override {
        WriteAll(stream, data, length);
    }
};

WindowsConsole& TheConsole() { return BuiltOnce<WindowsConsole>(); }

[[maybe_unused]] const bool consoleBuiltEarly = (TheConsole(), true);

}  // namespace

Console& DefaultConsole() { return TheConsole(); }

namespace windows {

void EndConsoleForFault() noexcept {
    WindowsConsole* const console = builtConsole<WindowsConsole>.load();
    if (console == nullptr) return;
    console->EndWithoutLock(
        [](const char* data, size_t length) { WriteAll(Stream::Out, data, length); });
}

void WriteErrorForFault(const char* data, size_t length) noexcept {
    WriteAll(Stream::Err, data, length);
}

}  // namespace windows

}  // namespace platform
