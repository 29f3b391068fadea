// UTF-8 and UTF-16 at the edges of the Windows system calls: paths, the command line and the
// console. The system converters do the work; their failures come back as system error codes,
// never as exceptions, so that the caller decides what a failure becomes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::windows {

// Strict conversions refuse malformed input (ERROR_NO_UNICODE_TRANSLATION); lenient ones put
// U+FFFD in its place. Both return 0 on success and the system's code otherwise.
uint32_t Utf8ToUtf16(std::string_view utf8, bool strict, std::wstring* utf16);
uint32_t Utf16ToUtf8(std::wstring_view utf16, bool strict, std::string* utf8);

// The path the file services are given for a UTF-8 path: '/' becomes '\', and a path too long
// for the classic limit is made absolute and given the "\\?\" prefix (or "\\?\UNC\" for a
// share), under which the system takes paths of any length but no longer turns '/' or "..".
uint32_t SystemPath(std::string_view utf8, std::wstring* path);

}  // namespace platform::windows
