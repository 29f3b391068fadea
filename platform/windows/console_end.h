// What the console offers the two ends the process does not choose (an interrupt, a failed
// page of a view): the open line of standard output ended and text written to standard error,
// without waiting for a lock and without allocating.
#pragma once

#include <cstddef>

namespace platform::windows {

// Writes what standard output holds back unless a call is under way on it, then ends its
// line if one is open. REQUIRES: the process ends right after.
void EndConsoleForFault() noexcept;

// Writes the bytes to standard error as the console writes them; drops them on any error.
void WriteErrorForFault(const char* data, size_t length) noexcept;

}  // namespace platform::windows
