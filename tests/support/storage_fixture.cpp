/*
 * Makes and cuts byte buffers for storage tests and opens the fixture's pack file as a mapped
 * storage.
 */
#include "tests/support/storage_fixture.h"

#include <cstring>

#include "storage/bytes.h"
#include "storage/text.h"

namespace fixtures {

Bytes Pattern(size_t size) {
    Bytes content(size);
    // Gives 3, 10, 17 and so on; as 7 is odd, the values repeat only after 256 bytes.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
    return content;
}

void PutHeader(Bytes& content, size_t at, uint32_t length, const char tag[4]) {
    bytes::Store32(content.data() + at, length);
    std::memcpy(content.data() + at + 4, tag, 4);
}

Bytes Slice(const Bytes& content, size_t from, size_t count) {
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                 content.begin() + static_cast<std::ptrdiff_t>(from + count));
}

Bytes ViewBytes(const storage::ChunkViewRef& view) {
    return Bytes(view.data(), view.data() + view.size());
}

std::unique_ptr<storage::MappedChunkStorage> StorageFileTest::Open(
    bool writable, platform::FileSystem* fileSystem) {
    std::unique_ptr<storage::ChunkStorage> storage =
        storage::CreateChunkStorage(storage::Utf8ToWide(PackPath()), writable, {}, fileSystem);
    // The cast is unchecked and relies on CreateChunkStorage returning a MappedChunkStorage;
    // release hands the ownership over without a gap.
    return std::unique_ptr<storage::MappedChunkStorage>(
        static_cast<storage::MappedChunkStorage*>(storage.release()));
}

}  // namespace fixtures
