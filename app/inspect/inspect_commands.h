// The three commands of the inspection tool. Each opens the pack only for reading, beside any
// writer, and returns the process's exit code: 0 all is well, 1 problems found (or, for
// extract, files left out), 2 the pack (or the destination) could not be used at all.
#pragma once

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

int RunCheck(const InspectArguments& arguments, platform::Console& console);
int RunList(const InspectArguments& arguments, platform::Console& console);
int RunExtract(const InspectArguments& arguments, platform::Console& console);

}  // namespace app::inspect
