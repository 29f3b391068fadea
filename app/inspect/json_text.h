// JSON string literals for names read from a pack: quotes, backslashes and every control
// character escaped, a unit with no UTF-8 form (a lone surrogate) written as U+FFFD.
#pragma once

#include <string>

namespace app::inspect {

std::string JsonString(const std::u16string& text);
std::string JsonString(const std::string& utf8);

}  // namespace app::inspect
