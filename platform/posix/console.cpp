// The process's console over file descriptors 1, 2 and 0. Standard output is buffered here
// (never in a C stream, so no stream is ever put into wide orientation) and flushed on Flush,
// before anything goes to standard error, before a read of standard input and at exit. A write
// that fails (a reader that went away) is dropped. The console keeps, for a signal handler,
// whether a call is under way and whether standard output's line is open.
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/posix/console_signal.h"

namespace platform {
namespace {

int DescriptorOf(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// Whether standard output's line may be open: set before each write to it (its bytes may be
// out before the call returns) and settled by the last byte written. Lock-free, so a signal
// handler may read it.
std::atomic<bool> outLineOpen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Writes every byte unless the descriptor fails for good; a console that cannot be written
// (a closed pipe: EPIPE, since the process ignores SIGPIPE) has nobody to report to, so the
// rest of the text is dropped and the caller goes on.
void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        if (fd == STDOUT_FILENO) outLineOpen.store(true);
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (written == 0) return;
        if (fd == STDOUT_FILENO) outLineOpen.store(data[written - 1] != '\n');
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
        const Busy busy(busy_);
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
        const Busy busy(busy_);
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
        const Busy busy(busy_);
        FlushOutLocked();
        exiting_ = true;
    }

    // From a signal handler: the buffer is whole unless a call was under way when it came.
    void EndFromSignal() noexcept {
        if (!busy_.load()) {
            posix::WriteWithoutBlocking(STDOUT_FILENO, buffer_, used_);
            used_ = 0;
        }
        if (outLineOpen.load()) posix::WriteWithoutBlocking(STDOUT_FILENO, "\n", 1);
    }

  private:
    // Marks a call under way for as long as it holds the buffer.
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
    std::atomic<bool> busy_{false};
};

// Set once the console is built; what a signal handler reaches it by (a function-local static
// is no business of a handler).
std::atomic<PosixConsole*> builtConsole{nullptr};

alignas(PosixConsole) unsigned char consoleStorage[sizeof(PosixConsole)];

PosixConsole& TheConsole() {
    // Built on first use (possibly from another unit's static initialiser) and never
    // destroyed, so that log lines written during static destruction still have a console.
    static PosixConsole* const console = [] {
        auto* created = new (consoleStorage) PosixConsole();
        std::atexit([] { TheConsole().FlushAtExit(); });
        builtConsole.store(created);
        return created;
    }();
    return *console;
}

// Builds the console during static initialisation, so that its exit handler is registered
// before any later static object's destructor and output of a normal return is flushed.
[[maybe_unused]] const bool consoleBuiltEarly = (TheConsole(), true);

}  // namespace

Console& DefaultConsole() { return TheConsole(); }

namespace posix {

void EndConsoleFromSignal() noexcept {
    PosixConsole* const console = builtConsole.load();
    if (console != nullptr) console->EndFromSignal();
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
        if (fd == STDOUT_FILENO) outLineOpen.store(data[written - 1] != '\n');
        data += written;
        length -= static_cast<unsigned long>(written);
    }
    if (changed) ::fcntl(fd, F_SETFL, flags);
}

}  // namespace posix

}  // namespace platform
