#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/console.h"
#include "tests/support/child_process.h"

namespace fixtures {
namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("child process set-up failed: ") + what);
}

void MakePipe(int fds[2]) { Check(::pipe2(fds, O_CLOEXEC) == 0, "pipe"); }

// The pseudo-terminal's master and slave, the slave opened as the child's terminal.
void MakeTerminal(int* master, int* slave) {
    *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(*master >= 0, "posix_openpt");
    Check(::grantpt(*master) == 0 && ::unlockpt(*master) == 0, "grantpt");
    const char* name = ::ptsname(*master);
    Check(name != nullptr, "ptsname");
    *slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(*slave >= 0, "open pts");
}

// Reads both descriptors until each reports end (or, for a terminal, an error once the
// slave side is gone), so that a child filling one pipe never blocks on the other.
void Drain(int outFd, int errFd, std::string* out, std::string* err) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* targets[2] = {out, err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (got > 0) {
                targets[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ChildResult RunInChild(const std::function<void()>& body, const std::string& input,
                       bool outToTerminal) {
    // Whatever the parent holds in its buffers would otherwise be written twice.
    platform::DefaultConsole().Flush(platform::Stream::Out);
    std::fflush(nullptr);

    int in[2], out[2], err[2];
    MakePipe(in);
    MakePipe(err);
    if (outToTerminal) {
        MakeTerminal(&out[0], &out[1]);
    } else {
        MakePipe(out);
    }
    Check(input.size() <= 4096, "input larger than a pipe holds");
    Check(::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()),
          "write input");
    ::close(in[1]);

    const pid_t child = ::fork();
    Check(child >= 0, "fork");
    if (child == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // The body meets signals as a program started from a shell does, whatever the suite
        // was started with: a suite run as a background job has SIGINT ignored, and an
        // ignored signal stays ignored across fork.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            ::sigaction(signal, &byDefault, nullptr);
        }
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        body();
        ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    ChildResult result;
    result.pid = static_cast<int>(child);
    Drain(out[0], err[0], &result.out, &result.err);
    ::close(out[0]);
    ::close(err[0]);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    if (outToTerminal) {
        // A terminal turns "\n" into "\r\n" on output; tests compare the program's own bytes.
        std::string plain;
        for (size_t i = 0; i < result.out.size(); ++i) {
            if (result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n')
                continue;
            plain.push_back(result.out[i]);
        }
        result.out = plain;
    }
    return result;
}

bool EndedByAbort(const ChildResult& child) { return !child.exited && child.signal == SIGABRT; }

}  // namespace fixtures
