// Facts about the running process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

uint32_t ProcessId();

// The program as it was started (the first argument of its command line), as UTF-8.
std::string ProgramInvocation();

// The program's arguments as UTF-8, the program itself first. POSIX hands over argv's bytes as
// they are; Windows takes the system's UTF-16 command line, since the runtime's argv holds it in
// a legacy code page. Returns 0, or the system's code when an argument has no UTF-8 form (a lone
// surrogate), leaving *arguments empty.
uint32_t CommandLineArguments(int argc, char** argv, std::vector<std::string>* arguments);

// The word this system's own programs take, besides "--help", as a request for their usage:
// "/?" on Windows; empty where there is none.
std::string_view SystemHelpWord();

// Ends the process at once: no exception, no destructors, no exit handlers.
[[noreturn]] void AbortProcess();

}  // namespace platform
