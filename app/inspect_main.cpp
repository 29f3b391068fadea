// The inspection tool's entry: one command word picks check, list or extract, each of which
// reads the pack and never writes to it. Exit 0: all is well; 1: problems found; 2: the pack,
// the destination or the command line could not be used.
#include <exception>
#include <string>
#include <vector>

#include "app/inspect/inspect_command_line.h"
#include "app/inspect/inspect_commands.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "storage/errors.h"

#ifndef TROVEMEND_VERSION
#error "TROVEMEND_VERSION comes from the project's version in CMake"
#endif

int main(int systemArgc, char** systemArgv) {
    app::inspect::EndViewFaultsAsUnusable();
    // A closed pipe only drops the output; an interrupt removes the scratch files of the
    // command (the check's copy, a partial file) on its way out.
    platform::InstallInterruptHandling();
    platform::SetInterruptNotice(
        "Inspection interrupted; the pack was not changed. Running the command again starts it "
        "afresh.");
    platform::Console& console = platform::DefaultConsole();
    std::vector<std::string> arguments;
    if (platform::CommandLineArguments(systemArgc, systemArgv, &arguments) != 0) {
        console.Write(platform::Stream::Err,
                      "Command line error: an argument has no UTF-8 form.\n");
        console.Flush(platform::Stream::Err);
        return app::inspect::kExitUnusable;
    }
    try {
        const app::inspect::InspectArguments parsed =
            app::inspect::ParseInspectArguments(arguments);
        switch (parsed.command) {
            case app::inspect::Command::Help:
                console.Write(platform::Stream::Out, app::inspect::InspectUsage());
                console.Flush(platform::Stream::Out);
                return app::inspect::kExitClean;
            case app::inspect::Command::Version:
                console.Write(platform::Stream::Out,
                              std::string("trovemend-inspect ") + TROVEMEND_VERSION + "\n");
                console.Flush(platform::Stream::Out);
                return app::inspect::kExitClean;
            case app::inspect::Command::Check:
                return app::inspect::RunCheck(parsed, console);
            case app::inspect::Command::List:
                return app::inspect::RunList(parsed, console);
            case app::inspect::Command::Extract:
                return app::inspect::RunExtract(parsed, console);
        }
    } catch (const Utility::CommandLineFormatIncorrect& error) {
        console.Write(platform::Stream::Err, std::string("Command line error: ") + error.what() +
                                                 "\n" + app::inspect::InspectUsage());
        console.Flush(platform::Stream::Err);
    } catch (const std::exception& error) {
        console.Write(platform::Stream::Err, std::string("Fatal error: ") + error.what() + "\n");
        console.Flush(platform::Stream::Err);
    }
    return app::inspect::kExitUnusable;
}
