// The operating system's files and memory mappings, as the chunk storage needs them.
// Every call returns a system error code (0 on success) instead of throwing, so that the
// storage above decides which error type a failure becomes. No OS type leaks through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// System error codes the layers above must recognise. Their values are the platform's own.
uint32_t ErrorFileNotFound();  // the file does not exist
bool IsDiskFull(uint32_t errorCode);

// How a fault on a view ends the process: the exit code, and the whole lines (line end
// included) for a file another program shortened and for a page the system could not supply.
// By default 1 and lines that speak of a repair; a program that only reads packs sets its own
// before its first view. The texts are kept by address: pass string literals.
void SetViewFaultEnding(int exitCode, const char* shortenedLine, const char* failedLine);

// One open file, locked against other writers for as long as the object lives.
class OsFile {
  public:
    virtual ~OsFile() = default;

    // Stores the file's current length in *size.
    virtual uint32_t Size(int64_t* size) = 0;

    // Extends the file to newSize bytes with real, zero-filled blocks, so that a full disk is
    // reported here and never later when a page of a mapping is first written.
    // REQUIRES: newSize >= the current length.
    virtual uint32_t Grow(int64_t newSize) = 0;

    // Sets the file's length to newSize (shorter or longer).
    virtual uint32_t Truncate(int64_t newSize) = 0;

    // Gives every byte of [offset, offset + length) real blocks, keeping the file's length and
    // every byte in it, so that a later write through a writable mapping of the range cannot
    // fault for want of space (a pack may hold holes). On a full disk returns the system's
    // full-disk code with the file's length and bytes unchanged.
    // REQUIRES: the range lies within the file.
    virtual uint32_t Reserve(int64_t offset, int64_t length) = 0;

    // Maps length bytes at offset, which must be a multiple of PageSize(). On success stores
    // the view's start in *address. A view must not reach past the end of the file. Should an
    // access to the view fault later (another program shortened the file behind the lock, or
    // the system could not supply a page), the process ends with a fatal-error line on the
    // error stream and exit code 1 (or what SetViewFaultEnding chose), never by the signal.
    virtual uint32_t Map(int64_t offset, size_t length, bool writable, void** address) = 0;

    // Maps the first length bytes of the file copy-on-write: the view reads the file's bytes,
    // and what is stored into it stays in this process's memory and never reaches the file
    // (the file may be open for reading only). Pages not yet written may show what another
    // program writes to the file meanwhile. A fault ends the process as for Map. Unmapped by
    // Unmap. A file system without such views returns a non-zero code, and the caller does
    // without.
    virtual uint32_t MapPrivate(size_t length, void** address) {
        (void)length;
        (void)address;
        return kNoPrivateViews;
    }
    static constexpr uint32_t kNoPrivateViews = 0xFFFFFFFFu;
    // Lets the system take back the memory of length bytes at address (page-aligned), inside a
    // MapPrivate view, none of which has been written: they show the file's bytes again when
    // next touched. Never for a written page, whose bytes would be lost.
    virtual uint32_t ReleaseUnwrittenPages(void* address, size_t length) {
        (void)address;
        (void)length;
        return 0;
    }

    // Unmaps a view made by Map or MapPrivate with the same start and length.
    virtual uint32_t Unmap(void* address, size_t length) = 0;

    // Writes length bytes of a view, starting at address, back to the file and waits until
    // they have reached it. address need not be page-aligned.
    virtual uint32_t Flush(void* address, size_t length) = 0;

    // A flush in two halves, so that one wait covers many ranges: StartFlush begins writing
    // length bytes of a view back and returns without waiting; FinishFlushes waits until every
    // range started since the last FinishFlushes has reached the file, even a range whose view
    // has been unmapped since. A file that cannot split the two does the whole flush at start.
    // A failure of any of the three may leave the disk without the pages it covered, which the
    // system may no longer hold as unwritten either, so that a later call that succeeds proves
    // nothing about them: the caller stops writing at the first failure.
    virtual uint32_t StartFlush(void* address, size_t length) { return Flush(address, length); }
    virtual uint32_t FinishFlushes() { return 0; }

    // Reads length bytes at offset into buffer without a mapping (a positioned read).
    // Reading past the end of the file is a failure.
    virtual uint32_t ReadAt(int64_t offset, void* buffer, size_t length) = 0;
};

// Where files come from. Tests put a fault-injecting implementation in its place.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Opens the file at nativePath (the path's exact bytes). Read-only mode opens an existing
    // file only; writable mode first gives the owner write permission on an existing file,
    // creates a missing file empty and takes an exclusive writer's lock, so a second writer
    // is refused at once with the system's code.
    virtual uint32_t Open(const std::string& nativePath, bool writable,
                          std::unique_ptr<OsFile>* file) = 0;

    // Opens an existing file for reading only without taking any lock, so that a file another
    // program holds open for writing can still be read (that writer may change it meanwhile:
    // the reader must expect anything). This open never keeps a writer out. Systems that
    // cannot open a file beside its writer fall back to the read-only Open.
    virtual uint32_t OpenAlongsideWriters(const std::string& nativePath,
                                          std::unique_ptr<OsFile>* file) {
        return Open(nativePath, false, file);
    }

    // Opens, as Open does, a file of this program's own that an interrupt may remove while it
    // is open (a scratch copy, never a pack of the user's). On Windows others may then delete
    // it, so that the removal by path takes effect: the name goes at once or, where the system
    // keeps it while handles or views remain, when the process ends. Elsewhere an open file is
    // always removable and this is Open.
    virtual uint32_t OpenRemovable(const std::string& nativePath, bool writable,
                                   std::unique_ptr<OsFile>* file) {
        return Open(nativePath, writable, file);
    }

    // The alignment that every view's offset must have.
    virtual uint32_t PageSize() = 0;
};

// The file system of the machine the program runs on.
FileSystem& DefaultFileSystem();

}  // namespace platform
