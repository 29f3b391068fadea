// What the console offers a signal handler: its held-back output and its open line, ended
// with async-signal-safe calls alone. Known only to the POSIX platform code.
#pragma once

namespace platform::posix {

// Writes what the console still holds back, unless a console call is under way (its buffer may
// then be half written, and it is dropped), then a line end if standard output's line is open.
// Never blocks: what a full pipe or a stopped terminal does not take at once is dropped.
// REQUIRES: called from a signal handler that ends the process right after.
void EndConsoleFromSignal() noexcept;

// write(2) of all the bytes without blocking; drops the rest on any error. Async-signal-safe.
void WriteWithoutBlocking(int fd, const char* data, unsigned long length) noexcept;

}  // namespace platform::posix
