// The Windows file services as the storage relies on them: sharing (others may read, nobody
// else may write), the read-only attribute, paths with slashes, blanks, non-ASCII characters
// and beyond the classic length limit, growth through a larger mapping object, flushing, and
// truncation once every view is gone.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::ReadFile;
using fixtures::WriteFile;

// The Windows header defines the code as a signed long. Typed as uint32_t, it matches what Open
// returns and the table's column of expected codes.
constexpr uint32_t kSharingViolation = ERROR_SHARING_VIOLATION;

// Each test runs on a fixture object of its own, so it starts with a new directory and a path that
// names no file yet. A test's local handles close before the fixture's members are destroyed, so
// the directory goes last.
class WindowsFileSystemTest : public ::testing::Test {
  protected:
    uint32_t Open(const std::string& at, bool writable, std::unique_ptr<platform::OsFile>* file) {
        return fs.Open(at, writable, file);
    }

    platform::FileSystem& fs = platform::DefaultFileSystem();
    fixtures::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // declaration.
    std::string path = dir.File("file.bin");
};

TEST_F(WindowsFileSystemTest, CodesAndGranularityAreTheSystemsOwn) {
    std::unique_ptr<platform::OsFile> file;
    // No test step has written the file yet, so a read-only open must report it missing.
    EXPECT_EQ(Open(path, false, &file), platform::ErrorFileNotFound());
    EXPECT_EQ(platform::ErrorFileNotFound(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(platform::IsDiskFull(ERROR_DISK_FULL));
    EXPECT_TRUE(platform::IsDiskFull(ERROR_HANDLE_DISK_FULL));
    EXPECT_FALSE(platform::IsDiskFull(ERROR_NOT_ENOUGH_MEMORY));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // The offset of a mapped view must be a multiple of the allocation granularity, which is
    // usually larger than the processor's page. PageSize therefore has to give the former, or
    // callers would compute offsets that Windows refuses.
    EXPECT_EQ(fs.PageSize(), info.dwAllocationGranularity);
}

TEST_F(WindowsFileSystemTest, OthersMayReadNobodyElseMayWrite) {
    WriteFile(path, Bytes(10, 1));
    struct Case {
        const char* label;
        bool firstWritable;
        bool secondWritable;
        // Expected result of the second open while the first is still held; 0 means success.
        uint32_t second;
    };
    // A reader asks that nobody write while it reads, so it cannot join a writer either.
    const Case cases[] = {
        {"writer then writer", true, true, kSharingViolation},
        {"writer then reader", true, false, kSharingViolation},
        {"reader then writer", false, true, kSharingViolation},
        {"reader then reader", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both handles live inside the loop body, so the writer opened at its end is closed before
        // the next case needs the file unheld.
        std::unique_ptr<platform::OsFile> first;
        std::unique_ptr<platform::OsFile> second;
        ASSERT_EQ(Open(path, c.firstWritable, &first), 0u);
        EXPECT_EQ(Open(path, c.secondWritable, &second), c.second);
        // Both must go before the writer tries again: in the reader-then-reader case the second
        // reader alone would still keep it out.
        first.reset();
        second.reset();
        // Once the first holder is gone, a writer gets in again.
        EXPECT_EQ(Open(path, true, &second), 0u);
    }
    // Another program that only reads (and lets others write) still reads a held pack.
    std::unique_ptr<platform::OsFile> writer;
    ASSERT_EQ(Open(path, true, &writer), 0u);
    const std::wstring wide = std::filesystem::path(path).wstring();
    // FILE_SHARE_WRITE is required here. The held handle already has write access, and Windows
    // refuses a newcomer whose share mode does not allow the access that is already granted.
    HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
}

TEST_F(WindowsFileSystemTest, WritableOpenClearsReadOnlyAndKeepsOtherAttributes) {
    WriteFile(path, Bytes(4, 7));
    const std::wstring wide = std::filesystem::path(path).wstring();
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    {
        // The inner scope closes this reader before the writable open below, which would otherwise
        // end in a sharing violation.
        std::unique_ptr<platform::OsFile> reader;
        ASSERT_EQ(Open(path, false, &reader), 0u);
    }
    EXPECT_NE(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY, 0u)
        << "a read-only open changes nothing";
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(Open(path, true, &file), 0u);
    const DWORD after = GetFileAttributesW(wide.c_str());
    // A failed attribute query returns a value with every bit set, so it would fail this check
    // instead of passing for a cleared flag.
    EXPECT_EQ(after & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_NE(after & FILE_ATTRIBUTE_ARCHIVE, 0u);
    // A writable open must not truncate an existing file: the four bytes of value 7 are still
    // there.
    EXPECT_EQ(ReadFile(path), Bytes(4, 7));
}

TEST_F(WindowsFileSystemTest, WritableOpenCreatesAMissingFileReadOnlyOpenDoesNot) {
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(Open(path, true, &file), 0u);
    // Starts at -1 so that a Size that succeeds without storing anything is not mistaken for an
    // empty file.
    int64_t size = -1;
    ASSERT_EQ(file->Size(&size), 0u);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    file.reset();
    EXPECT_EQ(Open(dir.File("missing.bin"), false, &file), platform::ErrorFileNotFound());
    // The refused open must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.bin")));
}

TEST_F(WindowsFileSystemTest, OnlyDiskFilesAreOpened) {
    std::unique_ptr<platform::OsFile> file;
    EXPECT_NE(Open(dir.path(), true, &file), 0u) << "a directory";
    // Windows itself opens NUL without complaint, so this refusal has to come from the file
    // service.
    EXPECT_EQ(Open("NUL", true, &file), static_cast<uint32_t>(ERROR_BAD_FILE_TYPE)) << "a device";
    EXPECT_EQ(file, nullptr);
}

TEST_F(WindowsFileSystemTest, SlashesBlanksNonAsciiAndLongPathsNameTheSameFile) {
    // MAX_PATH is 260, so the loop adds 29 characters at a time until the directory alone has at
    // least 300, before any file name is appended.
    std::string deep = dir.path();
    while (deep.size() < MAX_PATH + 40) deep += "/a rather long directory name";
    ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::u8path(deep)));
    struct Case {
        const char* label;
        std::string slashed;
    };
    const Case cases[] = {
        {"blanks", dir.path() + "/with blanks/pack file.vrac"},
        {"non-ASCII", dir.path() + "/Caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87/\xC3\x9C.vrac"},
        {"longer than MAX_PATH", deep + "/Content.vrac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::filesystem::path native = std::filesystem::u8path(c.slashed);
        // Opening creates the file but not its parent directories. For the long case they exist
        // already and this call does nothing, which is why its result is not checked.
        std::filesystem::create_directories(native.parent_path());
        std::unique_ptr<platform::OsFile> file;
        ASSERT_EQ(Open(c.slashed, true, &file), 0u);
        // The file was just created and is empty, so it has to grow before 16 bytes of it can be
        // mapped.
        ASSERT_EQ(file->Grow(16), 0u);
        void* view = nullptr;
        ASSERT_EQ(file->Map(0, 16, true, &view), 0u);
        std::memcpy(view, "0123456789abcdef", 16);
        ASSERT_EQ(file->Flush(view, 16), 0u);
        ASSERT_EQ(file->Unmap(view, 16), 0u);
        // The writer must be closed first, or the read-only open below would be refused.
        file.reset();

        // The same file by its backslashed name.
        std::string backslashed = c.slashed;
        // Going byte by byte is fine for UTF-8: the byte of a slash does not occur inside a
        // multi-byte character.
        for (char& unit : backslashed) {
            if (unit == '/') unit = '\\';
        }
        ASSERT_EQ(Open(backslashed, false, &file), 0u);
        char bytes[16];
        ASSERT_EQ(file->ReadAt(0, bytes, sizeof bytes), 0u);
        EXPECT_EQ(std::string(bytes, 16), "0123456789abcdef");
        EXPECT_EQ(std::filesystem::file_size(native), 16u);
    }
}

TEST_F(WindowsFileSystemTest, GrowMapFlushAndTruncateOnceTheViewsAreGone) {
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(Open(path, true, &file), 0u);
    const auto granularity = static_cast<int64_t>(fs.PageSize());
    // The extra 100 bytes put the end of the file in a second granule. With a granularity of 65536
    // the size is 65636, and the tail view covers offsets 65536 to 65635.
    ASSERT_EQ(file->Grow(granularity + 100), 0u);
    int64_t size = 0;
    ASSERT_EQ(file->Size(&size), 0u);
    EXPECT_EQ(size, granularity + 100);

    void* head = nullptr;
    void* tail = nullptr;
    ASSERT_EQ(file->Map(0, 16, true, &head), 0u);
    ASSERT_EQ(file->Map(granularity, 100, true, &tail), 0u);
    EXPECT_EQ(static_cast<const unsigned char*>(tail)[99], 0u) << "grown bytes read as zero";
    // One byte more than the file holds from that offset. This call and the next pass tail again,
    // so a failed Map must leave the pointer alone: the memset below still writes through it.
    EXPECT_NE(file->Map(granularity, 101, false, &tail), 0u) << "past the end";
    EXPECT_NE(file->Map(100, 16, false, &tail), 0u) << "an unaligned offset";
    std::memset(tail, 0x5A, 100);
    // The flushed range lies inside the view and starts off any page boundary, so Flush must
    // accept more than the exact start and length of a view.
    ASSERT_EQ(file->Flush(static_cast<char*>(tail) + 10, 50), 0u);

    // Growing again keeps the old views' bytes and their addresses valid.
    ASSERT_EQ(file->Grow(2 * granularity), 0u);
    EXPECT_EQ(static_cast<const unsigned char*>(tail)[0], 0x5Au);

    // A mapped file cannot be cut: the storage releases every view first.
    EXPECT_EQ(file->Truncate(granularity + 50), static_cast<uint32_t>(ERROR_USER_MAPPED_FILE));
    // Both views have to go before the cut; one left open would be enough for Windows to refuse
    // it.
    ASSERT_EQ(file->Unmap(head, 16), 0u);
    ASSERT_EQ(file->Unmap(tail, 100), 0u);
    ASSERT_EQ(file->Truncate(granularity + 50), 0u);
    ASSERT_EQ(file->Size(&size), 0u);
    EXPECT_EQ(size, granularity + 50);
    ASSERT_EQ(file->Map(granularity, 50, false, &tail), 0u) << "a new mapping of the new length";
    // Byte 49 is the last one kept by the cut, and it still holds the value set through the
    // earlier view.
    EXPECT_EQ(static_cast<const unsigned char*>(tail)[49], 0x5Au);
    ASSERT_EQ(file->Unmap(tail, 50), 0u);
    file.reset();
    EXPECT_EQ(ReadFile(path).size(), static_cast<size_t>(granularity + 50));
}

TEST_F(WindowsFileSystemTest, AFlushInTwoHalvesReachesTheFileAfterItsViewIsGone) {
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(Open(path, true, &file), 0u);
    const auto granularity = static_cast<int64_t>(fs.PageSize());
    // Two granules, so that the second view can start at an aligned offset of its own.
    ASSERT_EQ(file->Grow(2 * granularity), 0u);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(file->Map(0, 8, true, &first), 0u);
    ASSERT_EQ(file->Map(granularity, 8, true, &second), 0u);
    std::memcpy(first, "started1", 8);
    std::memcpy(second, "started2", 8);
    ASSERT_EQ(file->StartFlush(first, 8), 0u);
    ASSERT_EQ(file->StartFlush(second, 8), 0u);
    // The first view goes between the two halves of the flush and the second only after
    // FinishFlushes, so both orders are covered. FinishFlushes takes no range: one call completes
    // what both StartFlush calls began.
    ASSERT_EQ(file->Unmap(first, 8), 0u);
    ASSERT_EQ(file->FinishFlushes(), 0u);
    ASSERT_EQ(file->Unmap(second, 8), 0u);

    // Another reader of the file sees both ranges.
    const Bytes bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(2 * granularity));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "started1");
    EXPECT_EQ(std::string(bytes.begin() + granularity, bytes.begin() + granularity + 8),
              "started2");
}

TEST_F(WindowsFileSystemTest, ReadOnlyFileRefusesWritableViewsAndGrowth) {
    WriteFile(path, Bytes(100, 3));
    std::unique_ptr<platform::OsFile> file;
    ASSERT_EQ(Open(path, false, &file), 0u);
    void* view = nullptr;
    // The handle was opened without write access, so a writable view, growth and truncation must
    // each fail, while the read-only view below still works.
    EXPECT_NE(file->Map(0, 100, true, &view), 0u);
    EXPECT_NE(file->Grow(200), 0u);
    EXPECT_NE(file->Truncate(50), 0u);
    ASSERT_EQ(file->Map(0, 100, false, &view), 0u);
    EXPECT_EQ(static_cast<const unsigned char*>(view)[99], 3u);
    ASSERT_EQ(file->Unmap(view, 100), 0u);
    unsigned char byte = 0;
    // Offset 100 is the first one past the end. ReadAt reports an error there and not a short
    // read, so success means that the buffer was filled.
    EXPECT_NE(file->ReadAt(100, &byte, 1), 0u) << "a read past the end fails";
    EXPECT_EQ(ReadFile(path), Bytes(100, 3));
}

}  // namespace
