// The program's declared options.
#include "app/program_command_line.h"

namespace app {

// Builds a new parser on each call; the pack file is positional, so its short form is empty, while
// the flag takes both a long and a short name.
Utility::CommandLineParser MakeProgramParser() {
    using Utility::CommandLineOptionKind;
    Utility::CommandLineParser parser(L"Trovemend");
    parser.AddOptionalArgument(Utility::MakeOption(
        kFullOption, L"-f", L"Attempt full data compaction (default is fast compaction)",
        CommandLineOptionKind::Flag));
    parser.AddPositionalArgument(Utility::MakeOption(
        kPackFileOption, L"", L"The pack file to check", CommandLineOptionKind::Argument));
    return parser;
}

}  // namespace app
