// The machine's files and mappings on POSIX: open(2) with an open-file-description lock held for
// the file's life, posix_fallocate for growth and for ranges about to be written, mmap/msync/
// munmap for views, pread for probes. Only regular files are ever opened; a FIFO or a device is
// refused without blocking. A fault on a view ends the process in order (mapping_faults.h).
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/posix/block_reservation.h"
#include "platform/posix/held_locks.h"
#include "platform/posix/mapping_faults.h"

namespace platform {

uint32_t ErrorFileNotFound() { return ENOENT; }

bool IsDiskFull(uint32_t errorCode) { return errorCode == ENOSPC || errorCode == EDQUOT; }

namespace {

uint32_t LastError() { return static_cast<uint32_t>(errno); }

// Asked of the system once: every view is aligned to it and every flush rounds down to it.
uint32_t SystemPageSize() {
    static const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// A view or read that reaches past the end of the file. mmap would accept it and deliver
// SIGBUS on first touch, so it is refused here with the code the system uses for "no such
// address".
constexpr uint32_t kPastEndOfFile = ENXIO;

// A pack is always a regular file; anything else is refused before a byte is written.
uint32_t NotRegularFileCode(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENODEV; }

class PosixFile final : public OsFile {
  public:
    PosixFile(int fd, int64_t length) : fd_(fd), length_(length) {}
    ~PosixFile() override {
        posix::ForgetHeldLock(fd_);
        close(fd_);
    }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    uint32_t Size(int64_t* size) override {
        struct stat status;
        if (fstat(fd_, &status) != 0) return LastError();
        length_ = static_cast<int64_t>(status.st_size);
        *size = length_;
        return 0;
    }

    uint32_t Grow(int64_t newSize) override {
        int64_t oldSize = 0;
        if (uint32_t error = Size(&oldSize); error != 0) return error;
        if (newSize < oldSize) return EINVAL;
        if (newSize == oldSize) return 0;
        int result = 0;
        do {
            result = posix_fallocate(fd_, static_cast<off_t>(oldSize),
                                     static_cast<off_t>(newSize - oldSize));
        } while (result == EINTR);
        uint32_t error = static_cast<uint32_t>(result);
        if (result == EOPNOTSUPP) {
            // The file system cannot reserve blocks: extend the file and write its new bytes,
            // so a full disk is an error now and not a fault when a page is first written.
            error = ftruncate(fd_, static_cast<off_t>(newSize)) == 0
                        ? posix::FillHoles(fd_, oldSize, newSize - oldSize)
                        : LastError();
        }
        if (error != 0) {
            // A failed allocation may have extended the file part of the way: put it back so
            // the caller sees the length it had.
            if (ftruncate(fd_, static_cast<off_t>(oldSize)) == 0) length_ = oldSize;
            return error;
        }
        length_ = newSize;
        return 0;
    }

    uint32_t Truncate(int64_t newSize) override {
        if (newSize < 0) return EINVAL;
        if (ftruncate(fd_, static_cast<off_t>(newSize)) != 0) return LastError();
        length_ = newSize;
        return 0;
    }

    uint32_t Reserve(int64_t offset, int64_t length) override {
        if (offset < 0 || length < 0 || length > length_ - offset) return EINVAL;
        return posix::ReserveBlocks(fd_, offset, length);
    }

    uint32_t Map(int64_t offset, size_t length, bool writable, void** address) override {
        if (offset < 0) return EINVAL;
        if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset) ||
            offset + static_cast<int64_t>(length) > length_) {
            return kPastEndOfFile;
        }
        int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
        void* view = mmap(nullptr, length, protection, MAP_SHARED, fd_, static_cast<off_t>(offset));
        if (view == MAP_FAILED) return LastError();
        posix::RecordMapping(view, length, fd_, offset);
        *address = view;
        return 0;
    }

    // No swap is set aside for the pages a write copies: the few a check writes are counted
    // by the caller, and a whole pack's worth could not be reserved anyway.
    uint32_t MapPrivate(size_t length, void** address) override {
        if (length == 0) return EINVAL;
        if (length > static_cast<uint64_t>(length_)) return kPastEndOfFile;
        void* view =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd_, 0);
        if (view == MAP_FAILED) return LastError();
        posix::RecordMapping(view, length, fd_, 0);
        *address = view;
        return 0;
    }

    // Clean pages of a private mapping are the file's own: dropped, they are read again.
    uint32_t ReleaseUnwrittenPages(void* address, size_t length) override {
        return madvise(address, length, MADV_DONTNEED) == 0 ? 0 : LastError();
    }

    uint32_t Unmap(void* address, size_t length) override {
        posix::ForgetMapping(address);
        return munmap(address, length) == 0 ? 0 : LastError();
    }

    uint32_t Flush(void* address, size_t length) override {
        const uintptr_t page = SystemPageSize();
        auto start = reinterpret_cast<uintptr_t>(address);
        uintptr_t alignedStart = start - start % page;
        size_t span = static_cast<size_t>(start - alignedStart) + length;
        return msync(reinterpret_cast<void*>(alignedStart), span, MS_SYNC) == 0 ? 0 : LastError();
    }

    // The system keeps a shared mapping's dirty pages with the file, mapped or not; writing
    // them back is asked for here and waited for, all at once, by the data sync.
    uint32_t StartFlush(void* address, size_t length) override {
        const uintptr_t page = SystemPageSize();
        auto start = reinterpret_cast<uintptr_t>(address);
        uintptr_t alignedStart = start - start % page;
        size_t span = static_cast<size_t>(start - alignedStart) + length;
        return msync(reinterpret_cast<void*>(alignedStart), span, MS_ASYNC) == 0 ? 0 : LastError();
    }

    uint32_t FinishFlushes() override { return fdatasync(fd_) == 0 ? 0 : LastError(); }

    uint32_t ReadAt(int64_t offset, void* buffer, size_t length) override {
        if (offset < 0) return EINVAL;
        auto* cursor = static_cast<char*>(buffer);
        while (length > 0) {
            ssize_t got = pread(fd_, cursor, length, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                return LastError();
            }
            if (got == 0) return kPastEndOfFile;
            cursor += got;
            offset += got;
            length -= static_cast<size_t>(got);
        }
        return 0;
    }

  private:
    int fd_;
    // The length this object last saw or set. Other writers are locked out, so it stays true
    // between calls; it lets Map refuse views past the end without a system call.
    int64_t length_;
};

// Before a writable open, an existing regular file gets its owner's write bit back, so that
// the open itself is permitted. Non-regular files are left alone: they are refused later.
void AddOwnerWriteBit(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if ((status.st_mode & S_IWUSR) != 0) return;
    chmod(path, (status.st_mode & 07777) | S_IWUSR);
}

// Others may read while we hold the file, nobody else may write: a writer takes an exclusive
// lock, a reader a shared one, so readers coexist and exclude writers and vice versa. OFD
// locks belong to the open file description, so two opens in one process conflict as well.
uint32_t LockWholeFile(int fd, bool writable) {
    struct flock lock {};
    lock.l_type = writable ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however far it grows
    while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return LastError();
    }
    return 0;
}

// Checks that the opened file is regular, makes it blocking again and locks it (unless lock is
// false). The length in *status is read under the lock, since an earlier holder may have
// changed it.
uint32_t PrepareOpenedFile(int fd, bool writable, bool lock, struct stat* status) {
    if (fstat(fd, status) != 0) return LastError();
    if (!S_ISREG(status->st_mode)) return NotRegularFileCode(status->st_mode);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return LastError();
    if (lock) {
        if (uint32_t error = LockWholeFile(fd, writable); error != 0) return error;
    }
    if (fstat(fd, status) != 0) return LastError();
    return 0;
}

class PosixFileSystem final : public FileSystem {
  public:
    uint32_t Open(const std::string& nativePath, bool writable,
                  std::unique_ptr<OsFile>* file) override {
        return OpenFile(nativePath, writable, true, file);
    }

    uint32_t OpenAlongsideWriters(const std::string& nativePath,
                                  std::unique_ptr<OsFile>* file) override {
        return OpenFile(nativePath, false, false, file);
    }

    uint32_t PageSize() override { return SystemPageSize(); }

  private:
    static uint32_t OpenFile(const std::string& nativePath, bool writable, bool lock,
                             std::unique_ptr<OsFile>* file) {
        // A path cut short at an embedded zero would name another file.
        if (nativePath.find('\0') != std::string::npos) return EINVAL;
        const char* path = nativePath.c_str();

        struct stat status;
        if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
            return NotRegularFileCode(status.st_mode);
        }
        if (writable) AddOwnerWriteBit(path);

        // O_NONBLOCK keeps the open of a FIFO that appeared since the check from waiting for
        // a peer; it is cleared again once the file is known to be regular.
        int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (writable ? (O_RDWR | O_CREAT) : O_RDONLY);
        int fd = open(path, flags, 0666);
        if (fd < 0) return LastError();

        uint32_t error = PrepareOpenedFile(fd, writable, lock, &status);
        if (error != 0) {
            close(fd);
            return error;
        }
        posix::RecordHeldLock(fd);
        *file = std::make_unique<PosixFile>(fd, static_cast<int64_t>(status.st_size));
        return 0;
    }
};

}  // namespace

FileSystem& DefaultFileSystem() {
    static PosixFileSystem fileSystem;
    return fileSystem;
}

}  // namespace platform
