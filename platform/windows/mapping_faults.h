// A failed page of a mapped view of the pack (the disk or the network drive could not supply
// or take it) ends the process in order: a fatal-error line on the error stream and exit code
// 1 (or what SetViewFaultEnding chose), instead of the system's crash dialog. The file is then as a
// crash would leave it, which the next run repairs. Nobody else can shorten the file: a mapped file
// cannot be cut.
#pragma once

#include <cstddef>

namespace platform::windows {

// Records a view; the first call installs the handler. A fault outside every recorded view is
// left to whatever handles it otherwise.
void RecordMapping(void* base, size_t length);
// Forgets the view that starts at base (before it is unmapped).
void ForgetMapping(void* base);

// The line the handler writes by default.
extern const char kMappingFailedMessage[];

}  // namespace platform::windows
