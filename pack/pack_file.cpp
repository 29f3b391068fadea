// Opening a pack: the storage, creating an empty pack, validating the header, and rebuilding
// the free-space index from the file's free chain.
#include "pack/pack_file.h"

#include "pack/format.h"
#include "platform/file_system.h"
#include "storage/errors.h"

namespace {

// Maps the free chunk a link names, or throws RunReclamation with the offset of the chunk
// that holds the link (0 for the header). A "FREE" chunk shorter than its own 16-byte prefix
// is no free chunk: its link would be read from the bytes of the chunk after it.
ChunkViewRef MapLinkedFreeChunk(ChunkStorage& storage, uint64_t offset, uint64_t linkHolder) {
    ChunkViewRef chunk;
    try {
        chunk = ChunkViewRef(storage.MapChunk(static_cast<int64_t>(offset), false));
    } catch (const File::RunReclamation&) {
        throw File::RunReclamation(linkHolder);
    } catch (const File::CannotMapFile&) {
        throw File::RunReclamation(linkHolder);
    }
    if (chunk.size() < pack::free::kPrefixSize || pack::ChunkTag(chunk.data()) != pack::kTagFree ||
        pack::ChunkLength(chunk.data()) < pack::free::kPrefixSize)
        throw File::RunReclamation(linkHolder);
    return chunk;
}

// Whether the first chunk's length field is 0. Such a chunk has no bytes to map, so MapChunk
// refuses it (a zeroed header); it is no pack header either, and that is what the user hears.
bool FirstChunkHasNoLength(ChunkStorage& storage) {
    try {
        const ChunkViewRef prefix(storage.MapRegion(0, pack::kPrefixSize, false));
        return pack::ChunkLength(prefix.data()) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

FreeChainCursor::FreeChainCursor(ChunkStorage& storage, const ChunkViewRef& header)
    : storage_(storage) {
    if (!header || header.size() < pack::header::kSize) throw File::RunReclamation(0);
    const uint64_t first = bytes::Load64(header.data() + pack::header::kFirstFreeOffset);
    if (first != 0) current_ = MapLinkedFreeChunk(storage_, first, 0);
}

uint32_t FreeChainCursor::Length() const { return pack::ChunkLength(current_.data()); }

uint64_t FreeChainCursor::NextFreeOffset() const {
    return bytes::Load64(current_.data() + pack::free::kNextFreeOffset);
}

void FreeChainCursor::Advance() {
    const uint64_t next = NextFreeOffset();
    if (next == 0) {
        current_.Reset();
        return;
    }
    const uint64_t holder = static_cast<uint64_t>(current_.offset());
    current_ = MapLinkedFreeChunk(storage_, next, holder);
}

PackFile::PackFile(const std::wstring& path, bool buildFreeIndex, const PackFileOptions& options) {
    Open(path, options);
    LoadHeader(buildFreeIndex);
}

// The members go in reverse order of declaration, here and when a step of the constructor
// throws: the index, the header view, and the storage last, once no view of it is left.
PackFile::~PackFile() = default;

void PackFile::Open(const std::wstring& path, const PackFileOptions& options) {
    try {
        storage = CreateChunkStorage(path, true, options.nativePath, options.fileSystem);
        if (storage->FileSize() == 0) CreateEmptyPack();
    } catch (const File::FileNotFound& error) {
        if (!options.createAndReopen || error.errorCode != platform::ErrorFileNotFound()) throw;
        header.Reset();
        storage.reset();
        PackFileOptions nested = options;
        nested.createAndReopen = false;
        { PackFile created(path, true, nested); }
        storage = CreateChunkStorage(path, true, options.nativePath, options.fileSystem);
    }
}

void PackFile::CreateEmptyPack() {
    header =
        ChunkViewRef(storage->AllocateSpaceForChunk(pack::header::kSize, 0, pack::header::kSize));
    uint8_t* at = header.data();
    bytes::Store32(at + pack::prefix::kLength, pack::header::kSize);
    bytes::Store32(at + pack::prefix::kTag, pack::kTagVrac);
    bytes::Store32(at + pack::header::kVersion, pack::kPackVersion);
    bytes::Store64(at + pack::header::kRootOffset, 0);
    bytes::Store64(at + pack::header::kFirstFreeOffset, 0);

    ChunkViewRef root = Allocate(pack::directory::kMinimumSize);
    pack::BuildDirectoryChunk(root.data(), u"", {});
    root.Flush(0, pack::directory::kMinimumSize);
    SetRootOffset(static_cast<uint64_t>(root.offset()));
    FlushHeader();
}

void PackFile::LoadHeader(bool buildFreeIndex) {
    try {
        header = ChunkViewRef(storage->MapChunk(0, writable));
    } catch (const File::CannotMapFile&) {
        if (FirstChunkHasNoLength(*storage)) throw File::InvalidPackFormat(0);
        throw;
    }
    // The view's size is checked before any field is read: a first chunk of 1 to 7 bytes is
    // mapped by its length only, a "FREE" one by 16 bytes.
    if (header.size() < pack::header::kSize || pack::ChunkTag(header.data()) != pack::kTagVrac ||
        pack::ChunkLength(header.data()) != pack::header::kSize)
        throw File::InvalidPackFormat(0);
    const uint32_t version = bytes::Load32(header.data() + pack::header::kVersion);
    if (version != pack::kPackVersion) throw File::InvalidPackFormat(version);
    if (writable && buildFreeIndex) BuildFreeIndex();
}

void PackFile::BuildFreeIndex() {
    freeChain.clear();
    freeBySize.clear();
    freeByBegin.clear();
    freeByEnd.clear();
    orderedFreeOffsets.clear();

    for (FreeChainCursor cursor(*storage, header); !cursor.AtEnd(); cursor.Advance()) {
        const uint64_t offset = static_cast<uint64_t>(cursor.Offset());
        const uint32_t length = cursor.Length();
        // A chunk seen before means the chain runs in a circle; the last one appended holds
        // the link that closes it.
        if (freeByBegin.count(offset) != 0) throw File::RunReclamation(freeChain.back());
        const FreeElement element = freeChain.insert(freeChain.end(), offset);
        freeBySize.emplace(length, element);
        freeByBegin[offset] = length;
        freeByEnd[offset + length] = element;
        if (keepFreeOffsetsOrdered) orderedFreeOffsets.insert(offset);
    }
}

uint64_t PackFile::RootOffset() const {
    return bytes::Load64(header.data() + pack::header::kRootOffset);
}

void PackFile::SetRootOffset(uint64_t offset) {
    bytes::Store64(header.data() + pack::header::kRootOffset, offset);
}

uint64_t PackFile::FirstFreeOffset() const {
    return bytes::Load64(header.data() + pack::header::kFirstFreeOffset);
}

void PackFile::SetFirstFreeOffset(uint64_t offset) {
    bytes::Store64(header.data() + pack::header::kFirstFreeOffset, offset);
}

void PackFile::FlushHeader() { header.Flush(); }
