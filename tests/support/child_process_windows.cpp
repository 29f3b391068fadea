// RunInChild without fork: the test program starts itself again on the current test alone,
// with an environment variable naming which RunInChild call of that test is the child's. The
// child runs the test up to that call with its own report sent to NUL, then runs the body on
// the standard streams the parent reads, and ends. Earlier calls in the child return at once
// without running their bodies, so a test must reach its k-th call whatever they return.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/console.h"
#include "tests/support/child_process.h"
#include "tests/support/windows_child.h"

namespace fixtures {
namespace {

constexpr wchar_t kCallVariable[] = L"TROVEMEND_TEST_CHILD_CALL";

// Set in a re-started child: the call to run and the parent's pipes, kept aside while the
// test framework's own report goes to NUL.
struct ChildSide {
    long call = 0;  // 0: this is no child
    HANDLE out = nullptr;
    HANDLE err = nullptr;
};

HANDLE Duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
}

// Points descriptor fd (1 or 2) and the matching standard handle at handle, in binary mode,
// so that the body's bytes reach the parent as written.
void Redirect(int fd, DWORD standard, HANDLE handle) {
    std::fflush(fd == 1 ? stdout : stderr);
    const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (opened < 0) std::_Exit(125);
    _dup2(opened, fd);
    _close(opened);
    _setmode(fd, _O_BINARY);
    SetStdHandle(standard, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

ChildSide Detect() {
    ChildSide side;
    wchar_t value[32];
    const DWORD length = GetEnvironmentVariableW(kCallVariable, value, 32);
    if (length == 0 || length >= 32) return side;
    side.call = std::wcstol(value, nullptr, 10);
    if (side.call <= 0) return ChildSide{};
    SetEnvironmentVariableW(kCallVariable, nullptr);  // not for the body's own children
    side.out = Duplicate(GetStdHandle(STD_OUTPUT_HANDLE));
    side.err = Duplicate(GetStdHandle(STD_ERROR_HANDLE));
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    Redirect(1, STD_OUTPUT_HANDLE, Duplicate(nul));
    Redirect(2, STD_ERROR_HANDLE, nul);
    return side;
}

// Before main, so that nothing of the framework's report reaches the parent's pipes.
const ChildSide childSide = Detect();

std::string CurrentTest() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) throw std::logic_error("RunInChild outside a test");
    return std::string(test->test_suite_name()) + "." + test->name();
}

// The ordinal of this RunInChild call within the running test, from 1.
long NextCall() {
    static std::string test;
    static long calls = 0;
    const std::string now = CurrentTest();
    if (now != test) {
        test = now;
        calls = 0;
    }
    return ++calls;
}

std::wstring OwnProgram() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) throw std::runtime_error("GetModuleFileNameW failed");
    path.resize(length);
    return path;
}

}  // namespace

ChildResult RunInChild(const std::function<void()>& body, const std::string& input,
                       bool outToTerminal) {
    if (outToTerminal) throw std::invalid_argument("no pseudo-terminal on Windows");
    const long call = NextCall();
    if (childSide.call != 0) {
        if (call != childSide.call) return ChildResult{};
        Redirect(1, STD_OUTPUT_HANDLE, childSide.out);
        Redirect(2, STD_ERROR_HANDLE, childSide.err);
        body();
        _exit(0);
    }

    // Whatever the parent holds in its buffers would otherwise be mixed into the child's.
    platform::DefaultConsole().Flush(platform::Stream::Out);
    std::fflush(nullptr);

    const std::wstring program = OwnProgram();
    const std::wstring commandLine =
        windows::QuoteArgument(program) + L" " +
        windows::QuoteArgument(windows::Wide("--gtest_filter=" + CurrentTest())) +
        L" --gtest_color=no";
    SetEnvironmentVariableW(kCallVariable, std::to_wstring(call).c_str());
    windows::Child child;
    try {
        child = windows::StartChild(program, commandLine, L"", input, 0);
    } catch (...) {
        SetEnvironmentVariableW(kCallVariable, nullptr);
        throw;
    }
    SetEnvironmentVariableW(kCallVariable, nullptr);

    ChildResult result;
    result.pid = static_cast<int>(child.id);
    {
        windows::PipeReader out(child.outRead, &result.out);
        windows::PipeReader err(child.errRead, &result.err);
        DWORD exitCode = 0;
        windows::WaitForChild(child.process, INFINITE, &exitCode);
        result.exited = true;
        result.exitCode = static_cast<int>(exitCode);
    }
    CloseHandle(child.process);
    return result;
}

// The runtime's abort() ends the process with exit code 3.
bool EndedByAbort(const ChildResult& child) { return child.exited && child.exitCode == 3; }

}  // namespace fixtures
