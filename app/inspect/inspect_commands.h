// The three commands of the inspection tool. Each opens the pack only for reading, beside any
// writer, and returns the process's exit code: 0 all is well, 1 problems found (or, for
// extract, files left out), 2 the pack (or the destination) could not be used at all.
#pragma once

#include <cstdint>

#include "app/inspect/inspect_command_line.h"
#include "platform/console.h"

namespace app::inspect {

constexpr int kExitClean = 0;
constexpr int kExitProblems = 1;
constexpr int kExitUnusable = 2;

// A fault on a view of the pack (a writer shortened it while it was being read, or the disk
// failed) ends the process with kExitUnusable and a line of the inspection's own, never with
// the repair's exit code and advice. Called once, first.
void EndViewFaultsAsUnusable();

// The bytes of pages a check may write in memory before it runs on a copy instead.
inline constexpr uint64_t kCheckOverlayBytes = 32u << 20;

// check: the repair run over the pack with its writes kept in memory, at most overlayBytes
// of them (kCheckOverlayBytes for RunCheck); a run that would write more, or grow the pack,
// starts again on a scratch copy.
int RunCheck(const InspectArguments& arguments, platform::Console& console);
int RunCheckWithOverlay(const InspectArguments& arguments, platform::Console& console,
                        uint64_t overlayBytes);
int RunList(const InspectArguments& arguments, platform::Console& console);
int RunExtract(const InspectArguments& arguments, platform::Console& console);

}  // namespace app::inspect
