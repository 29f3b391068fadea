#include "repair/inspection/pack_inspection.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <exception>
#include <map>
#include <optional>

#include "messages/messages.h"
#include "messages/problems.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "repair/cancel.h"
#include "repair/chunk_scan.h"
#include "repair/content_scan.h"
#include "repair/inspection/compaction_estimate.h"
#include "repair/inspection/pack_tree.h"
#include "repair/phase_support.h"
#include "repair/repair_progress.h"
#include "repair/repair_state.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/log.h"
#include "storage/overlay_chunk_storage.h"
#include "storage/text.h"

namespace repair::inspection {

namespace {

// One problem of a phase, with its typed form (none: a change the repair makes without a
// line).
void AddProblem(PhaseFindings& findings, std::wstring text,
                std::optional<Messages::Problem> typed) {
    findings.problems.push_back(std::move(text));
    findings.typedProblems.push_back(std::move(typed));
}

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
    void WriteLine(const Messages::Problem& problem, LineKind /*kind*/) override {
        // A mend of one place is a problem of its own; a phase's total sums up the problems
        // it names. Told by the problem's code, never by its words.
        if (IsMendingLine(problem)) {
            PhaseFindings& findings = report_.phases[phase_];
            if (NamesOnePlace(problem)) {
                AddProblem(findings, Messages::Text(problem), problem);
            } else {
                findings.repairLines.push_back(Messages::Text(problem));
                findings.repairProblems.push_back(problem);
            }
        }
        if (display_ != nullptr) display_->WriteStatus(Messages::Describe(problem));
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
                    pack::MapRegionAt(original_, 0, pack::header_chunk::kSize, pack::Access::Read));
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

// Describes a chunk the content scan left unreached, before the repair frees it; typed as
// the repair's line for it (a file or directory by its name, any other orphan as one of the
// orphans freed).
std::wstring DescribeOrphan(storage::ChunkStorage& copy, uint64_t offset,
                            Messages::Problem& typed) {
    uint32_t length = 0;
    uint32_t tag = 0;
    typed = Messages::Problem(Messages::ProblemCode::OrphansFreed);
    typed.WithOffset(offset).WithCount(1);
    if (!ReadPrefix(copy, offset, &length, &tag)) return fmt::format(L"orphan at {}", offset);
    typed.WithLength(length);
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
    if (tag == pack::kTagFile || tag == pack::kTagPdir) {
        typed = Messages::Problem(tag == pack::kTagFile
                                      ? Messages::ProblemCode::OrphanedFileFreed
                                      : Messages::ProblemCode::OrphanedDirectoryFreed);
        typed.WithOffset(offset).WithLength(length);
        if (!name.empty()) typed.WithPath(name);
    }
    if (!name.empty()) name = L" \"" + storage::ForDisplay(name) + L"\"";
    return fmt::format(
        L"orphaned {}{} at {} ({} bytes): no directory reaches it; a repair frees it", TagName(tag),
        name, offset, length);
}

// A mend of the chunk scan as the row of the repair's line for it: a run made free space, the
// file cut at a run, or a chunk taken back or grown over a run by its length.
Messages::Problem TypedScanMend(const ScanMend& mend) {
    switch (mend.kind) {
        case ScanMend::Kind::Freed: {
            Messages::Problem typed(Messages::ProblemCode::ChunksValidReclaimed);
            typed.WithOffset(mend.offset).WithLength(mend.length);
            return typed;
        }
        case ScanMend::Kind::Cut: {
            Messages::Problem typed(Messages::ProblemCode::ChunksValidTruncating);
            typed.WithOffset(mend.offset).WithLength(mend.length);
            return typed;
        }
        case ScanMend::Kind::TakenBack: {
            Messages::Problem typed(Messages::ProblemCode::ChunkLengthRepaired);
            typed.WithOffset(mend.chunk).WithLength(mend.length).WithPrevious(mend.claimed);
            return typed;
        }
        case ScanMend::Kind::JoinsChunkBefore:
        case ScanMend::Kind::JoinsFreeChunkAfter:
            break;
    }
    Messages::Problem typed(Messages::ProblemCode::ShortRunTakenIn);
    typed.WithOffset(mend.offset).WithLength(mend.length);
    return typed;
}

// Free chunks that start where another free chunk ends: the merge joins them.
uint64_t CountFreeNeighbours(const pack::PackFile& copy) {
    uint64_t count = 0;
    for (const uint64_t offset : copy.FreeSpace().ChainOrder()) {
        if (copy.FreeSpace().ChunkEndingAt(offset).has_value()) ++count;
    }
    return count;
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
        const pack::DirectoryView root(
            pack::MapChunkAt(copy.Storage(), copy.RootOffset(), pack::Access::Read));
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
    findings.typedProblems.assign(findings.repairProblems.begin(), findings.repairProblems.end());
    findings.repairProblems.clear();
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

bool IsMendingLine(const Messages::Problem& problem) {
    if (problem.kind != Messages::ProblemKind::Mend) return false;
    // The orphans' own lines name only the files and directories among them; the inspection
    // lists every orphan from the run's state before the phase frees them.
    return problem.code != Messages::ProblemCode::OrphanedFileFreed &&
           problem.code != Messages::ProblemCode::OrphanedDirectoryFreed;
}

bool NamesOnePlace(const Messages::Problem& problem) {
    return problem.kind == Messages::ProblemKind::Mend &&
           Messages::RowOf(problem.code).namesOnePlace;
}

InspectionReport InspectCopy(pack::PackFile& copy, storage::ChunkStorage& original,
                             bool fullCompaction, RepairProgress* display, unsigned hashThreads,
                             const CancelToken* cancel) {
    InspectionReport report;
    report.originalSize = pack::FileSizeOf(original);
    const uint64_t originalRoot = copy.RootOffset();
    for (const PhaseRow& row : PipelinePhases()) {
        report.phases.push_back({row.phase, {}, {}, {}, {}, {}});
    }
    if (report.originalSize == 0) {
        // Opening the copy has already made it a new pack, as opening the pack would.
        AddProblem(report.phases.front(), L"the pack is empty: a repair makes it a new, empty pack",
                   std::nullopt);
    }
    TreeIndex tree(original);
    RecordingProgress progress(report, display);
    std::vector<std::wstring>* logTarget = &report.phases.front().details;
    const CollectingLogSink logSink(logTarget);
    // The repair speaks to the console once, for the line end before a fatal error; on a copy
    // that line has nothing to end.
    RepairState state(platform::DefaultClock(), NoConsole());
    state.fullCompaction = fullCompaction;
    state.cancel = cancel;
    state.hashThreads = hashThreads;
    state.onScanMend = [&](const ScanMend& mend) {
        std::wstring line = DescribeScanMend(mend);
        if (mend.kind == ScanMend::Kind::Freed || mend.kind == ScanMend::Kind::Cut) {
            line += tree.HeldIn(mend.offset, mend.offset + mend.length);
        }
        AddProblem(report.phases.front(), std::move(line), TypedScanMend(mend));
    };
    state.onContentMend = [&](const ContentMend& mend) {
        const std::wstring directoryPath = tree.PathAt(mend.directory);
        Messages::Problem typed(Messages::ProblemCode::RepairedDirectories);
        typed.WithOffset(mend.directory).WithCount(1);
        if (!directoryPath.empty()) typed.WithPath(directoryPath);
        AddProblem(report.phases[ContentScanIndex()], DescribeContentMend(mend, directoryPath),
                   std::move(typed));
    };

    // The findings of the phase at index; each phase's lines and log go there.
    size_t index = 0;
    std::optional<pack::Digest> rootHash;
    PhaseHooks hooks;
    hooks.rowFor = CheckRow;
    hooks.beforePhase = [&](Phase phase) {
        PhaseFindings& findings = report.phases[index];
        if (phase == Phase::FreeOrphans) {
            for (const uint64_t offset : state.chunkStarts) {
                // A rebuilt directory leaves its old chunk behind, unreached.
                const std::optional<uint32_t> moved = state.directoryLocations.Find(offset);
                Messages::Problem typed(Messages::ProblemCode::OrphansFreed);
                typed.WithOffset(offset).WithCount(1);
                if (moved && state.OffsetOf(*moved) != offset) {
                    AddProblem(findings,
                               fmt::format(L"the old chunk at {} of a directory rebuilt at {}; a "
                                           L"repair frees it",
                                           offset, state.OffsetOf(*moved)),
                               std::move(typed));
                    continue;
                }
                if (offset == originalRoot && copy.RootOffset() != offset) {
                    AddProblem(findings,
                               fmt::format(L"the old chunk at {} of the root directory, rebuilt "
                                           L"at {}; a repair frees it",
                                           offset, copy.RootOffset()),
                               std::move(typed));
                    continue;
                }
                std::wstring line = DescribeOrphan(copy.Storage(), offset, typed);
                AddProblem(findings, std::move(line), std::move(typed));
            }
        }
        if (phase == Phase::MergeFreeChunks) {
            report.freeNeighbours = CountFreeNeighbours(copy);
        }
        if (phase == Phase::Compaction) report.sizeBeforeCompaction = state.newPackSize;
        if (phase == Phase::ContentHashes) rootHash = RootHash(copy);
    };
    hooks.afterPhase = [&](Phase phase) {
        PhaseFindings& findings = report.phases[index];
        // The repair names no path for the root when it rewrites the root's hash alone; a
        // pack made new has its root's hash filled in as part of being made.
        if (phase == Phase::ContentHashes && report.originalSize != 0 && rootHash &&
            RootHash(copy) != rootHash) {
            Messages::Problem typed(Messages::ProblemCode::HashRepaired);
            typed.WithPath(L"/");
            findings.problems.insert(findings.problems.begin(), Messages::Text(typed));
            findings.typedProblems.insert(findings.typedProblems.begin(), std::move(typed));
        }
        if (phase == Phase::ChunkScan && state.trailingBytesCut != 0) {
            // The repair says nothing of them, yet they change the file.
            AddProblem(findings,
                       fmt::format(L"{} {} after the last chunk, at {}, too few for a chunk: a "
                                   L"repair cuts them",
                                   state.trailingBytesCut,
                                   state.trailingBytesCut == 1 ? L"byte" : L"bytes",
                                   pack::FileSizeOf(copy.Storage())),
                       std::nullopt);
        }
        if (phase == Phase::Compaction) report.sizeAfterCompaction = state.newPackSize;
        if (phase != Phase::ContentHashes || report.originalSize != 0) {
            SettleProblems(findings);
        }
        ++index;
        // The next phase's entry step speaks for that phase already.
        if (index < report.phases.size()) {
            progress.SetPhase(index);
            logTarget = &report.phases[index].details;
        }
    };
    try {
        RunPhases(copy, state, progress, hooks);
    } catch (const File::OutOfDiskSpace&) {
        // The copy ran out of room, which says nothing about the pack.
        throw;
    } catch (const RepairCancelled&) {
        // The caller's stop, no finding of the pack.
        throw;
    } catch (const storage::OverlayExhausted&) {
        // Nor does an overlay that cannot hold what the repair writes.
        throw;
    } catch (const std::exception& error) {
        report.failure = storage::Utf8ToWide(error.what());
        report.failureProblem = Messages::ProblemOfError(error);
    }
    logTarget = nullptr;
    if (index < report.phases.size()) SettleProblems(report.phases[index]);
    report.phasesFinished = index;
    return report;
}

}  // namespace repair::inspection
