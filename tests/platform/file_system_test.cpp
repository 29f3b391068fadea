/*
 * Exercises the platform's file layer on real files in a temporary directory, then the wrapper
 * that injects faults into it. Calls return a system error code, 0 for success, and their effect
 * is checked by a second route: reading the file back, asking its size or blocks, or watching how
 * a child process ends. An open file holds its lock until its object is destroyed, so the scope of
 * each object decides what a later open may do. The fault tests also compare the file with a
 * shadow image, which receives written bytes only when a flush succeeds, whereas the file shows
 * them at once.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/posix/block_reservation.h"
#include "platform/posix/mapping_faults.h"
#include "tests/support/child_process.h"
#endif
#include "tests/support/fault_file_system.h"
#include "tests/support/files.h"
#include "tests/support/system_codes.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::ReadFile;
using fixtures::WriteFile;

#ifdef _WIN32
constexpr uint32_t kInvalidArgument = 87;  // ERROR_INVALID_PARAMETER
#else
constexpr uint32_t kInvalidArgument = EINVAL;
#endif

class FileSystemTest : public ::testing::Test {
  protected:
    // Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failed open
    // the test therefore goes on with whatever pointer was left, normally null. The caller owns
    // the file, and its lock ends with it.
    std::unique_ptr<platform::OsFile> OpenOk(bool writable) {
        std::unique_ptr<platform::OsFile> file;
        EXPECT_EQ(fs.Open(path, writable, &file), 0u);
        return file;
    }
    // Asks only whether an open is let in: a file that does open is closed again on return, so no
    // lock stays behind. With writable set, a missing file is created as a side effect.
    uint32_t OpenCode(bool writable) {
        std::unique_ptr<platform::OsFile> file;
        return fs.Open(path, writable, &file);
    }

    platform::FileSystem& fs = platform::DefaultFileSystem();
    fixtures::TempDir dir;
    // Built from dir, so it must stay declared after it. It is only a name: no file exists there
    // until a test writes one or opens it for writing.
    std::string path = dir.File("file.bin");
};

TEST_F(FileSystemTest, ErrorCodesAreTheSystemsOwn) {
    // Nothing has been written at path yet, and a read-only open does not create it.
    EXPECT_EQ(OpenCode(false), platform::ErrorFileNotFound());
    EXPECT_EQ(platform::ErrorFileNotFound(), 2u);
#ifdef _WIN32
    EXPECT_TRUE(platform::IsDiskFull(112));  // ERROR_DISK_FULL
    EXPECT_TRUE(platform::IsDiskFull(39));   // ERROR_HANDLE_DISK_FULL
    EXPECT_FALSE(platform::IsDiskFull(28));  // ENOSPC means nothing here
    EXPECT_FALSE(platform::IsDiskFull(5));   // ERROR_ACCESS_DENIED
#else
    EXPECT_TRUE(platform::IsDiskFull(ENOSPC));
    EXPECT_TRUE(platform::IsDiskFull(EDQUOT));
    EXPECT_FALSE(platform::IsDiskFull(EIO));
#endif
    EXPECT_TRUE(platform::IsDiskFull(fixtures::DiskFullCode()));
    EXPECT_FALSE(platform::IsDiskFull(0));
    const uint32_t page = fs.PageSize();
    EXPECT_GE(page, 4096u);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096.
    EXPECT_EQ(page & (page - 1), 0u);
}

#ifndef _WIN32
// POSIX only: the mode bits and the umask.
TEST_F(FileSystemTest, WritableOpenCreatesAnEmptyFileWithTheUmaskedMode) {
    // The umask belongs to the whole process, so it is fixed for this one open and put back at
    // once. Under 022 a request for 0666 comes out as 0644, whatever mask the tests were started
    // with.
    const mode_t mask = umask(022);
    auto file = OpenOk(true);
    umask(mask);
    // Starts at a value no file can have, so a Size that succeeds without storing anything is
    // noticed.
    int64_t size = -1;
    ASSERT_EQ(file->Size(&size), 0u);
    EXPECT_EQ(size, 0);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

#endif

TEST_F(FileSystemTest, LocksFollowOthersMayReadNobodyElseMayWrite) {
    WriteFile(path, Bytes(10, 1));
    struct Case {
        const char* label;
        bool firstWritable;
        bool secondWritable;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"writer then writer", true, true, true},
        {"writer then reader", true, false, true},
        {"reader then writer", false, true, true},
        {"reader then reader", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Held while the second open is tried and closed at the end of the round, so the next case
        // starts without locks. Both opens come from one process, so the lock must belong to the
        // open file: traditional fcntl record locks, which belong to the process, would not refuse
        // the second open.
        auto first = OpenOk(c.firstWritable);
        const uint32_t code = OpenCode(c.secondWritable);
        if (c.refused) {
            EXPECT_TRUE(fixtures::IsWriterRefusal(code)) << code;
        } else {
            EXPECT_EQ(code, 0u);
        }
    }
    EXPECT_EQ(ReadFile(path), Bytes(10, 1)) << "a refused open changes nothing";
}

// The inspection's open: it reads beside a writer and never keeps one out, while every other
// open keeps its locks.
TEST_F(FileSystemTest, AnOpenAlongsideWritersTakesNoLock) {
    WriteFile(path, Bytes(10, 7));
    struct Case {
        const char* label;
        bool writerFirst;
    };
    for (const Case& c :
         std::vector<Case>{{"writer, then the open", true}, {"the open, then a writer", false}}) {
        SCOPED_TRACE(c.label);
        // Declared outside the condition so that the writer lives to the end of the round,
        // whichever of the two opens comes first.
        std::unique_ptr<platform::OsFile> writer;
        if (c.writerFirst) writer = OpenOk(true);
        std::unique_ptr<platform::OsFile> reader;
        ASSERT_EQ(fs.OpenAlongsideWriters(path, &reader), 0u);
        if (!c.writerFirst) writer = OpenOk(true);
        // A second writer is still refused: the writer's own lock is unchanged.
        const uint32_t code = OpenCode(true);
        EXPECT_TRUE(fixtures::IsWriterRefusal(code)) << code;
        uint8_t bytes[10] = {};
        ASSERT_EQ(reader->ReadAt(0, bytes, sizeof bytes), 0u);
        EXPECT_EQ(Bytes(bytes, bytes + 10), Bytes(10, 7));
        void* view = nullptr;
        ASSERT_EQ(reader->Map(0, 10, false, &view), 0u);
        EXPECT_EQ(static_cast<const uint8_t*>(view)[9], 7);
        EXPECT_EQ(reader->Unmap(view, 10), 0u);
    }
    std::unique_ptr<platform::OsFile> missing;
    EXPECT_EQ(fs.OpenAlongsideWriters(dir.File("missing"), &missing),
              platform::ErrorFileNotFound());
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing"))) << "it never creates a file";
}

#ifndef _WIN32
// POSIX only: fifos and devices among the paths.
TEST_F(FileSystemTest, RefusesWhatIsNotARegularFile) {
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read as a C string, this name ends at the zero byte and is simply path. If it were passed on
    // unchecked, a writable open would create that file, which the last expectation looks for.
    const std::string withZero = std::string(path) + std::string(1, '\0') + "tail";
    struct Case {
        const char* label;
        std::string target;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"directory", dir.path(), EISDIR},
        {"fifo", fifo, ENODEV},
        {"device", "/dev/zero", ENODEV},
        {"embedded zero byte", withZero, EINVAL},
    };
    for (const Case& c : cases) {
        for (bool writable : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (writable ? " writable" : " read-only"));
            std::unique_ptr<platform::OsFile> file;
            // Opening a fifo for reading normally waits for a writer, and none comes here, so this
            // also checks that the refusal does not block.
            EXPECT_EQ(fs.Open(c.target, writable, &file), c.code);
            EXPECT_EQ(file, nullptr);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the cut-short path was not created";
}

#endif

TEST_F(FileSystemTest, GrowAddsZeroesAndTruncateCuts) {
    WriteFile(path, Bytes(100, 9));
    auto file = OpenOk(true);
    EXPECT_EQ(file->Grow(5000), 0u);
    // The first 100 bytes keep their 9s and the other 4900 must read as zeroes.
    Bytes expected(5000, 0);
    std::fill_n(expected.begin(), 100, uint8_t{9});
    EXPECT_EQ(ReadFile(path), expected);
#ifndef _WIN32
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes, so 5000 bytes need at least 10 of them (5120). Growth
    // that left a hole would keep only the block of the first 100 bytes, 4096 bytes on a file
    // system with 4 KiB blocks, and fail here.
    EXPECT_GE(static_cast<int64_t>(status.st_blocks) * 512, 5000) << "blocks are reserved";
#endif

    EXPECT_EQ(file->Grow(5000), 0u) << "growing to the same length is nothing";
    EXPECT_EQ(file->Grow(10), kInvalidArgument) << "Grow never shrinks";
    EXPECT_EQ(file->Truncate(50), 0u);
    int64_t size = 0;
    ASSERT_EQ(file->Size(&size), 0u);
    EXPECT_EQ(size, 50);
    EXPECT_EQ(file->Truncate(-1), kInvalidArgument);
}

TEST_F(FileSystemTest, MapsWithinTheFileOnlyAndSharesWritesWithReads) {
    const uint32_t page = fs.PageSize();
    // The file ends 100 bytes into its third page. With pages of 4096 bytes it is 8292 bytes long,
    // so a view at 8192 may have 100 bytes but not 101, although the system itself would map the
    // rest of that page.
    WriteFile(path, Bytes(2 * page + 100, 7));
    auto file = OpenOk(true);

    struct Case {
        const char* label;
        int64_t offset;
        size_t length;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"whole file", 0, 2 * page + 100, true},
        {"last page", 2 * page, 100, true},
        {"one byte past the end", 2 * page, 101, false},
        {"page wholly past the end", 3 * page, 1, false},
        {"unaligned offset", 10, 10, false},
        {"negative offset", -static_cast<int64_t>(page), 10, false},
        {"no bytes", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        void* address = nullptr;
        const uint32_t code = file->Map(c.offset, c.length, false, &address);
        // Only success or failure is compared, as the code for a refused range may differ between
        // systems. The code is printed if the case fails.
        EXPECT_EQ(code == 0, c.ok) << code;
        if (code == 0) {
            EXPECT_EQ(file->Unmap(address, c.length), 0u);
        }
    }

    void* address = nullptr;
    // The view starts at the second page, so bytes + 3 in memory is offset page + 3 in the file.
    ASSERT_EQ(file->Map(page, 100, true, &address), 0u);
    auto* bytes = static_cast<uint8_t*>(address);
    std::memcpy(bytes + 3, "hello", 5);
    // msync takes only page-aligned addresses, so on POSIX the start has to be rounded down to its
    // page before the system is called.
    EXPECT_EQ(file->Flush(bytes + 3, 5), 0u) << "an unaligned address is fine";
    char read[5];
    // Read while the view is still mapped: a write through the view must be visible to reads of
    // the same file.
    EXPECT_EQ(file->ReadAt(page + 3, read, 5), 0u);
    EXPECT_EQ(std::string(read, 5), "hello");
    EXPECT_EQ(file->Unmap(address, 100), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ReadFile(path).data()) + page + 3, 5),
              "hello");
}

// A flush in two halves: starts of unaligned ranges in two views succeed, one of the views is
// unmapped before the finish, and the finish still succeeds with both ranges in the file.
TEST_F(FileSystemTest, StartedFlushesFinishTogetherEvenAfterTheirViewIsGone) {
    const uint32_t page = fs.PageSize();
    WriteFile(path, Bytes(3 * page, 0));
    auto file = OpenOk(true);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(file->Map(0, page, true, &first), 0u);
    ASSERT_EQ(file->Map(2 * page, page, true, &second), 0u);
    std::memcpy(static_cast<uint8_t*>(first) + 5, "one", 3);
    // The last three bytes of the view and of the file: with 4096-byte pages, offsets 12285 to
    // 12287. Together with the range at offset 5 this covers a start inside a page and an end
    // exactly on a page boundary.
    std::memcpy(static_cast<uint8_t*>(second) + page - 3, "two", 3);
    EXPECT_EQ(file->StartFlush(static_cast<uint8_t*>(first) + 5, 3), 0u);
    EXPECT_EQ(file->StartFlush(static_cast<uint8_t*>(second) + page - 3, 3), 0u);
    // From here the addresses of the first range are invalid, so the finish must not go back to
    // them.
    EXPECT_EQ(file->Unmap(first, page), 0u);
    EXPECT_EQ(file->FinishFlushes(), 0u);
    EXPECT_EQ(file->FinishFlushes(), 0u) << "nothing started: nothing to wait for";
    EXPECT_EQ(file->Unmap(second, page), 0u);
    const Bytes after = ReadFile(path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data()) + 5, 3), "one");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data()) + 3 * page - 3, 3), "two");
}

TEST_F(FileSystemTest, ReadAtFailsPastTheEnd) {
    WriteFile(path, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    auto file = OpenOk(false);
    uint8_t buffer[8] = {};
    EXPECT_EQ(file->ReadAt(0, buffer, 8), 0u);
    EXPECT_EQ(buffer[7], 8);
    // Seven of the eight bytes asked for exist. A short read counts as a failure and is not
    // reported as a partial success.
    EXPECT_NE(file->ReadAt(1, buffer, 8), 0u);
    EXPECT_NE(file->ReadAt(8, buffer, 1), 0u);
    EXPECT_NE(file->ReadAt(-1, buffer, 1), 0u);
}

TEST_F(FileSystemTest, ReadOnlyMappingCannotBeOpenedForWriting) {
    WriteFile(path, Bytes(100, 1));
    auto file = OpenOk(false);
    void* address = nullptr;
    // The file was opened read-only, so neither a writable view nor a change of length may
    // succeed. No particular code is asked for.
    EXPECT_NE(file->Map(0, 100, true, &address), 0u);
    EXPECT_NE(file->Grow(200), 0u);
}

#ifndef _WIN32
// POSIX only: holes and their blocks are counted by st_blocks, and FillHoles is the POSIX
// layer's own.
// --- Blocks for holes -----------------------------------------------------------------------

int64_t AllocatedBytes(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return -1;
    // Holes take no blocks and so add nothing, which makes this smaller than the length of a
    // sparse file.
    return static_cast<int64_t>(status.st_blocks) * 512;
}

// A 2 MiB file of holes around 10000 bytes of data at 512 KiB.
bool WriteSparse(const std::string& path, Bytes* content) {
    *content = Bytes(2 << 20, 0);
    // Values run from 1 to 251, so no data byte looks like a hole. The period of 251 does not
    // divide a block size: data moved by 4096 bytes would be 80 steps out of phase and would not
    // compare equal.
    for (size_t i = 0; i < 10000; ++i)
        (*content)[(512 << 10) + i] = static_cast<uint8_t>(i % 251 + 1);
    WriteFile(path, {});
    // Extending the length without writing is what leaves the holes.
    std::filesystem::resize_file(path, content->size());
    // Both in and out are given because out alone would empty the file and lose the length just
    // set.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(512 << 10);
    out.write(reinterpret_cast<const char*>(content->data()) + (512 << 10), 10000);
    out.close();
    // True if holes were really kept: the file is 2 MiB long but has less than 1 MiB of blocks.
    // The caller skips its test otherwise.
    return AllocatedBytes(path) < (1 << 20);
}

TEST_F(FileSystemTest, ReservationGivesTheHolesOfARangeBlocksAndKeepsLengthAndBytes) {
    struct Case {
        const char* label;
        // Takes path, offset and length and returns the error code, so that both ways of reserving
        // run through the same checks.
        std::function<uint32_t(const std::string&, int64_t, int64_t)> reserve;
    };
    const std::vector<Case> cases = {
        {"Reserve",
         [&](const std::string& name, int64_t offset, int64_t length) {
             // Closed when the lambda returns, which frees the lock before the next call opens the
             // same path for writing.
             std::unique_ptr<platform::OsFile> file;
             EXPECT_EQ(fs.Open(name, true, &file), 0u);
             return file->Reserve(offset, length);
         }},
        // What a file system without block reservation gets.
        {"FillHoles",
         [](const std::string& name, int64_t offset, int64_t length) {
             const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
             EXPECT_GE(fd, 0);
             const uint32_t code = platform::posix::FillHoles(fd, offset, length);
             close(fd);
             return code;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes content;
        // Written afresh for each case, so blocks gained by the first way of reserving do not help
        // the second.
        if (!WriteSparse(path, &content)) GTEST_SKIP() << "the file system here keeps no holes";
        const int64_t before = AllocatedBytes(path);
        // From inside the first hole, over the data, to inside the second hole.
        EXPECT_EQ(c.reserve(path, 256 << 10, (1 << 20) + 100), 0u);
        // The range runs from 262144 to 1310820, which is 1048676 bytes. The data inside it
        // already has up to 12288 bytes of blocks (three of 4 KiB), and 16384 more are allowed as
        // slack, so at least 1020004 must be gained. The upper bound of 1114212 catches a
        // reservation that fills the whole file.
        const int64_t gained = AllocatedBytes(path) - before;
        EXPECT_GE(gained, (1 << 20) + 100 - 12288 - 16384) << "the holes of the range";
        EXPECT_LE(gained, (1 << 20) + 100 + 65536) << "and little more";
        EXPECT_EQ(std::filesystem::file_size(path), content.size());
        EXPECT_EQ(ReadFile(path), content);

        const int64_t reserved = AllocatedBytes(path);
        // Bytes 307200 to 409600 lie inside the range reserved above, so the block count may not
        // change at all.
        EXPECT_EQ(c.reserve(path, 300 << 10, 100 << 10), 0u) << "a range with no holes";
        EXPECT_EQ(AllocatedBytes(path), reserved);
        // Unlike Map, which refuses a length of 0, a reservation of nothing succeeds.
        EXPECT_EQ(c.reserve(path, 0, 0), 0u) << "an empty range";
        EXPECT_EQ(ReadFile(path), content);
    }
}

#endif

TEST_F(FileSystemTest, ReservationStaysWithinTheFile) {
    WriteFile(path, Bytes(1000, 5));
    auto file = OpenOk(true);
    // Bytes 990 to 1010 would pass the end at 1000. Reserving does not lengthen the file, so this
    // is refused, while the range that ends exactly at 1000 is accepted below.
    EXPECT_EQ(file->Reserve(990, 20), kInvalidArgument);
    EXPECT_EQ(file->Reserve(-1, 10), kInvalidArgument);
    EXPECT_EQ(file->Reserve(10, -1), kInvalidArgument);
    EXPECT_EQ(file->Reserve(0, 1000), 0u);
    EXPECT_EQ(ReadFile(path), Bytes(1000, 5));
}

#ifndef _WIN32
// POSIX only: SIGBUS and a forked child.
// --- Faults on views ------------------------------------------------------------------------

// Only a fault inside one of our views ends the process with the fatal error; any other
// SIGBUS keeps the handling it had.
TEST_F(FileSystemTest, OnlyAFaultOnAViewEndsTheProcessWithTheFatalError) {
    const uint32_t page = fs.PageSize();
    const std::string other = dir.File("other.bin");
    enum class Access { kOurView, kOtherMapping, kSentSignal };
    struct Case {
        const char* label;
        Access access;
        int exitCode;  // -1: ended by the signal
        const char* message;
    };
    const std::vector<Case> cases = {
        {"our view of a shortened file", Access::kOurView, 1,
         platform::posix::kMappingShortenedMessage},
        {"a mapping made elsewhere", Access::kOtherMapping, -1, ""},
        {"a signal sent by a process", Access::kSentSignal, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both files are rewritten each round, since a child may have shortened one of them.
        WriteFile(path, Bytes(3 * page, 1));
        WriteFile(other, Bytes(3 * page, 2));
        // Runs in a child because each case is meant to end the process. Exit code 3 means the
        // setup failed and 4 that the access did no harm; neither is an expected result, so both
        // show up as failures.
        const fixtures::ChildResult result = fixtures::RunInChild([&] {
            auto file = OpenOk(true);
            void* address = nullptr;
            // Mapped in all three cases, so the last two show that a fault elsewhere is told apart
            // while one of our views exists. Mapping also has to come before the file is
            // shortened, as Map refuses a range past the end.
            if (file->Map(0, 3 * page, true, &address) != 0) _exit(3);
            // Volatile keeps the compiler from dropping a read whose value is not used.
            volatile uint8_t* bytes = static_cast<uint8_t*>(address);
            switch (c.access) {
                case Access::kOurView:
                    // Cuts the file to its first page while three are mapped. Reading the third
                    // page then raises SIGBUS, because no part of the file is behind it.
                    if (truncate(path.c_str(), page) != 0) _exit(3);
                    (void)bytes[2 * page];
                    break;
                case Access::kOtherMapping: {
                    const int fd = open(other.c_str(), O_RDWR | O_CLOEXEC);
                    void* foreign = mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
                    // The same shortening on a mapping made directly with mmap, which the file
                    // layer has not been told about.
                    if (foreign == MAP_FAILED || ftruncate(fd, page) != 0) _exit(3);
                    (void)static_cast<volatile uint8_t*>(foreign)[2 * page];
                    break;
                }
                case Access::kSentSignal:
                    // No memory access is involved here: the signal is sent, so there is no
                    // faulting address to match with a view.
                    raise(SIGBUS);
                    break;
            }
            _exit(4);
        });
        if (c.exitCode < 0) {
            // Still a death by signal: SIGBUS itself, or the abort of a sanitizer's handler
            // that had it before.
            EXPECT_FALSE(result.exited);
            EXPECT_NE(result.signal, 0);
            EXPECT_EQ(result.err.find("Fatal error"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.signal, 0);
            EXPECT_TRUE(result.exited);
            EXPECT_EQ(result.exitCode, c.exitCode);
            // The whole of standard error is compared, so nothing may be printed beside the
            // message.
            EXPECT_EQ(result.err, c.message);
        }
    }
}

#endif

// --- The fault-injecting file system --------------------------------------------------------

class FaultFileSystemTest : public FileSystemTest {
  protected:
    // The tests below open their files through this one and use the inherited fs only for the page
    // size.
    fixtures::FaultFileSystem faults;
};

// Started flushes are no flushes of their own: the finish is the one numbered, hooked and
// counted, and it brings every started range to the shadow, also one whose view is gone, with
// the bytes the file holds at the finish. A failing flush fails both halves.
TEST_F(FaultFileSystemTest, AFinishIsTheOneFlushForEveryRangeStartedBeforeIt) {
    const uint32_t page = fs.PageSize();
    WriteFile(path, Bytes(2 * page, 0));
    faults.KeepShadowImages(true);
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(faults.Open(path, true, &file), 0u);
    std::vector<uint64_t> seen;
    faults.CallAfterEachFlush([&](uint64_t number) { seen.push_back(number); });
    // Starts as true so that the expectation further down also fails if the hook is never called.
    bool beforeSawShadow = true;
    faults.CallBeforeFlush(1, [&] { beforeSawShadow = faults.ShadowImage(path)[8] != 0; });

    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(file->Map(0, page, true, &a), 0u);
    ASSERT_EQ(file->Map(page, page, true, &b), 0u);
    auto* first = static_cast<uint8_t*>(a);
    auto* second = static_cast<uint8_t*>(b);
    std::memset(first + 8, 0x21, 8);
    std::memset(second + 100, 0x22, 4);
    EXPECT_EQ(file->StartFlush(first + 8, 8), 0u);
    EXPECT_EQ(file->StartFlush(second + 100, 4), 0u);
    // Changes byte 9 inside the started range of bytes 8 to 15. Had the bytes been copied at the
    // start, the shadow would hold 0x21 there instead of 0x23.
    first[9] = 0x23;  // written again before the finish: the finish writes what is there then
    EXPECT_EQ(file->Unmap(a, page), 0u);
    // Starts have a counter of their own and leave the number of flushes at 0 until the finish.
    EXPECT_EQ(faults.counters().startedFlushes, 2u);
    EXPECT_EQ(faults.counters().flushes, 0u);
    EXPECT_EQ(faults.ShadowImage(path)[8], 0) << "a start alone does not reach the shadow";

    EXPECT_EQ(file->FinishFlushes(), 0u);
    EXPECT_FALSE(beforeSawShadow) << "the hook before the finish sees none of its ranges";
    EXPECT_EQ(faults.counters().flushes, 1u);
    EXPECT_EQ(seen, std::vector<uint64_t>{1});
    const Bytes& shadow = faults.ShadowImage(path);
    EXPECT_EQ(shadow[7], 0);
    EXPECT_EQ(shadow[8], 0x21);
    EXPECT_EQ(shadow[9], 0x23);
    EXPECT_EQ(shadow[16], 0);
    EXPECT_EQ(Bytes(shadow.begin() + page + 100, shadow.begin() + page + 104), Bytes(4, 0x22));
    EXPECT_EQ(shadow[page + 104], 0);

    // While this is set, both halves return the code and the flush count stays at 1, so a failed
    // finish takes no number. Passing 0 ends it.
    faults.FailFlushes(EIO);
    EXPECT_EQ(file->StartFlush(second, 1), static_cast<uint32_t>(EIO));
    EXPECT_EQ(file->FinishFlushes(), static_cast<uint32_t>(EIO));
    EXPECT_EQ(faults.counters().flushes, 1u);
    faults.FailFlushes(0);
    EXPECT_EQ(file->Unmap(b, page), 0u);
}

TEST_F(FaultFileSystemTest, DiskLimitAndKthGrowFailLeavingTheFileAlone) {
    WriteFile(path, Bytes(10, 3));
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(faults.Open(path, true, &file), 0u);
    faults.SetDiskLimit(1000);
    // Counts calls from 1 and fails just the second: growing to 200 gives EIO, yet growing to 1000
    // right after it succeeds.
    faults.FailGrow(2, EIO);
    EXPECT_EQ(file->Grow(100), 0u);
    EXPECT_EQ(file->Grow(200), static_cast<uint32_t>(EIO));
    EXPECT_EQ(file->Grow(1000), 0u);
    // The limit itself is still allowed: 1000 passed and 1001 does not. The file keeps its 1000
    // bytes.
    EXPECT_EQ(file->Grow(1001), fixtures::DiskFullCode());
    EXPECT_EQ(std::filesystem::file_size(path), 1000u);
    // Failed calls count too: two grows succeeded and two failed.
    EXPECT_EQ(faults.counters().grows, 4u);
}

TEST_F(FaultFileSystemTest, KthReservationOrEveryOneFromNowOnFails) {
    WriteFile(path, Bytes(100, 3));
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(faults.Open(path, true, &file), 0u);
    // Hits the second call only, whereas FailReservations below fails each call until it is given
    // 0. The total of 6 is made up of three calls around the single failure, two refused ones and
    // the last.
    faults.FailReserve(2, EIO);
    EXPECT_EQ(file->Reserve(0, 50), 0u);
    EXPECT_EQ(file->Reserve(0, 50), static_cast<uint32_t>(EIO));
    EXPECT_EQ(file->Reserve(0, 50), 0u);
    faults.FailReservations(fixtures::DiskFullCode());
    EXPECT_EQ(file->Reserve(0, 50), fixtures::DiskFullCode());
    EXPECT_EQ(file->Reserve(50, 50), fixtures::DiskFullCode());
    faults.FailReservations(0);
    EXPECT_EQ(file->Reserve(0, 100), 0u);
    EXPECT_EQ(faults.counters().reserves, 6u);
    EXPECT_EQ(ReadFile(path), Bytes(100, 3));
}

TEST_F(FaultFileSystemTest, KthMapFailsOnce) {
    WriteFile(path, Bytes(100, 3));
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(faults.Open(path, false, &file), 0u);
    faults.FailMap(2, ENOMEM);
    void* address = nullptr;
    for (uint32_t expected : {0u, static_cast<uint32_t>(ENOMEM), 0u}) {
        const uint32_t code = file->Map(0, 100, false, &address);
        EXPECT_EQ(code, expected);
        // Only a successful call leaves a view to unmap; after the failure the address must not be
        // used.
        if (code == 0) file->Unmap(address, 100);
    }
}

TEST_F(FaultFileSystemTest, FlushesAreCountedHookedAndReachTheShadowOnly) {
    const uint32_t page = fs.PageSize();
    WriteFile(path, Bytes(2 * page, 0));
    faults.KeepShadowImages(true);
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(faults.Open(path, true, &file), 0u);
    // The shadow begins as a copy of what the file holds when it is opened, not as an empty image.
    EXPECT_EQ(faults.ShadowImage(path), Bytes(2 * page, 0));

    std::vector<uint64_t> seen;
    int hookCalls = 0;
    faults.CallAfterEachFlush([&](uint64_t number) { seen.push_back(number); });
    faults.CallAfterFlush(2, [&] {
        ++hookCalls;
        // The counter is already raised when the hook for that flush runs.
        EXPECT_EQ(faults.counters().flushes, 2u);
    });

    void* address = nullptr;
    ASSERT_EQ(file->Map(page, page, true, &address), 0u);
    auto* view = static_cast<uint8_t*>(address);
    std::memset(view, 0x11, 64);
    EXPECT_EQ(faults.ShadowImage(path)[page], 0) << "unflushed bytes are not in the shadow";
    // Covers bytes 8 to 23 of the view. Bytes 7 and 24 hold 0x11 in the view as well, so finding 0
    // for them in the shadow proves that exactly the given range was copied.
    EXPECT_EQ(file->Flush(view + 8, 16), 0u);
    const Bytes& shadow = faults.ShadowImage(path);
    EXPECT_EQ(shadow[page + 7], 0);
    EXPECT_EQ(shadow[page + 8], 0x11);
    EXPECT_EQ(shadow[page + 23], 0x11);
    EXPECT_EQ(shadow[page + 24], 0);

    faults.FailFlushes(EIO);
    EXPECT_EQ(file->Flush(view, 64), static_cast<uint32_t>(EIO));
    EXPECT_EQ(faults.ShadowImage(path)[page], 0) << "a failed flush does not count";
    faults.FailFlushes(0);
    EXPECT_EQ(file->Flush(view, 64), 0u);
    EXPECT_EQ(faults.ShadowImage(path)[page], 0x11);
    EXPECT_EQ(file->Flush(view, 1), 0u);
    // Four flushes were tried after the hooks were set, but the failed one got no number, so the
    // next success is number 2 and sets off the hook for it.
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(hookCalls, 1);
    // Unmapped before the length changes, because Windows refuses to cut a file that still has a
    // mapped view.
    EXPECT_EQ(file->Unmap(address, page), 0u);

    EXPECT_EQ(file->Grow(3 * page), 0u);
    // A change of length reaches the shadow at once, without a flush.
    EXPECT_EQ(faults.ShadowImage(path).size(), 3u * page);
    EXPECT_EQ(file->Truncate(100), 0u);
    EXPECT_EQ(faults.ShadowImage(path).size(), 100u);
    // A path that was not opened through the wrapper has no shadow, and asking for it gives an
    // empty image.
    EXPECT_TRUE(faults.ShadowImage(dir.File("other")).empty());
}

}  // namespace
