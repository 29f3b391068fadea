// A consistency check of the free-space index against the file: the free chain as stored on
// disk and the five containers must describe the same free chunks. Meant for tests and debug
// builds; it only reads, and every problem comes back as one line of text.
#pragma once

#include <string>
#include <vector>

namespace pack {

class PackFile;

// Empty when the index and the file's free chain agree and every index invariant holds.
std::vector<std::string> CheckFreeIndex(const PackFile& pack);

}  // namespace pack
