/*
 * Checks an allocator that puts an 8-byte header word before each block, and the global operator
 * new and delete that are routed through it. The first tests allocate in this process and read the
 * header word back to see which size and alignment were recorded. Running out of memory ends the
 * process, so those tests run in a child and examine its output and the way it ended. Such a child
 * installs its own log sink before it provokes the failure, and the parent takes the printed lines
 * apart and compares them without their time stamps.
 */
#include "storage/memory.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "storage/log.h"
#include "tests/support/child_process.h"

namespace {

// The header lies before the block the caller got, outside the object the compiler sees; the
// address goes through an integer it cannot follow.
uint64_t HeaderWord(const void* address) {
    const volatile uintptr_t raw = reinterpret_cast<uintptr_t>(address) - 8;
    uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(raw), 8);
    return word;  // the machine is little-endian, as the word is
}

// The size sits in the low 32 bits and the logarithm in the high 32. A block of 100 bytes aligned
// to 16 gives 0x0000000400000064. Sizes of 4 GiB and more lose their upper bits here, just as in
// the header.
uint64_t Word(uint64_t size, uint64_t log) { return (size & 0xFFFFFFFFu) | (log << 32); }

bool AlignedTo(const void* address, size_t alignment) {
    return reinterpret_cast<uintptr_t>(address) % alignment == 0;
}

// effective is the alignment the block really gets, which is at least 8, and log is its base-2
// logarithm. A request for 1 is served with 8 and recorded as 3.
struct AlignmentCase {
    size_t alignment;
    size_t effective;
    uint64_t log;
};

const std::vector<AlignmentCase> kAlignments = {
    {1, 8, 3}, {2, 8, 3}, {4, 8, 3}, {8, 8, 3}, {16, 16, 4}, {32, 32, 5}, {64, 64, 6},
};

TEST(AlignedAllocateTest, HeaderWordHoldsSizeAndLogOfTheHeaderArea) {
    for (const AlignmentCase& c : kAlignments) {
        // Size 0 is included: it must still give a block that is not null, has a header and can be
        // freed.
        for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{4096}}) {
            SCOPED_TRACE("alignment " + std::to_string(c.alignment) + " size " +
                         std::to_string(size));
            void* block = storage::AlignedAllocate(size, c.alignment);
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(AlignedTo(block, c.effective));
            EXPECT_EQ(HeaderWord(block), Word(size, c.log));
            if (size > 0) std::memset(block, 0xA5, size);  // the whole size is usable
            storage::AlignedFree(block);
        }
    }
}

TEST(AlignedAllocateTest, AlignmentThatIsNoPowerOfTwoUsesTheNextLowerOne) {
    // 24 is brought down to 16, the greatest power of two that does not exceed it, so the recorded
    // logarithm is 4.
    void* block = storage::AlignedAllocate(10, 24);
    EXPECT_TRUE(AlignedTo(block, 16));
    EXPECT_EQ(HeaderWord(block), Word(10, 4));
    storage::AlignedFree(block);
}

TEST(AlignedAllocateTest, FreeOfNullDoesNothing) {
    // A null pointer has no header word before it, so both ways of freeing must return before they
    // look for one.
    storage::AlignedFree(nullptr);
    ::operator delete(nullptr);
    SUCCEED();
}

TEST(OperatorNewTest, EveryFormGoesThroughTheFront) {
    struct Case {
        const char* label;
        void* (*allocate)(size_t);
        void (*release)(void*);
        uint64_t log;
    };
    // Forms without an alignment get 16, recorded as 4, while an explicit alignment of 4 is served
    // with 8, recorded as 3, and is not raised to 16. The sized deletes are passed sizes that do
    // not match the block, such as 12345 or 3: freeing must work from the block alone. The lambdas
    // capture nothing, which is what lets them convert to plain function pointers.
    const std::vector<Case> cases = {
        {"new", [](size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); },
         4},
        {"new[]", [](size_t n) { return ::operator new[](n); },
         [](void* p) { ::operator delete[](p); }, 4},
        {"nothrow new", [](size_t n) { return ::operator new(n, std::nothrow); },
         [](void* p) { ::operator delete(p, std::nothrow); }, 4},
        {"nothrow new[]", [](size_t n) { return ::operator new[](n, std::nothrow); },
         [](void* p) { ::operator delete[](p, std::nothrow); }, 4},
        {"sized delete", [](size_t n) { return ::operator new(n); },
         [](void* p) { ::operator delete (p, size_t{12345}); }, 4},
        {"sized delete[]", [](size_t n) { return ::operator new[](n); },
         [](void* p) { ::operator delete[](p, size_t{1}); }, 4},
        {"aligned new 64", [](size_t n) { return ::operator new (n, std::align_val_t{64}); },
         [](void* p) { ::operator delete (p, std::align_val_t{64}); }, 6},
        {"aligned new[] 32", [](size_t n) { return ::operator new[](n, std::align_val_t{32}); },
         [](void* p) { ::operator delete[](p, std::align_val_t{32}); }, 5},
        {"aligned nothrow new 128",
         [](size_t n) { return ::operator new (n, std::align_val_t{128}, std::nothrow); },
         [](void* p) { ::operator delete (p, std::align_val_t{128}, std::nothrow); }, 7},
        {"aligned nothrow new[] 4",
         [](size_t n) { return ::operator new[](n, std::align_val_t{4}, std::nothrow); },
         [](void* p) { ::operator delete[](p, std::align_val_t{4}, std::nothrow); }, 3},
        {"sized aligned delete", [](size_t n) { return ::operator new (n, std::align_val_t{64}); },
         [](void* p) { ::operator delete (p, size_t{3}, std::align_val_t{64}); }, 6},
        {"sized aligned delete[]",
         [](size_t n) { return ::operator new[](n, std::align_val_t{64}); },
         [](void* p) { ::operator delete[](p, size_t{3}, std::align_val_t{64}); }, 6},
    };
    for (const Case& c : cases) {
        for (size_t size : {size_t{0}, size_t{24}}) {
            SCOPED_TRACE(std::string(c.label) + " size " + std::to_string(size));
            void* block = c.allocate(size);
            ASSERT_NE(block, nullptr);
            // The expected alignment is recovered from the logarithm: 7 stands for 128.
            EXPECT_TRUE(AlignedTo(block, size_t{1} << c.log));
            EXPECT_EQ(HeaderWord(block), Word(size, c.log));
            c.release(block);
        }
    }
}

// The matching delete is given the alignment that was asked for, for example 1, although the block
// really stands at a multiple of 8. Freeing must accept that difference.
TEST(OperatorNewTest, AlignedNewForEveryAlignmentUpTo64) {
    for (const AlignmentCase& c : kAlignments) {
        SCOPED_TRACE(c.alignment);
        void* block = ::operator new (0, std::align_val_t{c.alignment});
        EXPECT_TRUE(AlignedTo(block, c.effective));
        EXPECT_EQ(HeaderWord(block), Word(0, c.log));
        ::operator delete (block, std::align_val_t{c.alignment});
    }
}

TEST(OperatorNewTest, NewExpressionsUseTheFront) {
    // An alignment above the default for new makes the compiler pick the overload that takes
    // std::align_val_t, so the header records 64 as 6 without the test naming that overload.
    struct alignas(64) CacheLine {
        char bytes[64];
    };
    auto* line = new CacheLine;
    EXPECT_EQ(HeaderWord(line), Word(64, 6));
    delete line;

    // An array of char needs no destructor calls, so no element count is stored in front of it.
    // The pointer is the start of the block, and the header word lies directly before it.
    char* text = new char[5];
    EXPECT_EQ(HeaderWord(text), Word(5, 4));
    delete[] text;

    // Long enough to leave the buffer inside the string object, so data() points to a block from
    // the heap.
    std::string grown(1000, 'x');
    EXPECT_EQ(HeaderWord(grown.data()), Word(1001, 4));  // the terminating zero too
}

TEST(AlignedAllocateTest, FourGibibytesAndMoreAreHandedOutWhole) {
    constexpr size_t kSize = (size_t{1} << 32) + 5;
    void* block = storage::AlignedAllocate(kSize, 16);
    // volatile keeps the compiler from dropping the writes or answering the read from what it
    // already knows. Only two bytes of the 4 GiB are touched, which is enough to show that the
    // size was not cut to 32 bits on the way to the heap.
    auto* bytes = static_cast<volatile unsigned char*>(block);
    bytes[0] = 1;
    bytes[kSize - 1] = 2;  // the last byte asked for is there
    EXPECT_EQ(bytes[kSize - 1], 2);
    EXPECT_EQ(HeaderWord(block), Word(5, 4));  // the header keeps the low 32 bits
    storage::AlignedFree(block);
}

// A child's own sink: the process sink was built in the parent, with the parent's id and
// the parent's view of whether standard output is a terminal.
void UseFreshSinkInChild() {
    // Static because CurrentLogSink keeps a pointer to it after this function returns. It is
    // constructed on the first call, so that call has to happen inside the child for the process
    // id to be the child's.
    static storage::ConsoleLogSink sink(platform::DefaultConsole(), "memory_child",
                                        platform::ProcessId());
    storage::CurrentLogSink() = &sink;
}

// Text after the last newline counts as a line of its own, so "a\nb" gives two lines and "a\n"
// gives one. Whether the output ended with a newline cannot be seen from the result.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A log line without its time stamp and tick count, or "" when it does not start with them.
std::string AfterStampAndTick(const std::string& line) {
    // A d stands for a digit, and the other characters must match as they are. The pattern is 20
    // characters long, so the tick count starts at index 20; with a tick of 4 digits the space is
    // at 24 and the returned text starts at 25.
    const std::string pattern = "dddd/dd/dd dd:dd:dd ";
    if (line.size() <= pattern.size()) return "";
    for (size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return "";
    }
    size_t at = pattern.size();
    const size_t tickStart = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // At least one digit is required, and a space must follow it. A line that ends right after the
    // digits is rejected before line[at] could be read past its end.
    if (at == tickStart || at >= line.size() || line[at] != ' ') return "";
    return line.substr(at + 1);
}

// The two Crit lines of exhaustion, then nothing: the process ended abnormally.
void ExpectExhaustionReport(const fixtures::ChildResult& child, const std::string& failure) {
    EXPECT_TRUE(fixtures::EndedByAbort(child)) << child.exitCode << " " << child.signal;
    const std::vector<std::string> lines = Lines(child.out);
    // Checked with ASSERT because the lines are indexed below. Exactly two are required, so output
    // written after a failed allocation that returned would be noticed as a third.
    ASSERT_EQ(lines.size(), 2u) << child.out;
    // The id is that of the child, so a child still logging through the sink it inherited would
    // not match.
    const std::string prefix = "[CRIT memory_child " + std::to_string(child.pid) + "] ";
    EXPECT_EQ(AfterStampAndTick(lines[0]), prefix + failure) << lines[0];
    EXPECT_EQ(AfterStampAndTick(lines[1]), prefix + "Out-of-memory") << lines[1];
    // Tested separately, because Lines gives the same result with and without the final newline.
    EXPECT_EQ(child.out.back(), '\n');
}

// Sizes the compiler must not see, or it would refuse the call.
size_t Opaque(size_t size) {
    const volatile size_t hidden = size;
    return hidden;
}

// Sizes whose block plus header area would not fit in the address space: refused without
// asking the C runtime, so this holds under the sanitizers as well.
TEST(ExhaustionTest, UnservableRequestLogsTwoLinesAndEndsTheProcess) {
    struct Case {
        const char* label;
        void (*allocate)();
        const char* failure;
    };
    // The sizes are picked so that adding the header area wraps around: SIZE_MAX - 8 plus 16 comes
    // to 7 in 64 bits, which a heap would gladly serve. The report names the size the caller asked
    // for, not the sum. The alignment it names is the effective one, so 2 is reported as 8. The
    // nothrow form ends the process as well, where the standard would let it return null.
    const std::vector<Case> cases = {
        {"storage::AlignedAllocate", [] { storage::AlignedAllocate(SIZE_MAX - 8, 16); },
         "Failed to allocate 18446744073709551607 bytes (with alignment 16)"},
        {"operator new",
         [] {
             // Storing the result in a volatile variable keeps the compiler from removing an
             // allocation whose block is not used.
             void* volatile p = ::operator new(Opaque(SIZE_MAX - 8));
             (void)p;
         },
         "Failed to allocate 18446744073709551607 bytes (with alignment 16)"},
        {"nothrow new does not return null",
         [] {
             void* volatile p = ::operator new(Opaque(SIZE_MAX), std::nothrow);
             (void)p;
         },
         "Failed to allocate 18446744073709551615 bytes (with alignment 16)"},
        {"aligned new",
         [] {
             void* volatile p = ::operator new[](Opaque(SIZE_MAX - 32), std::align_val_t{64});
             (void)p;
         },
         "Failed to allocate 18446744073709551583 bytes (with alignment 64)"},
        {"small alignment reported as effective", [] { storage::AlignedAllocate(SIZE_MAX - 4, 2); },
         "Failed to allocate 18446744073709551611 bytes (with alignment 8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto allocate = c.allocate;
        ExpectExhaustionReport(fixtures::RunInChild([allocate] {
                                   UseFreshSinkInChild();
                                   allocate();
                                   // Reached only if the allocation returned; the extra line and
                                   // the normal end would then both fail the checks in the parent.
                                   platform::DefaultConsole().Write(platform::Stream::Out,
                                                                    "survived\n");
                               }),
                               c.failure);
    }
}

// The heap itself running dry, under a small address-space limit.
TEST(ExhaustionTest, RefusedByTheRuntimeUnderAnAddressSpaceLimit) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: the address-space limit is setrlimit's";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any useful limit";
#else
    const fixtures::ChildResult child = fixtures::RunInChild([] {
        // Done before the limit is set, while memory for building the sink can still be had.
        UseFreshSinkInChild();
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The first number in statm is the size of the address space in pages, counted here as
        // 4096 bytes each. The limit allows 64 MiB more than is in use, so the request for 1 GiB
        // below passes the size check and is refused by the C runtime.
        const auto limit = static_cast<rlim_t>(pages) * 4096 + (rlim_t{64} << 20);
        const rlimit addressSpace{limit, limit};
        // The codes 90 and 91 tell a limit that could not be set from an allocation that
        // succeeded. Both are ordinary exits, so the parent's check for an abort fails and prints
        // the code.
        if (::setrlimit(RLIMIT_AS, &addressSpace) != 0) ::_exit(90);
        void* volatile p = ::operator new (size_t{1} << 30);
        (void)p;
        ::_exit(91);
    });
    ExpectExhaustionReport(child, "Failed to allocate 1073741824 bytes (with alignment 16)");
#endif
}

// The heap running dry on a small request: the report must not need the heap itself. The
// child keeps asking for small blocks under an address-space limit just above what it uses.
TEST(ExhaustionTest, SmallRequestRefusedByTheRuntimeStillGetsBothLines) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: the address-space limit is setrlimit's";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any useful limit";
#else
    struct Case {
        const char* label;
        void (*allocate)();
        const char* failure;
    };
    // The report must give the size of the request that failed and not the total taken so far. For
    // the aligned case that is 1 byte, although such a block takes up far more with its header
    // area.
    const std::vector<Case> cases = {
        {"operator new of 64 bytes",
         [] {
             void* volatile p = ::operator new(Opaque(64));
             (void)p;
         },
         "Failed to allocate 64 bytes (with alignment 16)"},
        {"aligned new of 1 byte",
         [] {
             void* volatile p = ::operator new (Opaque(1), std::align_val_t{64});
             (void)p;
         },
         "Failed to allocate 1 bytes (with alignment 64)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto allocate = c.allocate;
        const fixtures::ChildResult child = fixtures::RunInChild([allocate] {
            UseFreshSinkInChild();
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const auto limit = static_cast<rlim_t>(pages) * 4096 + (rlim_t{16} << 20);
            const rlimit addressSpace{limit, limit};
            if (::setrlimit(RLIMIT_AS, &addressSpace) != 0) ::_exit(90);
            // The blocks are not freed, so the 16 MiB of headroom run out after many rounds. The
            // loop has no other way out: the child ends only when an allocation is refused.
            for (;;) allocate();
        });
        ExpectExhaustionReport(child, c.failure);
    }
#endif
}

// A sink that itself runs out of memory while the exhaustion is being reported.
class ExhaustedSink : public storage::LogSink {
  public:
    ExhaustedSink() : storage::LogSink("memory_child", 0) {}
    void Write(int64_t, uint32_t, storage::LogLevel, const std::string&, uint32_t,
               const std::wstring&) override {
        // The line serves as a counter: it is printed once per call of Write, so a second report
        // would show up in the output. It is flushed at once because an abort does not write out
        // what is still buffered.
        platform::DefaultConsole().Write(platform::Stream::Out, "reporting\n");
        platform::DefaultConsole().Flush(platform::Stream::Out);
        // Fails inside the report of an earlier failure and so enters the exhaustion path a second
        // time. That second entry has to end the process without calling the sink, or Write would
        // call itself through the allocator without end.
        void* volatile p = storage::AlignedAllocate(SIZE_MAX, 16);
        (void)p;
    }
};

TEST(ExhaustionTest, FailureWhileReportingEndsTheProcessAtOnce) {
    const fixtures::ChildResult child = fixtures::RunInChild([] {
        // Static so that it is still there when the allocator calls it through the pointer stored
        // below.
        static ExhaustedSink sink;
        storage::CurrentLogSink() = &sink;
        storage::AlignedAllocate(SIZE_MAX, 16);
    });
    EXPECT_TRUE(fixtures::EndedByAbort(child)) << child.exitCode << " " << child.signal;
    EXPECT_EQ(child.out, "reporting\n");  // no second report, no recursion
}

TEST(FatalOutOfMemoryTest, LogsOneLineAndEndsTheProcess) {
    const fixtures::ChildResult child = fixtures::RunInChild([] {
        UseFreshSinkInChild();
        // Called directly, with no failed request before it, so the line naming a size and an
        // alignment is missing and only the closing line of the exhaustion report remains.
        storage::FatalOutOfMemory();
    });
    EXPECT_TRUE(fixtures::EndedByAbort(child)) << child.exitCode << " " << child.signal;
    const std::vector<std::string> lines = Lines(child.out);
    ASSERT_EQ(lines.size(), 1u) << child.out;
    EXPECT_EQ(AfterStampAndTick(lines[0]),
              "[CRIT memory_child " + std::to_string(child.pid) + "] Out-of-memory");
}

}  // namespace
