// Runs the real trovemend binary as a child process: given arguments (raw bytes), working
// directory and standard input; captures standard output, standard error and the exit
// status, and kills the child and reports a hang when it outlives its time limit.
#pragma once

#include <string>
#include <vector>

namespace fixtures {

struct ToolRun {
    std::vector<std::string> args;  // without the program itself
    std::string workingDirectory;   // empty: the test's own
    std::string input;              // standard input: a regular file holding these bytes
    int timeoutSeconds = 60;
    std::string program;  // the executable to run
};

struct ToolResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;     // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;

    // For failure messages: status and both streams.
    std::string Describe() const;
};

// REQUIRES: run.program is set.
ToolResult RunTool(const ToolRun& run);

// The binary's path is known only to test programs (a compile definition of theirs), so these
// are defined here, in the test's own translation unit.
#ifdef TROVEMEND_BINARY
inline std::string TrovemendBinary() { return TROVEMEND_BINARY; }

// The common case: trovemend with these arguments in this directory, empty standard input.
inline ToolResult RunTrovemend(const std::vector<std::string>& args,
                               const std::string& workingDirectory, int timeoutSeconds = 60) {
    ToolRun run;
    run.program = TrovemendBinary();
    run.args = args;
    run.workingDirectory = workingDirectory;
    run.timeoutSeconds = timeoutSeconds;
    return RunTool(run);
}
#endif

// What a person sees on the console: the text split at line ends, each line reduced to what
// follows its last carriage return, without the leading time stamp "YYYY/MM/DD hh:mm:ss ".
// A final line end does not start an empty line; other empty lines are kept unless dropEmpty.
std::vector<std::string> VisibleLines(const std::string& out, bool dropEmpty = false);

// Removes every time stamp "YYYY/MM/DD hh:mm:ss " that starts a line or follows a '\r'.
std::string StripTimestamps(const std::string& text);

}  // namespace fixtures
