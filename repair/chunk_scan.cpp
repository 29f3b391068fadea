// The chunk scan walks the file as a sequence of chunk prefixes, window by window, and
// touches little but prefixes: damaged runs between good chunks become free chunks,
// damage that cannot be bridged cuts the file (or fails the pack when nothing is left).
//
// Before a damaged run is given up, two mends keep a chunk whose own length was damaged:
//  - the run begins with the prefix of a directory or file whose fields do not fit the
//    length it claims: the chunk is taken back as reaching up to the next good chunk, a
//    directory when its fields then fit, a file when its stored hash then matches its data;
//  - the run follows a file whose stored hash matches its data once the run is taken in
//    (also when the run is 16 bytes or more): the file grows back.
// Either keeps a directory's files, the root's among them, instead of freeing them later as
// orphans. The bytes taken back count as reclaimed.
//
// Three more mends take a chunk back whose prefix or fields a flipped bit or a torn write hit,
// each only on proof (a file's stored hash matching its data; a directory whose fields fill its
// length exactly and whose entries each name a chunk whose own name hashes to the entry's
// name hash, see chunk_proofs), each with a line of its own:
//  - a length that gained a bit: the chunk's end is no chunk start (or lies past the end of
//    the file), but with one set bit cleared it is one and the chunk proves it; a free chunk,
//    which has no proof, only where exactly one such length exists. What the length hid is
//    scanned as usual;
//  - a tag that was hit: a damaged run exactly as long as the length at its start says,
//    which proves to be a file or a directory, gets that tag back;
//  - a directory's entry count or name length that does not fit its length, where the other
//    fields leave room for one whole value that its entries then prove.
// Anything that fails its proof is damage as before.
//
// A damaged run of 16 bytes or more becomes free chunks: one when it is no longer than a
// length can say, otherwise several back to back, each within that limit and none under 16
// bytes. A run of 1 to 15 bytes (a flipped low bit in a length leaves one; so does a free
// chunk of 8 to 15 bytes) cannot be a chunk of its own, and cutting the file there would lose
// everything behind it. It is mended by the first of these that applies:
//  1. it directly follows an accepted free chunk or directory: that chunk grows by the run (a
//     free chunk's contents are meaningless; a directory longer than its fields reads the
//     same);
//  2. it directly follows a file whose stored hash matches its data once the run is taken in:
//     the file's length was what was damaged, and it grows back;
//  3. the next chunk is a free chunk: the run joins it, and the free chunk now starts at the
//     run (its old offset is no chunk start any more, so a chain link to it is cut by the
//     free-chain check and the orphan phase links the chunk in again);
//  4. it directly follows a file whose hash does not match even with the run: the file takes
//     the run in all the same, holds its bytes as data from then on, and the hash check names
//     it; this rule has a line of its own;
//  5. otherwise (nothing in front can take it: the header, or a length at its limit) the run
//     and the chunk after it become one damaged run, which costs that one chunk and not every
//     chunk behind it.
// Damage over the root's offset is mended like any other: the content scan then finds the
// root elsewhere or rebuilds it. Only damage from the first chunk on to the end of the file
// fails the pack. Every length grown stays within what a length can say; a rule that would
// pass it gives way to the next. Growing a chunk rewrites only its 4-byte length, which leaves
// the file a valid chunk sequence at once. Checking a file's hash is the one place the scan
// reads a chunk's contents, one window-sized piece at a time. The bytes of every mended run
// count as reclaimed in the scan's line, so a mended pack never reads as one that needed
// nothing.
#include "repair/chunk_scan.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/chunk_proofs.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "repair/tag_search.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/sha256.h"

namespace repair {

namespace {

constexpr uint64_t kWindowSize = kScanWindowSize;
// The fields a file or directory chunk keeps before its name: prefix, nameLength, entryCount.
constexpr uint32_t kFixedFields = 16;

uint32_t WindowAt(uint64_t position, uint64_t fileSize) {
    return static_cast<uint32_t>(std::min(kWindowSize, fileSize - position));
}

// Whether a chunk's length leaves room for what its own kind keeps inside it. A shorter
// length is damage: stepping by it would stand still (0), step into the chunk's own prefix
// (below 8), map a free chunk's 16 bytes past its end, or leave later phases reading a name
// or an entry table past the chunk's end. fields holds the chunk's first 16 bytes; it is
// only read for files and directories long enough to have them, as the later phases parse them.
bool HoldsItsOwnFields(uint32_t tag, uint32_t length, const uint8_t* fields) {
    if (tag == pack::kTagFree) return length >= pack::free_chunk::kPrefixSize;
    if (tag == pack::kTagFile) return pack::ParseFileChunk(fields, length).ok;
    return pack::ParseDirectoryChunk(fields, length).ok;
}

// The last chunk the scan accepted (or wrote), which a short run right behind it may join.
struct Accepted {
    uint64_t offset;
    uint32_t tag;
    uint32_t length;
};

class ChunkScanner {
  public:
    ChunkScanner(pack::PackFile& pack, RepairState& state, RepairProgress& progress)
        : storage_(pack.Storage()), state_(state), progress_(progress) {}

    void Run() {
        try {
            // Every write of the scan mends one damaged place on its own: a free prefix over a
            // run, or a length that takes a run in. Any of them reaching the file without the
            // others leaves places the next run's scan mends the same way, so one flush covers
            // them all. The group waits before a cut of the file.
            storage::FlushGroup mends(storage_);
            Scan();
        } catch (const File::RunReclamation& error) {
            // Damage from the first chunk on to the end leaves nothing a pack could be made
            // of. Damage behind that is cut off, even when the root lay behind it: the content
            // scan finds or rebuilds a root from the chunks in front of the cut.
            if (error.offset <= pack::kFirstChunkOffset) FailCorruptPack(state_);
            WriteMendLines();
            const uint64_t end = FileSize();
            Tell({ScanMend::Kind::Cut, error.offset, end > error.offset ? end - error.offset : 0});
            progress_.WriteLine(Messages::Problem(Messages::ProblemCode::ChunksValidTruncating)
                                    .WithOffset(error.offset),
                                LineKind::Phase);
            storage_.TruncateFile(error.offset);
        }
    }

  private:
    uint64_t FileSize() { return pack::FileSizeOf(storage_); }

    void Tell(const ScanMend& mend) {
        if (state_.onScanMend) state_.onScanMend(mend);
    }

    void Scan() {
        uint64_t fileSize = FileSize();
        uint32_t window =
            fileSize > pack::kFirstChunkOffset ? WindowAt(pack::kFirstChunkOffset, fileSize) : 0;
        progress_.SetStage(true);
        while (position_ + pack::kPrefixSize <= (fileSize = FileSize())) {
            const storage::ChunkViewRef view(
                pack::MapRegionAt(storage_, position_, window, pack::Access::Read));
            const uint64_t windowStart = position_;
            const uint64_t windowEnd = position_ + window;
            while (position_ + pack::kPrefixSize <= windowEnd) {
                const uint8_t* at = view.data() + (position_ - windowStart);
                const bool inRun = damageStart_ != 0;
                uint64_t step = Examine(at, windowEnd, fileSize);
                // Inside a run, every position whose tag is not recognised would only extend
                // the run by one byte: they are passed over at once, up to the next position
                // that holds a recognised tag, so a long stretch of zeros costs no check point
                // per byte. A run's first byte is still a step of its own, so the first status
                // of a scan that meets damage at once shows the progress it always showed.
                if (inRun && damageStart_ != 0 && step == 1) {
                    step = SkipToCandidate(view.data(), windowStart, windowEnd);
                }
                position_ += step;
                if (state_.TakeStatusTurn()) {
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
            progress_.WriteLine(Messages::Problem(Messages::ProblemCode::ChunksValidReclaimed)
                                    .WithLength(reclaimed_),
                                LineKind::Phase);
        } else {
            progress_.WriteLine(Messages::Problem(Messages::ProblemCode::ChunksValidDone),
                                LineKind::Phase);
        }
        WriteMendLines();
    }

    // The lines of the mends that took runs into the chunks in front of them, after the scan's
    // own line: the bar of the scan is gone by then.
    void WriteMendLines() {
        for (const Messages::Problem& line : mendLines_) progress_.WriteLine(line, LineKind::Phase);
        mendLines_.clear();
    }

    // The distance from position_ to the next position inside the window whose tag is
    // recognised, or to the first position whose prefix no longer fits the window (where the
    // next window starts). At least 1.
    uint64_t SkipToCandidate(const uint8_t* window, uint64_t windowStart, uint64_t windowEnd) {
        const uint64_t first = position_ + 1;
        const uint64_t last = windowEnd - pack::kPrefixSize;  // the last position that fits
        if (first > last) return 1;
        const uint8_t* tags = window + (first - windowStart) + pack::prefix::kTag;
        return 1 + FindRecognisedTag(tags, static_cast<size_t>(last - first + 1));
    }

    // Looks at the chunk prefix at position_ (at, inside the window) and returns the step.
    uint64_t Examine(const uint8_t* at, uint64_t windowEnd, uint64_t fileSize) {
        const uint32_t tag = pack::ChunkTag(at);
        if (!IsRecognisedTagAt(at + pack::prefix::kTag)) return ContinueDamage();
        uint32_t length = pack::ChunkLength(at);
        // A length that gained a bit hides the chunks it covers; with the bit cleared it ends
        // on a chunk start, and the chunk's hash or fields prove it.
        if (!EndsOnChunkStart(at, length, windowEnd, fileSize)) {
            length = ProvenShorterLength(tag, length, at, windowEnd, fileSize);
        }
        // A chunk running past the end of the file is damage like any unrecognised byte:
        // intact chunks behind it are still found, and a run that reaches the end of the
        // file cuts it at the run's start.
        if (position_ + length > fileSize) return ContinueDamage();
        const uint8_t* fields = FieldsOf(tag, length, at, windowEnd);
        if (tag == pack::kTagPdir && length >= kFixedFields) {
            fields = MendDirectoryFields(fields, length, fileSize);
        }
        if (!HoldsItsOwnFields(tag, length, fields)) {
            return ContinueDamage();
        }
        if (damageStart_ != 0) {
            if (!RetagDamagedChunk(fileSize) && !RetakeDamagedChunk()) {
                if (position_ - damageStart_ < pack::free_chunk::kPrefixSize) {
                    return MendShortRun(tag, length);
                }
                if (!LastFileTakesRun()) ReclaimRun();
            }
        }
        Accept(position_, tag, length);
        return length;
    }

    // Whether a chunk of this length at position_ ends at the end of the file, in the few
    // bytes before it that hold no chunk, or on a recognised tag.
    bool EndsOnChunkStart(const uint8_t* at, uint32_t length, uint64_t windowEnd,
                          uint64_t fileSize) {
        const uint64_t end = position_ + length;
        if (end > fileSize) return false;
        if (end + pack::kPrefixSize > fileSize) return true;
        if (end + pack::kPrefixSize <= windowEnd) {
            return IsRecognisedTagAt(at + length + pack::prefix::kTag);
        }
        uint8_t prefix[pack::kPrefixSize];
        storage_.ReadRegion(pack::StorageOffset(end), pack::kPrefixSize, prefix);
        return IsRecognisedTagAt(prefix + pack::prefix::kTag);
    }

    // The length with one set bit cleared that ends on a chunk start and that the chunk's own
    // proof holds for (a file's hash, a directory's fields and entries), written back; the
    // length as it was when none does. A free chunk's contents prove nothing: it takes the
    // shorter length only where exactly one such length ends on a chunk start, since the
    // length it claims does not, and what it would hide is then read as chunks again.
    uint32_t ProvenShorterLength(uint32_t tag, uint32_t length, const uint8_t* at,
                                 uint64_t windowEnd, uint64_t fileSize) {
        if (tag == pack::kTagFree) {
            uint32_t found = 0;
            int candidates = 0;
            for (int bit = 31; bit >= 0; --bit) {
                const uint32_t shorter = length & ~(1u << bit);
                if (shorter == length || shorter < pack::free_chunk::kPrefixSize) continue;
                if (!EndsOnChunkStart(at, shorter, windowEnd, fileSize)) continue;
                found = shorter;
                ++candidates;
            }
            if (candidates != 1) return length;
            pack::RewriteChunkLength(storage_, position_, found);
            mendLines_.push_back(Messages::Problem(Messages::ProblemCode::ChunkLengthRepaired)
                                     .WithOffset(position_)
                                     .WithLength(found)
                                     .WithPrevious(length));
            return found;
        }
        for (int bit = 31; bit >= 0; --bit) {
            const uint32_t shorter = length & ~(1u << bit);
            if (shorter == length || shorter < kFixedFields) continue;
            if (!EndsOnChunkStart(at, shorter, windowEnd, fileSize)) continue;
            bool proven = false;
            if (tag == pack::kTagFile) {
                proven = shorter >= pack::file_chunk::kMinimumSize &&
                         FileHashMatches(position_, shorter);
            } else {
                const uint8_t* fields = FieldsOf(tag, shorter, at, windowEnd);
                proven = DirectoryProven(storage_, position_, shorter,
                                         bytes::Load32(fields + pack::directory_chunk::kNameLength),
                                         bytes::Load32(fields + pack::directory_chunk::kEntryCount),
                                         fileSize);
            }
            if (!proven) continue;
            pack::RewriteChunkLength(storage_, position_, shorter);
            mendLines_.push_back(Messages::Problem(Messages::ProblemCode::ChunkLengthRepaired)
                                     .WithOffset(position_)
                                     .WithLength(shorter)
                                     .WithPrevious(length));
            return shorter;
        }
        return length;
    }

    // A directory whose entry count or name length does not fit its length, where the other
    // fields give the one value that does and its entries prove it: that field is rewritten.
    // Returns the fields to read from then (a copy of its own after a mend).
    const uint8_t* MendDirectoryFields(const uint8_t* fields, uint32_t length, uint64_t fileSize) {
        const uint32_t nameLength = bytes::Load32(fields + pack::directory_chunk::kNameLength);
        const uint32_t count = bytes::Load32(fields + pack::directory_chunk::kEntryCount);
        const uint64_t fixed = pack::directory_chunk::kName;
        const uint64_t entrySize = pack::directory_chunk::kEntrySize;
        if (fixed + 2ull * nameLength + entrySize * count == length) return fields;
        // The count the name length leaves room for.
        if (fixed + 2ull * nameLength <= length) {
            const uint64_t room = length - fixed - 2ull * nameLength;
            if (room % entrySize == 0 && room / entrySize != count &&
                DirectoryProven(storage_, position_, length, nameLength,
                                static_cast<uint32_t>(room / entrySize), fileSize)) {
                const uint32_t mended = static_cast<uint32_t>(room / entrySize);
                mendLines_.push_back(Messages::Problem(Messages::ProblemCode::EntryCountRepaired)
                                         .WithOffset(position_)
                                         .WithCount(mended)
                                         .WithPrevious(count));
                return RewriteField(fields, pack::directory_chunk::kEntryCount, mended);
            }
        }
        // The name length the entries leave room for.
        if (fixed + entrySize * count + 2 <= length) {
            const uint64_t room = length - fixed - entrySize * count;
            if (room % 2 == 0 && room / 2 != nameLength &&
                DirectoryProven(storage_, position_, length, static_cast<uint32_t>(room / 2), count,
                                fileSize)) {
                const uint32_t mended = static_cast<uint32_t>(room / 2);
                mendLines_.push_back(Messages::Problem(Messages::ProblemCode::NameLengthRepaired)
                                         .WithOffset(position_)
                                         .WithLength(mended)
                                         .WithPrevious(nameLength));
                return RewriteField(fields, pack::directory_chunk::kNameLength, mended);
            }
        }
        return fields;
    }

    // Rewrites a 4-byte field of the chunk at position_ and flushes it; returns a copy of the
    // fields with the new value, which the window's read-only view need not show.
    const uint8_t* RewriteField(const uint8_t* fields, uint32_t field, uint32_t value) {
        pack::RewriteField32(storage_, position_ + field, value);
        if (fields != fields_) std::copy_n(fields, kFixedFields, fields_);
        std::memcpy(fields_ + field, &value, sizeof value);  // the copy, as the file now reads
        return fields_;
    }

    // The run from damageStart_ to position_ is exactly as long as the length at its start
    // says, and its tag is what was hit: it proves to be a file (its hash) or a directory (its
    // fields and entries), and gets its tag back.
    bool RetagDamagedChunk(uint64_t fileSize) {
        const uint64_t damagedBytes = position_ - damageStart_;
        if (damagedBytes < pack::file_chunk::kMinimumSize || damagedBytes > pack::kMaxChunkLength) {
            return false;
        }
        uint8_t fields[kFixedFields];
        storage_.ReadRegion(pack::StorageOffset(damageStart_), kFixedFields, fields);
        if (pack::ChunkLength(fields) != damagedBytes) return false;
        const uint32_t length = static_cast<uint32_t>(damagedBytes);
        uint32_t tag = 0;
        if (FileHashMatches(damageStart_, length)) {
            tag = pack::kTagFile;
        } else if (DirectoryProven(storage_, damageStart_, length,
                                   bytes::Load32(fields + pack::directory_chunk::kNameLength),
                                   bytes::Load32(fields + pack::directory_chunk::kEntryCount),
                                   fileSize)) {
            tag = pack::kTagPdir;
        } else {
            return false;
        }
        pack::RewriteField32(storage_, damageStart_ + pack::prefix::kTag, tag);
        mendLines_.push_back(
            Messages::Problem(Messages::ProblemCode::ChunkTagRepaired).WithOffset(damageStart_));
        const uint64_t at = damageStart_;
        damageStart_ = 0;
        Accept(at, tag, length);
        return true;
    }

    uint64_t ContinueDamage() {
        if (damageStart_ == 0) damageStart_ = position_;
        return 1;
    }

    void Accept(uint64_t offset, uint32_t tag, uint32_t length) {
        state_.chunkStarts.Insert(offset);
        last_ = Accepted{offset, tag, length};
    }

    // The run from damageStart_ up to the good chunk at position_ is under 16 bytes. Returns
    // the step past that chunk; the rules are in order in this unit's opening comment.
    uint64_t MendShortRun(uint32_t tag, uint32_t length) {
        const uint64_t damagedBytes = position_ - damageStart_;
        const bool followsLast = last_.has_value() &&
                                 last_->offset + last_->length == damageStart_ &&
                                 last_->length + damagedBytes <= pack::kMaxChunkLength;
        if (followsLast && (last_->tag == pack::kTagFree || last_->tag == pack::kTagPdir ||
                            FileMatchesWithRun(damagedBytes))) {
            Tell({ScanMend::Kind::JoinsChunkBefore, damageStart_, damagedBytes, last_->offset,
                  last_->tag});
            GrowLast(damagedBytes);
            Accept(position_, tag, length);
            return length;
        }
        if (tag == pack::kTagFree && damagedBytes + length <= pack::kMaxChunkLength) {
            const uint32_t joined = static_cast<uint32_t>(damagedBytes + length);
            Tell({ScanMend::Kind::JoinsFreeChunkAfter, damageStart_, damagedBytes, position_, tag});
            WriteFreeChunk(damageStart_, joined);
            reclaimed_ += damagedBytes;
            damageStart_ = 0;
            Accept(position_ - damagedBytes, tag, joined);
            return length;
        }
        if (followsLast) {
            // A file in front whose hash does not match with the damaged bytes: it holds them
            // as data from now on, and the hash check names it. That costs no intact chunk,
            // where the next one would pay with all it holds.
            const uint64_t at = damageStart_;
            GrowLast(damagedBytes);
            mendLines_.push_back(Messages::Problem(Messages::ProblemCode::ShortRunTakenIn)
                                     .WithLength(damagedBytes)
                                     .WithOffset(at));
            Accept(position_, tag, length);
            return length;
        }
        return length;
    }

    // The run begins with the prefix of a file or directory whose fields do not fit its
    // length: that length was damaged (a flipped bit made the chunk end early), and the rest
    // of the chunk reads as damage up to the next chunk. The chunk is taken back as reaching
    // up to that chunk when it then holds its fields: a directory longer than its fields
    // reads the same, and a file only when its stored hash matches its data so. Every file
    // of such a directory, the root among them, is kept instead of being freed as an orphan.
    bool RetakeDamagedChunk() {
        const uint64_t run = position_ - damageStart_;
        if (run < kFixedFields || run > pack::kMaxChunkLength) return false;
        uint8_t fields[kFixedFields];
        {
            const storage::ChunkViewRef view =
                pack::MapRegionAt(storage_, damageStart_, kFixedFields, pack::Access::Read);
            std::copy_n(view.data(), kFixedFields, fields);
        }
        const uint32_t tag = pack::ChunkTag(fields);
        const uint32_t length = static_cast<uint32_t>(run);
        if (tag == pack::kTagPdir) {
            if (!pack::ParseDirectoryChunk(fields, length).ok) return false;
        } else if (tag != pack::kTagFile || run < pack::file_chunk::kMinimumSize ||
                   !FileHashMatches(damageStart_, length)) {
            return false;
        }
        // The line counts the bytes the chunk takes back beyond the length it claimed (all of
        // it when that length was too long instead).
        const uint32_t claimed = pack::ChunkLength(fields);
        const uint32_t kept = claimed < length ? claimed : 0;
        Tell({ScanMend::Kind::TakenBack, damageStart_, run, damageStart_, tag, claimed});
        Accept(damageStart_, tag, kept);
        GrowLast(run - kept);
        return true;
    }

    // A run of any length right behind a file whose stored hash matches its data once the
    // run is taken in: the file's length was what was damaged, and the run is the rest of
    // its data.
    bool LastFileTakesRun() {
        const uint64_t run = position_ - damageStart_;
        if (!last_.has_value() || last_->offset + last_->length != damageStart_ ||
            last_->length + run > pack::kMaxChunkLength || !FileMatchesWithRun(run)) {
            return false;
        }
        Tell({ScanMend::Kind::JoinsChunkBefore, damageStart_, run, last_->offset, last_->tag});
        GrowLast(run);
        return true;
    }

    // Whether the last accepted chunk is a file whose stored hash matches its data with the
    // run taken in.
    bool FileMatchesWithRun(uint64_t run) {
        if (last_->tag != pack::kTagFile) return false;
        return FileHashMatches(last_->offset, static_cast<uint32_t>(last_->length + run));
    }

    bool FileHashMatches(uint64_t offset, uint32_t length) {
        return repair::FileHashMatches(storage_, offset, length, kWindowSize);
    }

    // The last accepted chunk takes in the run: only its length changes, through a view of
    // those 4 bytes, flushed at once.
    void GrowLast(uint64_t run) {
        const uint32_t grown = static_cast<uint32_t>(last_->length + run);
        pack::RewriteChunkLength(storage_, last_->offset, grown);
        reclaimed_ += run;
        damageStart_ = 0;
        last_->length = grown;
    }

    // A free chunk off the chain at offset, written by its 16-byte prefix and flushed.
    void WriteFreeChunk(uint64_t offset, uint32_t length) {
        pack::FreePrefixView prefix = pack::FreePrefixView::Map(storage_, offset);
        prefix.Write(length, 0);
        prefix.Flush();
    }

    // The bytes from damageStart_ up to position_ become free chunks, off the chain; they stay
    // in chunkStarts and are freed as orphans later. A run longer than a length can say is
    // split into pieces of the longest length, except that the last two share out what would
    // leave the last one under 16 bytes.
    void ReclaimRun() {
        const uint64_t gap = position_ - damageStart_;
        Tell({ScanMend::Kind::Freed, damageStart_, gap});
        uint64_t at = damageStart_;
        while (at < position_) {
            const uint64_t left = position_ - at;
            uint64_t piece = std::min(left, pack::kMaxChunkLength);
            if (left - piece != 0 && left - piece < pack::free_chunk::kPrefixSize) {
                piece = left - pack::free_chunk::kPrefixSize;
            }
            WriteFreeChunk(at, static_cast<uint32_t>(piece));
            Accept(at, pack::kTagFree, static_cast<uint32_t>(piece));
            at += piece;
        }
        reclaimed_ += gap;
        damageStart_ = 0;
    }

    // The first 16 bytes of a file or directory chunk, from the window when they are inside
    // it, otherwise from a small view of their own.
    const uint8_t* FieldsOf(uint32_t tag, uint32_t length, const uint8_t* at, uint64_t windowEnd) {
        if (tag == pack::kTagFree || length < kFixedFields) return at;
        if (position_ + kFixedFields <= windowEnd) return at;
        const storage::ChunkViewRef fields =
            pack::MapRegionAt(storage_, position_, kFixedFields, pack::Access::Read);
        std::copy_n(fields.data(), kFixedFields, fields_);
        return fields_;
    }

    // Fewer than 8 bytes after the last chunk hold no chunk, but left in place they would
    // break the gapless sequence as soon as the file grows behind them. They are no damage
    // and get no line. A root that would lie in them is no chunk; the content scan reports it.
    void CutTrailingBytes(uint64_t fileSize) {
        if (position_ >= fileSize) return;
        storage_.TruncateFile(position_);
        state_.trailingBytesCut = fileSize - position_;
    }

    storage::ChunkStorage& storage_;
    RepairState& state_;
    RepairProgress& progress_;
    uint64_t position_ = pack::kFirstChunkOffset;
    uint64_t damageStart_ = 0;
    uint64_t reclaimed_ = 0;
    std::optional<Accepted> last_;
    std::vector<Messages::Problem> mendLines_;
    uint8_t fields_[kFixedFields] = {};
};

}  // namespace

void ScanChunks(pack::PackFile& pack, RepairState& state, RepairProgress& progress) {
    ChunkScanner(pack, state, progress).Run();
}

std::wstring DescribeScanMend(const ScanMend& mend) {
    const wchar_t* kind = mend.tag == pack::kTagFile   ? L"file"
                          : mend.tag == pack::kTagPdir ? L"directory"
                                                       : L"free chunk";
    switch (mend.kind) {
        case ScanMend::Kind::TakenBack:
            return fmt::format(
                L"the {} at {} claims a length of {}, which is damaged: a repair restores it "
                L"as {} bytes, up to the next chunk{}",
                kind, mend.chunk, mend.claimed, mend.length,
                mend.tag == pack::kTagFile ? L" (its stored hash then matches its data)" : L"");
        case ScanMend::Kind::JoinsChunkBefore:
            if (mend.tag == pack::kTagFile) {
                return fmt::format(
                    L"damaged run of {} bytes at {}: the file at {} before it lost that much "
                    L"of its length, and a repair restores it (its stored hash then matches "
                    L"its data)",
                    mend.length, mend.offset, mend.chunk);
            }
            return fmt::format(
                L"damaged run of {} bytes at {}: a repair joins it to the {} at {} "
                L"before it",
                mend.length, mend.offset, kind, mend.chunk);
        case ScanMend::Kind::JoinsFreeChunkAfter:
            return fmt::format(
                L"damaged run of {} bytes at {}: a repair joins it to the free "
                L"chunk at {} after it",
                mend.length, mend.offset, mend.chunk);
        case ScanMend::Kind::Freed:
            return fmt::format(
                L"damaged run at {} ({} bytes up to {}): a repair makes it free space", mend.offset,
                mend.length, mend.offset + mend.length);
        case ScanMend::Kind::Cut:
            return fmt::format(
                L"damaged run at {} ({} bytes up to the end of the pack): a repair "
                L"cuts the pack there",
                mend.offset, mend.length);
    }
    return {};
}

}  // namespace repair
