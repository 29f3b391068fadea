// Conversions between UTF-8, UTF-16 and wide text, and the two per-unit transformations the
// pack format depends on bit for bit ("C"-locale lower-casing and narrowing).
#pragma once

#include <string>

namespace storage {

// Malformed UTF-8 becomes U+FFFD; absent (nullptr) or empty text gives an empty string.
std::wstring Utf8ToWide(const char* text);
std::wstring Utf8ToWide(const std::string& text);
// A lone surrogate or a value outside Unicode becomes U+FFFD.
std::string WideToUtf8(const wchar_t* text);
std::string WideToUtf8(const std::wstring& text);

// Each UTF-16 unit 1..255 becomes that byte; larger units are left out.
std::string WideToNarrow(const std::wstring& text);

// Only 'A'..'Z' are lowered; every other unit is unchanged.
std::wstring ToLowerWide(const std::wstring& text);
std::u16string ToLowerUtf16(const std::u16string& text);
char16_t ToLowerUnit(char16_t unit);

// '/' becomes '\', nothing else changes.
std::wstring ToBackslashPath(const std::wstring& path);

// Between pack names (UTF-16 units) and wide text.
std::wstring Utf16ToWide(const std::u16string& text);
std::u16string WideToUtf16(const std::wstring& text);

// The number of UTF-16 units the wide text takes.
size_t Utf16Length(const std::wstring& text);

// Text safe to show: every C0 control (U+0000..U+001F), DEL and C1 control (U+0080..U+009F)
// becomes U+FFFD, so that a name read from a pack can neither move the cursor nor send the
// terminal a command. Only for display: hashes and lookups keep the raw name.
std::wstring ForDisplay(const std::wstring& text);

// The columns the text takes on a terminal. Wide (East Asian) characters and emoji count two,
// everything else one; this never counts fewer columns than a terminal uses for text that
// ForDisplay has passed, so a line measured here never wraps sooner than expected.
size_t DisplayColumns(const std::wstring& text);
// The longest prefix of the text that takes at most this many columns; never splits a
// surrogate pair.
std::wstring FitColumns(const std::wstring& text, size_t columns);

}  // namespace storage
