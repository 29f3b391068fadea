// SIGPIPE ignored, SIGINT, SIGTERM and SIGHUP ending the process with 128 + the signal, after
// removing the paths registered for it. The handler uses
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

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Paths to remove, each written only with the stop signals blocked; the order says which came
// last (0: the slot is free).
constexpr size_t kPathCapacity = 4096;
char removals[kInterruptRemovals][kPathCapacity];
unsigned long removalOrder[kInterruptRemovals] = {};
unsigned long lastOrder = 0;

// Newest first: unlink and rmdir are safe in a signal handler.
void RemoveRegisteredPaths() {
    for (;;) {
        int newest = -1;
        for (int i = 0; i < kInterruptRemovals; ++i) {
            if (removalOrder[i] != 0 && (newest < 0 || removalOrder[i] > removalOrder[newest])) {
                newest = i;
            }
        }
        if (newest < 0) return;
        if (unlink(removals[newest]) != 0) rmdir(removals[newest]);
        removalOrder[newest] = 0;
    }
}

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

void OnStopSignal(int signal) {
    posix::EndConsoleFromSignal();
    posix::WriteWithoutBlocking(STDERR_FILENO, notice, noticeLength);
    RemoveRegisteredPaths();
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

int RemoveOnInterrupt(std::string_view utf8Path) {
    if (utf8Path.empty() || utf8Path.size() >= kPathCapacity) return -1;
    const sigset_t stopSignals = StopSignalSet();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &saved);
    int slot = -1;
    for (int i = 0; i < kInterruptRemovals && slot < 0; ++i) {
        if (removalOrder[i] == 0) slot = i;
    }
    if (slot >= 0) {
        std::memcpy(removals[slot], utf8Path.data(), utf8Path.size());
        removals[slot][utf8Path.size()] = '\0';
        removalOrder[slot] = ++lastOrder;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return slot;
}

void KeepOnInterrupt(int slot) {
    if (slot < 0 || slot >= kInterruptRemovals) return;
    const sigset_t stopSignals = StopSignalSet();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &saved);
    removalOrder[slot] = 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace platform
