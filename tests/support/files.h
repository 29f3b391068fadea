// Whole files read and written byte for byte, for every test, harness and benchmark that puts
// a pack image on disk or takes one back. Both throw std::runtime_error naming the path when
// the file cannot be opened or the transfer falls short, so a fixture never runs on a file
// that silently holds something else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<uint8_t>;

// Replaces the file at path (creating it) with bytes.
void WriteFile(const std::string& path, const Bytes& bytes);
// The whole file at path.
Bytes ReadFile(const std::string& path);

}  // namespace fixtures
