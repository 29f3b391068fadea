// Runs a piece of a test in a forked child with its standard streams on pipes, for what can
// only be seen from outside a process: bytes reaching a file descriptor, flushing at exit,
// a process that ends itself. POSIX only, like the platform layer it tests.
#pragma once

#include <functional>
#include <string>

namespace fixtures {

struct ChildResult {
    std::string out;      // everything the child wrote to standard output
    std::string err;      // everything the child wrote to standard error
    bool exited = false;  // ended through exit/_exit (then exitCode is valid)
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, or 0
    int pid = 0;     // the child's process id
};

// Forks, gives the child `input` on standard input (then end of input), runs body and ends
// the child with _exit(0) if body returns. The child writes no core file when it aborts. With
// outToTerminal, the child's standard output is the slave side of a new pseudo-terminal instead of
// a pipe.
ChildResult RunInChild(const std::function<void()>& body, const std::string& input = "",
                       bool outToTerminal = false);

}  // namespace fixtures
