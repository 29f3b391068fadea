/*
 * Writes each input to a single file and runs check and list on it twice, first with their option
 * off, then on. Run rejects unexpected exit codes, and the caller compares the two results and the
 * file's bytes after each round. Failures go through Fail, which aborts, so code after a test can
 * rely on it having held. The folder, file name and log sink are shared by a process's inputs,
 * which must therefore run one at a time.
 */
#include "fuzz/inspect_harness.h"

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

using fixtures::Bytes;

[[noreturn]] void Fail(const std::string& why, const std::string& out = {}) {
    FailCheck("inspect", why, out);
}

// A private folder for the inputs; the check's scratch copies go to the temporary
// directory as they do for a user.
const std::string& WorkDirectory() {
    // Made on first use and kept for the life of the process, so later inputs reuse the folder.
    static const std::string directory = [] {
        const std::filesystem::path folder = ProcessFolder("trovemend-inspect-fuzz");
        if (folder.empty()) Fail("cannot create a work directory");
        return folder.string();
    }();
    return directory;
}

int Run(app::inspect::Command command, const std::string& path, bool flag,
        fixtures::RecordingConsole& console) {
    app::inspect::InspectArguments arguments;
    arguments.command = command;
    arguments.pack = path;
    // The one flag means full for check and JSON output for list.
    if (command == app::inspect::Command::Check) arguments.full = flag;
    if (command == app::inspect::Command::List) arguments.json = flag;
    const int code = command == app::inspect::Command::Check
                         ? app::inspect::RunCheck(arguments, console)
                         : app::inspect::RunList(arguments, console);
    if (code < 0 || code > 2) Fail("exit code " + std::to_string(code));
    return code;
}

}  // namespace

void RunInspectInput(const uint8_t* data, size_t size) {
    // Static because the global pointer set below still refers to it after this function returns.
    static SilentLogSink sink;
    storage::CurrentLogSink() = &sink;
    const std::string path = WorkDirectory() + "/input.vrac";
    const Bytes image(data, data + size);
    fixtures::WriteFile(path, image);

    for (const bool flag : {false, true}) {
        fixtures::RecordingConsole checkConsole;
        const int check = Run(app::inspect::Command::Check, path, flag, checkConsole);
        fixtures::RecordingConsole listConsole;
        const int list = Run(app::inspect::Command::List, path, flag, listConsole);
        // Compared after both commands, so a change by either is caught before the next round
        // reads the file.
        if (fixtures::ReadFile(path) != image) Fail("the input was changed");
        // A pack the repair leaves alone has a whole tree and every hash right.
        if (check == 0 && list != 0) {
            // Only this direction is a failure: check may find something to mend where list exits
            // with 0.
            Fail("check found nothing to mend, list found fault", listConsole.Err());
        }
    }
}

}  // namespace fuzzing
