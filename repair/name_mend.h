// A child's name that no longer hashes to its entry's name hash, where exactly one change of
// a single bit of one unit makes it do so again: that is the name the entry was made for. The
// ASCII case bit of a letter is left alone (the hash folds it, so it cannot be what was hit
// where the hash disagrees), and no change makes a unit a terminator or a separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace repair {

struct NameMend {
    size_t unit;  // which unit of the name
    char16_t value;
};

// The one single-bit change of name whose hash is nameHash; nothing where there is none, or
// more than one, or the name is longer than a search is worth.
std::optional<NameMend> FindNameMend(const std::u16string& name, uint32_t nameHash);

}  // namespace repair
