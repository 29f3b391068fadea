// The program's own command line: the two options it declares ("--full"/"-f" and the
// positional "pack_file") and the parser named "Trovemend" that holds them.
#pragma once

#include <string>
#include <vector>

#include "app/command_line_parser.h"

namespace app {

inline constexpr const wchar_t* kFullOption = L"--full";
inline constexpr const wchar_t* kPackFileOption = L"pack_file";

// A parser with the program name and both options declared, in the order the usage shows.
Utility::CommandLineParser MakeProgramParser();

// Whether the arguments (the program first) ask for the usage: one of them is exactly
// "--help", "-h" or the system's own help word ("/?" on Windows). The usage then goes to
// standard output and nothing else happens; every other word keeps its meaning, so a pack may
// still be named "--helpme" or "--help=x".
bool AsksForUsage(const std::vector<std::string>& arguments);

}  // namespace app
