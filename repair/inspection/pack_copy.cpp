#include "repair/inspection/pack_copy.h"

#include <algorithm>
#include <cstring>

#include "storage/chunk_storage.h"
#include "storage/errors.h"

namespace repair::inspection {

namespace {

// Large enough that growing the copy (which remaps its views) stays rare, small enough that
// two views of it cost little address space.
constexpr uint64_t kPiece = 8u << 20;

}  // namespace

void CopyPack(storage::ChunkStorage& source, storage::ChunkStorage& target,
              const CopyProgress& progress) {
    const int64_t total = source.FileSize();
    int64_t done = 0;
    while (done < total) {
        const auto piece =
            static_cast<uint32_t>(std::min<uint64_t>(kPiece, static_cast<uint64_t>(total - done)));
        const storage::ChunkViewRef from(source.MapRegion(done, piece, false));
        const storage::ChunkViewRef to(target.AllocateSpaceForChunk(piece, 0, piece));
        std::memcpy(to.data(), from.data(), piece);
        done += piece;
        if (progress) progress(static_cast<double>(done) / static_cast<double>(total));
    }
}

}  // namespace repair::inspection
