// The allocation front. A block is the C runtime's aligned block with a header area in front
// of the caller's part; the header word at its end is all AlignedFree needs to find the
// start again. Exhaustion is reported in two log lines, written without the heap, and ends
// the process.
#include "storage/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/aligned_memory.h"
#include "platform/process.h"
#include "storage/log.h"

namespace storage {

namespace {

constexpr uint64_t kSizeMask = 0xFFFFFFFFu;
constexpr unsigned kLogShift = 32;
constexpr uint64_t kLogMask = 0x3F;

// Set while this thread reports an exhaustion. The report through the console sink takes no
// heap; a sink of another kind may allocate, and if that fails too, the report is given up
// and the process ends at once instead of recursing.
thread_local bool reportingExhaustion = false;

// The "Failed to allocate" line, formatted in place: the heap that just ran out cannot be
// asked for it, however small the failing request was. One per thread, reserved when the
// thread starts.
class ExhaustionText {
  public:
    void Append(const char* text) {
        while (*text != '\0' && used_ < sizeof(text_)) text_[used_++] = *text++;
    }
    void AppendDecimal(uint64_t value) {
        char digits[20];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0 && used_ < sizeof(text_)) text_[used_++] = digits[--count];
    }
    std::string_view View() const { return {text_, used_}; }

  private:
    char text_[96] = {};
    size_t used_ = 0;
};

constinit thread_local ExhaustionText exhaustionText;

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
    ExhaustionText& text = exhaustionText;
    text.Append("Failed to allocate ");
    text.AppendDecimal(size);
    text.Append(" bytes (with alignment ");
    text.AppendDecimal(effectiveAlignment);
    text.Append(")");
    LogWithoutAllocating(text.View());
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
    if (size <= SIZE_MAX - header &&
        (block = platform::AllocateAlignedBlock(size + header, header)) != nullptr) {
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
    platform::FreeAlignedBlock(caller - header);
}

void FatalOutOfMemory() {
    reportingExhaustion = true;
    LogWithoutAllocating("Out-of-memory");
    platform::AbortProcess();
}

}  // namespace storage
