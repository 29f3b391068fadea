/*
 * Stores the input as a pack in a work directory, runs the list and then the extract command on
 * it, and holds the two exit codes and the recorded output against each other. Both commands go
 * through Run, and a broken check ends in Fail, which does not return. The work directory and the
 * log sink last for the whole process, and every input reuses the same paths there, so inputs must
 * run one after another.
 */
#include "fuzz/salvage_harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/inspect/inspect_commands.h"
#include "fuzz/harness_support.h"
#include "platform/process.h"
#include "storage/log.h"
#include "tests/support/files.h"
#include "tests/support/recording_console.h"

namespace fuzzing {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

[[noreturn]] void Fail(const std::string& why, const std::string& out = {}) {
    FailCheck("salvage", why, out);
}

// The folder is made on the first call and kept; an empty path counts as failure.
const fs::path& WorkDirectory() {
    static const fs::path directory = [] {
        fs::path folder = ProcessFolder("trovemend-salvage-fuzz");
        if (folder.empty()) Fail("cannot create a work directory");
        return folder;
    }();
    return directory;
}

int Run(app::inspect::Command command, const std::string& pack, const std::string& destination,
        fixtures::RecordingConsole& console) {
    app::inspect::InspectArguments arguments;
    arguments.command = command;
    arguments.pack = pack;
    arguments.destination = destination;
    arguments.salvage = true;
    const int code = command == app::inspect::Command::List
                         ? app::inspect::RunList(arguments, console)
                         : app::inspect::RunExtract(arguments, console);
    if (code < 0 || code > 2) Fail("exit code " + std::to_string(code), console.Err());
    return code;
}

}  // namespace

void RunSalvageInput(const uint8_t* data, size_t size) {
    static SilentLogSink sink;
    // The sink is static because this pointer stays set after the call returns.
    storage::CurrentLogSink() = &sink;
    const std::string pack = (WorkDirectory() / "input.vrac").string();
    const std::string out = (WorkDirectory() / "out").string();
    std::error_code ignored;
    // Files left from an earlier input must not mix with this one's; the error code keeps a failed
    // removal from throwing.
    fs::remove_all(out, ignored);
    const Bytes image(data, data + size);
    fixtures::WriteFile(pack, image);

    fixtures::RecordingConsole listConsole;
    const int list = Run(app::inspect::Command::List, pack, "", listConsole);
    fixtures::RecordingConsole extractConsole;
    const int extract = Run(app::inspect::Command::Extract, pack, out, extractConsole);
    if (fixtures::ReadFile(pack) != image) Fail("the input was changed");
    // What the listing could read, the salvage can read too.
    if (list != 2 && extract == 2) {
        Fail("the salvage read nothing of a pack the listing read",
             extractConsole.Out() + extractConsole.Err());
    }
    // A pack the listing finds nothing wrong with gives back every file, but for names no
    // system may hold.
    if (list == 0 && extractConsole.Out().find(" 0 damaged, 0 not written") == std::string::npos) {
        // The searched text starts with a space so that "10 damaged" does not pass as "0 damaged".
        Fail("list found nothing wrong, the salvage left something out",
             extractConsole.Out() + extractConsole.Err());
    }
    fs::remove_all(out, ignored);
}

}  // namespace fuzzing
