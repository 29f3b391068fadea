// The last phase: recomputes the content hash of every file and directory of the tree and
// rewrites each stored hash that differs. A directory's hash is always computed from its
// children's correct hashes, so changed file data is reported on every directory of its path.
//
// The files of one directory lie all over the file, so the tree is read level by level and
// each level in file order: the entries of every directory reached so far, sorted by offset,
// are read through large read-only views of the file (a long chunk through a view of its
// own), each file is hashed (with a pool, on its workers, a window's files in batches) and
// each directory's entries make the next level. What each entry turned out to be and each
// file's digest are kept by the entry's place among all entries, and the check walks the tree
// in entry order as far as they are known: it compares, rewrites, adds each digest to its
// directory's and reports the visit, each directory after its contents, exactly as a walk in
// tree order would. What the reading sees (entry tables, names, file data, stored hashes) is
// never what a rewrite changes, except the stored hash of a chunk that two entries name, which
// is compared as the first visit left it.
//
// Nothing recurses, so a tree of any depth is safe; an entry leading back to a directory on
// its own path is skipped, as one of an unknown kind is. What reading a chunk runs into is
// kept with its entry and thrown when the check reaches it.
#include "repair/content_hashes.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "repair/chunk_copy.h"
#include "repair/hash_pool.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace repair {

using pack::Digest;

// One directory the check has entered and not yet finished.
struct HashedDirectory {
    uint64_t offset = 0;
    Digest storedHash{};
    std::u16string name;  // as stored; read again only to show a path
    pack::DirectoryHasher digest;
};

namespace {

// The path only ever names the chunk in a shown line, so its control characters are replaced
// here, once, for every reporter; nothing looks a chunk up by it.
void AppendChildName(std::wstring& path, const std::u16string& name) {
    path += L'/';
    path += storage::ForDisplay(storage::Utf16ToWide(name));
}

// One view of the file: most small chunks of a level lie in a few of them. The workers fault
// its pages in as they hash them, so the reading thread only touches the chunks' prefixes.
constexpr uint32_t kWindowBytes = 1u << 20;
// What the reading may hold ahead of the check, in windows (and small copies) and in views of
// long files. With a pool these are the bytes its workers have to hash; the reading waits for
// the oldest when more would not fit.
constexpr uint64_t kAheadWindows = 8u << 20;
constexpr uint64_t kAheadViews = 32u << 20;
// A batch is handed over once it holds this much data or this many files.
constexpr uint64_t kBatchBytes = 256u << 10;
constexpr size_t kBatchJobs = 256;
// What the first read of a chunk the windows do not serve takes in.
constexpr uint32_t kFirstRead = 4u << 10;

// What an entry turned out to be, with a flag for a file whose stored hash differed.
enum class Entry : uint8_t { Unread, File, Directory, Skipped, Failed };
constexpr uint8_t kKindMask = 0x7f;
constexpr uint8_t kStoredDiffers = 0x80;

// A directory as the walk reaches it: a directory that two entries name is reached twice.
struct Reached {
    uint64_t offset = 0;
    Digest storedHash{};
    std::u16string name;
    uint64_t firstEntry = 0;  // the place of its first entry among all entries
    uint32_t entryCount = 0;
    size_t parent = 0;  // the directory it was reached from (the top: itself)
};

// An entry to read: the chunk it names, and its place in its level. Twelve bytes, as there is
// one for every entry of the level.
struct LevelEntry {
    uint32_t offsetLow;
    uint32_t offsetHigh;
    uint32_t place;

    uint64_t Offset() const { return uint64_t{offsetHigh} << 32 | offsetLow; }
    bool operator<(const LevelEntry& other) const {
        if (offsetHigh != other.offsetHigh) return offsetHigh < other.offsetHigh;
        if (offsetLow != other.offsetLow) return offsetLow < other.offsetLow;
        return place < other.place;
    }
};

// A file read and not yet hashed, and where its stored hash is.
struct ReadFile {
    uint64_t entry;
    const uint8_t* storedHash;
    HashBatch* batch;  // with a pool
    size_t job;
};

// Bytes the reading holds for files not yet checked: a window, a copy of a small chunk, or a
// view of a long file.
struct Held {
    std::vector<uint8_t> copy;
    storage::ChunkViewRef view;
    bool longFile = false;
    uint64_t bytes = 0;
    std::vector<ReadFile> files;
    std::vector<std::unique_ptr<HashBatch>> batches;
};

template <typename T>
void Grow(std::vector<T>& v, uint64_t size) {
    if (size > v.capacity()) v.reserve(std::max<uint64_t>(size, v.capacity() + v.capacity() / 2));
    v.resize(size);
}

// The child offset of a directory's entry, read from the file.
uint64_t EntryOffsetAt(storage::ChunkStorage& storage, uint64_t directory, uint32_t index) {
    uint8_t prefix[pack::directory_chunk::kName];
    storage.ReadRegion(pack::StorageOffset(directory), sizeof prefix, prefix);
    const uint64_t at = directory + pack::directory_chunk::kName +
                        2 * uint64_t{bytes::Load32(prefix + pack::directory_chunk::kNameLength)} +
                        uint64_t{index} * pack::directory_chunk::kEntrySize +
                        pack::directory_chunk::kEntryOffset;
    uint8_t entry[8];
    storage.ReadRegion(pack::StorageOffset(at), sizeof entry, entry);
    return bytes::Load64(entry);
}

}  // namespace

std::wstring ChunkPath::Compose() const {
    std::wstring path = top_;
    // The first directory is the walk's top, whose path is given.
    for (size_t i = 1; i < directories_.size(); ++i) AppendChildName(path, directories_[i].name);
    if (storage_ != nullptr) {
        const uint64_t fileOffset = EntryOffsetAt(*storage_, directoryOffset_, entryIndex_);
        uint8_t prefix[pack::file_chunk::kName];
        storage_->ReadRegion(pack::StorageOffset(fileOffset), sizeof prefix, prefix);
        const uint32_t nameLength = bytes::Load32(prefix + pack::file_chunk::kNameLength);
        std::vector<uint8_t> name(2 * static_cast<size_t>(nameLength));
        storage_->ReadRegion(pack::StorageOffset(fileOffset + pack::file_chunk::kName),
                             static_cast<uint32_t>(name.size()), name.data());
        AppendChildName(path, pack::ReadStoredName(name.data(), nameLength));
    }
    return path;
}

class HashWalk {
  public:
    HashWalk(storage::ChunkStorage& storage, const std::wstring& path, const HashVisit& visit,
             HashPool* pool)
        : storage_(storage), path_(path), visit_(visit), pool_(pool) {}

    // No worker may read bytes once they are released: every batch still out is taken back
    // before the copies and views go.
    ~HashWalk() {
        if (pool_ == nullptr) return;
        for (Held& held : held_) {
            for (const std::unique_ptr<HashBatch>& batch : held.batches) pool_->Withdraw(*batch);
        }
        if (open_) pool_->Withdraw(*open_);
    }
    HashWalk(const HashWalk&) = delete;
    HashWalk& operator=(const HashWalk&) = delete;

    std::optional<Digest> Run(const storage::ChunkViewRef& top, uint64_t offset) {
        const pack::DirectoryView directory(top);
        // A directory that cannot hold its own entry table has nothing to check.
        if (!directory.Fits()) return std::nullopt;
        fileSize_ = pack::FileSizeOf(storage_);
        std::vector<LevelEntry> level;
        Reach(offset, directory.StoredHash(), {}, directory.Chunk().data(), directory.Layout(), 0,
              level);
        Enter(0);
        while (!level.empty()) {
            std::vector<LevelEntry> next;
            ReadLevel(level, next);
            level = std::move(next);
        }
        CloseWindow();
        while (!held_.empty()) CheckOldest();
        Advance();
        return result_;
    }

  private:
    // ---- Reading ------------------------------------------------------------------------

    // Reads the entries of one level in file order; the entries of the directories among
    // them make next.
    void ReadLevel(std::vector<LevelEntry>& level, std::vector<LevelEntry>& next) {
        const uint64_t levelStart = nextEntry_ - level.size();
        nextLevelStart_ = nextEntry_;
        // Grown once a level, by the level when it is large: these hold an entry of every
        // directory, and a doubling could make them take twice their size.
        Grow(kinds_, nextEntry_);
        Grow(digests_, nextEntry_);
        std::sort(level.begin(), level.end());
        constexpr size_t kPrefetch = 8;
        for (size_t i = 0; i < level.size(); ++i) {
            // The prefix of a chunk a few entries on, while this one is read: mostly in the
            // same window, on a page no entry has touched.
            if (i + kPrefetch < level.size()) {
                const uint64_t ahead = level[i + kPrefetch].Offset();
                if (ahead >= windowBegin_ && ahead < windowEnd_) __builtin_prefetch(Window(ahead));
            }
            const uint64_t following = i + 1 < level.size() ? level[i + 1].Offset() : UINT64_MAX;
            ReadEntry(level[i].Offset(), following, levelStart + level[i].place, next);
            Advance();
        }
    }

    // following is the offset of the next entry to read, if any.
    void ReadEntry(uint64_t offset, uint64_t following, uint64_t entry,
                   std::vector<LevelEntry>& next) {
        try {
            if (fileSize_ < pack::kPrefixSize || offset > fileSize_ - pack::kPrefixSize ||
                (offset < unreadableUntil_ && offset >= unreadableFrom_)) {
                return ReadAlone(offset, entry, next);
            }
            if (offset < windowBegin_ || offset + pack::kPrefixSize > windowEnd_) {
                // A window is for chunks that lie close together: one far from the next (a
                // long file, mostly) is read on its own.
                if (following - offset > kLongestCopiedChunk || !MoveWindow(offset)) {
                    return ReadAlone(offset, entry, next);
                }
            }
            const uint8_t* at = Window(offset);
            const uint32_t length = pack::ChunkLength(at);
            if (length > fileSize_ - offset) throw File::RunReclamation(offset);
            if (length < pack::kPrefixSize || length > kLongestCopiedChunk ||
                pack::ChunkTag(at) == pack::kTagFree) {
                return ReadAlone(offset, entry, next);
            }
            if (offset + length > windowEnd_) {
                if (!MoveWindow(offset)) return ReadAlone(offset, entry, next);
                at = Window(offset);
            }
            ReadChunk(at, length, offset, entry, held_.back(), next);
        } catch (...) {
            Fail(entry);
        }
    }

    const uint8_t* Window(uint64_t offset) const {
        return held_.back().view.data() + (offset - windowBegin_);
    }

    // A new window from offset on; false when it cannot be mapped (the chunks in its reach are then
    // read one by one, so that a failure is its chunk's).
    bool MoveWindow(uint64_t offset) {
        CloseWindow();
        const auto length =
            static_cast<uint32_t>(std::min<uint64_t>(kWindowBytes, fileSize_ - offset));
        MakeRoom(windowBytes_, kAheadWindows, length);
        Held held;
        try {
            held.view = pack::MapRegionAt(storage_, offset, length, pack::Access::Read);
        } catch (const std::exception&) {
            unreadableFrom_ = offset;
            unreadableUntil_ = offset + length;
            return false;
        }
        held.bytes = length;
        windowBytes_ += length;
        held_.push_back(std::move(held));
        windowOpen_ = true;
        windowBegin_ = offset;
        windowEnd_ = offset + length;
        return true;
    }

    // The current window takes no more files: its last batch goes to the workers.
    void CloseWindow() {
        if (windowOpen_) HandOver(held_.back());
        windowOpen_ = false;
        windowBegin_ = windowEnd_ = 0;
        Settle();
    }

    // Without a pool every file is hashed as it is read: nothing is held past its reading.
    void Settle() {
        if (pool_ == nullptr) {
            while (!held_.empty()) CheckOldest();
        }
    }

    // The way a chunk the windows do not serve is read on its own: copied when it is small,
    // mapped otherwise.
    void ReadAlone(uint64_t offset, uint64_t entry, std::vector<LevelEntry>& next) {
        std::vector<uint8_t> copy;
        storage::ChunkViewRef child = CopyOrMapChunk(storage_, offset, kFirstRead, copy);
        if (!child) {
            CloseWindow();
            const auto length = static_cast<uint32_t>(copy.size());
            MakeRoom(windowBytes_, kAheadWindows, length);
            Held held;
            held.copy = std::move(copy);
            held.bytes = length;
            windowBytes_ += length;
            held_.push_back(std::move(held));
            ReadChunk(held_.back().copy.data(), length, offset, entry, held_.back(), next);
            HandOver(held_.back());
            Settle();
            return;
        }
        const uint32_t tag = pack::TagOf(child);
        if (tag == pack::kTagFile) {
            pack::FileView file(std::move(child));
            if (!file.Fits()) return Skip(entry);
            CloseWindow();
            MakeRoom(viewedBytes_, kAheadViews, file.DataSize());
            Held held;
            held.longFile = true;
            held.bytes = file.DataSize();
            viewedBytes_ += held.bytes;
            const uint8_t* data = file.Data();
            const uint8_t* storedHash = file.Chunk().data() + pack::file_chunk::kHash;
            held.view = file.Chunk();
            held_.push_back(std::move(held));
            AddFile(held_.back(), entry, data, file.DataSize(), storedHash);
            HandOver(held_.back());
            Settle();
        } else if (tag == pack::kTagPdir) {
            const pack::DirectoryView directory(std::move(child));
            ReachFrom(offset, entry, directory.Chunk().data(), directory.Layout(), next);
        } else {
            Skip(entry);
        }
    }

    // A chunk whole in memory.
    void ReadChunk(const uint8_t* at, uint32_t length, uint64_t offset, uint64_t entry, Held& held,
                   std::vector<LevelEntry>& next) {
        const uint32_t tag = pack::ChunkTag(at);
        if (tag == pack::kTagFile) {
            const pack::FileLayout layout = pack::ParseFileChunk(at, length);
            if (!layout.ok) return Skip(entry);
            AddFile(held, entry, at + layout.dataOffset, layout.dataSize,
                    at + pack::file_chunk::kHash);
        } else if (tag == pack::kTagPdir) {
            ReachFrom(offset, entry, at, pack::ParseDirectoryChunk(at, length), next);
        } else {
            Skip(entry);
        }
    }

    // A directory named by an entry: reached, unless it lies on the entry's own path.
    void ReachFrom(uint64_t offset, uint64_t entry, const uint8_t* chunk,
                   const pack::DirectoryLayout& layout, std::vector<LevelEntry>& next) {
        if (!layout.ok) return Skip(entry);
        // The directory whose entry this is: the last reached whose entries start at or before.
        const auto owner = std::partition_point(
            reached_.begin(), reached_.end(),
            [entry](const Reached& r) { return r.firstEntry + r.entryCount <= entry; });
        const auto parent = static_cast<size_t>(owner - reached_.begin());
        if (directoryOffsets_.count(offset) != 0) {
            for (size_t at = parent;; at = reached_[at].parent) {
                if (reached_[at].offset == offset) return Skip(entry);
                if (at == 0) break;
            }
        }
        kinds_[entry] = static_cast<uint8_t>(Entry::Directory);
        const uint64_t index = reached_.size();
        std::memcpy(digests_[entry].data(), &index, sizeof index);
        Digest storedHash;
        std::memcpy(storedHash.data(), chunk + pack::directory_chunk::kHash, storedHash.size());
        Reach(offset, storedHash,
              pack::ReadStoredName(chunk + pack::directory_chunk::kName, layout.nameLength), chunk,
              layout, parent, next);
    }

    void Reach(uint64_t offset, const Digest& storedHash, std::u16string name, const uint8_t* chunk,
               const pack::DirectoryLayout& layout, size_t parent, std::vector<LevelEntry>& next) {
        directoryOffsets_.insert(offset);
        reached_.push_back(
            Reached{offset, storedHash, std::move(name), nextEntry_, layout.entryCount, parent});
        if (nextEntry_ + layout.entryCount - nextLevelStart_ > UINT32_MAX) {
            throw std::length_error("more entries in one level of the tree than can be checked");
        }
        for (uint32_t i = 0; i < layout.entryCount; ++i) {
            const uint64_t child = bytes::Load64(chunk + layout.entriesOffset +
                                                 uint64_t{i} * pack::directory_chunk::kEntrySize +
                                                 pack::directory_chunk::kEntryOffset);
            next.push_back(LevelEntry{static_cast<uint32_t>(child),
                                      static_cast<uint32_t>(child >> 32),
                                      static_cast<uint32_t>(nextEntry_ + i - nextLevelStart_)});
        }
        nextEntry_ += layout.entryCount;
    }

    void Skip(uint64_t entry) { kinds_[entry] = static_cast<uint8_t>(Entry::Skipped); }

    void Fail(uint64_t entry) {
        kinds_[entry] = static_cast<uint8_t>(Entry::Failed);
        failures_[entry] = std::current_exception();
    }

    void AddFile(Held& held, uint64_t entry, const uint8_t* data, uint32_t size,
                 const uint8_t* storedHash) {
        if (pool_ == nullptr) {
            Digest hash;
            pack::FileContentHash(data, size, hash.data());
            Resolve(entry, hash, storedHash);
            return;
        }
        if (!open_) open_ = std::make_unique<HashBatch>();
        open_->jobs.push_back(HashJob{data, size, {}});
        open_->bytes += size;
        held.files.push_back(ReadFile{entry, storedHash, open_.get(), open_->jobs.size() - 1});
        if (open_->bytes >= kBatchBytes || open_->jobs.size() >= kBatchJobs) HandOver(held);
    }

    // Hands the open batch to the workers; one too small to be worth it stays with the
    // check, which hashes it when it comes to it.
    void HandOver(Held& held) {
        if (!open_) return;
        if (open_->bytes >= pool_->SmallestJob()) pool_->Submit(*open_);
        held.batches.push_back(std::move(open_));
    }

    // Waits for the oldest held bytes until the new ones fit the allowance (one chunk larger
    // than all of it is still taken, alone).
    void MakeRoom(const uint64_t& bytes, uint64_t allowance, uint64_t more) {
        while (!held_.empty() && bytes + more > allowance) CheckOldest();
    }

    // ---- Checking -----------------------------------------------------------------------

    void Resolve(uint64_t entry, const Digest& hash, const uint8_t* storedHash) {
        digests_[entry] = hash;
        kinds_[entry] =
            static_cast<uint8_t>(Entry::File) |
            (std::memcmp(hash.data(), storedHash, hash.size()) != 0 ? kStoredDiffers : 0);
    }

    // The digests of the oldest held bytes are taken and the bytes let go. The check itself
    // goes on between the reads of entries (Advance), never inside one: what a visit or a
    // rewrite throws is not the entry's.
    void CheckOldest() {
        Held& held = held_.front();
        for (const std::unique_ptr<HashBatch>& batch : held.batches) pool_->Wait(*batch);
        const HashBatch* failed = nullptr;
        for (const ReadFile& file : held.files) {
            const HashBatch& batch = *file.batch;
            if (batch.Done(file.job)) {
                Resolve(file.entry, batch.jobs[file.job].digest, file.storedHash);
            } else if (batch.Failure() && failed != &batch) {
                // The job that failed is the first one not done; those behind it are hashed here.
                failed = &batch;
                kinds_[file.entry] = static_cast<uint8_t>(Entry::Failed);
                failures_[file.entry] = batch.Failure();
            } else {
                const HashJob& job = batch.jobs[file.job];
                Digest hash;
                pack::FileContentHash(job.data, job.size, hash.data());
                Resolve(file.entry, hash, file.storedHash);
            }
        }
        (held.longFile ? viewedBytes_ : windowBytes_) -= held.bytes;
        held_.pop_front();
    }

    struct Frame {
        size_t reached;
        uint32_t nextEntry;
    };

    // The check in entry order, as far as the entries are read.
    void Advance() {
        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            const Reached& directory = reached_[frame.reached];
            if (frame.nextEntry == directory.entryCount) {
                FinishDirectory();
                continue;
            }
            const uint64_t entry = directory.firstEntry + frame.nextEntry;
            if (entry >= kinds_.size()) return;
            const uint8_t kind = kinds_[entry];
            switch (static_cast<Entry>(kind & kKindMask)) {
                case Entry::Unread:
                    return;
                case Entry::Skipped:
                    ++frame.nextEntry;
                    break;
                case Entry::Failed:
                    std::rethrow_exception(failures_.at(entry));
                case Entry::File:
                    CheckFile(entry, frame.nextEntry++, kind);
                    break;
                case Entry::Directory: {
                    ++frame.nextEntry;
                    uint64_t index = 0;
                    std::memcpy(&index, digests_[entry].data(), sizeof index);
                    Enter(static_cast<size_t>(index));
                    break;
                }
            }
        }
    }

    void Enter(size_t index) {
        Reached& directory = reached_[index];
        // A directory reached a second time (only a tree the content scan has not mended can
        // hold one) compares with the hash its first visit left.
        const auto rewritten = rewrittenDirectories_.find(directory.offset);
        checked_.push_back(HashedDirectory{
            directory.offset,
            rewritten == rewrittenDirectories_.end() ? directory.storedHash : rewritten->second,
            std::move(directory.name),
            {}});
        frames_.push_back(Frame{index, 0});
    }

    void CheckFile(uint64_t entry, uint32_t index, uint8_t kind) {
        const Digest& hash = digests_[entry];
        const uint64_t directory = checked_.back().offset;
        bool repaired = false;
        if ((kind & kStoredDiffers) != 0) {
            // The offset is read again only for a file whose hash is rewritten.
            const uint64_t offset = EntryOffsetAt(storage_, directory, index);
            // A file two entries name is rewritten on its first visit only.
            repaired = rewrittenFiles_.insert(offset).second;
            if (repaired) pack::RewriteFileHash(storage_, offset, hash);
        }
        checked_.back().digest.AddChild(hash.data());
        visit_(ChunkPath(path_, checked_, &storage_, directory, index), repaired);
    }

    // Every child is done: finish this directory and hand its hash to its parent.
    void FinishDirectory() {
        HashedDirectory& directory = checked_.back();
        Digest hash;
        directory.digest.Final(hash.data());
        const bool rewritten = hash != directory.storedHash;
        if (rewritten) {
            pack::RewriteDirectoryHash(storage_, directory.offset, hash);
            rewrittenDirectories_[directory.offset] = hash;
        }
        frames_.pop_back();
        if (checked_.size() == 1) {
            if (rewritten) result_ = hash;
            checked_.pop_back();
            return;
        }
        checked_[checked_.size() - 2].digest.AddChild(hash.data());
        visit_(ChunkPath(path_, checked_), rewritten);
        checked_.pop_back();
    }

    storage::ChunkStorage& storage_;
    const std::wstring& path_;
    const HashVisit& visit_;
    HashPool* pool_;
    uint64_t fileSize_ = 0;

    // Every directory reached, in the order of their entries' places.
    std::vector<Reached> reached_;
    std::unordered_set<uint64_t> directoryOffsets_;
    uint64_t nextEntry_ = 0;       // entries placed so far
    uint64_t nextLevelStart_ = 0;  // the place of the next level's first entry
    // By an entry's place: what it is (Entry, and kStoredDiffers), and a file's digest or a
    // directory's index in reached_.
    std::vector<uint8_t> kinds_;
    std::vector<Digest> digests_;
    std::unordered_map<uint64_t, std::exception_ptr> failures_;

    // The reading: held bytes oldest first, the last one the current window while it is open.
    std::deque<Held> held_;
    bool windowOpen_ = false;
    uint64_t windowBegin_ = 0;
    uint64_t windowEnd_ = 0;
    // Where a window could not be read: its chunks are read one by one.
    uint64_t unreadableFrom_ = 0;
    uint64_t unreadableUntil_ = 0;
    uint64_t windowBytes_ = 0;
    uint64_t viewedBytes_ = 0;
    std::unique_ptr<HashBatch> open_;

    // The check.
    std::vector<Frame> frames_;
    std::vector<HashedDirectory> checked_;
    std::unordered_set<uint64_t> rewrittenFiles_;
    std::unordered_map<uint64_t, Digest> rewrittenDirectories_;
    std::optional<Digest> result_;
};

std::optional<pack::Digest> CheckDirectoryHashes(const storage::ChunkViewRef& directory,
                                                 storage::ChunkStorage& storage, uint64_t offset,
                                                 const std::wstring& path, const HashVisit& visit,
                                                 HashPool* pool) {
    return HashWalk(storage, path, visit, pool).Run(directory, offset);
}

void CheckContentHashes(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    bool hashesInSync = true;
    uint64_t visited = 0;
    const uint64_t total = state.entriesFound;
    state.lastStatusTick = state.clock.TickCount();

    progress.WriteStatus(Messages::Format(Messages::CheckingHashesProgress, visited, total));
    progress.SetStage(true);
    progress.SetProgress(Fraction(visited, total));

    storage::ChunkStorage& storage = pack.Storage();
    const uint64_t rootOffset = pack.RootOffset();
    // Started only on the caller's request: a library caller's run starts no thread.
    std::optional<HashPool> pool;
    if (state.hashThreads > 1) pool.emplace(state.hashThreads, HashRange, state.smallestHashJob);
    const storage::ChunkViewRef root = pack::MapChunkAt(storage, rootOffset, pack::Access::Read);
    const HashVisit visit = [&](const ChunkPath& path, bool repaired) {
        ++visited;
        if (repaired) {
            hashesInSync = false;
            progress.WriteLine(
                Messages::Problem(Messages::ProblemCode::HashRepaired).WithPath(path.Compose()),
                LineKind::PerItem);
        }
        // A hash is no structural field: no write of the walk needs another on disk first.
        state.SafePoint();
        if (state.StatusDueStrict()) {
            progress.WriteStatus(
                Messages::Format(Messages::CheckingHashesProgress, visited, total));
            progress.SetProgress(Fraction(visited, total));
            // Taken after the update, so the time it took to show is not counted as waited.
            state.lastStatusTick = state.clock.TickCount();
        }
    };
    if (CheckDirectoryHashes(root, storage, rootOffset, std::wstring(), visit,
                             pool ? &*pool : nullptr)) {
        hashesInSync = false;
    }
    ++visited;

    progress.WriteLine(Messages::Problem(hashesInSync ? Messages::ProblemCode::HashesInSync
                                                      : Messages::ProblemCode::HashesRepaired),
                       LineKind::Phase);
    // Set once more though no fraction follows: a caller that follows the stages (a launcher's
    // progress bar) has always seen this last call after the summary, and counts on it.
    progress.SetStage(true);
}

}  // namespace repair
