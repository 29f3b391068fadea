// Copies a pack byte for byte into an empty scratch file through the storage, so that a
// check can run the real repair on the copy and never write to the pack itself. The source
// is only ever mapped for reading; the copy costs as much disk as the pack and one full read.
#pragma once

#include <cstdint>
#include <functional>

namespace storage {
class ChunkStorage;
}

namespace repair::inspection {

// Called with the fraction copied so far (0 to 1).
using CopyProgress = std::function<void(double)>;

// Appends every byte of source to target in pieces of a few MiB. On failure passes on what the
// storages throw (File::OutOfDiskSpace when the copy does not fit, File::CannotMapFile,
// File::RunReclamation when the source shrank under the copy).
// REQUIRES: target is writable and empty.
void CopyPack(storage::ChunkStorage& source, storage::ChunkStorage& target,
              const CopyProgress& progress = {});

}  // namespace repair::inspection
