#include "app/inspect/safe_names.h"

#include <array>

namespace app::inspect {

namespace {

char16_t Upper(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, alone or before any extension, in any case, name
// devices on Windows, never files.
bool IsDeviceName(const std::u16string& name) {
    std::u16string stem;
    for (const char16_t unit : name) {
        if (unit == u'.') break;
        stem.push_back(Upper(unit));
    }
    while (!stem.empty() && stem.back() == u' ') stem.pop_back();
    static const std::array<std::u16string, 4> kPlain = {u"CON", u"PRN", u"AUX", u"NUL"};
    for (const std::u16string& device : kPlain) {
        if (stem == device) return true;
    }
    if (stem.size() == 4 && (stem.compare(0, 3, u"COM") == 0 || stem.compare(0, 3, u"LPT") == 0)) {
        // Superscript digits count as well on Windows.
        const char16_t digit = stem[3];
        return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
               digit == u'\u00B3';
    }
    return false;
}

}  // namespace

std::wstring RefusalOf(const std::u16string& name) {
    if (name.empty()) return L"an empty name";
    if (name == u"." || name == u"..") return L"a name that means a directory itself";
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit == u'/' || unit == u'\\') return L"a separator inside the name";
        if (unit < 0x20 || unit == 0x7F || (unit >= 0x80 && unit <= 0x9F)) {
            return L"a control character in the name";
        }
        if (unit == u':' || unit == u'*' || unit == u'?' || unit == u'"' || unit == u'<' ||
            unit == u'>' || unit == u'|') {
            return L"a character that Windows does not allow in a name";
        }
        // A surrogate must be half of a pair, or the name has no UTF-8 form.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return L"a name that is not valid UTF-16";
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return L"a name that is not valid UTF-16";
    }
    if (name.back() == u'.' || name.back() == u' ') {
        return L"a name ending in a dot or a blank, which Windows drops";
    }
    if (IsDeviceName(name)) return L"a reserved device name on Windows";
    // The common file systems hold 255 bytes of UTF-8 a name; the temporary name written
    // first adds a few.
    size_t utf8Bytes = 0;
    for (const char16_t unit : name)
        utf8Bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit >= 0xD800 && unit <= 0xDFFF ? 2 : 3;
    if (utf8Bytes > 230) return L"a name too long for common file systems";
    return L"";
}

}  // namespace app::inspect
