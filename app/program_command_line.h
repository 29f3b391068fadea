// The program's own command line: the two options it declares ("--full"/"-f" and the
// positional "pack_file") and the parser named "Trovemend" that holds them.
#pragma once

#include "app/command_line_parser.h"

namespace app {

inline constexpr const wchar_t* kFullOption = L"--full";
inline constexpr const wchar_t* kPackFileOption = L"pack_file";

// A parser with the program name and both options declared, in the order the usage shows.
Utility::CommandLineParser MakeProgramParser();

}  // namespace app
