/*
 * Hands out heap blocks at a caller-chosen alignment and frees them.
 */
#include "platform/aligned_memory.h"

#include <stdlib.h>

namespace platform {

void* AllocateAlignedBlock(size_t size, size_t alignment) {
    void* block = nullptr;
    // Null also results when alignment is not a power-of-two multiple of sizeof(void*).
    return ::posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void FreeAlignedBlock(void* block) { ::free(block); }

}  // namespace platform
