/*
 * Each conversion asks the system converter twice, first for the length and then for the text, and
 * leaves its output empty when it fails. SystemPath starts from the strict UTF-8 conversion and
 * turns the slashes. A path near the classic limit goes on to FullPathOf for its absolute form,
 * and gets a prefix only if that form is still too long. Results are error codes throughout, with
 * 0 for success.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <climits>

namespace platform::windows {

uint32_t Utf8ToUtf16(std::string_view utf8, bool strict, std::wstring* utf16) {
    utf16->clear();
    // The system converters fail on a length of zero, so empty text is answered here as a success.
    if (utf8.empty()) return 0;
    if (utf8.size() > static_cast<size_t>(INT_MAX)) return ERROR_INVALID_PARAMETER;
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(utf8.size());
    const int needed = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, nullptr, 0);
    if (needed <= 0) return GetLastError();
    // Given an explicit length, the converter counts no terminating zero, so the string holds
    // exactly the text.
    utf16->resize(static_cast<size_t>(needed));
    if (MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, utf16->data(), needed) != needed) {
        const DWORD error = GetLastError();
        utf16->clear();
        // A count that differs with no error set must not come back as 0, which callers take for
        // success.
        return error != 0 ? error : ERROR_INVALID_DATA;
    }
    return 0;
}

uint32_t Utf16ToUtf8(std::wstring_view utf16, bool strict, std::string* utf8) {
    utf8->clear();
    if (utf16.empty()) return 0;
    if (utf16.size() > static_cast<size_t>(INT_MAX)) return ERROR_INVALID_PARAMETER;
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    const int length = static_cast<int>(utf16.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, flags, utf16.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return GetLastError();
    utf8->resize(static_cast<size_t>(needed));
    if (WideCharToMultiByte(CP_UTF8, flags, utf16.data(), length, utf8->data(), needed, nullptr,
                            nullptr) != needed) {
        const DWORD error = GetLastError();
        utf8->clear();
        return error != 0 ? error : ERROR_INVALID_DATA;
    }
    return 0;
}

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
// This begins with kLongPrefix too, so one test for that prefix recognises both forms.
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

uint32_t FullPathOf(const std::wstring& path, std::wstring* full) {
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; attempt < 3 && needed > 0; ++attempt) {
        full->resize(needed);
        const DWORD written = GetFullPathNameW(path.c_str(), needed, full->data(), nullptr);
        if (written == 0) break;
        // On success the system returns the length without the terminating zero, otherwise the
        // size it needs with it. A path of 300 units asks for 301 and then reports 300, so only a
        // smaller number means the text was written.
        if (written < needed) {
            full->resize(written);
            return 0;
        }
        needed = written;  // the current directory changed in between: ask again
    }
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_BAD_PATHNAME;
}

}  // namespace

uint32_t SystemPath(std::string_view utf8, std::wstring* path) {
    // A zero inside the name would cut it short and name another file.
    if (utf8.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
    if (uint32_t error = Utf8ToUtf16(utf8, true, path); error != 0) return error;
    if (path->empty()) return ERROR_PATH_NOT_FOUND;
    // Tested before the slashes are turned, since under the prefix a '/' is an ordinary character
    // and must stay.
    const bool prefixed = path->starts_with(kLongPrefix);
    if (!prefixed) {
        for (wchar_t& unit : *path) {
            if (unit == L'/') unit = L'\\';
        }
    }
    if (prefixed || path->size() < MAX_PATH - 12) return 0;

    // The classic limit counts the whole absolute path, leaving room for a file name of 8.3
    // units that the system may append; past it only the prefixed form reaches the file.
    std::wstring full;
    if (uint32_t error = FullPathOf(*path, &full); error != 0) return error;
    // Resolving ".." can shorten a path: one of 250 units that resolves to 240 needs no prefix.
    if (full.size() < MAX_PATH - 12) {
        *path = std::move(full);
        return 0;
    }
    // Device and prefixed paths also begin with two backslashes, so they must be picked out before
    // the test for a share. \\server\share\a becomes \\?\UNC\server\share\a, and C:\a becomes
    // \\?\C:\a.
    if (full.starts_with(L"\\\\.\\") || full.starts_with(kLongPrefix)) {
        *path = std::move(full);
    } else if (full.starts_with(L"\\\\")) {
        *path = std::wstring(kLongUncPrefix) + full.substr(2);
    } else {
        *path = std::wstring(kLongPrefix) + full;
    }
    return 0;
}

}  // namespace platform::windows
