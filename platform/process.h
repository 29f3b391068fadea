// Facts about the running process.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint32_t ProcessId();

// The program as it was started (the first argument of its command line), as UTF-8.
std::string ProgramInvocation();

// Ends the process at once: no exception, no destructors, no exit handlers.
[[noreturn]] void AbortProcess();

}  // namespace platform
