/*
 * Builds the texts and fields of the storage errors. Errors with a fixed text pass a literal to
 * BasicRuntimeError, and a number they carry stays out of that text; composed ones go through
 * RuntimeError, which owns the string.
 */
#include "storage/errors.h"

#include <string>
#include <utility>

// The base text stays empty because what() is overridden to return message.
RuntimeError::RuntimeError(std::string text) : BasicRuntimeError(""), message(std::move(text)) {}

namespace File {

namespace {
std::string ComposeMapMessage(const char* step, uint32_t errorCode, uint64_t offset,
                              uint64_t size) {
    std::string text = step;
    text += ". Error Code: " + std::to_string(errorCode);
    // Printed as signed: a length of 2^63 refused by TruncateFile shows as -9223372036854775808.
    text += " Offset: " + std::to_string(static_cast<int64_t>(offset));
    text += " Size: " + std::to_string(static_cast<int64_t>(size));
    return text;
}
}  // namespace

// For a failed view, start is page-aligned: with 4096-byte pages, 100 bytes at 5000 report offset
// 4096 and size 1004.
CannotMapFile::CannotMapFile(const char* step, uint32_t errorCode, uint64_t start, uint64_t size)
    : RuntimeError(ComposeMapMessage(step, errorCode, start, size)), offset(start) {}

// The base is initialised before the members, so the text copies missingPath before path takes it
// over.
FileNotFound::FileNotFound(std::string missingPath, uint32_t code)
    : RuntimeError("File not found: " + missingPath),
      path(std::move(missingPath)),
      errorCode(code) {}

TriedToWriteReadOnly::TriedToWriteReadOnly()
    : BasicRuntimeError("A write operation was performed on a read only object") {}

InvalidPackFormat::InvalidPackFormat(uint32_t foundVersion)
    : BasicRuntimeError("An attempt was made to load a pack file with an invalid format"),
      version(foundVersion) {}

RunReclamation::RunReclamation(uint64_t at)
    : BasicRuntimeError(
          "Your pack file needs to be repaired. Please run the Trovemend.exe repair tool to fix "
          "it."),
      offset(at) {}

CorruptPackFile::CorruptPackFile()
    : BasicRuntimeError(
          "Your pack file has become corrupted and cannot be repaired. Currently the only way to "
          "fix this is to delete Content.vrac and download it again by running the client.") {}

OutOfDiskSpace::OutOfDiskSpace() : BasicRuntimeError("Not enough space on the disk") {}

ZeroByteFileMap::ZeroByteFileMap()
    : BasicRuntimeError("An attempt was made to map a zero byte file") {}

CannotWriteToDisk::CannotWriteToDisk(uint32_t code)
    : RuntimeError("The pack file could not be written to the disk (error " + std::to_string(code) +
                   "). Nothing more was written; run Trovemend again once the disk works."),
      errorCode(code) {}

// Derives from std::runtime_error directly, so a handler for BasicRuntimeError does not catch it.
CompactionFailed::CompactionFailed() : std::runtime_error("Full pack compaction failed.") {}

}  // namespace File
