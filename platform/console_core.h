// The part of the process's console that needs no system call, shared by every system's: the
// buffer that holds standard output back, the flag that tells an end the process does not
// choose (a signal, a failed page) whether a call holds that buffer, whether standard output's
// line is open, the flush at exit, and the one console built on first use and never destroyed.
// Known only to the platform code; a system's console adds how bytes reach its streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

#include "platform/console.h"

namespace platform {

// Whether standard output's line may be open: marked before each write to it (its bytes may be
// out before the call returns) and settled by the last byte a write put out. Lock-free, so a
// signal handler may read and settle it.
void MarkOutLineWriting() noexcept;
void SettleOutLine(char lastWritten) noexcept;
bool OutLineMayBeOpen() noexcept;

// Standard output buffered here and flushed on Flush, before anything goes to standard error
// and at exit; standard error never held back. A system's console writes the bytes.
class BufferedConsole : public Console {
  public:
    void Write(Stream stream, std::string_view utf8) final;
    void Flush(Stream stream) final;

    // From the exit handler on, nothing is held back: a later writer (a static destructor that
    // runs after the handler) would otherwise lose its text.
    void FlushAtExit();

    // For an end the process does not choose: writes what is held back through write, unless
    // a call is under way (its buffer may then be half written, and it is dropped), then a line
    // end if standard output's line is open. Takes no lock and allocates nothing, so it is safe
    // in a signal handler when write is. REQUIRES: the process ends right after.
    void EndWithoutLock(void (*write)(const char* data, size_t length)) noexcept;

  protected:
    BufferedConsole() = default;
    ~BufferedConsole() = default;

    // Writes the bytes to the stream, all of them unless it fails for good; what a failed
    // stream (a reader that went away) does not take is dropped. Standard output's writes mark
    // and settle its line.
    virtual void WriteThrough(Stream stream, const char* data, size_t length) = 0;

    // Runs change holding the console, with what standard output held back written first: for
    // a change (a colour) that applies to what is written after it.
    template <class Change>
    void WithOutFlushed(Change change) {
        std::lock_guard<std::mutex> hold(mutex_);
        const Busy busy(busy_);
        FlushOutLocked();
        change();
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

    void AppendOutLocked(std::string_view text);
    void FlushOutLocked();

    // A fixed buffer, so that writing never allocates: the allocation front reports heap
    // exhaustion through this console.
    std::mutex mutex_;
    char buffer_[8192];
    size_t used_ = 0;
    bool exiting_ = false;
    std::atomic<bool> busy_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// Set once the console of type T is built; what a signal handler reaches it by (a
// function-local static is no business of a handler).
template <class T>
inline std::atomic<T*> builtConsole{nullptr};

// The process's console of type T: built on first use (possibly from another unit's static
// initialiser) in storage of its own, flushed at exit, and never destroyed, so that log lines
// written during static destruction still have a console.
template <class T>
T& BuiltOnce() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const console = [] {
        auto* created = new (storage) T();
        std::atexit([] { BuiltOnce<T>().FlushAtExit(); });
        builtConsole<T>.store(created);
        return created;
    }();
    return *console;
}

}  // namespace platform
