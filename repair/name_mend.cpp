#include "repair/name_mend.h"

#include "pack/format.h"

namespace repair {

namespace {

// Every unit times 16 bits is hashed; names in a pack are short, and a longer one is left as
// it is rather than searched.
constexpr size_t kLongestSearchedName = 256;

bool IsAsciiLetter(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

}  // namespace

std::optional<NameMend> FindNameMend(const std::u16string& name, uint32_t nameHash) {
    if (name.empty() || name.size() > kLongestSearchedName) return std::nullopt;
    if (pack::EntryNameHash(name) == nameHash) return std::nullopt;
    std::optional<NameMend> found;
    std::u16string candidate = name;
    for (size_t i = 0; i < name.size(); ++i) {
        for (unsigned bit = 0; bit < 16; ++bit) {
            const auto value = static_cast<char16_t>(name[i] ^ (1u << bit));
            if (bit == 5 && IsAsciiLetter(name[i]) && IsAsciiLetter(value)) continue;
            if (value == 0 || value == u'/' || value == u'\\') continue;
            candidate[i] = value;
            if (pack::EntryNameHash(candidate) == nameHash) {
                if (found) return std::nullopt;
                found = NameMend{i, value};
            }
        }
        candidate[i] = name[i];
    }
    return found;
}

}  // namespace repair
