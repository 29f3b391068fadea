// The machine's files and mappings on Windows: CreateFileW with others allowed to read and
// nobody else to write, one file-mapping object at a time (made again after the file's length
// changes), MapViewOfFile/UnmapViewOfFile for views and FlushViewOfFile followed by
// FlushFileBuffers for a write that must have reached the file. Only disk files are opened; a
// device, a pipe or a directory is refused. A fault on a view ends the process in order
// (mapping_faults.h).
#include "platform/file_system.h"

#include <windows.h>

#include <cstdint>
#include <limits>

#include "platform/windows/mapping_faults.h"
#include "platform/windows/wide_text.h"

namespace platform {

uint32_t ErrorFileNotFound() { return ERROR_FILE_NOT_FOUND; }

bool IsDiskFull(uint32_t errorCode) {
    return errorCode == ERROR_DISK_FULL || errorCode == ERROR_HANDLE_DISK_FULL;
}

namespace {

uint32_t LastError() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<uint32_t>(error) : ERROR_GEN_FAILURE;
}

// Asked of the system once: every view's offset is a multiple of it.
uint32_t AllocationGranularity() {
    static const uint32_t granularity = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<uint32_t>(info.dwAllocationGranularity);
    }();
    return granularity;
}

DWORD High(int64_t value) { return static_cast<DWORD>(static_cast<uint64_t>(value) >> 32); }
DWORD Low(int64_t value) { return static_cast<DWORD>(static_cast<uint64_t>(value) & 0xFFFFFFFFu); }

class WindowsFile final : public OsFile {
  public:
    WindowsFile(HANDLE file, bool writable, int64_t length)
        : file_(file), writable_(writable), length_(length) {}
    ~WindowsFile() override {
        CloseMapping();
        CloseHandle(file_);
    }
    WindowsFile(const WindowsFile&) = delete;
    WindowsFile& operator=(const WindowsFile&) = delete;

    uint32_t Size(int64_t* size) override {
        LARGE_INTEGER value;
        if (!GetFileSizeEx(file_, &value)) return LastError();
        length_ = static_cast<int64_t>(value.QuadPart);
        *size = length_;
        return 0;
    }

    // A mapping object larger than the file grows the file to its size, with real clusters and
    // zeros, and reports a full disk as it does so. Views of the old object stay valid.
    uint32_t Grow(int64_t newSize) override {
        int64_t oldSize = 0;
        if (uint32_t error = Size(&oldSize); error != 0) return error;
        if (newSize < oldSize || !writable_) return ERROR_INVALID_PARAMETER;
        if (newSize == oldSize) return 0;
        HANDLE mapping = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, High(newSize),
                                            Low(newSize), nullptr);
        if (mapping == nullptr) {
            const uint32_t error = LastError();
            int64_t ignored = 0;
            Size(&ignored);
            return error;
        }
        CloseMapping();
        mapping_ = mapping;
        mappingSize_ = newSize;
        length_ = newSize;
        return 0;
    }

    // The end of a file cannot move while a mapping object of it is open, so the object goes
    // first; a view still mapped makes the call fail with the system's code (the storage unmaps
    // every view before it truncates).
    uint32_t Truncate(int64_t newSize) override {
        if (newSize < 0 || !writable_) return ERROR_INVALID_PARAMETER;
        CloseMapping();
        LARGE_INTEGER position;
        position.QuadPart = newSize;
        if (!SetFilePointerEx(file_, position, nullptr, FILE_BEGIN)) return LastError();
        if (!SetEndOfFile(file_)) return LastError();
        length_ = newSize;
        return 0;
    }

    // A file that is not sparse has real clusters behind every byte of its length, so a write
    // through a mapping cannot meet a full disk. A sparse one is made whole first: the system
    // then allocates its holes, or reports that it cannot.
    uint32_t Reserve(int64_t offset, int64_t length) override {
        if (offset < 0 || length < 0 || length > length_ - offset) return ERROR_INVALID_PARAMETER;
        if (length == 0) return 0;
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(file_, &information)) return LastError();
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0) return 0;
        FILE_SET_SPARSE_BUFFER sparse{};
        sparse.SetSparse = FALSE;
        DWORD returned = 0;
        if (!DeviceIoControl(file_, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &returned,
                             nullptr)) {
            return LastError();
        }
        return 0;
    }

    uint32_t Map(int64_t offset, size_t length, bool writable, void** address) override {
        if (offset < 0 || offset % AllocationGranularity() != 0) return ERROR_INVALID_PARAMETER;
        if (writable && !writable_) return ERROR_ACCESS_DENIED;
        if (length == 0 ||
            length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset) ||
            offset + static_cast<int64_t>(length) > length_) {
            return ERROR_HANDLE_EOF;
        }
        if (uint32_t error = EnsureMapping(); error != 0) return error;
        void* view = MapViewOfFile(mapping_, writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                                   High(offset), Low(offset), length);
        if (view == nullptr) return LastError();
        windows::RecordMapping(view, length);
        *address = view;
        return 0;
    }

    // A copy-on-write view may be cut from a read-only mapping object.
    uint32_t MapPrivate(size_t length, void** address) override {
        if (length == 0 || length > static_cast<uint64_t>(length_)) return ERROR_HANDLE_EOF;
        if (uint32_t error = EnsureMapping(); error != 0) return error;
        void* view = MapViewOfFile(mapping_, FILE_MAP_COPY, 0, 0, length);
        if (view == nullptr) return LastError();
        windows::RecordMapping(view, length);
        *address = view;
        return 0;
    }

    // Unlocking pages that are not locked takes them out of the working set; none is lost.
    uint32_t ReleaseUnwrittenPages(void* address, size_t length) override {
        VirtualUnlock(address, length);
        return 0;
    }

    uint32_t Unmap(void* address, size_t /*length*/) override {
        windows::ForgetMapping(address);
        return UnmapViewOfFile(address) ? 0 : LastError();
    }

    // FlushViewOfFile hands the pages to the system's writer; FlushFileBuffers waits until
    // they, and the file's own records, are on the disk.
    uint32_t Flush(void* address, size_t length) override {
        if (length == 0) return 0;
        if (!FlushViewOfFile(address, length)) return LastError();
        if (writable_ && !FlushFileBuffers(file_)) return LastError();
        return 0;
    }

    // The two halves of Flush: the pages go to the system's writer at once, and one wait for
    // the file covers every range handed over since, whether or not its view is still mapped.
    uint32_t StartFlush(void* address, size_t length) override {
        if (length == 0) return 0;
        return FlushViewOfFile(address, length) ? 0 : LastError();
    }

    uint32_t FinishFlushes() override {
        if (!writable_) return 0;
        return FlushFileBuffers(file_) ? 0 : LastError();
    }

    uint32_t ReadAt(int64_t offset, void* buffer, size_t length) override {
        if (offset < 0) return ERROR_INVALID_PARAMETER;
        auto* cursor = static_cast<char*>(buffer);
        while (length > 0) {
            const DWORD ask = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
            OVERLAPPED at{};
            at.Offset = Low(offset);
            at.OffsetHigh = High(offset);
            DWORD got = 0;
            if (!ReadFile(file_, cursor, ask, &got, &at)) {
                const DWORD error = GetLastError();
                return error == ERROR_HANDLE_EOF ? ERROR_HANDLE_EOF : LastError();
            }
            if (got == 0) return ERROR_HANDLE_EOF;
            cursor += got;
            offset += got;
            length -= got;
        }
        return 0;
    }

  private:
    // The mapping object covers the file as it is now; it is made on the first view after the
    // length changed. An empty file has none (the system refuses to map zero bytes).
    uint32_t EnsureMapping() {
        if (mapping_ != nullptr && mappingSize_ == length_) return 0;
        CloseMapping();
        mapping_ = CreateFileMappingW(file_, nullptr, writable_ ? PAGE_READWRITE : PAGE_READONLY, 0,
                                      0, nullptr);
        if (mapping_ == nullptr) return LastError();
        mappingSize_ = length_;
        return 0;
    }

    void CloseMapping() {
        if (mapping_ != nullptr) CloseHandle(mapping_);
        mapping_ = nullptr;
        mappingSize_ = -1;
    }

    HANDLE file_;
    bool writable_;
    // The length this object last saw or set; nobody else may write, so it stays true between
    // calls and lets Map refuse a view past the end without asking the system.
    int64_t length_;
    HANDLE mapping_ = nullptr;
    int64_t mappingSize_ = -1;
};

// Before a writable open, an existing file loses its read-only attribute and keeps the others.
void ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
    DWORD kept = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(path.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
}

class WindowsFileSystem final : public FileSystem {
  public:
    // Others may read while we hold the file; nobody else may write or delete it. A second
    // writer is refused at once with ERROR_SHARING_VIOLATION.
    uint32_t Open(const std::string& nativePath, bool writable,
                  std::unique_ptr<OsFile>* file) override {
        return OpenFile(nativePath, writable, FILE_SHARE_READ, file);
    }

    // Sharing writing as well lets the open succeed while a writer holds the file (whose own
    // share mode lets others read), and never keeps a later writer out.
    uint32_t OpenAlongsideWriters(const std::string& nativePath,
                                  std::unique_ptr<OsFile>* file) override {
        return OpenFile(nativePath, false, FILE_SHARE_READ | FILE_SHARE_WRITE, file);
    }

    // Deletion shared as well, for the program's own scratch files alone: an interrupt's
    // removal then marks the file, which goes once its last handle and view do.
    uint32_t OpenRemovable(const std::string& nativePath, bool writable,
                           std::unique_ptr<OsFile>* file) override {
        return OpenFile(nativePath, writable, FILE_SHARE_READ | FILE_SHARE_DELETE, file);
    }

    uint32_t PageSize() override { return AllocationGranularity(); }

  private:
    static uint32_t OpenFile(const std::string& nativePath, bool writable, DWORD share,
                             std::unique_ptr<OsFile>* file) {
        std::wstring path;
        if (uint32_t error = windows::SystemPath(nativePath, &path); error != 0) return error;
        if (writable) ClearReadOnly(path);

        const DWORD access = writable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
        const DWORD disposition = writable ? OPEN_ALWAYS : OPEN_EXISTING;
        HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();

        // A pack is always a file on a disk; a console, a pipe or a device is never one.
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            CloseHandle(handle);
            return ERROR_BAD_FILE_TYPE;
        }
        LARGE_INTEGER size;
        if (!GetFileSizeEx(handle, &size)) {
            const uint32_t error = LastError();
            CloseHandle(handle);
            return error;
        }
        *file =
            std::make_unique<WindowsFile>(handle, writable, static_cast<int64_t>(size.QuadPart));
        return 0;
    }
};

}  // namespace

FileSystem& DefaultFileSystem() {
    static WindowsFileSystem fileSystem;
    return fileSystem;
}

}  // namespace platform
