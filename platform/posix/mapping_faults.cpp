#include "platform/posix/mapping_faults.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/file_system.h"

namespace platform::posix {

const char kMappingShortenedMessage[] =
    "Fatal error: The pack file was shortened by another program while it was being repaired. "
    "It is left as after a crash: run the repair again.\n";
const char kMappingFailedMessage[] =
    "Fatal error: The system could not read or write a part of the pack file (the disk may be "
    "full or failing). The file is left as after a crash: free some space and run the repair "
    "again.\n";

namespace {

// Read by the handler: set once, before the first view, by a program that wants other words.
std::atomic<int> faultExitCode{1};
std::atomic<const char*> shortenedLine{kMappingShortenedMessage};
std::atomic<const char*> failedLine{kMappingFailedMessage};

struct Mapping {
    uintptr_t end;
    int fd;
    int64_t fileOffset;
};

// Views by start address. Only the thread that runs the repair changes it, never from inside
// an access to a view; but the handler runs on whichever thread's access faulted, which may be
// a worker reading a view handed to it while the repair thread maps the next one. So every
// change and the handler's reading hold a spin lock: a lock-free atomic is all a signal
// handler may wait on, and no holder can fault while it holds it.
std::map<uintptr_t, Mapping>& Mappings() {
    static std::map<uintptr_t, Mapping> mappings;
    return mappings;
}

std::atomic_flag mappingsLock = ATOMIC_FLAG_INIT;

class MappingsGuard {
  public:
    MappingsGuard() {
        while (mappingsLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~MappingsGuard() { mappingsLock.clear(std::memory_order_release); }
    MappingsGuard(const MappingsGuard&) = delete;
    MappingsGuard& operator=(const MappingsGuard&) = delete;
};

struct sigaction previousAction;

void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t put = write(fd, text, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += put;
        length -= static_cast<size_t>(put);
    }
}

// Only async-signal-safe calls from here on: the lines are fixed text.
[[noreturn]] void EndRun(uintptr_t base, const Mapping& mapping, uintptr_t address) {
    // A closed output must not turn the orderly end into a SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);

    const int64_t faultOffset = mapping.fileOffset + static_cast<int64_t>(address - base);
    struct stat status;
    const bool shortened =
        fstat(mapping.fd, &status) == 0 && static_cast<int64_t>(status.st_size) <= faultOffset;
    const char* message = shortened ? shortenedLine.load() : failedLine.load();
    // The status line may be half written: end it, as every fatal error does.
    WriteAll(STDOUT_FILENO, "\n", 1);
    WriteAll(STDERR_FILENO, message, std::strlen(message));
    _exit(faultExitCode.load());
}

void OnBusError(int signal, siginfo_t* info, void* /*context*/) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    // A fault raised by the kernel (not sent by a process) inside one of our views.
    if (info->si_code > 0) {
        const MappingsGuard guard;
        const auto& mappings = Mappings();
        auto it = mappings.upper_bound(address);
        if (it != mappings.begin()) {
            --it;
            if (address < it->second.end) EndRun(it->first, it->second, address);
        }
    }
    // Not ours: the previous handling takes over. A fault repeats when the access does; a sent
    // signal is sent again and delivered once this handler returns.
    sigaction(SIGBUS, &previousAction, nullptr);
    if (info->si_code <= 0) raise(signal);
}

void InstallHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousAction);
}

}  // namespace

void RecordMapping(void* base, size_t length, int fd, int64_t fileOffset) {
    static std::once_flag installed;
    std::call_once(installed, InstallHandler);
    // The system maps whole pages: the last one is the view's too.
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(base);
    const uintptr_t end = start + (length + page - 1) / page * page;
    const MappingsGuard guard;
    Mappings()[start] = Mapping{end, fd, fileOffset};
}

void ForgetMapping(void* base) {
    const MappingsGuard guard;
    Mappings().erase(reinterpret_cast<uintptr_t>(base));
}

}  // namespace platform::posix

namespace platform {

void SetViewFaultEnding(int exitCode, const char* shortenedText, const char* failedText) {
    posix::faultExitCode.store(exitCode);
    posix::shortenedLine.store(shortenedText);
    posix::failedLine.store(failedText);
}

}  // namespace platform
