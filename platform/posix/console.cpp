// The process's console over file descriptors 1, 2 and 0: the shared buffer of
// platform/console_core.h (standard output held back, never in a C stream, so no stream is
// ever put into wide orientation) written with write(2). A write that fails (a reader that
// went away) is dropped. A signal handler ends the console with async-signal-safe calls alone.
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>

#include "platform/console_core.h"
#include "platform/posix/console_signal.h"

namespace platform {
namespace {

int DescriptorOf(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Writes every byte unless the descriptor fails for good; a console that cannot be written
// (a closed pipe: EPIPE, since the process ignores SIGPIPE) has nobody to report to, so the
// rest of the text is dropped and the caller goes on.
void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        if (fd == STDOUT_FILENO) MarkOutLineWriting();
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (written == 0) return;
        if (fd == STDOUT_FILENO) SettleOutLine(data[written - 1]);
        data += written;
        length -= static_cast<size_t>(written);
    }
}

const char* EscapeFor(Colour colour) {
    switch (colour) {
        case Colour::BrightYellow:
            return "\x1b[93m";
        case Colour::BrightRed:
            return "\x1b[91m";
        case Colour::DarkGrey:
            return "\x1b[90m";
        case Colour::Plain:
            break;
    }
    return "\x1b[0m";
}

class PosixConsole final : public BufferedConsole {
  public:
    bool IsTerminal(Stream stream) override { return ::isatty(DescriptorOf(stream)) == 1; }

    unsigned Columns(Stream stream) override {
        winsize size{};
        if (::ioctl(DescriptorOf(stream), TIOCGWINSZ, &size) != 0) return 0;
        return size.ws_col;
    }

    // An escape is text like any other, held back with what it colours.
    void SetColour(Stream stream, Colour colour) override {
        if (!IsTerminal(stream)) return;
        Write(stream, EscapeFor(colour));
    }

    void ReadOneByte() override {
        Flush(Stream::Out);  // a prompt must be visible before the wait
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    void WriteThrough(Stream stream, const char* data, size_t length) override {
        WriteAll(DescriptorOf(stream), data, length);
    }
};

PosixConsole& TheConsole() { return BuiltOnce<PosixConsole>(); }

// Builds the console during static initialisation, so that its exit handler is registered
// before any later static object's destructor and output of a normal return is flushed.
[[maybe_unused]] const bool consoleBuiltEarly = (TheConsole(), true);

}  // namespace

Console& DefaultConsole() { return TheConsole(); }

namespace posix {

void EndConsoleFromSignal() noexcept {
    PosixConsole* const console = builtConsole<PosixConsole>.load();
    if (console == nullptr) return;
    console->EndWithoutLock(
        [](const char* data, size_t length) { WriteWithoutBlocking(STDOUT_FILENO, data, length); });
}

// O_NONBLOCK belongs to the open file, which a terminal shares with the shell: it is set for
// these writes alone and put back before the process ends.
void WriteWithoutBlocking(int fd, const char* data, unsigned long length) noexcept {
    if (length == 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    const bool changed =
        flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        if (fd == STDOUT_FILENO) SettleOutLine(data[written - 1]);
        data += written;
        length -= static_cast<unsigned long>(written);
    }
    if (changed) ::fcntl(fd, F_SETFL, flags);
}

}  // namespace posix

}  // namespace platform
