// Every replaceable global operator new and delete, routed through the allocation front.
// None of them ever returns null or throws: exhaustion ends the process in AlignedAllocate,
// so the nothrow forms behave like the plain ones. Sizes given to delete are ignored.
#include <cstddef>
#include <new>

#include "storage/memory.h"

namespace {
// Forms without an align_val_t carry no alignment, so their blocks must suit every type that is
// not over-aligned. The compiler sends a type to the align_val_t forms only when its alignment
// exceeds the default new alignment, so that default must not be greater than 16.
constexpr size_t kOrdinaryAlignment = 16;
size_t Alignment(std::align_val_t alignment) { return static_cast<size_t>(alignment); }
}  // namespace

// A size of zero is passed on unchanged, as in every form below.
void* operator new(std::size_t size) { return storage::AlignedAllocate(size, kOrdinaryAlignment); }
void* operator new[](std::size_t size) {
    return storage::AlignedAllocate(size, kOrdinaryAlignment);
}
// Being noexcept, this form would end in std::terminate if an exception left the allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return storage::AlignedAllocate(size, kOrdinaryAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return storage::AlignedAllocate(size, kOrdinaryAlignment);
}
// Chosen for over-aligned types: one declared alignas(64) arrives here with 64.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return storage::AlignedAllocate(size, Alignment(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return storage::AlignedAllocate(size, Alignment(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return storage::AlignedAllocate(size, Alignment(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return storage::AlignedAllocate(size, Alignment(alignment));
}

// Every delete form ends in the same call because every new form draws from AlignedAllocate;
// leaving one form to the library would pair a block with the wrong heap. A null address is passed
// on unchecked.
void operator delete(void* address) noexcept { storage::AlignedFree(address); }
void operator delete[](void* address) noexcept { storage::AlignedFree(address); }
// A new-expression calls this itself when the constructor throws after a nothrow allocation.
void operator delete(void* address, const std::nothrow_t&) noexcept {
    storage::AlignedFree(address);
}
void operator delete[](void* address, const std::nothrow_t&) noexcept {
    storage::AlignedFree(address);
}
void operator delete(void* address, std::size_t) noexcept { storage::AlignedFree(address); }
void operator delete[](void* address, std::size_t) noexcept { storage::AlignedFree(address); }
// The alignment is dropped too, so the block has to be released from its address alone.
void operator delete(void* address, std::align_val_t) noexcept { storage::AlignedFree(address); }
void operator delete[](void* address, std::align_val_t) noexcept { storage::AlignedFree(address); }
void operator delete(void* address, std::align_val_t, const std::nothrow_t&) noexcept {
    storage::AlignedFree(address);
}
void operator delete[](void* address, std::align_val_t, const std::nothrow_t&) noexcept {
    storage::AlignedFree(address);
}
void operator delete(void* address, std::size_t, std::align_val_t) noexcept {
    storage::AlignedFree(address);
}
void operator delete[](void* address, std::size_t, std::align_val_t) noexcept {
    storage::AlignedFree(address);
}
