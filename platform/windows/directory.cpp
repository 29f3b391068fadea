// Directories and new files on Windows, each reached by one name from a directory this program
// holds open. The system takes only whole paths here, so every directory along the way stays
// open without sharing deletion: while it is held, nobody can rename, remove or replace it, and
// its path keeps naming it. A directory is opened with FILE_FLAG_OPEN_REPARSE_POINT and refused
// when it is a reparse point (a link or a junction); a file is created with CREATE_NEW, which
// fails on anything standing at its name, a link included, and checked the same way. What this
// program makes new (a private directory, a new file) shares deletion, so that an interrupt's
// removal by path can take effect while it is held.
#include "platform/directory.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/windows/wide_text.h"

namespace platform {

namespace {

uint32_t LastError() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<uint32_t>(error) : ERROR_GEN_FAILURE;
}

bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// Whether the open handle is a reparse point, or (when directory is set) no directory.
uint32_t CheckOpened(HANDLE handle, bool directory) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return LastError();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return ERROR_CANT_RESOLVE_FILENAME;  // a link is never followed
    }
    const bool isDirectory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isDirectory != directory) return directory ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
    return 0;
}

class WindowsNewFile final : public NewFile {
  public:
    explicit WindowsNewFile(HANDLE file) : file_(file) {}
    ~WindowsNewFile() override { Close(); }
    WindowsNewFile(const WindowsNewFile&) = delete;
    WindowsNewFile& operator=(const WindowsNewFile&) = delete;

    uint32_t Write(const void* data, size_t length) override {
        if (file_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
        const auto* cursor = static_cast<const char*>(data);
        while (length > 0) {
            const DWORD piece = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
            DWORD written = 0;
            if (!WriteFile(file_, cursor, piece, &written, nullptr)) return LastError();
            cursor += written;
            length -= written;
        }
        return 0;
    }

    uint32_t Close() override {
        if (file_ == INVALID_HANDLE_VALUE) return 0;
        const HANDLE file = file_;
        file_ = INVALID_HANDLE_VALUE;
        return CloseHandle(file) ? 0 : LastError();
    }

  private:
    HANDLE file_;
};

// Opens the directory at path, held against renaming and deletion unless removable, refusing
// a reparse point.
uint32_t OpenHeldDirectory(const std::string& path, bool removable, HANDLE* handle) {
    std::wstring wide;
    if (uint32_t error = windows::SystemPath(path, &wide); error != 0) return error;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (removable ? FILE_SHARE_DELETE : 0);
    const HANDLE opened = CreateFileW(
        wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, share, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return LastError();
    if (uint32_t error = CheckOpened(opened, true); error != 0) {
        CloseHandle(opened);
        return error;
    }
    *handle = opened;
    return 0;
}

class WindowsDirectory final : public Directory {
  public:
    WindowsDirectory(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    ~WindowsDirectory() override { CloseHandle(handle_); }
    WindowsDirectory(const WindowsDirectory&) = delete;
    WindowsDirectory& operator=(const WindowsDirectory&) = delete;

    EntryKind KindOf(const std::string& name) override {
        std::wstring wide;
        if (!ValidName(name) || windows::SystemPath(PathOf(name), &wide) != 0) {
            return EntryKind::Other;
        }
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                       ? EntryKind::Missing
                       : EntryKind::Other;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
        if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
        return EntryKind::File;
    }

    uint32_t OpenOrMakeDirectory(const std::string& name,
                                 std::unique_ptr<Directory>* directory) override {
        return MakeAndOpen(name, false, directory);
    }

    uint32_t MakePrivateDirectory(const std::string& name,
                                  std::unique_ptr<Directory>* directory) override {
        // A directory made in the user's own temporary directory inherits its access, which
        // is the user's alone. It is scratch space, removed on an interrupt: held, it still
        // lets itself be removed once empty.
        return MakeAndOpen(name, true, directory);
    }

    uint32_t CreateNewFile(const std::string& name, std::unique_ptr<NewFile>* file) override {
        std::wstring wide;
        if (!ValidName(name)) return ERROR_INVALID_NAME;
        if (uint32_t error = windows::SystemPath(PathOf(name), &wide); error != 0) return error;
        // Nobody else reads or writes a file while it is being made; an interrupt may remove
        // it (a partial file, a scratch copy), which marks it to go when the handle does.
        const HANDLE created = CreateFileW(
            wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (created == INVALID_HANDLE_VALUE) return LastError();
        if (uint32_t error = CheckOpened(created, false); error != 0) {
            CloseHandle(created);
            return error;
        }
        *file = std::make_unique<WindowsNewFile>(created);
        return 0;
    }

    uint32_t Rename(const std::string& from, const std::string& to) override {
        std::wstring wideFrom;
        std::wstring wideTo;
        if (!ValidName(from) || !ValidName(to)) return ERROR_INVALID_NAME;
        if (uint32_t error = windows::SystemPath(PathOf(from), &wideFrom); error != 0) {
            return error;
        }
        if (uint32_t error = windows::SystemPath(PathOf(to), &wideTo); error != 0) return error;
        return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING)
                   ? 0
                   : LastError();
    }

    uint32_t RemoveFile(const std::string& name) noexcept override { return Remove(name, false); }

    uint32_t RemoveEmptyDirectory(const std::string& name) noexcept override {
        return Remove(name, true);
    }

    std::string PathOf(const std::string& name) const override { return path_ + "\\" + name; }

  private:
    // A directory that must be new is the program's own scratch space (MakePrivateDirectory),
    // which stays removable while held; any other is held against renaming and removal.
    uint32_t MakeAndOpen(const std::string& name, bool mustBeNew,
                         std::unique_ptr<Directory>* directory) {
        std::wstring wide;
        if (!ValidName(name)) return ERROR_INVALID_NAME;
        if (uint32_t error = windows::SystemPath(PathOf(name), &wide); error != 0) return error;
        if (!CreateDirectoryW(wide.c_str(), nullptr)) {
            const uint32_t error = LastError();
            if (mustBeNew || error != ERROR_ALREADY_EXISTS) return error;
        }
        HANDLE handle = INVALID_HANDLE_VALUE;
        if (uint32_t error = OpenHeldDirectory(PathOf(name), mustBeNew, &handle); error != 0) {
            return error;
        }
        *directory = std::make_unique<WindowsDirectory>(handle, PathOf(name));
        return 0;
    }

    uint32_t Remove(const std::string& name, bool directory) noexcept {
        try {
            std::wstring wide;
            if (!ValidName(name)) return ERROR_INVALID_NAME;
            if (uint32_t error = windows::SystemPath(PathOf(name), &wide); error != 0) {
                return error;
            }
            const BOOL removed =
                directory ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
            return removed ? 0 : LastError();
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }

    HANDLE handle_;
    std::string path_;
};

}  // namespace

uint32_t OpenDirectoryPath(const std::string& nativePath, bool create,
                           std::unique_ptr<Directory>* directory) {
    if (nativePath.empty()) return ERROR_PATH_NOT_FOUND;
    std::wstring wide;
    if (uint32_t error = windows::SystemPath(nativePath, &wide); error != 0) return error;
    if (create) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(wide), error);
        // A failure shows in the open below, with the system's code.
    }
    // The user's own path may pass through links; only what lies below it is held to none.
    const HANDLE handle =
        CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        return ERROR_DIRECTORY;
    }
    std::string path = nativePath;
    for (char& unit : path) {
        if (unit == '/') unit = '\\';
    }
    while (path.size() > 1 && path.back() == '\\') path.pop_back();
    *directory = std::make_unique<WindowsDirectory>(handle, std::move(path));
    return 0;
}

uint32_t OpenTemporaryDirectory(std::unique_ptr<Directory>* directory) {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return LastError();
    std::string path;
    if (uint32_t error = windows::Utf16ToUtf8(std::wstring_view(buffer, length), true, &path);
        error != 0) {
        return error;
    }
    return OpenDirectoryPath(path, false, directory);
}

bool IsAlreadyThere(uint32_t errorCode) {
    return errorCode == ERROR_ALREADY_EXISTS || errorCode == ERROR_FILE_EXISTS;
}

std::string ErrorText(uint32_t errorCode) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, errorCode, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string utf8;
    if (length != 0 && text != nullptr) {
        std::wstring_view view(text, length);
        while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' ||
                                 view.back() == L' ' || view.back() == L'.')) {
            view.remove_suffix(1);
        }
        windows::Utf16ToUtf8(view, false, &utf8);
    }
    if (text != nullptr) LocalFree(text);
    return utf8.empty() ? "error " + std::to_string(errorCode) : utf8;
}

}  // namespace platform
