#include "repair/inspection/pack_inspection.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <exception>
#include <optional>
#include <string_view>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "repair/inspection/pack_tree.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/log.h"
#include "storage/text.h"

namespace repair::inspection {

namespace {

// The repair speaks to the console once, for the line end before a fatal error; on a copy
// that line has nothing to end.
class SilentConsole final : public platform::Console {
  public:
    void Write(platform::Stream, std::string_view) override {}
    void Flush(platform::Stream) override {}
    bool IsTerminal(platform::Stream) override { return false; }
    void SetColour(platform::Stream, platform::Colour) override {}
    void ReadOneByte() override {}
};

// Records the finished lines of each phase and hands status and progress on to the display.
class RecordingProgress final : public RepairProgress {
  public:
    RecordingProgress(InspectionReport& report, RepairProgress* display)
        : report_(report), display_(display) {}

    void SetPhase(size_t index) { phase_ = index; }

    void OnRepairStart() override {}
    void OnRepairEnd() override {}
    int32_t PendingRequest() override { return 0; }
    void AcknowledgeRequest() override {}
    void WriteLine(const Messages::LocalisedMessage& message, bool) override {
        const std::wstring text = message.DefaultText();
        if (IsMendingLine(text)) report_.phases[phase_].problems.push_back(text);
        if (display_ != nullptr) display_->WriteStatus(message);
    }
    void WriteStatus(const Messages::LocalisedMessage& message) override {
        if (display_ != nullptr) display_->WriteStatus(message);
    }
    void SetStage(bool) override {}
    void SetProgress(double fraction) override {
        if (display_ != nullptr) display_->SetProgress(fraction);
    }

  private:
    InspectionReport& report_;
    RepairProgress* display_;
    size_t phase_ = 0;
};

// Keeps the repair's diagnostic lines (offsets and labels of what it found inconsistent) as
// details of the phase that wrote them, instead of letting them reach the console.
class CollectingLogSink final : public storage::LogSink {
  public:
    explicit CollectingLogSink(std::vector<std::wstring>*& target)
        : storage::LogSink("inspect", 0), target_(target), previous_(storage::CurrentLogSink()) {
        storage::CurrentLogSink() = this;
    }
    ~CollectingLogSink() override { storage::CurrentLogSink() = previous_; }
    CollectingLogSink(const CollectingLogSink&) = delete;
    CollectingLogSink& operator=(const CollectingLogSink&) = delete;

    void Write(int64_t, uint32_t, storage::LogLevel, const std::string&, uint32_t,
               const std::wstring& message) override {
        if (target_ != nullptr) target_->push_back(L"the repair logs: " + message);
    }

  private:
    std::vector<std::wstring>*& target_;
    storage::LogSink* previous_;
};

// Reads the 8-byte prefix at offset, or false when the file has no 8 bytes there.
bool ReadPrefix(storage::ChunkStorage& storage, uint64_t offset, uint32_t* length, uint32_t* tag) {
    if (offset + pack::kPrefixSize > pack::FileSizeOf(storage)) return false;
    const storage::ChunkViewRef view(
        storage.MapRegion(pack::StorageOffset(offset), pack::kPrefixSize, false));
    *length = pack::ChunkLength(view.data());
    *tag = pack::ChunkTag(view.data());
    return true;
}

std::wstring TagName(uint32_t tag) {
    if (tag == pack::kTagFile) return L"file";
    if (tag == pack::kTagPdir) return L"directory";
    if (tag == pack::kTagFree) return L"free chunk";
    return L"chunk";
}

// After the chunk scan the copy is a gapless sequence; every chunk whose prefix differs from
// the pack's at the same place is where the scan met damage.
void FindDamagedRuns(storage::ChunkStorage& copy, storage::ChunkStorage& original,
                     std::vector<std::wstring>& details) {
    const uint64_t end = pack::FileSizeOf(copy);
    uint64_t offset = pack::kFirstChunkOffset;
    while (offset + pack::kPrefixSize <= end) {
        uint32_t length = 0;
        uint32_t tag = 0;
        if (!ReadPrefix(copy, offset, &length, &tag) || length < pack::kPrefixSize) return;
        uint32_t originalLength = 0;
        uint32_t originalTag = 0;
        // Past the pack's own end lies only what opening the copy created.
        if (!ReadPrefix(original, offset, &originalLength, &originalTag)) return;
        if (originalLength != length || originalTag != tag) {
            if (tag == pack::kTagFree) {
                details.push_back(fmt::format(
                    L"damaged run at {} ({} bytes up to {}): a repair makes it free space", offset,
                    length, offset + length));
            } else if (originalTag == tag && originalLength < length) {
                details.push_back(fmt::format(
                    L"damaged run of {} bytes at {}: a repair joins it to the {} before it",
                    length - originalLength, offset + originalLength, TagName(tag)));
            } else {
                details.push_back(fmt::format(L"chunk at {} rewritten by the chunk scan", offset));
            }
        }
        offset += length;
    }
}

// Describes a chunk the content scan left unreached, before the repair frees it.
std::wstring DescribeOrphan(storage::ChunkStorage& copy, uint64_t offset) {
    uint32_t length = 0;
    uint32_t tag = 0;
    if (!ReadPrefix(copy, offset, &length, &tag)) return fmt::format(L"orphan at {}", offset);
    if (tag == pack::kTagFree) {
        return fmt::format(L"free chunk at {} ({} bytes) on no free chain", offset, length);
    }
    std::wstring name;
    try {
        if (tag == pack::kTagFile) {
            const pack::FileView file(pack::MapChunkAt(copy, offset, false));
            if (file.Fits()) name = storage::Utf16ToWide(file.Name());
        } else if (tag == pack::kTagPdir) {
            const pack::DirectoryView directory(pack::MapChunkAt(copy, offset, false));
            if (directory.Fits()) name = storage::Utf16ToWide(directory.Name());
        }
    } catch (const std::exception&) {
        // The name is a courtesy; the place and the length say what is lost.
    }
    if (!name.empty()) name = L" \"" + storage::ForDisplay(name) + L"\"";
    return fmt::format(L"orphaned {}{} at {} ({} bytes): no directory reaches it", TagName(tag),
                       name, offset, length);
}

// Where the tree as the pack stores it goes wrong: entries that lead nowhere, directories
// reached twice, empty directories (which a repair drops).
void DescribeBrokenTree(storage::ChunkStorage& original, std::vector<std::wstring>& details) {
    try {
        const TreeListing listing = ReadTree(original, false);
        for (const std::wstring& problem : listing.problems) details.push_back(problem);
        for (const TreeItem& item : listing.items) {
            if (item.isDirectory && item.size == 0) {
                details.push_back(DisplayPath(item.path) + L": an empty directory");
            }
        }
    } catch (const std::exception&) {
        // The repair's own count stands; the places are a courtesy.
    }
}

// Free chunks that start where another free chunk ends: the merge joins them.
uint64_t CountFreeNeighbours(const pack::PackFile& copy) {
    uint64_t count = 0;
    for (const uint64_t offset : copy.FreeSpace().ChainOrder()) {
        if (copy.FreeSpace().ChunkEndingAt(offset).has_value()) ++count;
    }
    return count;
}

// Whether text is the message's default text with some text in each "{}".
bool Matches(std::wstring_view text, const std::wstring& pattern) {
    size_t patternAt = 0;
    size_t textAt = 0;
    bool first = true;
    while (true) {
        const size_t hole = pattern.find(L"{}", patternAt);
        const std::wstring_view piece = std::wstring_view(pattern).substr(
            patternAt, hole == std::wstring::npos ? std::wstring::npos : hole - patternAt);
        if (hole == std::wstring::npos) {
            // The last piece ends the text.
            if (text.size() < textAt + piece.size()) return false;
            if (first) return text == piece;
            return text.substr(text.size() - piece.size()) == piece;
        }
        if (first) {
            if (text.substr(0, piece.size()) != piece) return false;
            textAt = piece.size();
        } else {
            const size_t found = text.find(piece, textAt);
            if (found == std::wstring_view::npos) return false;
            textAt = found + piece.size();
        }
        first = false;
        patternAt = hole + 2;
    }
}

}  // namespace

size_t InspectionReport::ProblemCount() const {
    size_t count = 0;
    for (const PhaseFindings& findings : phases) count += findings.problems.size();
    return count;
}

std::wstring PhaseName(Phase phase) {
    switch (phase) {
        case Phase::ChunkScan:
            return L"chunk scan";
        case Phase::FreeChainCheck:
            return L"free chain";
        case Phase::ContentScan:
            return L"directory tree";
        case Phase::FreeOrphans:
            return L"orphans";
        case Phase::MergeFreeChunks:
            return L"free-chunk merge";
        case Phase::Compaction:
            return L"compaction";
        case Phase::ContentHashes:
            return L"content hashes";
    }
    return L"phase";
}

bool IsMendingLine(const std::wstring& line) {
    // A reclaimed or cut run, a chain cut, a rebuilt directory, an orphan, a repaired hash.
    static const Messages::LocalisedMessage* const kMending[] = {
        &Messages::ChunksValidReclaimed,
        &Messages::ChunksValidTruncating,
        &Messages::FreeChainError,
        &Messages::RepairedDirectories,
        &Messages::RepairedDirectoriesRelinked,
        &Messages::OrphansFreed,
        &Messages::HashRepaired,
        &Messages::HashesRepaired,
    };
    for (const Messages::LocalisedMessage* message : kMending) {
        if (Matches(line, message->DefaultText())) return true;
    }
    return false;
}

InspectionReport InspectCopy(pack::PackFile& copy, storage::ChunkStorage& original,
                             bool fullCompaction, RepairProgress* display) {
    InspectionReport report;
    report.originalSize = pack::FileSizeOf(original);
    const uint64_t originalRoot = copy.RootOffset();
    for (const PhaseRow& row : PipelinePhases()) report.phases.push_back({row.phase, {}, {}});
    if (report.originalSize < pack::header_chunk::kSize) {
        // Opening the copy has already made it a new pack, as opening the pack would.
        report.phases.front().details.push_back(
            fmt::format(L"the pack is {} bytes long, no whole header: a repair makes it a new, "
                        L"empty pack",
                        report.originalSize));
    }
    RecordingProgress progress(report, display);
    std::vector<std::wstring>* logTarget = &report.phases.front().details;
    const CollectingLogSink logSink(logTarget);
    SilentConsole console;
    RepairState state(platform::DefaultClock(), console);
    state.fullCompaction = fullCompaction;

    size_t index = 0;
    try {
        for (const PhaseRow& row : PipelinePhases()) {
            PhaseFindings& findings = report.phases[index];
            progress.SetPhase(index);
            logTarget = &findings.details;
            if (row.enter != nullptr) row.enter(copy, state, progress);
            if (row.phase == Phase::FreeOrphans) {
                for (const uint64_t offset : state.chunkStarts) {
                    // A rebuilt directory leaves its old chunk behind, unreached.
                    const std::optional<uint32_t> moved = state.directoryLocations.Find(offset);
                    if (moved && state.OffsetOf(*moved) != offset) {
                        findings.details.push_back(
                            fmt::format(L"the old chunk at {} of a directory rebuilt at {}", offset,
                                        state.OffsetOf(*moved)));
                        continue;
                    }
                    if (offset == originalRoot && copy.RootOffset() != offset) {
                        findings.details.push_back(
                            fmt::format(L"the old chunk at {} of the root directory, rebuilt at {}",
                                        offset, copy.RootOffset()));
                        continue;
                    }
                    findings.details.push_back(DescribeOrphan(copy.Storage(), offset));
                }
            }
            if (row.phase == Phase::MergeFreeChunks) {
                report.freeNeighbours = CountFreeNeighbours(copy);
            }
            if (row.phase == Phase::Compaction) report.sizeBeforeCompaction = state.newPackSize;
            row.run(copy, state, progress);
            if (row.phase == Phase::ChunkScan && report.originalSize >= pack::header_chunk::kSize) {
                FindDamagedRuns(copy.Storage(), original, findings.details);
            }
            if (row.phase == Phase::ContentScan && !findings.problems.empty()) {
                DescribeBrokenTree(original, findings.details);
            }
            if (row.phase == Phase::Compaction) report.sizeAfterCompaction = state.newPackSize;
            ++index;
        }
    } catch (const File::OutOfDiskSpace&) {
        // The copy ran out of room, which says nothing about the pack.
        throw;
    } catch (const std::exception& error) {
        report.failure = storage::Utf8ToWide(error.what());
    }
    logTarget = nullptr;
    report.phasesFinished = index;
    return report;
}

}  // namespace repair::inspection
