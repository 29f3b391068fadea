// How the process meets an end it did not choose. A reader that goes away (a closed pipe) only
// makes console writes fail, and the console drops them: the repair goes on to its end. An
// interrupt (Ctrl-C), a termination request or a hang-up ends the process at once: the
// console's open line is ended, one notice is shown, the paths registered for removal are
// removed (scratch files of the process's own), and the exit code is the one shells use.
// Nothing of the pack is touched on the way out, so it is left as a crash would leave it, which
// the next run repairs.
#pragma once

#include <string_view>

namespace platform {

// Start-up, once, before the first console write and before the pack is opened. A request
// to stop that the process was started to ignore (a background job) stays ignored.
void InstallInterruptHandling();

// For a thread that only reads what the repair thread hands it (a hashing worker), called first
// on that thread: an interrupt is then handled on a thread that takes part in the repair's
// writes, which stop there, and never on one that cannot stop them.
void KeepStopRequestsOffThisThread();

// The line shown on standard error when an interrupt ends the process, without its line end;
// empty: none. Kept in a fixed buffer (a longer text is cut), so that the end itself needs no
// allocation. May be called at any time.
void SetInterruptNotice(std::string_view utf8);

// A path removed when an interrupt or a termination request ends the process: a file, or a
// directory (removed once empty). Paths registered later are removed first, so a directory
// registered before the files made in it goes after them. At most kInterruptRemovals at once,
// each at most 4095 bytes. Returns the slot to hand to KeepOnInterrupt once the path has been
// removed or is to stay; -1 when no slot is free or the path is too long (it is then not
// removed). May be called at any time.
inline constexpr int kInterruptRemovals = 16;
int RemoveOnInterrupt(std::string_view utf8Path);
void KeepOnInterrupt(int slot);

}  // namespace platform
