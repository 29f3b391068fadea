#include "repair/inspection/pack_inspection.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <exception>
#include <map>
#include <optional>
#include <string_view>

#include "messages/messages.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "repair/chunk_scan.h"
#include "repair/content_scan.h"
#include "repair/inspection/compaction_estimate.h"
#include "repair/inspection/pack_tree.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/log.h"
#include "storage/overlay_chunk_storage.h"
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
    void WriteLine(const Messages::LocalisedMessage& message, bool perItem) override {
        const std::wstring text = message.DefaultText();
        // A line for one chunk (a hash) is a problem of its own; a phase's closing line sums
        // up the problems it names.
        if (IsMendingLine(text)) {
            PhaseFindings& findings = report_.phases[phase_];
            const bool ownProblem = perItem || NamesOnePlace(text);
            (ownProblem ? findings.problems : findings.repairLines).push_back(text);
        }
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

// The paths of the files and directories the pack's own tree reaches, by chunk offset, for
// naming what a damaged run held. Read once, on demand.
class TreeIndex {
  public:
    explicit TreeIndex(storage::ChunkStorage& original) : original_(original) {}

    // ", which held /a/b and /c" for the items whose chunks start in [begin, end), or "".
    std::wstring HeldIn(uint64_t begin, uint64_t end) {
        Read();
        std::wstring held;
        size_t count = 0;
        for (auto at = paths_.lower_bound(begin); at != paths_.end() && at->first < end; ++at) {
            held += (count++ == 0 ? L"" : L", ") + at->second;
        }
        if (count == 0) return {};
        return L"; what it held is lost: " + held;
    }

    // The path of the chunk at offset, or "" when the tree does not reach it.
    std::wstring PathAt(uint64_t offset) {
        Read();
        const auto at = paths_.find(offset);
        return at == paths_.end() ? std::wstring() : at->second;
    }

  private:
    void Read() {
        if (read_) return;
        read_ = true;
        try {
            const TreeListing listing = ReadTree(original_, false);
            if (!listing.rootMissing) {
                const pack::HeaderView header(
                    pack::MapRegionAt(original_, 0, pack::header_chunk::kSize, false));
                paths_.emplace(header.RootOffset(), L"/");
            }
            for (const TreeItem& item : listing.items) {
                paths_.emplace(item.offset, DisplayPath(item.path));
            }
        } catch (const std::exception&) {
            // No tree to name things by: the places and lengths still say what is lost.
        }
    }

    storage::ChunkStorage& original_;
    bool read_ = false;
    std::multimap<uint64_t, std::wstring> paths_;
};

// Describes a chunk the content scan left unreached, before the repair frees it.
std::wstring DescribeOrphan(storage::ChunkStorage& copy, uint64_t offset) {
    uint32_t length = 0;
    uint32_t tag = 0;
    if (!ReadPrefix(copy, offset, &length, &tag)) return fmt::format(L"orphan at {}", offset);
    if (tag == pack::kTagFree) {
        return fmt::format(L"free chunk at {} ({} bytes) on no free chain; a repair links it in",
                           offset, length);
    }
    // The name is a courtesy; the place and the length say what is lost.
    std::wstring name;
    std::wstring why;
    storage::ChunkViewRef chunk = MapCheckedChunk(copy, offset, &why);
    if (chunk && tag == pack::kTagFile) {
        const pack::FileView file(std::move(chunk));
        if (file.Fits()) name = storage::Utf16ToWide(file.Name());
    } else if (chunk && tag == pack::kTagPdir) {
        const pack::DirectoryView directory(std::move(chunk));
        if (directory.Fits()) name = storage::Utf16ToWide(directory.Name());
    }
    if (!name.empty()) name = L" \"" + storage::ForDisplay(name) + L"\"";
    return fmt::format(
        L"orphaned {}{} at {} ({} bytes): no directory reaches it; a repair frees it", TagName(tag),
        name, offset, length);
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

// The content scan's row in the phase table.
size_t ContentScanIndex() {
    size_t index = 0;
    for (const PhaseRow& row : PipelinePhases()) {
        if (row.phase == Phase::ContentScan) return index;
        ++index;
    }
    return 0;
}

// The stored hash of the copy's root, when it can be read.
std::optional<pack::Digest> RootHash(pack::PackFile& copy) {
    try {
        const pack::DirectoryView root(pack::MapChunkAt(copy.Storage(), copy.RootOffset(), false));
        if (root.IsDirectory()) return root.StoredHash();
    } catch (const std::exception&) {
        // The phase itself meets what is wrong and says so.
    }
    return std::nullopt;
}

// A phase whose lines say it mended something, where nothing named the places, has its
// lines for its problems: every mend counts, and none twice.
void SettleProblems(PhaseFindings& findings) {
    if (!findings.problems.empty() || findings.repairLines.empty()) return;
    findings.problems = std::move(findings.repairLines);
    findings.repairLines.clear();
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
    return NamesOnePlace(line);
}

bool NamesOnePlace(const std::wstring& line) {
    // The mends a repair makes on proof, each in a line of its own that names its place.
    static const Messages::LocalisedMessage* const kPlaces[] = {
        &Messages::ShortRunTakenIn,      &Messages::ChunkLengthRepaired,
        &Messages::ChunkTagRepaired,     &Messages::EntryCountRepaired,
        &Messages::NameLengthRepaired,   &Messages::NameRestored,
        &Messages::RootDirectoryAdopted, &Messages::RootDirectoryRebuilt,
    };
    for (const Messages::LocalisedMessage* message : kPlaces) {
        if (Matches(line, message->DefaultText())) return true;
    }
    return false;
}

InspectionReport InspectCopy(pack::PackFile& copy, storage::ChunkStorage& original,
                             bool fullCompaction, RepairProgress* display, unsigned hashThreads) {
    InspectionReport report;
    report.originalSize = pack::FileSizeOf(original);
    const uint64_t originalRoot = copy.RootOffset();
    for (const PhaseRow& row : PipelinePhases()) report.phases.push_back({row.phase, {}, {}, {}});
    if (report.originalSize == 0) {
        // Opening the copy has already made it a new pack, as opening the pack would.
        report.phases.front().problems.push_back(
            L"the pack is empty: a repair makes it a new, empty pack");
    }
    TreeIndex tree(original);
    RecordingProgress progress(report, display);
    std::vector<std::wstring>* logTarget = &report.phases.front().details;
    const CollectingLogSink logSink(logTarget);
    SilentConsole console;
    RepairState state(platform::DefaultClock(), console);
    state.fullCompaction = fullCompaction;
    state.hashThreads = hashThreads;
    state.onScanMend = [&](const ScanMend& mend) {
        std::wstring line = DescribeScanMend(mend);
        if (mend.kind == ScanMend::Kind::Freed || mend.kind == ScanMend::Kind::Cut) {
            line += tree.HeldIn(mend.offset, mend.offset + mend.length);
        }
        report.phases.front().problems.push_back(std::move(line));
    };
    state.onContentMend = [&](const ContentMend& mend) {
        report.phases[ContentScanIndex()].problems.push_back(
            DescribeContentMend(mend, tree.PathAt(mend.directory)));
    };

    size_t index = 0;
    try {
        for (const PhaseRow& tableRow : PipelinePhases()) {
            const PhaseRow row = CheckRow(tableRow);
            PhaseFindings& findings = report.phases[index];
            progress.SetPhase(index);
            logTarget = &findings.details;
            if (row.enter != nullptr) row.enter(copy, state, progress);
            if (row.phase == Phase::FreeOrphans) {
                for (const uint64_t offset : state.chunkStarts) {
                    // A rebuilt directory leaves its old chunk behind, unreached.
                    const std::optional<uint32_t> moved = state.directoryLocations.Find(offset);
                    if (moved && state.OffsetOf(*moved) != offset) {
                        findings.problems.push_back(fmt::format(
                            L"the old chunk at {} of a directory rebuilt at {}; a repair frees it",
                            offset, state.OffsetOf(*moved)));
                        continue;
                    }
                    if (offset == originalRoot && copy.RootOffset() != offset) {
                        findings.problems.push_back(
                            fmt::format(L"the old chunk at {} of the root directory, rebuilt at "
                                        L"{}; a repair frees it",
                                        offset, copy.RootOffset()));
                        continue;
                    }
                    findings.problems.push_back(DescribeOrphan(copy.Storage(), offset));
                }
            }
            if (row.phase == Phase::MergeFreeChunks) {
                report.freeNeighbours = CountFreeNeighbours(copy);
            }
            if (row.phase == Phase::Compaction) report.sizeBeforeCompaction = state.newPackSize;
            std::optional<pack::Digest> rootHash;
            if (row.phase == Phase::ContentHashes) rootHash = RootHash(copy);
            row.run(copy, state, progress);
            // The repair names no path for the root when it rewrites the root's hash alone; a
            // pack made new has its root's hash filled in as part of being made.
            if (row.phase == Phase::ContentHashes && report.originalSize != 0 && rootHash &&
                RootHash(copy) != rootHash) {
                findings.problems.insert(
                    findings.problems.begin(),
                    Messages::Format(Messages::HashRepaired, L"/").DefaultText());
            }
            if (row.phase == Phase::ChunkScan && state.trailingBytesCut != 0) {
                // The repair says nothing of them, yet they change the file.
                findings.problems.push_back(fmt::format(
                    L"{} {} after the last chunk, at {}, too few for a chunk: a repair cuts "
                    L"them",
                    state.trailingBytesCut, state.trailingBytesCut == 1 ? L"byte" : L"bytes",
                    pack::FileSizeOf(copy.Storage())));
            }
            if (row.phase == Phase::Compaction) report.sizeAfterCompaction = state.newPackSize;
            if (row.phase != Phase::ContentHashes || report.originalSize != 0) {
                SettleProblems(findings);
            }
            ++index;
        }
    } catch (const File::OutOfDiskSpace&) {
        // The copy ran out of room, which says nothing about the pack.
        throw;
    } catch (const storage::OverlayExhausted&) {
        // Nor does an overlay that cannot hold what the repair writes.
        throw;
    } catch (const std::exception& error) {
        report.failure = storage::Utf8ToWide(error.what());
    }
    logTarget = nullptr;
    if (index < report.phases.size()) SettleProblems(report.phases[index]);
    report.phasesFinished = index;
    return report;
}

}  // namespace repair::inspection
