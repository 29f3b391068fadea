// Aligned blocks from the C runtime, which spells them differently on each system; what the
// allocation front builds every allocation of the program on.
#pragma once

#include <cstddef>

namespace platform {

// A block of size bytes aligned to alignment (a power of two, at least the size of a pointer),
// or nullptr when the runtime has none. Released only by FreeAlignedBlock.
void* AllocateAlignedBlock(size_t size, size_t alignment);
void FreeAlignedBlock(void* block);

}  // namespace platform
