// Files and directories made inside a directory the program holds open, one name at a time
// and never through a link: a link (on Windows, any reparse point) standing at a name is
// refused, never followed, so nothing is written outside the directory first opened, whatever
// another program plants inside it meanwhile. Every call returns 0 or the system's error code,
// as file_system.h does; none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// What stands at a name, looked at without following a link.
enum class EntryKind { Missing, File, Directory, Link, Other };

// A file this program has just created, open for writing only.
class NewFile {
  public:
    virtual ~NewFile() = default;
    // Appends length bytes.
    virtual uint32_t Write(const void* data, size_t length) = 0;
    // Closes the file; a failure is the write's that failed last. Closing twice is a no-op.
    virtual uint32_t Close() = 0;
};

class Directory {
  public:
    virtual ~Directory() = default;

    // A name is one component: not empty, no separator, neither "." nor "..". Every other
    // name is refused with the system's code for an invalid argument.
    virtual EntryKind KindOf(const std::string& name) = 0;

    // The directory at name, made when missing. A link or anything else but a directory
    // standing there is refused (KindOf tells which).
    virtual uint32_t OpenOrMakeDirectory(const std::string& name,
                                         std::unique_ptr<Directory>* directory) = 0;
    // A new directory at name, readable and writable by this user alone, for scratch files:
    // while held it may still be removed once empty (an interrupt's removal). Refused when
    // anything stands there already (IsAlreadyThere tells the code apart).
    virtual uint32_t MakePrivateDirectory(const std::string& name,
                                          std::unique_ptr<Directory>* directory) = 0;
    // A new, empty file at name, which may be removed while it is open (an interrupt removes
    // a partial file by path). Refused when anything stands there already, a link included,
    // dangling or not.
    virtual uint32_t CreateNewFile(const std::string& name, std::unique_ptr<NewFile>* file) = 0;
    // Renames from to to inside this directory. A file or a link standing at to is replaced
    // (a link itself, never what it names); a directory there makes it fail.
    virtual uint32_t Rename(const std::string& from, const std::string& to) = 0;
    // Removes the file or the link at name (the link itself, never what it names), or the
    // empty directory at name. Both use no allocation on POSIX (unlinkat alone), so they may
    // be called from an interrupt handler on an object that outlives it.
    virtual uint32_t RemoveFile(const std::string& name) noexcept = 0;
    virtual uint32_t RemoveEmptyDirectory(const std::string& name) noexcept = 0;

    // The UTF-8 path of the entry at name in this directory, for an open by path (the chunk
    // storage's) of a file this program made here.
    virtual std::string PathOf(const std::string& name) const = 0;
};

// The directory at nativePath (UTF-8), made with its parents where missing when create is
// true. The path is the user's own: links along it are followed.
uint32_t OpenDirectoryPath(const std::string& nativePath, bool create,
                           std::unique_ptr<Directory>* directory);

// The system's directory for temporary files ($TMPDIR, else /tmp; on Windows the user's
// temporary directory).
uint32_t OpenTemporaryDirectory(std::unique_ptr<Directory>* directory);

// Whether a refused creation found something already standing at the name.
bool IsAlreadyThere(uint32_t errorCode);

// The system's own words for an error code, as UTF-8.
std::string ErrorText(uint32_t errorCode);

}  // namespace platform
