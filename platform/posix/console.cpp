// The process's console over file descriptors 1, 2 and 0. Standard output is buffered here
// (never in a C stream, so no stream is ever put into wide orientation) and flushed on Flush,
// before anything goes to standard error, before a read of standard input and at exit.
#include "platform/console.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace platform {
namespace {

int DescriptorOf(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Writes every byte unless the descriptor fails for good; a console that cannot be written
// has nobody to report to, so the rest of the text is dropped.
void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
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

class PosixConsole final : public Console {
  public:
    void Write(Stream stream, std::string_view utf8) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stream == Stream::Err) {
            FlushOutLocked();
            WriteAll(STDERR_FILENO, utf8.data(), utf8.size());
            return;
        }
        AppendOutLocked(utf8);
    }

    void Flush(Stream stream) override {
        if (stream != Stream::Out) return;  // standard error is never buffered
        std::lock_guard<std::mutex> hold(mutex_);
        FlushOutLocked();
    }

    bool IsTerminal(Stream stream) override { return ::isatty(DescriptorOf(stream)) == 1; }

    unsigned Columns(Stream stream) override {
        winsize size{};
        if (::ioctl(DescriptorOf(stream), TIOCGWINSZ, &size) != 0) return 0;
        return size.ws_col;
    }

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

    // From the exit handler on, nothing is held back: a later writer (a static destructor
    // that runs after the handler) would otherwise lose its text.
    void FlushAtExit() {
        std::lock_guard<std::mutex> hold(mutex_);
        FlushOutLocked();
        exiting_ = true;
    }

  private:
    void AppendOutLocked(std::string_view text) {
        if (exiting_ || text.size() >= sizeof(buffer_)) {
            FlushOutLocked();
            WriteAll(STDOUT_FILENO, text.data(), text.size());
            return;
        }
        if (text.size() > sizeof(buffer_) - used_) FlushOutLocked();
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }

    void FlushOutLocked() {
        WriteAll(STDOUT_FILENO, buffer_, used_);
        used_ = 0;
    }

    // A fixed buffer, so that writing never allocates: the allocation front reports heap
    // exhaustion through this console.
    std::mutex mutex_;
    char buffer_[8192];
    size_t used_ = 0;
    bool exiting_ = false;
};

alignas(PosixConsole) unsigned char consoleStorage[sizeof(PosixConsole)];

PosixConsole& TheConsole() {
    // Built on first use (possibly from another unit's static initialiser) and never
    // destroyed, so that log lines written during static destruction still have a console.
    static PosixConsole* const console = [] {
        auto* created = new (consoleStorage) PosixConsole();
        std::atexit([] { TheConsole().FlushAtExit(); });
        return created;
    }();
    return *console;
}

// Builds the console during static initialisation, so that its exit handler is registered
// before any later static object's destructor and output of a normal return is flushed.
[[maybe_unused]] const bool consoleBuiltEarly = (TheConsole(), true);

}  // namespace

Console& DefaultConsole() { return TheConsole(); }

}  // namespace platform
