/*
 * Turns the argument list into an InspectArguments in three passes: help anywhere, then version
 * anywhere, then the command word with its flags and operands. Operands are gathered during the
 * scan and counted only after it, so flags and paths may mix in any order behind the command word.
 * A line that breaks a rule leaves through Refuse, which throws, so a returned check, list or
 * extract has as many operands as it needs.
 */
#include "app/inspect/inspect_command_line.h"

#include "storage/errors.h"

namespace app::inspect {

namespace {

[[noreturn]] void Refuse(const std::string& why) { throw Utility::CommandLineFormatIncorrect(why); }

}  // namespace

InspectArguments ParseInspectArguments(const std::vector<std::string>& arguments) {
    InspectArguments parsed;
    // Help gets a pass of its own so that it wins over a wrong command word and even over "--":
    // `extract -- --help` returns the untouched default, Command::Help.
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") return parsed;
    }
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--version") {
            parsed.command = Command::Version;
            return parsed;
        }
    }
    // Refuse does not return, so arguments[1] below is read only when it exists.
    if (arguments.size() < 2) Refuse("No command given.");
    const std::string& word = arguments[1];
    if (word == "check") {
        parsed.command = Command::Check;
    } else if (word == "list") {
        parsed.command = Command::List;
    } else if (word == "extract") {
        parsed.command = Command::Extract;
    } else {
        Refuse("Unknown command: " + word);
    }

    std::vector<std::string> operands;
    bool onlyOperands = false;
    for (size_t i = 2; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An empty argument and a lone "-" count as operands. Once "--" has been seen everything
        // is one, a second "--" included.
        if (onlyOperands || argument.empty() || argument[0] != '-' || argument == "-") {
            operands.push_back(argument);
        } else if (argument == "--") {
            // Whatever follows is a path, even when it starts with a dash.
            onlyOperands = true;
        } else if (argument == "--full" && parsed.command == Command::Check) {
            parsed.full = true;
        } else if (argument == "--json" && parsed.command == Command::List) {
            parsed.json = true;
        } else if (argument == "--salvage" && parsed.command == Command::Extract) {
            parsed.salvage = true;
        } else {
            // A flag that belongs to another command ends here too: `list PACK --full` is refused
            // rather than ignored.
            Refuse("Unknown option for " + word + ": " + argument);
        }
    }

    const size_t needed = parsed.command == Command::Extract ? 2 : 1;
    if (operands.size() < needed) {
        Refuse(parsed.command == Command::Extract ? "extract needs a pack and a destination."
                                                  : word + " needs a pack.");
    }
    // Extract has no upper limit, since its operands after the second are the chosen paths.
    if (parsed.command != Command::Extract && operands.size() > needed) {
        Refuse("Too many arguments for " + word + ".");
    }
    parsed.pack = operands[0];
    if (parsed.command == Command::Extract) {
        parsed.destination = operands[1];
        // The count check above guarantees two operands, so begin() + 2 is in range: operands {p,
        // d, x, y} give paths {x, y}, and {p, d} leaves paths empty.
        parsed.paths.assign(operands.begin() + 2, operands.end());
    }
    return parsed;
}

// The flags named here work only because ParseInspectArguments tests for each of them, so a change
// to one needs the same change in the other.
std::string InspectUsage() {
    return "Usage:\n"
           "    trovemend-inspect check PACK [--full]\n"
           "    trovemend-inspect list PACK [--json]\n"
           "    trovemend-inspect extract PACK DEST [PATH...] [--salvage]\n"
           "    trovemend-inspect --help | --version\n"
           "\n"
           "Reads a pack and never writes to it.\n"
           "\n"
           "Commands:\n"
           "    check    Lists every problem a repair would mend, by repair phase, and what a\n"
           "             compaction would reclaim (--full: a full compaction). Exit 0: nothing\n"
           "             to mend; 1: a repair would mend something; 2: the pack cannot be read.\n"
           "    list     Lists the tree: every directory and file with its size and whether\n"
           "             its stored hash matches its data (--json: one object a line).\n"
           "    extract  Copies files (all, or the PATHs and directories given) under DEST,\n"
           "             each checked against its hash. --salvage also copies intact files no\n"
           "             directory reaches, to DEST/unreachable/<offset>/<name>.\n";
}

}  // namespace app::inspect
