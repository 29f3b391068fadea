// An access fault on a mapped view of the pack (another program shortened the file behind
// our lock, or the system could not supply a page) ends the process in order: a fatal-error
// line on the error stream and exit code 1 (or what SetViewFaultEnding chose), instead of death
// by SIGBUS. The file is then as a
// crash would leave it, which the next run repairs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::posix {

// Records a view: [base, base + length) shows the file open on fd from fileOffset on. The
// first call installs the fault handler; faults outside every recorded view are handed on to
// whatever handled SIGBUS before.
void RecordMapping(void* base, size_t length, int fd, int64_t fileOffset);
// Forgets the view that starts at base (before it is unmapped).
void ForgetMapping(void* base);

// The lines the handler writes by default: the file was shortened, or it was not and the page
// failed.
extern const char kMappingShortenedMessage[];
extern const char kMappingFailedMessage[];

}  // namespace platform::posix
