// The running process: its id, how it was started and its immediate end. Everything here
// works during static initialisation, before main has been entered.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

// The first argument of /proc/self/cmdline is argv[0] exactly as the program was started.
// Without /proc (a sandbox), the runtime's own copy of argv[0] stands in; failing that, the
// program has no name rather than no log.
std::string ProgramInvocation() {
    std::string invocation;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char chunk[256];
        bool ended = false;
        while (!ended) {
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                if (chunk[i] == '\0') {
                    ended = true;
                    break;
                }
                invocation.push_back(chunk[i]);
            }
        }
        ::close(fd);
        if (ended || !invocation.empty()) return invocation;
    }
    if (program_invocation_name != nullptr) return program_invocation_name;
    return invocation;
}

uint32_t CommandLineArguments(int argc, char** argv, std::vector<std::string>* arguments) {
    arguments->clear();
    for (int i = 0; i < argc; ++i) arguments->emplace_back(argv[i] != nullptr ? argv[i] : "");
    return 0;
}

void AbortProcess() { std::abort(); }

// Options here are written with dashes only.
std::string_view SystemHelpWord() { return ""; }

}  // namespace platform
