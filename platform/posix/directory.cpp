// Directories and new files on POSIX, each reached from an open directory descriptor by one
// name: mkdirat and openat with O_NOFOLLOW|O_DIRECTORY for directories, O_CREAT|O_EXCL|
// O_NOFOLLOW for files, renameat and unlinkat inside the one directory. A link at a name makes
// the open fail (ELOOP or ENOTDIR) instead of being followed.
#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

uint32_t LastError() { return static_cast<uint32_t>(errno); }

// Gate for the methods that hand a name to the system: one path component only. A slash would let
// the call walk through other directories, where O_NOFOLLOW guards just the last step, and c_str()
// would cut "a\0b" down to "a".
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Owns its descriptor; copying is barred because two owners would close the same number twice.
class PosixNewFile final : public NewFile {
  public:
    explicit PosixNewFile(int fd) : fd_(fd) {}
    ~PosixNewFile() override { Close(); }
    PosixNewFile(const PosixNewFile&) = delete;
    PosixNewFile& operator=(const PosixNewFile&) = delete;

    // Loops because write may take less than asked: of 10 bytes with 4 taken, the next call starts
    // at byte 4 with 6 left. After an error the bytes already taken stay in the file. Once closed,
    // it returns EBADF.
    uint32_t Write(const void* data, size_t length) override {
        if (fd_ < 0) return EBADF;
        const auto* cursor = static_cast<const char*>(data);
        while (length > 0) {
            const ssize_t put = write(fd_, cursor, length);
            if (put < 0) {
                if (errno == EINTR) continue;
                return LastError();
            }
            cursor += put;
            length -= static_cast<size_t>(put);
        }
        return 0;
    }

    uint32_t Close() override {
        if (fd_ < 0) return 0;
        const int fd = fd_;
        // Cleared before close, so a second Close or the destructor does nothing, even if this
        // close fails; the number may by then belong to another file. The destructor drops the
        // error, so a caller that needs it calls Close itself.
        fd_ = -1;
        return close(fd) == 0 ? 0 : LastError();
    }

  private:
    int fd_;
};

class PosixDirectory final : public Directory {
  public:
    // Takes over fd and closes it in the destructor. The path only serves PathOf; the operations
    // here go through the descriptor.
    PosixDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PosixDirectory() override { close(fd_); }
    PosixDirectory(const PosixDirectory&) = delete;
    PosixDirectory& operator=(const PosixDirectory&) = delete;

    EntryKind KindOf(const std::string& name) override {
        if (!ValidName(name)) return EntryKind::Other;
        struct stat status;
        // Describes a link itself, not its target; otherwise the S_ISLNK test below could never
        // match.
        if (fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
        }
        if (S_ISLNK(status.st_mode)) return EntryKind::Link;
        if (S_ISDIR(status.st_mode)) return EntryKind::Directory;
        if (S_ISREG(status.st_mode)) return EntryKind::File;
        return EntryKind::Other;
    }

    uint32_t OpenOrMakeDirectory(const std::string& name,
                                 std::unique_ptr<Directory>* directory) override {
        if (!ValidName(name)) return EINVAL;
        // EEXIST is accepted whatever holds the name; OpenChild then refuses a file or a link.
        if (mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return LastError();
        return OpenChild(name, directory);
    }

    uint32_t MakePrivateDirectory(const std::string& name,
                                  std::unique_ptr<Directory>* directory) override {
        if (!ValidName(name)) return EINVAL;
        // Here EEXIST is an error, so a directory that was already there is never adopted. If the
        // open afterwards fails, the new directory stays.
        if (mkdirat(fd_, name.c_str(), 0700) != 0) return LastError();
        return OpenChild(name, directory);
    }

    uint32_t CreateNewFile(const std::string& name, std::unique_ptr<NewFile>* file) override {
        if (!ValidName(name)) return EINVAL;
        // With O_EXCL a taken name fails with EEXIST, even when it is a dangling link.
        const int fd =
            openat(fd_, name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) return LastError();
        *file = std::make_unique<PosixNewFile>(fd);
        return 0;
    }

    uint32_t Rename(const std::string& from, const std::string& to) override {
        if (!ValidName(from) || !ValidName(to)) return EINVAL;
        // An existing file at the target name is replaced in one step.
        return renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : LastError();
    }

    uint32_t RemoveFile(const std::string& name) noexcept override {
        if (!ValidName(name)) return EINVAL;
        return unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : LastError();
    }

    uint32_t RemoveEmptyDirectory(const std::string& name) noexcept override {
        if (!ValidName(name)) return EINVAL;
        // Acts as rmdir: a directory that still has entries is refused.
        return unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : LastError();
    }

    std::string PathOf(const std::string& name) const override {
        // The root already ends in a slash: "/" gives "/a", "/tmp" gives "/tmp/a".
        return path_ == "/" ? path_ + name : path_ + "/" + name;
    }

  private:
    uint32_t OpenChild(const std::string& name, std::unique_ptr<Directory>* directory) {
        const int fd =
            openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return LastError();
        *directory = std::make_unique<PosixDirectory>(fd, PathOf(name));
        return 0;
    }

    int fd_;
    std::string path_;
};

}  // namespace

// Unlike OpenChild, this follows links in the path, the last component included.
uint32_t OpenDirectoryPath(const std::string& nativePath, bool create,
                           std::unique_ptr<Directory>* directory) {
    if (nativePath.empty() || nativePath.find('\0') != std::string::npos) return EINVAL;
    if (create) {
        std::error_code error;
        std::filesystem::create_directories(nativePath, error);
        // A failure shows in the open below, with the system's code.
    }
    const int fd = open(nativePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return LastError();
    // Trailing slashes go, so "/tmp//" becomes "/tmp"; a lone "/" stays, as PathOf expects.
    std::string path = nativePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    *directory = std::make_unique<PosixDirectory>(fd, std::move(path));
    return 0;
}

uint32_t OpenTemporaryDirectory(std::unique_ptr<Directory>* directory) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::temp_directory_path(error);
    if (error) return static_cast<uint32_t>(error.value());
    return OpenDirectoryPath(path.string(), false, directory);
}

bool IsAlreadyThere(uint32_t errorCode) { return errorCode == EEXIST; }

std::string ErrorText(uint32_t errorCode) {
    return std::generic_category().message(static_cast<int>(errorCode));
}

}  // namespace platform
