/*
 * Wraps each opened file in a FaultFile that decides, call by call, whether to report an injected
 * error, run a hook or pass the call to the real file. Plans, counters and shadow images live in
 * the FaultFileSystem and are shared by the files it opened, while mapped views and started ranges
 * belong to one FaultFile. A wait goes through PlannedFailure, the real flush and the shadow
 * update, and ends in Succeeded or Failed; that order decides what a hook can see. The free
 * functions build images from a shadow and the written bytes.
 */
#include "tests/support/fault_file_system.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "tests/support/system_codes.h"

namespace fixtures {

namespace {
const std::vector<uint8_t> kNoImage;
}

std::vector<uint8_t> PowerLossImage(const std::vector<uint8_t>& shadow,
                                    const std::vector<uint8_t>& written, const PowerLoss& loss) {
    std::mt19937_64 random(loss.seed);
    std::vector<uint8_t> image = shadow;
    // Makes both buffers the same length, so the comparisons below stay in bounds; a growth the
    // shadow lacks reads as zeros.
    image.resize(written.size(), 0);
    for (size_t at = 0; at < written.size(); at += kSectorSize) {
        // The last sector may be short: 1300 bytes give counts of 512, 512 and 276.
        const size_t count = std::min(kSectorSize, written.size() - at);
        // An equal sector draws nothing from the generator, so the fate of a later sector depends
        // on how many differing ones came before it.
        if (std::memcmp(image.data() + at, written.data() + at, count) == 0) continue;
        // Two outcomes draw one bit, as they always have, so that a seed keeps its image.
        const uint64_t fate = loss.garbage ? random() % 3 : random() & 1u;
        // Fate 0 leaves the flushed bytes already in image. Fate 2 needs garbage, since the
        // one-bit draw gives only 0 or 1.
        if (fate == 1) {
            std::memcpy(image.data() + at, written.data() + at, count);
        } else if (fate == 2) {
            for (size_t i = 0; i < count; ++i) image[at + i] = static_cast<uint8_t>(random());
        }
    }
    return image;
}

std::vector<uint8_t> WithoutPagesOf(const std::vector<FileRange>& ranges,
                                    const std::vector<uint8_t>& shadow,
                                    const std::vector<uint8_t>& written) {
    std::vector<uint8_t> image = written;
    for (const FileRange& range : ranges) {
        // Rounds outward to whole pages: offset 5000 with length 4000 gives begin 4096 and end
        // 13095 / 4096 * 4096 = 12288, so two pages revert. The end is then cut to the image's
        // size.
        const size_t begin = range.offset - range.offset % kDroppedPageSize;
        const size_t end =
            std::min(image.size(), (range.offset + range.length + kDroppedPageSize - 1) /
                                       kDroppedPageSize * kDroppedPageSize);
        for (size_t at = begin; at < end; ++at) image[at] = at < shadow.size() ? shadow[at] : 0;
    }
    return image;
}

// Forwards to the real file and keeps, per view, the file offset it shows, so that a flush of
// an address can be turned into the file range it writes back.
class FaultFileSystem::FaultFile : public platform::OsFile {
  public:
    FaultFile(FaultFileSystem& owner, std::unique_ptr<platform::OsFile> inner,
              std::vector<uint8_t>* shadow)
        : owner_(owner), inner_(std::move(inner)), shadow_(shadow) {}

    uint32_t Size(int64_t* size) override { return inner_->Size(size); }

    uint32_t Grow(int64_t newSize) override {
        NoteWrite();
        // Counted before any check, so a refused growth uses up its number too. Numbers start at
        // 1, which is why a plan left at 0 matches no call.
        uint64_t number = ++owner_.counters_.grows;
        if (number == owner_.failGrowAt_) return owner_.failGrowCode_;
        if (owner_.diskLimit_ >= 0 && newSize > owner_.diskLimit_) return DiskFullCode();
        if (owner_.beforeGrow_) owner_.beforeGrow_(number);
        uint32_t error = inner_->Grow(newSize);
        if (error != 0) return error;
        // Comes before the hook, so that a hook looking at the shadow finds the new length, with
        // zeros in the added part.
        Resize(newSize);
        if (owner_.afterGrow_) owner_.afterGrow_(number);
        return 0;
    }

    uint32_t Truncate(int64_t newSize) override {
        NoteWrite();
        ++owner_.counters_.truncates;
        uint32_t error = inner_->Truncate(newSize);
        if (error == 0) Resize(newSize);
        return error;
    }

    uint32_t Reserve(int64_t offset, int64_t length) override {
        NoteWrite();
        uint64_t number = ++owner_.counters_.reserves;
        // The planned single failure is checked before the standing one, so its code wins when
        // both apply.
        if (number == owner_.failReserveAt_) return owner_.failReserveCode_;
        if (owner_.reserveError_ != 0) return owner_.reserveError_;
        return inner_->Reserve(offset, length);
    }

    uint32_t Map(int64_t offset, size_t length, bool writable, void** address) override {
        if (writable) NoteWrite();
        uint64_t number = ++owner_.counters_.maps;
        owner_.counters_.lastMapLength = length;
        if (number == owner_.failMapAt_) return owner_.failMapCode_;
        uint32_t error = inner_->Map(offset, length, writable, address);
        if (error == 0) views_[static_cast<const uint8_t*>(*address)] = View{offset, length};
        return error;
    }

    uint32_t Unmap(void* address, size_t length) override {
        ++owner_.counters_.unmaps;
        // A later mapping may be given the same address, so the view is forgotten here. Ranges in
        // started_ are file offsets and outlive it.
        views_.erase(static_cast<const uint8_t*>(address));
        return inner_->Unmap(address, length);
    }

    uint32_t Flush(void* address, size_t length) override {
        NoteWrite();
        std::vector<Range> covered;
        if (const std::optional<Range> range =
                FileRangeOf(static_cast<const uint8_t*>(address), length)) {
            covered.push_back(*range);
        }
        if (uint32_t error = PlannedFailure(); error != 0) return Failed(error, covered);
        uint32_t error = inner_->Flush(address, length);
        if (error != 0) return Failed(error, covered);
        // Must precede Succeeded, whose hooks may take the shadow image and expect this flush in
        // it.
        CopyToShadow(static_cast<const uint8_t*>(address), length);
        return Succeeded();
    }

    uint32_t StartFlush(void* address, size_t length) override {
        NoteWrite();
        const std::optional<Range> range =
            FileRangeOf(static_cast<const uint8_t*>(address), length);
        // Recorded before any failure can return, so that a failed start reports its own range
        // along with the earlier ones.
        if (range) started_.push_back(*range);
        // A start that fails leaves the wait nothing to prove: it counts as a failed wait.
        if (owner_.flushError_ != 0) return Failed(owner_.flushError_, TakeStarted());
        // Only successful starts advance the count, hence the + 1 for the one about to be made.
        // Errors set by this hook do not stop this start; the next finish reports them.
        if (owner_.beforeStartHook_ &&
            owner_.counters_.startedFlushes + 1 == owner_.hookBeforeStartAt_) {
            owner_.beforeStartHook_();
        }
        uint32_t error = inner_->StartFlush(address, length);
        if (error != 0) return Failed(error, TakeStarted());
        ++owner_.counters_.startedFlushes;
        return 0;
    }

    // Counts as one wait however many ranges were started, even none.
    uint32_t FinishFlushes() override {
        NoteWrite();
        if (uint32_t error = PlannedFailure(); error != 0) return Failed(error, TakeStarted());
        uint32_t error = inner_->FinishFlushes();
        if (error != 0) return Failed(error, TakeStarted());
        // What the file holds now is what the wait wrote back, mapped or not any more.
        for (const Range& range : TakeStarted()) ReadToShadow(range);
        return Succeeded();
    }

    uint32_t ReadAt(int64_t offset, void* buffer, size_t length) override {
        // Counts only reads made by the file's user; the shadow and failure snapshots read through
        // inner_ and so never use up a planned number.
        if (++owner_.counters_.reads == owner_.failReadAt_) return owner_.failReadCode_;
        return inner_->ReadAt(offset, buffer, length);
    }

  private:
    struct View {
        int64_t offset;
        size_t length;
    };
    using Range = FileRange;

    // Callers run this first, before their own outcome is known, so the first failed wait does not
    // count itself.
    void NoteWrite() {
        if (owner_.counters_.failedWaits != 0) ++owner_.counters_.writesAfterFailedWait;
    }

    std::vector<Range> TakeStarted() {
        std::vector<Range> ranges;
        // Leaves started_ empty, so a range is settled by one outcome: after a failure, a later
        // finish will not bring it to the shadow.
        ranges.swap(started_);
        return ranges;
    }

    // The failure a wait about to be made is to report, if any: every flush failing, this
    // wait's number planned to fail, or a hook before it that made flushes fail.
    uint32_t PlannedFailure() {
        if (owner_.flushError_ != 0) return owner_.flushError_;
        const uint64_t number = owner_.counters_.flushes + 1;
        if (number == owner_.failWaitAt_) {
            // A failed wait does not advance flushes, so the next one has the same number. With a
            // plan for wait 3 and two successes, number 3 fails; without this reset the retry,
            // again number 3, would fail too.
            owner_.failWaitAt_ = 0;
            return owner_.failWaitCode_;
        }
        if (owner_.beforeFlushHook_ && number == owner_.hookBeforeFlushAt_) {
            owner_.beforeFlushHook_();
        }
        // Read again because the hook may have set it since the check at the top.
        return owner_.flushError_;
    }

    uint32_t Failed(uint32_t error, std::vector<Range> covered) {
        // Only the first failure across all files takes the snapshot; later ones just raise the
        // count, so the evidence of the first is kept.
        if (owner_.counters_.failedWaits++ == 0) {
            owner_.failedRanges_ = std::move(covered);
            owner_.bytesAtFailure_.clear();
            int64_t size = 0;
            if (inner_->Size(&size) == 0 && size > 0) {
                owner_.bytesAtFailure_.resize(static_cast<size_t>(size));
                inner_->ReadAt(0, owner_.bytesAtFailure_.data(), owner_.bytesAtFailure_.size());
            }
        }
        return error;
    }

    // Counts a wait that reached the file and runs the hooks after it; a hook that made flushes
    // fail makes this one report the failure.
    uint32_t Succeeded() {
        uint64_t number = ++owner_.counters_.flushes;
        if (owner_.eachFlush_) owner_.eachFlush_(number);
        if (number == owner_.hookFlushAt_ && owner_.flushHook_) owner_.flushHook_();
        // The bytes have already reached the file and the shadow, and the wait is already counted,
        // so the failure is recorded with no ranges.
        if (owner_.flushError_ != 0) return Failed(owner_.flushError_, {});
        return 0;
    }

    // The file range a flush of length bytes at address writes back, clamped to its view.
    std::optional<Range> FileRangeOf(const uint8_t* address, size_t length) const {
        // Finds the first view that starts after address; the one before it is the only candidate
        // to hold it. For a view of 8192 bytes at file offset 65536, an address 100 bytes in with
        // length 9000 gives offset 65636 and length 8092.
        auto it = views_.upper_bound(address);
        if (it == views_.begin()) return std::nullopt;
        --it;
        const auto skip = static_cast<size_t>(address - it->first);
        if (skip >= it->second.length) return std::nullopt;
        return Range{static_cast<size_t>(it->second.offset) + skip,
                     std::min(length, it->second.length - skip)};
    }

    // Brings the file's bytes in range, as far as both the file and the shadow reach, into
    // the shadow image.
    void ReadToShadow(const Range& range) {
        // The file may have shrunk since the range was started. Returning here also keeps the
        // unsigned subtractions below from wrapping.
        if (shadow_ == nullptr || range.offset >= shadow_->size()) return;
        int64_t size = 0;
        if (inner_->Size(&size) != 0 || range.offset >= static_cast<uint64_t>(size)) return;
        size_t count = std::min(range.length, shadow_->size() - range.offset);
        count = std::min(count, static_cast<size_t>(size) - range.offset);
        inner_->ReadAt(static_cast<int64_t>(range.offset), shadow_->data() + range.offset, count);
    }

    void Resize(int64_t newSize) {
        if (shadow_ != nullptr) shadow_->resize(static_cast<size_t>(newSize));
    }

    void CopyToShadow(const uint8_t* address, size_t length) {
        if (shadow_ == nullptr || views_.empty()) return;
        auto it = views_.upper_bound(address);
        if (it == views_.begin()) return;
        --it;
        const uint8_t* base = it->first;
        const auto skip = static_cast<size_t>(address - base);
        if (skip >= it->second.length) return;
        size_t count = std::min(length, it->second.length - skip);
        auto at = static_cast<size_t>(it->second.offset) + skip;
        if (at >= shadow_->size()) return;
        count = std::min(count, shadow_->size() - at);
        std::memcpy(shadow_->data() + at, address, count);
    }

    // Held by reference, so the FaultFileSystem must outlive the files it opened.
    FaultFileSystem& owner_;
    std::unique_ptr<platform::OsFile> inner_;
    // Points into the owner's shadows_ map, whose elements stay in place as others are added; null
    // when no shadow is kept.
    std::vector<uint8_t>* shadow_;
    std::map<const uint8_t*, View> views_;
    std::vector<Range> started_;  // started since the last finish
};

FaultFileSystem::FaultFileSystem(platform::FileSystem& inner) : inner_(inner) {}

uint32_t FaultFileSystem::Open(const std::string& nativePath, bool writable,
                               std::unique_ptr<platform::OsFile>* file) {
    ++counters_.opens;
    std::unique_ptr<platform::OsFile> real;
    if (uint32_t error = inner_.Open(nativePath, writable, &real); error != 0) return error;
    std::vector<uint8_t>* shadow = nullptr;
    if (keepShadows_) {
        // Opening the same path again reuses this entry and resets it to the bytes now in the
        // file.
        shadow = &shadows_[nativePath];
        int64_t size = 0;
        if (uint32_t error = real->Size(&size); error != 0) return error;
        shadow->assign(static_cast<size_t>(size), 0);
        if (size > 0) {
            if (uint32_t error = real->ReadAt(0, shadow->data(), shadow->size()); error != 0) {
                return error;
            }
        }
    }
    *file = std::make_unique<FaultFile>(*this, std::move(real), shadow);
    return 0;
}

// k is counted from the object's creation, not from this call: after five growths, 6 hits the next
// one and 5 or less never fires. A second call replaces the plan.
void FaultFileSystem::FailGrow(uint64_t k, uint32_t code) {
    failGrowAt_ = k;
    failGrowCode_ = code;
}

void FaultFileSystem::FailReserve(uint64_t k, uint32_t code) {
    failReserveAt_ = k;
    failReserveCode_ = code;
}

void FaultFileSystem::FailRead(uint64_t k, uint32_t code) {
    failReadAt_ = k;
    failReadCode_ = code;
}

void FaultFileSystem::FailMap(uint64_t k, uint32_t code) {
    failMapAt_ = k;
    failMapCode_ = code;
}

// k is compared with the successful waits so far plus one, so counters().flushes + 1 selects the
// next wait.
void FaultFileSystem::FailWait(uint64_t k, uint32_t code) {
    failWaitAt_ = k;
    failWaitCode_ = code;
}

void FaultFileSystem::CallAfterFlush(uint64_t k, std::function<void()> hook) {
    hookFlushAt_ = k;
    flushHook_ = std::move(hook);
}

void FaultFileSystem::CallBeforeStartFlush(uint64_t k, std::function<void()> hook) {
    hookBeforeStartAt_ = k;
    beforeStartHook_ = std::move(hook);
}

void FaultFileSystem::CallBeforeFlush(uint64_t k, std::function<void()> hook) {
    hookBeforeFlushAt_ = k;
    beforeFlushHook_ = std::move(hook);
}

const std::vector<uint8_t>& FaultFileSystem::ShadowImage(const std::string& nativePath) const {
    auto it = shadows_.find(nativePath);
    // Returns a reference to live data: later flushes and resizes show through it, so copy it to
    // keep a moment.
    return it == shadows_.end() ? kNoImage : it->second;
}

std::vector<uint8_t> FaultFileSystem::PowerLossImage(const std::string& nativePath,
                                                     const std::vector<uint8_t>& written,
                                                     const PowerLoss& loss) const {
    // With no shadow kept, the empty image is filled with zeros, so each sector with a nonzero
    // byte is treated as unflushed.
    return fixtures::PowerLossImage(ShadowImage(nativePath), written, loss);
}

}  // namespace fixtures
