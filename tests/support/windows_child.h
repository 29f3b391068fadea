// Starting a child process on Windows with its standard input from a file of given bytes and
// its standard output and error on pipes, each read to its end by a thread of its own, so
// that a child filling one pipe never blocks on the other. Shared by the tool runner and the
// re-started test program behind RunInChild.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace fixtures::windows {

// UTF-8 bytes as UTF-16 (an invalid byte becomes U+FFFD).
std::wstring Wide(const std::string& utf8);

// One argument quoted so that CommandLineToArgvW gives it back unchanged: blanks, quotes and
// backslashes included, the empty argument too.
std::wstring QuoteArgument(const std::wstring& argument);

// Reads a pipe to its end on a thread. onData sees all text so far after each read; when it
// returns true the read end is closed at once (a reader that stops there).
class PipeReader {
  public:
    PipeReader(HANDLE readEnd, std::string* sink,
               std::function<bool(const std::string&)> onData = nullptr);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    void Join();

  private:
    std::thread thread_;
};

struct Child {
    HANDLE process = nullptr;
    HANDLE outRead = nullptr;
    HANDLE errRead = nullptr;
    DWORD id = 0;
};

// Starts application with commandLine (its own name first, already quoted) in directory
// (empty: ours), standard input a file holding input. pipeSize 0 takes the system's default.
// Throws std::runtime_error when the child cannot be started.
Child StartChild(const std::wstring& application, const std::wstring& commandLine,
                 const std::wstring& directory, const std::string& input, DWORD pipeSize);

// Waits up to timeoutMs (INFINITE: for good); a child still running then is terminated.
// Returns false on a timeout. *exitCode is the child's code either way.
bool WaitForChild(HANDLE process, DWORD timeoutMs, DWORD* exitCode);

}  // namespace fixtures::windows
