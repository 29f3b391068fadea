// The program's declared options.
#include "app/program_command_line.h"

#include "platform/process.h"

namespace app {

// Declares the program's two options on a parser returned by value, and separately recognises a
// request for usage by scanning the raw arguments, without consulting that parser.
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

bool AsksForUsage(const std::vector<std::string>& arguments) {
    const std::string_view systemWord = platform::SystemHelpWord();
    // Index 0 is the program itself, so its own name is not taken for a request.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // Without the empty check, an empty argument would count as a request wherever the system
        // has no help word.
        if (word == "--help" || word == "-h" || (!systemWord.empty() && word == systemWord)) {
            return true;
        }
    }
    return false;
}

}  // namespace app
