// The pack locks this process holds, for a signal handler that ends the process: it drops them
// first. A process with several threads alive when it ends may have its locks released by the
// system only a little after its parent has seen it end, so a run started at once (as a user
// does after Ctrl-C) would find the pack still locked. Known only to the POSIX platform code.
#pragma once

namespace platform::posix {

// Notes a descriptor that holds a lock; forget it before the descriptor is closed. A process
// holds only a few at once; beyond that, further ones are not noted.
void RecordHeldLock(int fd) noexcept;
void ForgetHeldLock(int fd) noexcept;

// Unlocks every noted descriptor. Async-signal-safe.
// REQUIRES: called from a signal handler that ends the process right after, on the thread
// that writes to the pack (workers keep stop requests off their threads), so that nothing is
// written once another process may hold the lock.
void DropHeldLocksFromSignal() noexcept;

}  // namespace platform::posix
