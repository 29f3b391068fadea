// How the layers above open a pack's storage without naming the platform: a factory that
// makes the storage for a path, and the one question about a failed open they need answered.
// Tests build a factory over a fault-injecting file system and hand it down in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/view_window_cache.h"

namespace platform {
class FileSystem;
}

namespace storage {

// Makes the storage of the pack at path (shown in messages), writable or not, opening
// nativePath when it is not empty and the UTF-8 form of path otherwise. On failure throws what
// CreateChunkStorage throws (File::FileNotFound when the open fails).
using ChunkStorageFactory = std::function<std::unique_ptr<ChunkStorage>(
    const std::wstring& path, bool writable, const std::string& nativePath)>;

// The factory over fileSystem; the machine's own file system when null. The file system must
// outlive every storage the factory makes.
ChunkStorageFactory ChunkStorageOver(platform::FileSystem* fileSystem);
// The same with the window cache bounded by limits (a bound of 0: every view mapped alone).
ChunkStorageFactory ChunkStorageOver(platform::FileSystem* fileSystem, WindowLimits limits);

// Whether a failed open says that the file does not exist, as opposed to any other refusal.
bool IsMissingFile(const File::FileNotFound& error);

}  // namespace storage
