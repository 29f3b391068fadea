// The console on Windows: a pipe gets the UTF-8 bytes and no colours; a console gets UTF-16
// text and the colours as text attributes. The console cases need the process to have a
// console (CTest runs them once more under a pseudo-terminal, which Wine turns into one) and
// are skipped without one.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/console.h"

namespace {

using platform::Colour;
using platform::Stream;

// Points a standard handle elsewhere for one test and back afterwards.
class StandardHandleSwap {
  public:
    StandardHandleSwap(DWORD which, HANDLE replacement)
        : which_(which), saved_(GetStdHandle(which)) {
        SetStdHandle(which_, replacement);
    }
    ~StandardHandleSwap() { SetStdHandle(which_, saved_); }
    StandardHandleSwap(const StandardHandleSwap&) = delete;
    StandardHandleSwap& operator=(const StandardHandleSwap&) = delete;

  private:
    DWORD which_;
    HANDLE saved_;
};

std::string ReadAvailable(HANDLE pipe) {
    std::string bytes;
    DWORD available = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

TEST(WindowsConsoleTest, APipeGetsUtf8BytesAndNoColours) {
    platform::Console& console = platform::DefaultConsole();
    console.Flush(Stream::Out);
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
    {
        const StandardHandleSwap out(STD_OUTPUT_HANDLE, writeEnd);
        const StandardHandleSwap err(STD_ERROR_HANDLE, writeEnd);
        EXPECT_FALSE(console.IsTerminal(Stream::Out));
        EXPECT_EQ(console.Columns(Stream::Out), 0u);
        console.SetColour(Stream::Out, Colour::BrightRed);
        console.Write(Stream::Out, "Caf\xC3\xA9 \xE4\xB8\xAD ");
        console.SetColour(Stream::Out, Colour::Plain);
        console.Write(Stream::Err, "warn\n");  // flushes standard output first
        console.Write(Stream::Out, "end\n");
        console.Flush(Stream::Out);
    }
    EXPECT_EQ(ReadAvailable(readEnd), "Caf\xC3\xA9 \xE4\xB8\xAD warn\nend\n");
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

// A fresh screen buffer, so that what the test wrote can be read back from its first cell.
class ConsoleBuffer {
  public:
    ConsoleBuffer() {
        handle_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
        DWORD mode = 0;
        if (handle_ != INVALID_HANDLE_VALUE && !GetConsoleMode(handle_, &mode)) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }
    ~ConsoleBuffer() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

    bool usable() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }

    std::wstring Text(size_t count) const {
        std::wstring text(count, L'\0');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(handle_, text.data(), static_cast<DWORD>(count), COORD{0, 0},
                                    &got);
        text.resize(got);
        return text;
    }
    std::basic_string<WORD> Attributes(size_t count) const {
        std::basic_string<WORD> attributes(count, 0);
        DWORD got = 0;
        ReadConsoleOutputAttribute(handle_, attributes.data(), static_cast<DWORD>(count),
                                   COORD{0, 0}, &got);
        attributes.resize(got);
        return attributes;
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(WindowsConsoleTest, AConsoleGetsUtf16TextAndColoursAsTextAttributes) {
    const ConsoleBuffer buffer;
    if (!buffer.usable()) {
        // Under the pseudo-terminal run a missing console is the failure it is meant to find.
        if (std::getenv("TROVEMEND_REQUIRE_CONSOLE") != nullptr) FAIL() << "no console";
        GTEST_SKIP() << "the process has no console";
    }
    platform::Console& console = platform::DefaultConsole();
    console.Flush(Stream::Out);
    {
        const StandardHandleSwap out(STD_OUTPUT_HANDLE, buffer.handle());
        const StandardHandleSwap err(STD_ERROR_HANDLE, buffer.handle());
        EXPECT_TRUE(console.IsTerminal(Stream::Out));
        EXPECT_TRUE(console.IsTerminal(Stream::Err));
        CONSOLE_SCREEN_BUFFER_INFO info;
        ASSERT_TRUE(GetConsoleScreenBufferInfo(buffer.handle(), &info));
        EXPECT_EQ(console.Columns(Stream::Out),
                  static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1));

        // Each colour in turn, one cell each, then text in the plain colour.
        console.SetColour(Stream::Out, Colour::BrightYellow);
        console.Write(Stream::Out, "Y");
        console.SetColour(Stream::Out, Colour::BrightRed);
        console.Write(Stream::Out, "R");
        console.SetColour(Stream::Err, Colour::DarkGrey);
        console.Write(Stream::Err, "G");
        console.SetColour(Stream::Err, Colour::Plain);
        console.Write(Stream::Out, "\xC3\xA9\xE4\xB8\xAD");
        console.Flush(Stream::Out);
    }
    EXPECT_EQ(buffer.Text(4), L"YRG\u00E9");
    const std::basic_string<WORD> attributes = buffer.Attributes(5);
    ASSERT_EQ(attributes.size(), 5u);
    EXPECT_EQ(attributes[0] & 0xFF, 14) << "bright yellow";
    EXPECT_EQ(attributes[1] & 0xFF, 12) << "bright red";
    EXPECT_EQ(attributes[2] & 0xFF, 8) << "dark grey";
    EXPECT_EQ(attributes[3] & 0xFF, 7) << "plain";
}

}  // namespace
