// The console control events the process answers: Ctrl-C, Ctrl-Break and the console being
// closed end it with STATUS_CONTROL_C_EXIT after the open line is ended and the notice shown;
// logoff and shutdown are left to the next handler.
#pragma once

#include <cstdint>

namespace platform::windows {

inline constexpr uint32_t kInterruptedExitCode = 0xC000013Au;  // STATUS_CONTROL_C_EXIT

// What the system calls, on a thread of its own, for each event; exposed so that a test can
// deliver an event where the system cannot (Wine sends none to a program without a console).
// Returns only for an event it leaves to others (false).
bool OnControlEvent(uint32_t event);

}  // namespace platform::windows
