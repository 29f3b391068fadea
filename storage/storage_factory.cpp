// The storage factory over a file system: CreateChunkStorage with that file system bound.
#include "storage/storage_factory.h"

#include "platform/file_system.h"

namespace storage {

ChunkStorageFactory ChunkStorageOver(platform::FileSystem* fileSystem) {
    return [fileSystem](const std::wstring& path, bool writable, const std::string& nativePath) {
        return CreateChunkStorage(path, writable, nativePath, fileSystem);
    };
}

bool IsMissingFile(const File::FileNotFound& error) {
    return error.errorCode == platform::ErrorFileNotFound();
}

}  // namespace storage
