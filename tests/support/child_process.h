// Runs a piece of a test in a child process with its standard streams on pipes, for what can
// only be seen from outside a process: bytes reaching a stream, flushing at exit, a process
// that ends itself. POSIX forks; Windows starts the test program again on the current test,
// which runs up to the same call and then runs body alone (so a test must reach each of its
// RunInChild calls in the same order whatever earlier calls return, and may not use one from
// a thread of its own).
#pragma once

#include <functional>
#include <string>

namespace fixtures {

struct ChildResult {
    std::string out;      // everything the child wrote to standard output
    std::string err;      // everything the child wrote to standard error
    bool exited = false;  // ended through exit/_exit (then exitCode is valid); always on Windows
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, or 0 (never set on Windows)
    int pid = 0;     // the child's process id
};

// Gives the child `input` on standard input (then end of input), runs body there and ends the
// child with _exit(0) if body returns. The child writes no core file when it aborts. With
// outToTerminal (POSIX only), the child's standard output is the slave side of a new
// pseudo-terminal instead of a pipe.
ChildResult RunInChild(const std::function<void()>& body, const std::string& input = "",
                       bool outToTerminal = false);

// Whether the child ended by abort(): SIGABRT on POSIX, exit code 3 on Windows.
bool EndedByAbort(const ChildResult& child);

}  // namespace fixtures
