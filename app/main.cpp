// The program entry: picks the pack and the compaction mode from the command line (or the
// defaults when there is none), runs the repair, and turns errors into exit code 1; a request
// for help shows the usage on standard output instead, with exit code 0. An
// interrupt during the run ends it at once with a notice (exit code 130, or 143 for a
// termination request); a closed output does not stop the repair.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line_parser.h"
#include "app/program_command_line.h"
#include "app/run_repair.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace {

// The pack is opened by the exact bytes of the argument that named it, so that a name that is
// not valid UTF-8 still opens that very file (its wide form, shown to the user, holds U+FFFD).
std::string NativePathOf(const Utility::ParsedCommandLine& parsed, int argc,
                         const char* const* argv) {
    const int source = parsed.ValueSource(app::kPackFileOption);
    if (source <= 0 || source >= argc || argv[source] == nullptr) return std::string();
    return std::string(argv[source]);
}

}  // namespace

int main(int systemArgc, char** systemArgv) {
    platform::InstallInterruptHandling();
    // The pack is only ever left as a crash would leave it, which the next run mends.
    platform::SetInterruptNotice(
        "Repair interrupted. Running Trovemend again on the same pack finishes the repair.");
    platform::Console& console = platform::DefaultConsole();
    // Declared in every run, also when the defaults make it unused.
    const Utility::CommandLineParser parser = app::MakeProgramParser();

    // The arguments as UTF-8 whatever the system's own form; an argument that has none cannot
    // name the pack, and a lenient conversion would open or create another file.
    std::vector<std::string> arguments;
    const uint32_t argumentsError =
        platform::CommandLineArguments(systemArgc, systemArgv, &arguments);
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : arguments) argumentPointers.push_back(argument.c_str());
    argumentPointers.push_back(nullptr);
    const int argc = argumentsError == 0 ? static_cast<int>(arguments.size()) : systemArgc;
    const char* const* argv = argumentPointers.data();

    // Asked for the usage: nothing is opened or created, whatever else the line holds.
    if (argumentsError == 0 && app::AsksForUsage(arguments)) {
        console.Write(platform::Stream::Out, storage::WideToUtf8(parser.Usage()));
        console.Flush(platform::Stream::Out);
        return 0;
    }

    int exitCode = 0;
    try {
        if (argumentsError != 0) throw std::runtime_error("Unable to convert wstring to string");
        if (argc == 1) {
            app::RunRepair(L"Content.vrac", false);
        } else {
            const Utility::ParsedCommandLine parsed = parser.Parse(argc, argv);
            const bool fullCompaction = !parsed.Value(app::kFullOption).empty();
            const std::wstring packPath = parsed.Value(app::kPackFileOption);
            app::RunRepair(packPath, NativePathOf(parsed, argc, argv), fullCompaction, console);
        }
    } catch (const Utility::CommandLineFormatIncorrect& error) {
        platform::EndLine(console);
        console.Write(platform::Stream::Err,
                      std::string("Command line error: ") + error.what() + "\n");
        console.Write(platform::Stream::Err, storage::WideToUtf8(parser.Usage()) + "\n");
        console.Flush(platform::Stream::Err);
        exitCode = 1;
    } catch (const std::exception& error) {
        platform::EndLine(console);
        console.Write(platform::Stream::Err, std::string("Fatal error: ") + error.what() + "\n");
        console.Flush(platform::Stream::Err);
        exitCode = 1;
    }

    // Past this point nothing is left to repair: an interrupt at the prompt just ends the wait.
    platform::SetInterruptNotice("");
    if (argc == 1) {
        console.Write(platform::Stream::Out, "Press <ENTER> to quit...\n");
        console.Flush(platform::Stream::Out);
        app::WaitForEnter(console);
    }
    return exitCode;
}
