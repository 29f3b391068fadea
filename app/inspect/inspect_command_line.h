// The command line of the inspection tool: one command word, its operands and its flags.
// Parsing never touches a file; a malformed line throws Utility::CommandLineFormatIncorrect
// with a one-line reason, and the caller shows the usage.
#pragma once

#include <string>
#include <vector>

namespace app::inspect {

enum class Command { Help, Version, Check, List, Extract };

struct InspectArguments {
    Command command = Command::Help;
    std::string pack;                // the pack's path, exact bytes
    std::string destination;         // extract: where the files go, exact bytes
    std::vector<std::string> paths;  // extract: the pack paths chosen (empty: all)
    bool full = false;               // check: foresee a full compaction
    bool json = false;               // list: one JSON object a line
    bool salvage = false;            // extract: intact chunks no directory reaches as well
};

// arguments[0] is the program. "--help"/"-h" and "--version" anywhere win over the rest.
InspectArguments ParseInspectArguments(const std::vector<std::string>& arguments);

// The usage text, each line ended.
std::string InspectUsage();

}  // namespace app::inspect
