// SIGPIPE ignored, SIGINT and SIGTERM ending the process with 128 + the signal. The handler uses
// async-signal-safe calls alone: everything it writes is prepared before the signal can come.
#include "platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/posix/console_signal.h"
#include "platform/posix/held_locks.h"

namespace platform {
namespace {

constexpr size_t kNoticeCapacity = 1024;

// Written only with both signals blocked, so the handler never sees half a notice.
char notice[kNoticeCapacity + 1];
size_t noticeLength = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

void OnStopSignal(int signal) {
    posix::EndConsoleFromSignal();
    posix::WriteWithoutBlocking(STDERR_FILENO, notice, noticeLength);
    posix::DropHeldLocksFromSignal();
    _exit(128 + signal);
}

}  // namespace

void InstallInterruptHandling() {
    // A closed pipe then shows as EPIPE on the write, which the console drops.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction stop {};
    stop.sa_handler = &OnStopSignal;
    // While the handler runs, the other request waits: the process ends once, with one notice.
    stop.sa_mask = StopSignalSet();
    for (const int signal : kStopSignals) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) != 0) continue;
        if (before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &stop, nullptr);
    }
}

void KeepStopRequestsOffThisThread() {
    const sigset_t stopSignals = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void SetInterruptNotice(std::string_view utf8) {
    const sigset_t stopSignals = StopSignalSet();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &saved);
    noticeLength = 0;
    if (!utf8.empty()) {
        const size_t length = std::min(utf8.size(), kNoticeCapacity);
        std::memcpy(notice, utf8.data(), length);
        notice[length] = '\n';
        noticeLength = length + 1;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace platform
