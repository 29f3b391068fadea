/*
 * Launches a child with its standard handles redirected and gathers what it writes. StartChild
 * hands the child an input file and the write ends of two pipes, then drops its own copies so that
 * the pipes can reach their end. The caller gives each read end to a PipeReader, which closes it,
 * and the process to WaitForChild, which leaves that handle open. Waiting comes before joining the
 * readers: a hung child holds its pipes open, and only the time limit ends it.
 */
#include "tests/support/windows_child.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace fixtures::windows {
namespace {

// The number is the thread's last error at the moment of the throw, which is why StartChild
// restores it after its clean-up.
[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("child process set-up failed: ") + what + " (error " +
                             std::to_string(GetLastError()) + ")");
}

// A temporary file holding input, positioned at its start, removed when its last handle
// closes; the handle is inheritable, for the child's standard input.
HANDLE InputFile(const std::string& input) {
    wchar_t directory[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, directory) == 0) Fail("GetTempPathW");
    if (GetTempFileNameW(directory, L"tmi", 0, name) == 0) Fail("GetTempFileNameW");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // GetTempFileNameW, given 0, has already created the file, so CREATE_NEW would fail here.
    HANDLE file = CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail("CreateFileW of the input file");
    size_t written = 0;
    while (written < input.size()) {
        // Pieces of at most 1 MiB keep the count within a DWORD: 2.5 MiB goes out as 1, 1 and 0.5.
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(input.size() - written, 1u << 20));
        DWORD done = 0;
        if (!WriteFile(file, input.data() + written, ask, &done, nullptr) || done == 0) {
            CloseHandle(file);
            Fail("WriteFile of the input file");
        }
        written += done;
    }
    // The inherited handle shares this file position; without the rewind the child would read
    // nothing.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return file;
}

// A pipe whose write end the child inherits and whose read end stays ours alone.
void MakePipe(HANDLE* readEnd, HANDLE* writeEnd, DWORD size) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(readEnd, writeEnd, &inherit, size)) Fail("CreatePipe");
    // CreatePipe made both ends inheritable. A read end held by the child too would keep the pipe
    // open after the reader closes ours.
    SetHandleInformation(*readEnd, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    return wide;
}

// Backslashes are literal unless they precede a quote: then each pair stands for one and an
// odd one escapes the quote. So a run of n backslashes before a quote (or before the closing
// quote we add) is doubled.
std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    for (size_t at = 0;; ++at) {
        size_t backslashes = 0;
        while (at < argument.size() && argument[at] == L'\\') {
            ++backslashes;
            ++at;
        }
        if (at == argument.size()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[at] == L'"') {
            // One backslash before a quote becomes three: two for itself, one to escape the quote.
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(argument[at]);
    }
    quoted.push_back(L'"');
    return quoted;
}

PipeReader::PipeReader(HANDLE readEnd, std::string* sink,
                       std::function<bool(const std::string&)> onData)
    : thread_([readEnd, sink, onData = std::move(onData)] {
          char buffer[65536];
          for (;;) {
              DWORD got = 0;
              // A failed read is the usual end, once the last write end has closed.
              if (!ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
              sink->append(buffer, got);
              // Passing the whole text lets onData find a marker split across two reads.
              if (onData && onData(*sink)) break;
          }
          CloseHandle(readEnd);
      }) {}

PipeReader::~PipeReader() { Join(); }

void PipeReader::Join() {
    // The check lets the destructor follow an explicit Join.
    if (thread_.joinable()) thread_.join();
}

Child StartChild(const std::wstring& application, const std::wstring& commandLine,
                 const std::wstring& directory, const std::string& input, DWORD pipeSize) {
    HANDLE outRead, outWrite, errRead, errWrite;
    MakePipe(&outRead, &outWrite, pipeSize);
    MakePipe(&errRead, &errWrite, pipeSize);
    HANDLE in = InputFile(input);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION started{};
    std::wstring line = commandLine;  // CreateProcessW may write to it
    const BOOL ok = CreateProcessW(
        application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
        nullptr, directory.empty() ? nullptr : directory.c_str(), &startup, &started);
    // Saved first, as the closing calls may overwrite it.
    const DWORD error = GetLastError();
    // While we held a write end, the reader would never see the pipe's end.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(in);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        SetLastError(error);
        Fail("CreateProcessW");
    }
    CloseHandle(started.hThread);
    return Child{started.hProcess, outRead, errRead, started.dwProcessId};
}

bool WaitForChild(HANDLE process, DWORD timeoutMs, DWORD* exitCode) {
    bool finished = WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
    if (!finished) {
        TerminateProcess(process, 1);
        // Termination is only requested above; this waits until the process is gone and its exit
        // code is final.
        WaitForSingleObject(process, INFINITE);
    }
    *exitCode = 1;
    GetExitCodeProcess(process, exitCode);
    return finished;
}

}  // namespace fixtures::windows
