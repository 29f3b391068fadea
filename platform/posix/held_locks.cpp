/*
 * Keeps lock-holding descriptors in a fixed table of atomics, claimed and freed by
 * compare-and-swap, so a signal handler can walk it without waiting for the thread it interrupted.
 */
#include "platform/posix/held_locks.h"

#include <fcntl.h>

#include <atomic>

namespace platform::posix {

namespace {

constexpr int kNone = -1;
constexpr int kSlots = 16;

// Lock-free slots, so the handler reads them whatever a thread was doing.
std::atomic<int> heldLocks[kSlots] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                                      kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};

}  // namespace

void RecordHeldLock(int fd) noexcept {
    for (std::atomic<int>& slot : heldLocks) {
        // Set afresh for each slot, because a failed exchange overwrites it with the slot's value.
        int expected = kNone;
        if (slot.compare_exchange_strong(expected, fd)) return;
    }
}

void ForgetHeldLock(int fd) noexcept {
    for (std::atomic<int>& slot : heldLocks) {
        int expected = fd;
        // Frees one slot per call, so a descriptor recorded twice must be forgotten twice.
        if (slot.compare_exchange_strong(expected, kNone)) return;
    }
}

void DropHeldLocksFromSignal() noexcept {
    for (std::atomic<int>& slot : heldLocks) {
        const int fd = slot.load();
        if (fd == kNone) continue;
        // The empty braces also zero l_pid, without which the F_OFD_ commands fail with EINVAL.
        struct flock unlock {};
        unlock.l_type = F_UNLCK;
        unlock.l_whence = SEEK_SET;
        unlock.l_start = 0;
        // Length 0 reaches to the end of the file, however far it grows.
        unlock.l_len = 0;
        fcntl(fd, F_OFD_SETLK, &unlock);
    }
}

}  // namespace platform::posix
