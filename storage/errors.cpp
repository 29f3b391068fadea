#include "storage/errors.h"

#include <utility>

RuntimeError::RuntimeError(std::string text) : BasicRuntimeError(""), message(std::move(text)) {}

namespace File {

namespace {
std::string ComposeMapMessage(const char* step, uint32_t errorCode, uint64_t offset,
                              uint64_t size) {
    std::string text = step;
    text += ". Error Code: " + std::to_string(errorCode);
    text += " Offset: " + std::to_string(static_cast<int64_t>(offset));
    text += " Size: " + std::to_string(static_cast<int64_t>(size));
    return text;
}
}  // namespace

CannotMapFile::CannotMapFile(const char* step, uint32_t errorCode, uint64_t offset_, uint64_t size)
    : RuntimeError(ComposeMapMessage(step, errorCode, offset_, size)), offset(offset_) {}

FileNotFound::FileNotFound(std::string path_, uint32_t errorCode_)
    : RuntimeError("File not found: " + path_), path(std::move(path_)), errorCode(errorCode_) {}

TriedToWriteReadOnly::TriedToWriteReadOnly()
    : BasicRuntimeError("A write operation was performed on a read only object") {}

InvalidPackFormat::InvalidPackFormat(uint32_t version_)
    : BasicRuntimeError("An attempt was made to load a pack file with an invalid format"),
      version(version_) {}

RunReclamation::RunReclamation(uint64_t offset_)
    : BasicRuntimeError(
          "Your pack file needs to be repaired. Please run the Trovemend.exe repair tool to fix "
          "it."),
      offset(offset_) {}

CorruptPackFile::CorruptPackFile()
    : BasicRuntimeError(
          "Your pack file has become corrupted and cannot be repaired. Currently the only way to "
          "fix this is to delete Content.vrac and download it again by running the client.") {}

OutOfDiskSpace::OutOfDiskSpace() : BasicRuntimeError("Not enough space on the disk") {}

ZeroByteFileMap::ZeroByteFileMap()
    : BasicRuntimeError("An attempt was made to map a zero byte file") {}

}  // namespace File
