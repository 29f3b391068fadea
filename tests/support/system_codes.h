// The system's own error codes that tests expect or inject, per platform, and whether the
// tests run under Wine (which stands in for Windows on the build machine and differs from it
// in a few places, each named where a test skips for it).
#pragma once

#include <cstdint>

namespace fixtures {

// The code a write that finds the disk full fails with (ERROR_DISK_FULL, ENOSPC).
uint32_t DiskFullCode();

// Whether code is what opening a file for writing returns while another writer holds it
// (ERROR_SHARING_VIOLATION; the lock's EAGAIN or EACCES on POSIX).
bool IsWriterRefusal(uint32_t code);

// The code the tool reports for a second writer: the one IsWriterRefusal accepts that the
// platform layer actually returns.
uint32_t WriterRefusalCode();

// True when the program runs under Wine (ntdll exports wine_get_version there).
bool RunningUnderWine();

}  // namespace fixtures
