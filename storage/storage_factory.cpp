// The storage factory over a file system: CreateChunkStorage with that file system bound.
#include "storage/storage_factory.h"

#include "platform/file_system.h"
#include "storage/mapped_chunk_storage.h"
#include "storage/text.h"

namespace storage {

// Both overloads return a closure that opens nothing until it is called and keeps only the raw
// file system pointer, so each call makes a new storage over that same file system.
ChunkStorageFactory ChunkStorageOver(platform::FileSystem* fileSystem) {
    return [fileSystem](const std::wstring& path, bool writable, const std::string& nativePath) {
        return CreateChunkStorage(path, writable, nativePath, fileSystem);
    };
}

ChunkStorageFactory ChunkStorageOver(platform::FileSystem* fileSystem, WindowLimits limits) {
    return [fileSystem, limits](const std::wstring& path, bool writable,
                                const std::string& nativePath) -> std::unique_ptr<ChunkStorage> {
        // MappedChunkStorage is given a reference, so null is resolved here, at each call rather
        // than when the factory is made.
        platform::FileSystem& system =
            fileSystem != nullptr ? *fileSystem : platform::DefaultFileSystem();
        // Built directly so that limits, copied into the closure, reach the storage;
        // ExcludeWriters applies whether or not writable is set.
        return std::make_unique<MappedChunkStorage>(path, writable, nativePath, system,
                                                    Sharing::ExcludeWriters, limits);
    };
}

bool IsMissingFile(const File::FileNotFound& error) {
    // Any other error code gives false, even though the exception type is the same.
    return error.errorCode == platform::ErrorFileNotFound();
}

}  // namespace storage
