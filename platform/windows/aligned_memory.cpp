// The runtime's aligned blocks carry their own bookkeeping and must go back through
// _aligned_free, never free.
#include "platform/aligned_memory.h"

#include <malloc.h>

namespace platform {

void* AllocateAlignedBlock(size_t size, size_t alignment) {
    return _aligned_malloc(size != 0 ? size : 1, alignment);
}

void FreeAlignedBlock(void* block) { _aligned_free(block); }

}  // namespace platform
