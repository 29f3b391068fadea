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

int RunCheck(const InspectArguments& arguments, platform::Console& console);
int RunList(const InspectArguments& arguments, platform::Console& console);
int RunExtract(const InspectArguments& arguments, platform::Console& console);

}  // namespace app::inspect
