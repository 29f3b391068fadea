// Runs the real trovemend binary as a child process: given arguments (raw bytes), working
// directory and standard input; captures standard output, standard error and the exit
// status, and kills the child and reports a hang when it outlives its time limit. The child
// starts with every signal at its default action and none blocked, whatever the test inherited,
// and the test can close its output or signal it at a chosen point of its output.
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

    // Once standard output holds this text (empty: never), one of the two below happens. The
    // output pipe then holds only one page, so a child with much more left to write is still
    // running, waiting for its reader, at that moment.
    std::string outMarker;
    // The read end of standard output is closed, as by a reader that stops there (| head -1):
    // every later write of the child finds no reader.
    bool closeOutAtMarker = false;
    // This signal is sent to the child, and standard output is read no further until the
    // child has ended (what it still held is read then).
    int signalAtMarker = 0;
};

struct ToolResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;     // the signal that ended it, if any
    bool timedOut = false;
    bool markerSeen = false;  // outMarker appeared (and its action was taken)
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
