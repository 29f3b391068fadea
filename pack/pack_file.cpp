// Opening a pack: the storage, creating an empty pack, validating the header, and rebuilding
// the free-space index from the file's free chain.
#include "pack/pack_file.h"

#include <algorithm>
#include <cstring>

#include "pack/format.h"
#include "storage/errors.h"

namespace pack {

namespace {

// Maps the free chunk a link names, or throws RunReclamation with the offset of the chunk
// that holds the link (0 for the header). A "FREE" chunk shorter than its own 16-byte prefix
// is no free chunk: its link would be read from the bytes of the chunk after it.
storage::ChunkViewRef MapLinkedFreeChunk(storage::ChunkStorage& storage, uint64_t offset,
                                         uint64_t linkHolder) {
    storage::ChunkViewRef chunk;
    try {
        chunk = MapChunkAt(storage, offset, Access::Read);
    } catch (const File::RunReclamation&) {
        throw File::RunReclamation(linkHolder);
    } catch (const File::CannotMapFile&) {
        throw File::RunReclamation(linkHolder);
    }
    if (chunk.size() < pack::free_chunk::kPrefixSize ||
        pack::ChunkTag(chunk.data()) != pack::kTagFree ||
        pack::ChunkLength(chunk.data()) < pack::free_chunk::kPrefixSize)
        throw File::RunReclamation(linkHolder);
    return chunk;
}

// Whether the first chunk's length field is 0. Such a chunk has no bytes to map, so MapChunk
// refuses it (a zeroed header); it is no pack header either, and that is what the user hears.
bool FirstChunkHasNoLength(storage::ChunkStorage& storage) {
    try {
        const storage::ChunkViewRef prefix(storage.MapRegion(0, pack::kPrefixSize, false));
        return pack::ChunkLength(prefix.data()) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The empty pack as the creation lays it out: the header, the root right after it and the
// free tail of one growth step after the root.
constexpr uint32_t kNewRootAt = pack::header_chunk::kSize;
constexpr uint32_t kNewTailAt = kNewRootAt + pack::directory_chunk::kMinimumSize;
constexpr uint32_t kNewTailLength = kGrowthStep - pack::directory_chunk::kMinimumSize;
constexpr uint32_t kNewPackWritten = kNewTailAt + pack::free_chunk::kPrefixSize;
constexpr int64_t kNewPackSize = int64_t{pack::header_chunk::kSize} + kGrowthStep;

// A field the creation writes, with the values it writes there in turn. Each may also still
// be zero: a kill or a power loss can come between any two of the creation's writes.
struct CreatedField {
    uint32_t offset;
    uint32_t width;  // 4 or 8
    uint64_t first;
    uint64_t second;  // 0: the creation writes only one value there
};

constexpr CreatedField kCreatedFields[] = {
    {pack::prefix::kLength, 4, pack::header_chunk::kSize, 0},
    {pack::prefix::kTag, 4, pack::kTagVrac, 0},
    {pack::header_chunk::kVersion, 4, pack::kPackVersion, 0},
    {pack::header_chunk::kRootOffset, 8, kNewRootAt, 0},
    {pack::header_chunk::kFirstFreeOffset, 8, kNewTailAt, 0},
    // The growth's free chunk, cut down to the root's 50 bytes, then the root itself.
    {kNewRootAt + pack::prefix::kLength, 4, kGrowthStep, pack::directory_chunk::kMinimumSize},
    {kNewRootAt + pack::prefix::kTag, 4, pack::kTagFree, pack::kTagPdir},
    {kNewRootAt + pack::directory_chunk::kNameLength, 4, 1, 0},
    // The free tail's prefix; its link is 0.
    {kNewTailAt + pack::prefix::kLength, 4, kNewTailLength, 0},
    {kNewTailAt + pack::prefix::kTag, 4, pack::kTagFree, 0},
};

uint64_t LoadField(const uint8_t* at, uint32_t width) {
    return width == 8 ? bytes::Load64(at) : bytes::Load32(at);
}

bool AllZero(const uint8_t* begin, const uint8_t* end) {
    return std::find_if(begin, end, [](uint8_t byte) { return byte != 0; }) == end;
}

// Whether the file can only be a new pack whose creation never finished (a full disk, or the
// process killed between two of its writes). It must hold all of:
//  - its length is at least the header's 28 bytes and at most a new pack's 16777244;
//  - each field in kCreatedFields is zero or holds a value the creation writes there;
//  - every other byte is zero (the root's entry count, hash and name, the free links, the
//    rest of the free tail);
//  - the header does not name a complete root: a rootOffset of 28 with the whole empty root
//    (length 50, "PDIR", name length 1) at 28 is a finished new pack, opened as it is.
// A file holding any byte of content fails the third rule, so it is never taken for one.
bool IsUnfinishedNewPack(storage::ChunkStorage& storage) {
    const int64_t size = storage.FileSize();
    if (size < pack::header_chunk::kSize || size > kNewPackSize) return false;
    try {
        const auto headLength =
            static_cast<uint32_t>(std::min<int64_t>(size, int64_t{kNewPackWritten}));
        uint8_t head[kNewPackWritten] = {};  // the bytes beyond a short file read as zero
        {
            const storage::ChunkViewRef view(storage.MapRegion(0, headLength, false));
            std::memcpy(head, view.data(), headLength);
        }
        const bool namesCompleteRoot =
            bytes::Load64(head + pack::header_chunk::kRootOffset) == kNewRootAt &&
            pack::ChunkLength(head + kNewRootAt) == pack::directory_chunk::kMinimumSize &&
            pack::ChunkTag(head + kNewRootAt) == pack::kTagPdir &&
            bytes::Load32(head + kNewRootAt + pack::directory_chunk::kNameLength) == 1;
        if (namesCompleteRoot) return false;
        for (const CreatedField& field : kCreatedFields) {
            uint8_t* at = head + field.offset;
            const uint64_t value = LoadField(at, field.width);
            if (value != 0 && value != field.first && (field.second == 0 || value != field.second))
                return false;
            std::memset(at, 0, field.width);
        }
        if (!AllZero(head, head + kNewPackWritten)) return false;
        if (size <= kNewPackWritten) return true;
        const storage::ChunkViewRef rest(storage.MapRegion(
            kNewPackWritten, static_cast<uint32_t>(size - kNewPackWritten), false));
        return AllZero(rest.data(), rest.data() + rest.size());
    } catch (const std::exception&) {
        // Bytes that cannot be read are left to the header's own checks.
        return false;
    }
}

std::unique_ptr<storage::ChunkStorage> OpenStorage(const std::wstring& path,
                                                   const PackFileOptions& options) {
    if (options.openStorage) return options.openStorage(path, true, options.nativePath);
    return storage::CreateChunkStorage(path, true, options.nativePath);
}

// Cuts the file back to no bytes. The storage reports that an empty file has no mapping;
// that is the expected outcome here, not a failure.
void TruncateToEmpty(storage::ChunkStorage& storage) {
    try {
        storage.TruncateFile(0);
    } catch (const File::CannotMapFile&) {
        if (storage.FileSize() != 0) throw;
    }
}

}  // namespace

FreeChainCursor::FreeChainCursor(storage::ChunkStorage& storage,
                                 const storage::ChunkViewRef& header)
    : storage_(storage) {
    if (!header || header.size() < pack::header_chunk::kSize) throw File::RunReclamation(0);
    const uint64_t first = HeaderView(header).FirstFreeOffset();
    if (first != 0) current_ = MapLinkedFreeChunk(storage_, first, 0);
}

uint32_t FreeChainCursor::Length() const { return pack::ChunkLength(current_.data()); }

uint64_t FreeChainCursor::NextFreeOffset() const {
    return FreePrefixView(current_).NextFreeOffset();
}

void FreeChainCursor::Advance() {
    const uint64_t next = NextFreeOffset();
    if (next == 0) {
        current_.Reset();
        return;
    }
    const uint64_t holder = PositionOf(current_);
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
        storage_ = OpenStorage(path, options);
        if (storage_->FileSize() != 0 && IsUnfinishedNewPack(*storage_)) TruncateToEmpty(*storage_);
        if (storage_->FileSize() == 0) CreateEmptyPack();
    } catch (const File::FileNotFound& error) {
        if (!options.createAndReopen || !storage::IsMissingFile(error)) throw;
        header_.Reset();
        storage_.reset();
        PackFileOptions nested = options;
        nested.createAndReopen = false;
        { PackFile created(path, true, nested); }
        storage_ = OpenStorage(path, options);
    }
}

// A creation that fails is undone: a half-made pack would be refused by every later run,
// while an empty file is created afresh by the next one. If even the truncation fails, what
// is left is still recognised as an unfinished new pack.
void PackFile::CreateEmptyPack() {
    try {
        WriteEmptyPack();
    } catch (...) {
        header_.Reset();
        freeIndex_.Clear();
        try {
            TruncateToEmpty(*storage_);
        } catch (const std::exception&) {
            // The creation's own error is what the user hears about.
        }
        throw;
    }
}

// The header first, then the root's space (which grows the file by one step and links the
// free tail), the root, and last the root's offset in the header: until that final write the
// file is recognisably an unfinished new pack.
void PackFile::WriteEmptyPack() {
    header_ = storage::ChunkViewRef(
        storage_->AllocateSpaceForChunk(pack::header_chunk::kSize, 0, pack::header_chunk::kSize));
    HeaderView(header_).WriteEmpty();

    storage::ChunkViewRef root = Allocate(pack::directory_chunk::kMinimumSize);
    pack::BuildDirectoryChunk(root.data(), u"", {});
    root.Flush(0, pack::directory_chunk::kMinimumSize);
    SetRootOffset(PositionOf(root));
    FlushHeader();
}

void PackFile::LoadHeader(bool buildFreeIndex) {
    try {
        header_ = storage::ChunkViewRef(storage_->MapChunk(0, writable_));
    } catch (const File::CannotMapFile&) {
        if (FirstChunkHasNoLength(*storage_)) throw File::InvalidPackFormat(0);
        throw;
    }
    // The view's size is checked before any field is read: a first chunk of 1 to 7 bytes is
    // mapped by its length only, a "FREE" one by 16 bytes.
    const HeaderView view(header_);
    if (!view.IsHeader()) throw File::InvalidPackFormat(0);
    const uint32_t version = view.Version();
    if (version != pack::kPackVersion) throw File::InvalidPackFormat(version);
    if (writable_ && buildFreeIndex) BuildFreeIndex();
}

void PackFile::BuildFreeIndex() {
    freeIndex_.StartWalk();
    for (FreeChainCursor cursor(*storage_, header_); !cursor.AtEnd(); cursor.Advance()) {
        const uint64_t offset = cursor.Offset();
        const uint32_t length = cursor.Length();
        // A chunk seen before means the chain runs in a circle; the last one appended holds
        // the link that closes it.
        if (freeIndex_.Contains(offset)) throw File::RunReclamation(freeIndex_.LastWalked());
        freeIndex_.AppendWalked(offset, length);
    }
}

uint64_t PackFile::RootOffset() const { return HeaderView(header_).RootOffset(); }

void PackFile::SetRootOffset(uint64_t offset) { HeaderView(header_).SetRootOffset(offset); }

uint64_t PackFile::FirstFreeOffset() const { return HeaderView(header_).FirstFreeOffset(); }

void PackFile::SetFirstFreeOffset(uint64_t offset) {
    HeaderView(header_).SetFirstFreeOffset(offset);
}

void PackFile::FlushHeader() { header_.Flush(); }

void PackFile::WrapStorage(const std::function<std::unique_ptr<storage::ChunkStorage>(
                               std::unique_ptr<storage::ChunkStorage>)>& wrap) {
    storage_ = wrap(std::move(storage_));
}

}  // namespace pack
