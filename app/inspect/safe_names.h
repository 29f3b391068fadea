// Which names read from a pack may become a file or directory name under an extraction's
// destination. A name that could leave the destination, that a common system cannot hold,
// or that would mean something else than a plain name is refused, never repaired.
#pragma once

#include <string>

namespace app::inspect {

// Empty when name may be used as one path component on every system the game runs on;
// otherwise why not ("a separator inside the name", ...).
std::wstring RefusalOf(const std::u16string& name);

}  // namespace app::inspect
