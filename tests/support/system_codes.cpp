/*
 * Chooses the error codes at compile time, Win32 values on Windows and errno values elsewhere, so
 * that tests need no platform branches.
 */
#include "tests/support/system_codes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace fixtures {

#ifdef _WIN32

uint32_t DiskFullCode() { return ERROR_DISK_FULL; }
bool IsWriterRefusal(uint32_t code) { return code == ERROR_SHARING_VIOLATION; }
uint32_t WriterRefusalCode() { return ERROR_SHARING_VIOLATION; }

bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

uint32_t DiskFullCode() { return ENOSPC; }
// POSIX allows either value for a conflicting fcntl lock, so both are accepted.
bool IsWriterRefusal(uint32_t code) { return code == EAGAIN || code == EACCES; }
// F_OFD_SETLK reports a held lock with EAGAIN on Linux.
uint32_t WriterRefusalCode() { return EAGAIN; }
bool RunningUnderWine() { return false; }

#endif

}  // namespace fixtures
