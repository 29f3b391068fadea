// Starting the tool on POSIX: fork and execve, poll over both pipes, signals at the marker.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/tool_runner.h"

// Passed to execve so that the tool runs in the test's own environment.
extern char** environ;

namespace fixtures {
namespace {

// A regular, already unlinked file holding input, positioned at its start.
int InputFile(const std::string& input) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/trovemend-stdin-XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable, terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a standard input file");
    // The open descriptor keeps the file alive without its name, so nothing is left behind however
    // the child ends.
    unlink(name.data());
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(fd, input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write the standard input file");
        }
        written += static_cast<size_t>(n);
    }
    // The child shares this file offset; without the rewind it would start at the end and read
    // empty input.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

// Prepares the arguments, pipes and input before the fork, then collects both streams in one poll
// loop. Reading one stream to its end first could let the other pipe fill up and block the child.
// The child's status is collected last.
ToolResult RunTool(const ToolRun& run) {
    if (run.program.empty()) throw std::invalid_argument("RunTool needs a program");
    const std::string& program = run.program;
    std::vector<std::string> argvText;
    argvText.push_back(program);
    argvText.insert(argvText.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    // The pointers refer into argvText, which must not change from here until execve.
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const char* directory = run.workingDirectory.empty() ? nullptr : run.workingDirectory.c_str();

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the tool from inheriting the read end; otherwise closing ours at the
    // marker would still leave it a reader. The copies dup2 makes do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    int inFd = InputFile(run.input);
    if (!run.outMarker.empty()) fcntl(outPipe[0], F_SETPIPE_SZ, 4096);

    pid_t child = fork();
    if (child < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inFd}) close(fd);
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on. An ignored signal stays ignored across
        // execve: the child must meet a closed pipe or an interrupt as it would from a shell.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaction(signal, &byDefault, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A failed setup shows up as exit code 126 and a failed execve as 127. _exit skips the
        // exit handlers and stdio buffers copied from the test process.
        if (directory != nullptr && chdir(directory) != 0) _exit(126);
        if (dup2(inFd, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    close(inFd);

    ToolResult result;
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    int pausedOut = -1;  // standard output, left unread after a signal at the marker
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeoutSeconds);
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup may come without POLLIN, and the read that follows then returns 0 and
            // closes the entry.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                // Searches all the output so far, because the marker can be split across two
                // reads.
                if (i == 0 && !run.outMarker.empty() && !result.markerSeen &&
                    result.out.find(run.outMarker) != std::string::npos) {
                    result.markerSeen = true;
                    if (run.closeOutAtMarker) {
                        close(fds[0].fd);
                    } else {
                        pausedOut = fds[0].fd;
                    }
                    // poll ignores a negative descriptor, so from here the loop runs on for
                    // standard error alone.
                    fds[0].fd = -1;
                    --open;
                    if (run.signalAtMarker != 0) kill(child, run.signalAtMarker);
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (pausedOut >= 0) {
        // The child has ended (its standard error is closed) or was killed: read what is left.
        if (result.timedOut) {
            close(pausedOut);
        } else {
            // Back in the table, the descriptor is closed by the loop below once the rest has been
            // read.
            fds[0].fd = pausedOut;
        }
        while (!result.timedOut) {
            char buffer[65536];
            ssize_t n = read(pausedOut, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            result.out.append(buffer, static_cast<size_t>(n));
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal keeps exitCode at -1; one killed for its timeout normally has
    // SIGKILL in signal besides timedOut.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace fixtures
