// Images a power loss may leave when any sector changed since the last completed wait may or
// may not have reached the disk: the system writes dirty pages back whenever it likes, and a
// disk writes whole sectors, so a field that straddles a sector boundary may come back half
// old and half new. Each image takes every changed sector either from the bytes as the process
// left them or from what the last wait made durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fixtures {

// The sectors (by index) in which written differs from shadow; written's length counts, and
// shadow reads as zeros past its end.
std::vector<size_t> ChangedSectors(const std::vector<uint8_t>& shadow,
                                   const std::vector<uint8_t>& written);

// The image in which the changed sector changed[i] holds written's bytes where onDisk[i] is
// true and shadow's otherwise; every other sector is written's (which equals shadow's there).
std::vector<uint8_t> SectorSubsetImage(const std::vector<uint8_t>& shadow,
                                       const std::vector<uint8_t>& written,
                                       const std::vector<size_t>& changed,
                                       const std::vector<bool>& onDisk);

// At most `most` choices of which of `changed` sectors reached the disk, none twice: every
// choice when there are that few; otherwise none and all, then each sector alone reaching the
// disk and each alone not (which together tear every field that spans two sectors both ways),
// then seeded random choices.
std::vector<std::vector<bool>> SectorSubsets(size_t changed, size_t most, uint64_t seed);

}  // namespace fixtures
