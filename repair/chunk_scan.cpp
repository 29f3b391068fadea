// The chunk scan walks the file as a sequence of chunk prefixes, 100 MiB window by window,
// and touches nothing but prefixes: damaged runs between good chunks become free chunks,
// damage that cannot be bridged cuts the file (or fails the pack when it reaches the root).
#include "repair/chunk_scan.h"

#include <algorithm>
#include <cstdint>

#include "messages/messages.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/errors.h"

namespace {

constexpr uint64_t kWindowSize = 104857600;
// The fields a file or directory chunk keeps before its name: prefix, nameLength, entryCount.
constexpr uint32_t kFixedFields = 16;

bool IsRecognisedTag(uint32_t tag) {
    return tag == pack::kTagPdir || tag == pack::kTagFile || tag == pack::kTagFree;
}

uint32_t WindowAt(uint64_t position, uint64_t fileSize) {
    return static_cast<uint32_t>(std::min(kWindowSize, fileSize - position));
}

// Whether a chunk's length leaves room for what its own kind keeps inside it. A shorter
// length is damage: stepping by it would stand still (0), step into the chunk's own prefix
// (below 8), map a free chunk's 16 bytes past its end, or leave later phases reading a name
// or an entry table past the chunk's end. fields holds the chunk's first 16 bytes; it is
// only read for files and directories long enough to have them, as the later phases parse them.
bool HoldsItsOwnFields(uint32_t tag, uint32_t length, const uint8_t* fields) {
    if (tag == pack::kTagFree) return length >= pack::free::kPrefixSize;
    if (tag == pack::kTagFile) return pack::ParseFileChunk(fields, length).ok;
    return pack::ParseDirectoryChunk(fields, length).ok;
}

class ChunkScanner {
  public:
    ChunkScanner(PackFile& pack, RepairState& state, RepairProgress& progress)
        : pack_(pack), storage_(*pack.storage), state_(state), progress_(progress) {}

    void Run() {
        try {
            Scan();
        } catch (const File::RunReclamation& error) {
            const int64_t at = static_cast<int64_t>(error.offset);
            if (static_cast<int64_t>(pack_.RootOffset()) >= at) FailCorruptPack();
            progress_.WriteLine(Format(Messages::ChunksValidTruncating, at), false);
            storage_.TruncateFile(error.offset);
        }
    }

  private:
    uint64_t FileSize() { return static_cast<uint64_t>(storage_.FileSize()); }

    void Scan() {
        uint64_t fileSize = FileSize();
        uint32_t window =
            fileSize > pack::header::kSize ? WindowAt(pack::header::kSize, fileSize) : 0;
        progress_.SetStage(true);
        while (position_ + pack::kPrefixSize <= (fileSize = FileSize())) {
            const ChunkViewRef view(
                storage_.MapRegion(static_cast<int64_t>(position_), window, false));
            const uint64_t windowStart = position_;
            const uint64_t windowEnd = position_ + window;
            while (position_ + pack::kPrefixSize <= windowEnd) {
                const uint8_t* at = view.data() + (position_ - windowStart);
                position_ += Examine(at, windowEnd, fileSize);
                if (state_.StatusDue()) {
                    progress_.WriteStatus(Messages::CheckingChunks);
                    progress_.SetProgress(static_cast<double>(position_) /
                                          static_cast<double>(fileSize));
                }
            }
            if (position_ < fileSize) window = WindowAt(position_, fileSize);
        }
        progress_.SetStage(false);
        if (damageStart_ != 0) throw File::RunReclamation(damageStart_);
        CutTrailingBytes(fileSize);
        if (reclaimed_ != 0) {
            progress_.WriteLine(Format(Messages::ChunksValidReclaimed, reclaimed_), false);
        } else {
            progress_.WriteLine(Messages::ChunksValidDone, false);
        }
    }

    // Looks at the chunk prefix at position_ (at, inside the window) and returns the step.
    uint64_t Examine(const uint8_t* at, uint64_t windowEnd, uint64_t fileSize) {
        const uint32_t tag = pack::ChunkTag(at);
        if (!IsRecognisedTag(tag)) return ContinueDamage();
        const uint32_t length = pack::ChunkLength(at);
        // A chunk running past the end of the file is damage like any unrecognised byte:
        // intact chunks behind it are still found, and a run that reaches the end of the
        // file cuts it at the run's start.
        if (position_ + length > fileSize) return ContinueDamage();
        if (!HoldsItsOwnFields(tag, length, FieldsOf(tag, length, at, windowEnd))) {
            return ContinueDamage();
        }
        if (damageStart_ != 0) ReclaimRun();
        state_.chunkStarts.insert(static_cast<int64_t>(position_));
        return length;
    }

    uint64_t ContinueDamage() {
        if (damageStart_ == 0) damageStart_ = position_;
        return 1;
    }

    // The first 16 bytes of a file or directory chunk, from the window when they are inside
    // it, otherwise from a small view of their own.
    const uint8_t* FieldsOf(uint32_t tag, uint32_t length, const uint8_t* at, uint64_t windowEnd) {
        if (tag == pack::kTagFree || length < kFixedFields) return at;
        if (position_ + kFixedFields <= windowEnd) return at;
        const ChunkViewRef fields(
            storage_.MapRegion(static_cast<int64_t>(position_), kFixedFields, false));
        std::copy_n(fields.data(), kFixedFields, fields_);
        return fields_;
    }

    // The bytes from damageStart_ up to position_ become one free chunk, off the chain; it
    // stays in chunkStarts and is freed as an orphan later.
    void ReclaimRun() {
        const uint64_t gap = position_ - damageStart_;
        if (gap > pack::kMaxChunkLength || gap < pack::free::kPrefixSize) {
            throw File::RunReclamation(damageStart_);
        }
        // A run over the root's own offset means the root is no chunk at all: the pack cannot
        // be repaired, and writing a free prefix there would only destroy what is left of it.
        const int64_t root = static_cast<int64_t>(pack_.RootOffset());
        if (root >= static_cast<int64_t>(damageStart_) && root < static_cast<int64_t>(position_)) {
            throw File::RunReclamation(damageStart_);
        }
        const ChunkViewRef run(
            storage_.MapRegion(static_cast<int64_t>(damageStart_), pack::free::kPrefixSize, true));
        pack::WriteFreePrefix(run.data(), static_cast<uint32_t>(gap), 0);
        run.Flush(0, pack::free::kPrefixSize);
        state_.chunkStarts.insert(static_cast<int64_t>(damageStart_));
        reclaimed_ += static_cast<int64_t>(gap);
        damageStart_ = 0;
    }

    // Fewer than 8 bytes after the last chunk hold no chunk, but left in place they would
    // break the gapless sequence as soon as the file grows behind them. They are no damage
    // and get no line. A root that would lie in them is no chunk; the content scan reports it.
    void CutTrailingBytes(uint64_t fileSize) {
        if (position_ >= fileSize) return;
        if (static_cast<int64_t>(pack_.RootOffset()) >= static_cast<int64_t>(position_)) return;
        storage_.TruncateFile(position_);
    }

    PackFile& pack_;
    ChunkStorage& storage_;
    RepairState& state_;
    RepairProgress& progress_;
    uint64_t position_ = pack::header::kSize;
    uint64_t damageStart_ = 0;
    int64_t reclaimed_ = 0;
    uint8_t fields_[kFixedFields] = {};
};

}  // namespace

void ScanChunks(PackFile& pack, RepairState& state, RepairProgress& progress) {
    ChunkScanner(pack, state, progress).Run();
}
