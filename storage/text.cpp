// Text conversions done by hand, so that every platform gets the same bits: malformed UTF-8
// becomes U+FFFD per maximal subpart (as the system converters do), lone surrogates and
// values outside Unicode become U+FFFD, and the "C"-locale rules hold without a locale.
#include "storage/text.h"

#include <cstdint>
#include <cstring>

namespace storage {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

bool IsSurrogate(char32_t value) { return value >= 0xD800 && value <= 0xDFFF; }
bool IsHighSurrogate(char32_t value) { return value >= 0xD800 && value <= 0xDBFF; }
bool IsLowSurrogate(char32_t value) { return value >= 0xDC00 && value <= 0xDFFF; }

// A scalar value (never a surrogate, never above U+10FFFF), or U+FFFD in its place.
char32_t ScalarOrReplacement(uint32_t value) {
    if (value > 0x10FFFF || IsSurrogate(value)) return kReplacement;
    return static_cast<char32_t>(value);
}

void AppendWide(std::wstring& out, char32_t scalar) {
    if (kWideIsUtf16 && scalar > 0xFFFF) {
        const char32_t offset = scalar - 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (offset >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (offset & 0x3FF)));
        return;
    }
    out.push_back(static_cast<wchar_t>(scalar));
}

void AppendUtf16(std::u16string& out, char32_t scalar) {
    if (scalar > 0xFFFF) {
        const char32_t offset = scalar - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        return;
    }
    out.push_back(static_cast<char16_t>(scalar));
}

void AppendUtf8(std::string& out, char32_t scalar) {
    auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
    if (scalar < 0x80) {
        byte(scalar);
    } else if (scalar < 0x800) {
        byte(0xC0 | (scalar >> 6));
        byte(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        byte(0xE0 | (scalar >> 12));
        byte(0x80 | ((scalar >> 6) & 0x3F));
        byte(0x80 | (scalar & 0x3F));
    } else {
        byte(0xF0 | (scalar >> 18));
        byte(0x80 | ((scalar >> 12) & 0x3F));
        byte(0x80 | ((scalar >> 6) & 0x3F));
        byte(0x80 | (scalar & 0x3F));
    }
}

// Walks wide text as scalar values. A 16-bit wchar_t carries pairs; a 32-bit one carries
// scalars directly, and a surrogate in it is lone by definition.
template <typename Sink>
void ForEachWideScalar(const wchar_t* text, size_t length, Sink sink) {
    for (size_t i = 0; i < length; ++i) {
        const auto unit = static_cast<uint32_t>(text[i]);
        if (kWideIsUtf16 && IsHighSurrogate(unit) && i + 1 < length &&
            IsLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
            const auto low = static_cast<uint32_t>(text[i + 1]);
            sink(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            ++i;
            continue;
        }
        sink(ScalarOrReplacement(unit));
    }
}

// The permitted range of the second byte of a sequence, which depends on the lead byte;
// later continuation bytes are always 0x80..0xBF.
struct LeadByte {
    int length;  // 0: never valid as a lead byte
    unsigned char secondLow;
    unsigned char secondHigh;
};

LeadByte ClassifyLead(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// Decodes one sequence at text[*position]; a malformed one yields U+FFFD and advances past
// its maximal subpart (the longest prefix that could still have begun a valid sequence),
// and never less than one byte.
char32_t DecodeUtf8(const unsigned char* text, size_t length, size_t* position) {
    const unsigned char lead = text[*position];
    ++*position;
    if (lead < 0x80) return lead;
    const LeadByte form = ClassifyLead(lead);
    if (form.length == 0) return kReplacement;
    char32_t value = lead & (0xFF >> (form.length + 1));
    for (int index = 1; index < form.length; ++index) {
        if (*position >= length) return kReplacement;
        const unsigned char next = text[*position];
        const unsigned char low = index == 1 ? form.secondLow : 0x80;
        const unsigned char high = index == 1 ? form.secondHigh : 0xBF;
        if (next < low || next > high) return kReplacement;
        value = (value << 6) | (next & 0x3F);
        ++*position;
    }
    return value;
}

}  // namespace

// Conversions stop at the first zero, as the text is taken with its terminating zero.
// Unlike the system converters elsewhere, these cannot fail: every input has a result, so
// the "Unable to convert ..." errors are never raised here.
std::wstring Utf8ToWide(const char* text) {
    std::wstring result;
    if (text == nullptr) return result;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t length = std::strlen(text);
    result.reserve(length);
    size_t position = 0;
    while (position < length) AppendWide(result, DecodeUtf8(bytes, length, &position));
    return result;
}

std::wstring Utf8ToWide(const std::string& text) { return Utf8ToWide(text.c_str()); }

std::string WideToUtf8(const wchar_t* text) {
    std::string result;
    if (text == nullptr) return result;
    size_t length = 0;
    while (text[length] != L'\0') ++length;
    result.reserve(length);
    ForEachWideScalar(text, length, [&result](char32_t scalar) { AppendUtf8(result, scalar); });
    return result;
}

std::string WideToUtf8(const std::wstring& text) { return WideToUtf8(text.c_str()); }

// A wide unit above U+FFFF is two UTF-16 units, both above 255, so it is left out whole.
std::string WideToNarrow(const std::wstring& text) {
    std::string result;
    for (const wchar_t unit : text) {
        const auto value = static_cast<uint32_t>(unit);
        if (value >= 1 && value <= 255) result.push_back(static_cast<char>(value));
    }
    return result;
}

char16_t ToLowerUnit(char16_t unit) {
    if (unit >= u'A' && unit <= u'Z') return static_cast<char16_t>(unit - u'A' + u'a');
    return unit;
}

std::wstring ToLowerWide(const std::wstring& text) {
    std::wstring result = text;
    for (wchar_t& unit : result) {
        if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
    }
    return result;
}

std::u16string ToLowerUtf16(const std::u16string& text) {
    std::u16string result = text;
    for (char16_t& unit : result) unit = ToLowerUnit(unit);
    return result;
}

std::wstring ToBackslashPath(const std::wstring& path) {
    std::wstring result = path;
    for (wchar_t& unit : result) {
        if (unit == L'/') unit = L'\\';
    }
    return result;
}

std::wstring Utf16ToWide(const std::u16string& text) {
    std::wstring result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            const char32_t low = text[i + 1];
            AppendWide(result, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++i;
            continue;
        }
        AppendWide(result, IsSurrogate(unit) ? kReplacement : unit);
    }
    return result;
}

std::u16string WideToUtf16(const std::wstring& text) {
    std::u16string result;
    result.reserve(text.size());
    ForEachWideScalar(text.data(), text.size(),
                      [&result](char32_t scalar) { AppendUtf16(result, scalar); });
    return result;
}

size_t Utf16Length(const std::wstring& text) {
    size_t units = 0;
    ForEachWideScalar(text.data(), text.size(),
                      [&units](char32_t scalar) { units += scalar > 0xFFFF ? 2 : 1; });
    return units;
}

namespace {

bool IsControl(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

// Code points that terminals draw two columns wide: the East Asian wide and fullwidth blocks
// and the emoji planes. Ranges are generous: too wide a guess only shortens a line.
size_t ColumnsOf(char32_t scalar) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23FF},
        {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
        {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},
        {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
        {0x26F2, 0x26F5},   {0x26FA, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
        {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
        {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
        {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
        {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
        {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18CFF},
        {0x1AFF0, 0x1B2FF}, {0x1F000, 0x1FAFF}, {0x20000, 0x3FFFD},
    };
    for (const Range& range : kWide) {
        if (scalar < range.first) return 1;
        if (scalar <= range.last) return 2;
    }
    return 1;
}

// One scalar of wide text with the number of units it takes there.
template <typename Sink>
void ForEachWideScalarWithUnits(const std::wstring& text, Sink sink) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<uint32_t>(text[i]);
        if (kWideIsUtf16 && IsHighSurrogate(unit) && i + 1 < text.size() &&
            IsLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
            const auto low = static_cast<uint32_t>(text[i + 1]);
            if (!sink(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)),
                      size_t{2})) {
                return;
            }
            ++i;
            continue;
        }
        if (!sink(ScalarOrReplacement(unit), size_t{1})) return;
    }
}

}  // namespace

std::wstring ForDisplay(const std::wstring& text) {
    std::wstring result = text;
    for (wchar_t& unit : result) {
        if (IsControl(static_cast<char32_t>(static_cast<uint32_t>(unit)))) {
            unit = static_cast<wchar_t>(kReplacement);
        }
    }
    return result;
}

size_t DisplayColumns(const std::wstring& text) {
    size_t columns = 0;
    ForEachWideScalarWithUnits(text, [&columns](char32_t scalar, size_t) {
        columns += ColumnsOf(scalar);
        return true;
    });
    return columns;
}

std::wstring FitColumns(const std::wstring& text, size_t columns) {
    size_t used = 0;
    size_t units = 0;
    ForEachWideScalarWithUnits(text, [&](char32_t scalar, size_t length) {
        const size_t width = ColumnsOf(scalar);
        if (used + width > columns) return false;
        used += width;
        units += length;
        return true;
    });
    return text.substr(0, units);
}

}  // namespace storage
