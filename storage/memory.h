// The allocation front: every global operator new and delete of the program lands here.
// Each block is preceded by a header area as large as its alignment; its last 8 bytes hold
// the requested size (bits 0-31) and log2 of the header area (bits 32-37).
#pragma once

#include <cstddef>

namespace storage {

// Never returns null: exhaustion logs two Crit lines and ends the process.
void* AlignedAllocate(size_t size, size_t alignment);
void AlignedFree(void* address);
[[noreturn]] void FatalOutOfMemory();

}  // namespace storage
