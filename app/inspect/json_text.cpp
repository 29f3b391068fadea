/*
 * Builds quoted JSON literals from UTF-8 byte by byte; the UTF-16 overload converts first and then
 * takes the same path.
 */
#include "app/inspect/json_text.h"

#include <cstdio>

#include "storage/text.h"

namespace app::inspect {

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the
        // 0x20 test; as unsigned it is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonString(const std::u16string& text) {
    return JsonString(storage::WideToUtf8(storage::Utf16ToWide(text)));
}

}  // namespace app::inspect
