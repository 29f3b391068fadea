// The last phase: recomputes the content hash of every file and directory of the tree and
// rewrites each stored hash that differs. A directory's hash is always computed from its
// children's correct hashes, so changed file data is reported on every directory of its path.
//
// The walk runs in two parts on the calling thread. The part ahead reads the tree (entry
// tables, tags, the file chunks: a small one copied by a positioned read, a larger one mapped)
// and, with a pool, hands the files' data to its workers; the checking part follows it in the
// same order, compares, rewrites, adds each digest to its directory's and reports the visit.
// Without a pool the part ahead is one step ahead and hashes nothing, which makes the storage calls
// those of a single walk. Either way the visits, the rewrites and their order are the same: what
// the part ahead reads (entry tables, names, file data) is never what a rewrite changes (the hash
// fields), since the chunks of a tree never overlap; a stored hash is compared as it stands when
// the check reaches it (a copy's is read again if any hash has been rewritten since the copy was
// made).
//
// Both parts keep their own stack instead of recursing, so a tree of any depth is safe; the
// order of the visits is that of a depth-first walk in entry order, each directory after its
// contents. A path is composed only for a visit that shows it.
#include "repair/content_hashes.h"

#include <cstring>
#include <deque>
#include <exception>
#include <memory>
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
#include "storage/chunk_storage.h"
#include "storage/text.h"

namespace repair {

using pack::Digest;

// One directory the checking part has entered and not yet finished.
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

// How far the part ahead may run: the file data mapped and not yet checked, and the steps
// held. Half of each is the mark below which it runs again, so that it hands the workers
// whole batches rather than a job at a time. One file larger than the whole allowance is
// still taken, alone.
constexpr uint64_t kAheadBytes = 32u << 20;
constexpr size_t kAheadSteps = 8192;
// Copies are memory of the run's own rather than pages of the file: fewer of them are held.
constexpr uint64_t kAheadCopies = 4u << 20;
// A batch is handed over once it holds this much data or this many files.
constexpr uint64_t kBatchBytes = 1u << 20;
constexpr size_t kBatchJobs = 128;
// What the first read of a child takes in: a small file whole, most often; a longer one
// needs a second read, a shorter one costs no more than the pages it lies in.
constexpr uint32_t kFirstRead = 4u << 10;
// Buffers of checked copies kept for reuse.
constexpr size_t kSpareBuffers = 64;

// What the part ahead met, in walk order.
struct Step {
    enum class Kind { File, Enter, Leave, Failure };
    Kind kind = Kind::File;
    uint64_t offset = 0;
    // File: the chunk, mapped until the check has its digest, or (a small one) copied whole,
    // with the layout of the copy and the count of rewrites when it was made; with a pool, the
    // batch and the job in it that hash its data.
    pack::FileView file;
    std::vector<uint8_t> copy;
    pack::FileLayout layout;
    uint64_t rewritesBefore = 0;
    std::shared_ptr<HashBatch> batch;
    size_t job = 0;
    // Enter: the directory's stored hash and name as the part ahead read them.
    Digest storedHash{};
    std::u16string name;
    // Failure: what the part ahead ran into, thrown when the check gets there.
    std::exception_ptr failure;
};

// A directory of the part ahead: the offsets of its entries, and how far it has got.
struct AheadFrame {
    uint64_t offset = 0;
    std::vector<uint64_t> children;
    size_t nextChild = 0;
};

// Fills a frame from a directory; false when the chunk cannot hold its own name and entry
// table.
bool LoadFrame(const pack::DirectoryView& directory, uint64_t offset, AheadFrame& frame) {
    if (!directory.Fits()) return false;
    frame.offset = offset;
    frame.children.resize(directory.EntryCount());
    for (uint32_t i = 0; i < directory.EntryCount(); ++i) {
        frame.children[i] = directory.EntryOffset(i);
    }
    return true;
}

}  // namespace

std::wstring ChunkPath::Compose() const {
    std::wstring path = top_;
    // The first directory is the walk's top, whose path is given.
    for (size_t i = 1; i < directories_.size(); ++i) AppendChildName(path, directories_[i].name);
    if (file_ != nullptr) AppendChildName(path, file_->Name());
    if (copiedFile_ != nullptr) {
        AppendChildName(
            path, pack::ReadStoredName(copiedFile_ + pack::file_chunk::kName, copiedNameLength_));
    }
    return path;
}

class HashWalk {
  public:
    HashWalk(storage::ChunkStorage& storage, const std::wstring& path, const HashVisit& visit,
             HashPool* pool)
        : storage_(storage), path_(path), visit_(visit), pool_(pool) {}

    // No worker may read a view once it is released: every batch still out is taken back
    // before the steps (and their views) go.
    ~HashWalk() {
        if (pool_ == nullptr) return;
        const HashBatch* last = nullptr;
        for (Step& step : steps_) {
            if (step.batch && step.batch.get() != last) {
                pool_->Withdraw(*step.batch);
                last = step.batch.get();
            }
        }
    }
    HashWalk(const HashWalk&) = delete;
    HashWalk& operator=(const HashWalk&) = delete;

    std::optional<Digest> Run(const storage::ChunkViewRef& top, uint64_t offset) {
        const pack::DirectoryView directory(top);
        AheadFrame frame;
        // A directory that cannot hold its own entry table has nothing to check.
        if (!LoadFrame(directory, offset, frame)) return std::nullopt;
        // Offsets of the directories being walked: an entry leading back to one of them would
        // make the walk endless, and is skipped like an entry of an unknown kind.
        walking_.insert(offset);
        ahead_.push_back(std::move(frame));
        checked_.push_back(HashedDirectory{offset, directory.StoredHash(), {}, {}});

        while (!finished_) {
            Refill();
            Step& step = steps_.front();
            Check(step);
            if (step.kind == Step::Kind::File) {
                aheadBytes_ -= step.copy.empty() ? step.file.DataSize() : step.layout.dataSize;
                copiedBytes_ -= step.copy.size();
                if (!step.copy.empty() && spare_.size() < kSpareBuffers) {
                    spare_.push_back(std::move(step.copy));
                }
            }
            steps_.pop_front();
        }
        return result_;
    }

  private:
    // ---- The part ahead ---------------------------------------------------------------

    // Runs the part ahead: always until there is a step to check, and with a pool on to the
    // allowance once the steps held have fallen below half of it.
    //
    // Among small files (hashed by the check itself) it stays one step ahead, as without a
    // pool: mapping further ahead gains nothing there and makes every mapping dearer (the
    // system cannot reuse the place the last one left; measured: 15 s against 11 s for the
    // check of a million files of 200 B to 4 KiB).
    void Refill() {
        while (steps_.empty() && !aheadDone_) Ahead();
        if (pool_ == nullptr || aheadDone_ || lastWasSmallFile_) return;
        if (aheadBytes_ >= kAheadBytes / 2 || steps_.size() >= kAheadSteps / 2 ||
            copiedBytes_ >= kAheadCopies / 2) {
            return;
        }
        while (!aheadDone_ && !lastWasSmallFile_ && aheadBytes_ < kAheadBytes &&
               steps_.size() < kAheadSteps && copiedBytes_ < kAheadCopies) {
            Ahead();
        }
        HandOver();
    }

    // One entry, or the end of a directory; what it runs into is kept as a step of its own.
    void Ahead() {
        try {
            AheadStep();
        } catch (...) {
            Step step;
            step.kind = Step::Kind::Failure;
            step.failure = std::current_exception();
            steps_.push_back(std::move(step));
            aheadDone_ = true;
        }
    }

    void AheadStep() {
        lastWasSmallFile_ = false;
        AheadFrame& frame = ahead_.back();
        if (frame.nextChild == frame.children.size()) {
            Step step;
            step.kind = Step::Kind::Leave;
            step.offset = frame.offset;
            steps_.push_back(std::move(step));
            walking_.erase(frame.offset);
            ahead_.pop_back();
            if (ahead_.empty()) aheadDone_ = true;
            return;
        }
        const uint64_t childOffset = frame.children[frame.nextChild++];
        // A small chunk is copied rather than mapped: the files of one directory lie all over
        // the file, where a view of each costs several times the read.
        std::vector<uint8_t> copy = SpareBuffer();
        storage::ChunkViewRef child = CopyOrMapChunk(storage_, childOffset, kFirstRead, copy);
        if (!child) {
            const uint32_t tag = pack::ChunkTag(copy.data());
            if (tag == pack::kTagFile) return AheadCopiedFile(childOffset, std::move(copy));
            spare_.push_back(std::move(copy));
            // A directory is read through a view, as its entries are: there are few of them.
            if (tag != pack::kTagPdir || walking_.count(childOffset) != 0) return;
            child = pack::MapChunkAt(storage_, childOffset, false);
        } else {
            spare_.push_back(std::move(copy));
        }
        const uint32_t tag = pack::TagOf(child);
        if (tag == pack::kTagFile) {
            pack::FileView file(std::move(child));
            if (!file.Fits()) return;
            Step step;
            step.kind = Step::Kind::File;
            step.offset = childOffset;
            // A small file is hashed by the check itself (HashPool::SmallestJob).
            if (pool_ != nullptr && file.DataSize() >= pool_->SmallestJob()) {
                AddJob(file, step);
            } else {
                lastWasSmallFile_ = true;
            }
            aheadBytes_ += file.DataSize();
            step.file = std::move(file);
            steps_.push_back(std::move(step));
        } else if (tag == pack::kTagPdir && walking_.count(childOffset) == 0) {
            const pack::DirectoryView directory(std::move(child));
            AheadFrame next;
            if (!LoadFrame(directory, childOffset, next)) return;
            Step step;
            step.kind = Step::Kind::Enter;
            step.offset = childOffset;
            step.storedHash = directory.StoredHash();
            step.name = directory.Name();
            steps_.push_back(std::move(step));
            walking_.insert(childOffset);
            ahead_.push_back(std::move(next));  // frame is not used past this point
        }
    }

    // A buffer for the next copy: one a checked step left, when there is one.
    std::vector<uint8_t> SpareBuffer() {
        if (spare_.empty()) return {};
        std::vector<uint8_t> buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

    void AheadCopiedFile(uint64_t childOffset, std::vector<uint8_t> copy) {
        const pack::FileLayout layout =
            pack::ParseFileChunk(copy.data(), static_cast<uint32_t>(copy.size()));
        if (!layout.ok) {
            spare_.push_back(std::move(copy));
            return;
        }
        Step step;
        step.kind = Step::Kind::File;
        step.offset = childOffset;
        step.layout = layout;
        step.rewritesBefore = rewrites_;
        step.copy = std::move(copy);  // the bytes stay where they are
        if (pool_ != nullptr && layout.dataSize >= pool_->SmallestJob()) {
            AddJob(step.copy.data() + layout.dataOffset, layout.dataSize, step);
        } else {
            lastWasSmallFile_ = true;
        }
        aheadBytes_ += layout.dataSize;
        copiedBytes_ += step.copy.size();
        steps_.push_back(std::move(step));
    }

    void AddJob(const pack::FileView& file, Step& step) {
        AddJob(file.Data(), file.DataSize(), step);
    }

    void AddJob(const uint8_t* data, uint32_t size, Step& step) {
        if (!open_) open_ = std::make_shared<HashBatch>();
        open_->jobs.push_back(HashJob{data, size, {}});
        open_->bytes += size;
        step.batch = open_;
        step.job = open_->jobs.size() - 1;
        if (open_->bytes >= kBatchBytes || open_->jobs.size() >= kBatchJobs) HandOver();
    }

    void HandOver() {
        if (!open_) return;
        pool_->Submit(*open_);
        open_.reset();
    }

    // ---- The check ----------------------------------------------------------------------

    void Check(Step& step) {
        switch (step.kind) {
            case Step::Kind::File:
                CheckFile(step);
                break;
            case Step::Kind::Enter: {
                // A directory reached a second time (only a tree the content scan has not
                // mended can hold one) compares with the hash its first visit left.
                const auto rewritten = rewrittenDirectories_.find(step.offset);
                checked_.push_back(HashedDirectory{
                    step.offset,
                    rewritten == rewrittenDirectories_.end() ? step.storedHash : rewritten->second,
                    std::move(step.name),
                    {}});
                break;
            }
            case Step::Kind::Leave:
                FinishDirectory();
                break;
            case Step::Kind::Failure:
                std::rethrow_exception(step.failure);
        }
    }

    static Digest HashHere(const Step& step) {
        if (step.copy.empty()) return step.file.ContentHash();
        Digest hash;
        pack::FileContentHash(step.copy.data() + step.layout.dataOffset, step.layout.dataSize,
                              hash.data());
        return hash;
    }

    Digest DigestOf(Step& step) {
        if (!step.batch) return HashHere(step);
        HashBatch& batch = *step.batch;
        // A batch still being filled is hashed here and now.
        if (step.batch == open_) open_.reset();
        pool_->Wait(batch);
        if (batch.Done(step.job)) return batch.jobs[step.job].digest;
        if (batch.Failure()) std::rethrow_exception(batch.Failure());
        return HashHere(step);
    }

    // The stored hash as it stands now. A copy's is read again only when a hash has been
    // rewritten since the copy was made: only a tree the content scan has not mended reaches
    // a chunk twice.
    Digest StoredHashOf(const Step& step) {
        if (step.copy.empty()) return step.file.StoredHash();
        Digest hash;
        if (step.rewritesBefore == rewrites_) {
            std::memcpy(hash.data(), step.copy.data() + pack::file_chunk::kHash, hash.size());
        } else {
            storage_.ReadRegion(pack::StorageOffset(step.offset + pack::file_chunk::kHash),
                                static_cast<uint32_t>(hash.size()), hash.data());
        }
        return hash;
    }

    void CheckFile(Step& step) {
        const Digest hash = DigestOf(step);
        const bool repaired = hash != StoredHashOf(step);
        if (repaired) {
            pack::RewriteFileHash(storage_, step.offset, hash);
            ++rewrites_;
        }
        checked_.back().digest.AddChild(hash.data());
        if (step.copy.empty()) {
            visit_(ChunkPath(path_, checked_, &step.file), repaired);
        } else {
            visit_(ChunkPath(path_, checked_, step.copy.data(), step.layout.nameLength), repaired);
        }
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
            ++rewrites_;
        }
        if (checked_.size() == 1) {
            if (rewritten) result_ = hash;
            checked_.pop_back();
            finished_ = true;
            return;
        }
        checked_[checked_.size() - 2].digest.AddChild(hash.data());
        visit_(ChunkPath(path_, checked_, nullptr), rewritten);
        checked_.pop_back();
    }

    storage::ChunkStorage& storage_;
    const std::wstring& path_;
    const HashVisit& visit_;
    HashPool* pool_;

    std::vector<AheadFrame> ahead_;
    std::unordered_set<uint64_t> walking_;
    bool aheadDone_ = false;
    bool lastWasSmallFile_ = false;  // the last step the part ahead took was one
    uint64_t aheadBytes_ = 0;
    uint64_t copiedBytes_ = 0;  // the bytes of the copies held by steps
    std::shared_ptr<HashBatch> open_;
    std::deque<Step> steps_;
    // Buffers of copies checked, for the next copies to reuse.
    std::vector<std::vector<uint8_t>> spare_;
    // Hashes rewritten so far.
    uint64_t rewrites_ = 0;

    std::vector<HashedDirectory> checked_;
    std::unordered_map<uint64_t, Digest> rewrittenDirectories_;
    bool finished_ = false;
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
    const storage::ChunkViewRef root = pack::MapChunkAt(storage, rootOffset, false);
    const HashVisit visit = [&](const ChunkPath& path, bool repaired) {
        ++visited;
        if (repaired) {
            hashesInSync = false;
            progress.WriteLine(
                Messages::Problem(Messages::ProblemCode::HashRepaired).WithPath(path.Compose()),
                true);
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
                       false);
    // Set once more though no fraction follows: a caller that follows the stages (a launcher's
    // progress bar) has always seen this last call after the summary, and counts on it.
    progress.SetStage(true);
}

}  // namespace repair
