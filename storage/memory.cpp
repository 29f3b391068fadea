// The allocation front. A block is the C runtime's aligned block with a header area in front
// of the caller's part; the header word at its end is all AlignedFree needs to find the
// start again. Exhaustion is reported in two log lines and ends the process.
#include "storage/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "storage/log.h"
#include "storage/text.h"

namespace {

constexpr uint64_t kSizeMask = 0xFFFFFFFFu;
constexpr unsigned kLogShift = 32;
constexpr uint64_t kLogMask = 0x3F;

// Set while this thread reports an exhaustion. The report itself allocates (the message,
// its UTF-8 form); if one of those allocations fails too, the report is given up and the
// process ends at once instead of recursing.
thread_local bool reportingExhaustion = false;

unsigned FloorLog2(size_t value) {
    unsigned log = 0;
    while (value >>= 1) ++log;
    return log;
}

void StoreHeaderWord(unsigned char* block, uint64_t word) {
    for (int i = 0; i < 8; ++i) block[i] = static_cast<unsigned char>(word >> (8 * i));
}

uint64_t LoadHeaderWord(const unsigned char* block) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | block[i];
    return word;
}

[[noreturn]] void ReportExhaustion(size_t size, size_t effectiveAlignment) {
    if (reportingExhaustion) platform::AbortProcess();
    reportingExhaustion = true;
    Log(L"Failed to allocate " + std::to_wstring(size) + L" bytes" + L" (with alignment " +
        std::to_wstring(effectiveAlignment) + L")");
    FatalOutOfMemory();
}

}  // namespace

// Sizes of 4 GiB and more are handed out whole; the header word keeps only their low 32
// bits, which nothing but the header's size field reads. A size whose block would not fit
// in the address space is exhaustion.
void* AlignedAllocate(size_t size, size_t alignment) {
    const size_t effective = alignment > 8 ? alignment : 8;
    const unsigned log = FloorLog2(effective);
    const size_t header = size_t{1} << log;
    void* block = nullptr;
    if (size <= SIZE_MAX - header && ::posix_memalign(&block, header, size + header) == 0 &&
        block != nullptr) {
        auto* start = static_cast<unsigned char*>(block);
        const uint64_t word =
            (static_cast<uint64_t>(size) & kSizeMask) | (static_cast<uint64_t>(log) << kLogShift);
        StoreHeaderWord(start + header - 8, word);
        return start + header;
    }
    ReportExhaustion(size, effective);
}

void AlignedFree(void* address) {
    if (address == nullptr) return;
    auto* caller = static_cast<unsigned char*>(address);
    const uint64_t word = LoadHeaderWord(caller - 8);
    const size_t header = size_t{1} << ((word >> kLogShift) & kLogMask);
    std::free(caller - header);
}

void FatalOutOfMemory() {
    reportingExhaustion = true;
    Log(Utf8ToWide("Out-of-memory"));
    platform::AbortProcess();
}
