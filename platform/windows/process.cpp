// The running process: its id, its command line as UTF-8 and its immediate end. The command
// line is taken from the system in UTF-16, never from the runtime's narrow argv, which holds
// the arguments in the ANSI code page and loses every character outside it.
#include "platform/process.h"

#include <windows.h>

// shellapi.h builds on what windows.h declares.
#include <shellapi.h>

#include <cstdlib>

#include "platform/windows/wide_text.h"

namespace platform {

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

namespace {

// The system's split of its own command line; false when it cannot be had.
bool WideArguments(int* count, LPWSTR** arguments) {
    *arguments = CommandLineToArgvW(GetCommandLineW(), count);
    return *arguments != nullptr;
}

std::string ModuleFileName() {
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, sizeof buffer / sizeof buffer[0]);
    std::string name;
    if (length > 0) windows::Utf16ToUtf8(std::wstring_view(buffer, length), false, &name);
    return name;
}

}  // namespace

// The first argument as the program was started (an empty one stays empty); only when the
// system cannot split its command line, the module's own file name.
std::string ProgramInvocation() {
    int count = 0;
    LPWSTR* arguments = nullptr;
    if (!WideArguments(&count, &arguments)) return ModuleFileName();
    std::string invocation;
    if (count > 0) {
        windows::Utf16ToUtf8(arguments[0], false, &invocation);
    } else {
        invocation = ModuleFileName();
    }
    LocalFree(arguments);
    return invocation;
}

uint32_t CommandLineArguments(int argc, char** argv, std::vector<std::string>* arguments) {
    arguments->clear();
    int count = 0;
    LPWSTR* wide = nullptr;
    if (!WideArguments(&count, &wide)) {
        // Without the system's split, the runtime's is all there is.
        for (int i = 0; i < argc; ++i) arguments->emplace_back(argv[i] != nullptr ? argv[i] : "");
        return 0;
    }
    uint32_t error = 0;
    for (int i = 0; i < count && error == 0; ++i) {
        std::string utf8;
        // Strict: an argument holding a lone surrogate names a file that no UTF-8 text names,
        // and a lenient conversion would open (or create) another one.
        error = windows::Utf16ToUtf8(wide[i], true, &utf8);
        arguments->push_back(std::move(utf8));
    }
    LocalFree(wide);
    if (error != 0) arguments->clear();
    return error;
}

void AbortProcess() { std::abort(); }

// The command interpreter's own commands answer "/?" with their usage.
std::string_view SystemHelpWord() { return "/?"; }

}  // namespace platform
