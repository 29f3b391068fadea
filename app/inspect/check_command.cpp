// check: the repair, run over the pack with every write it makes kept in memory, reported
// phase by phase. Should the repair write more than the overlay holds, or grow the pack, the
// check starts again on a scratch copy of the pack in the temporary directory, which costs as
// much free space there as the pack is long and is removed when the check ends. The pack
// itself is only read.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <memory>
#include <string>

#include "app/inspect/inspect_commands.h"
#include "app/inspect/inspect_output.h"
#include "app/inspect/scratch_file.h"
#include "app/run_repair.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/inspection/pack_copy.h"
#include "repair/inspection/pack_inspection.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/overlay_chunk_storage.h"
#include "storage/text.h"

namespace app::inspect {

namespace {

using repair::inspection::InspectionReport;
using repair::inspection::PhaseFindings;

// The repair over the pack itself, its writes kept in memory; nothing when the overlay
// cannot hold them (the report so far says nothing then).
std::optional<InspectionReport> InspectOverlay(storage::ChunkStorage& original,
                                               const std::wstring& shown,
                                               const InspectArguments& arguments,
                                               uint64_t overlayBytes, InspectProgress& progress) {
    try {
        // Opened under the pack's own name, as a copy would be, so the repair's lines name it.
        pack::PackFileOptions options;
        options.openStorage = [&](const std::wstring& path, bool, const std::string&) {
            return storage::CreateOverlayStorage(path, original, arguments.pack, overlayBytes);
        };
        options.createAndReopen = false;
        pack::PackFile overlay(shown, false, options);
        return repair::inspection::InspectCopy(overlay, original, arguments.full,
                                               progress.Reporter(), HashThreadsForThisMachine());
    } catch (const storage::OverlayExhausted&) {
        return std::nullopt;
    }
}
void WriteReport(platform::Console& console, const InspectionReport& report, bool full,
                 const std::wstring& shown) {
    for (size_t index = 0; index < report.phases.size(); ++index) {
        const PhaseFindings& findings = report.phases[index];
        const std::wstring name = repair::inspection::PhaseName(findings.phase);
        if (index > report.phasesFinished) {
            WriteLine(console, name + L": not reached");
            continue;
        }
        if (findings.phase == repair::Phase::MergeFreeChunks) {
            if (report.freeNeighbours == 0) {
                WriteLine(console, name + L": nothing to merge");
            } else {
                WriteLine(console,
                          fmt::format(L"{}: {} free {} right after another free chunk; a repair "
                                      L"merges them (tidying, not damage)",
                                      name, report.freeNeighbours,
                                      report.freeNeighbours == 1 ? L"chunk lies" : L"chunks lie"));
            }
        } else if (findings.phase == repair::Phase::Compaction) {
            if (report.sizeBeforeCompaction == 0 && report.sizeAfterCompaction == 0) {
                WriteLine(console, name + L": not reached");
            } else {
                // Measured from the pack as it is: earlier phases may grow the file first.
                const uint64_t before = report.originalSize;
                const uint64_t after = report.sizeAfterCompaction;
                WriteLine(console,
                          fmt::format(L"{}: after a {} compaction the pack would be {} bytes "
                                      L"long (now {}: {} bytes {}); information, not a problem",
                                      name, full ? L"full" : L"fast", after, before,
                                      before >= after ? before - after : after - before,
                                      before >= after ? L"reclaimed" : L"more"));
            }
        } else if (findings.problems.empty()) {
            WriteLine(console, name + L": nothing to mend");
        } else {
            WriteLine(console,
                      fmt::format(L"{}: {} {}", name, findings.problems.size(),
                                  findings.problems.size() == 1 ? L"problem" : L"problems"));
        }
        for (const std::wstring& line : findings.repairLines) {
            WriteLine(console, L"    " + storage::ForDisplay(line));
        }
        for (const std::wstring& line : findings.problems) {
            WriteLine(console, L"    - " + storage::ForDisplay(line));
        }
        for (const std::wstring& line : findings.details) {
            WriteLine(console, L"    " + storage::ForDisplay(line));
        }
        if (index == report.phasesFinished && !report.failure.empty()) {
            WriteLine(console,
                      L"    a repair stops here with: " + storage::ForDisplay(report.failure));
        }
    }
    const size_t problems = report.ProblemCount();
    std::wstring summary =
        fmt::format(L"Summary: {} {}", problems, problems == 1 ? L"problem" : L"problems");
    if (!report.failure.empty()) {
        summary += L"; a repair cannot finish on this pack: 'trovemend-inspect extract " + shown +
                   L" DEST --salvage' copies out every file whose hash is right";
    } else if (problems != 0) {
        summary += L"; a repair would mend this pack";
    } else {
        summary += L"; a repair would find nothing to mend";
    }
    WriteLine(console, summary);
}

}  // namespace

int RunCheck(const InspectArguments& arguments, platform::Console& console) {
    return RunCheckWithOverlay(arguments, console, kCheckOverlayBytes);
}

int RunCheckWithOverlay(const InspectArguments& arguments, platform::Console& console,
                        uint64_t overlayBytes) {
    const std::wstring shown = storage::Utf8ToWide(arguments.pack);
    try {
        std::unique_ptr<storage::ChunkStorage> original =
            storage::CreateStorageAlongsideWriters(shown, arguments.pack);
        // A file of another kind is refused before it costs a copy. An empty file is what a
        // repair makes a new pack of.
        const int64_t size = original->FileSize();
        if (size != 0 && size < static_cast<int64_t>(pack::header_chunk::kSize)) {
            throw File::InvalidPackFormat(0);
        }
        if (size != 0) {
            const pack::HeaderView header(
                pack::MapRegionAt(*original, 0, pack::header_chunk::kSize, pack::Access::Read));
            if (!header.IsHeader() || header.Version() != pack::kPackVersion) {
                throw File::InvalidPackFormat(0);
            }
        }

        // Made before the run, though only a run that falls back to a copy writes to it: a
        // check that cannot finish is refused before it starts.
        ScratchFile scratch;
        if (!scratch.Usable()) {
            WriteError(console,
                       L"Cannot check " + shown + L": no temporary directory to copy it to.");
            return kExitUnusable;
        }
        const std::string scratchPath = scratch.Native();
        InspectProgress progress(console);
        std::optional<InspectionReport> report =
            InspectOverlay(*original, shown, arguments, overlayBytes, progress);
        if (!report) try {
                {
                    std::unique_ptr<storage::ChunkStorage> copy;
                    try {
                        copy = storage::CreateScratchStorage(shown, true, scratchPath);
                    } catch (const File::FileNotFound& error) {
                        WriteError(console, L"Cannot check " + shown +
                                                L": cannot create a copy in the temporary "
                                                L"directory (" +
                                                storage::Utf8ToWide(error.what()) + L")");
                        return kExitUnusable;
                    }
                    repair::inspection::CopyPack(*original, *copy, [&](double fraction) {
                        progress.Show(L"Reading the pack...", fraction);
                    });
                }
                // The copy is opened under the pack's own name, so the repair's lines name it.
                pack::PackFileOptions options;
                options.openStorage = [&scratchPath](const std::wstring& path, bool writable,
                                                     const std::string&) {
                    return storage::CreateScratchStorage(path, writable, scratchPath);
                };
                options.createAndReopen = false;
                pack::PackFile copy(shown, false, options);
                report = repair::inspection::InspectCopy(copy, *original, arguments.full,
                                                         progress.Reporter(),
                                                         HashThreadsForThisMachine());
            } catch (const File::OutOfDiskSpace&) {
                progress.Clear();
                WriteError(console, L"Cannot check " + shown +
                                        L": the temporary directory has no room for a copy of it.");
                return kExitUnusable;
            }
        progress.Clear();
        WriteLine(console, L"Checked " + shown + L" (read-only; a repair was run on a copy)");
        WriteReport(console, *report, arguments.full, shown);
        return report->WouldMend() ? kExitProblems : kExitClean;
    } catch (const File::InvalidPackFormat&) {
        WriteError(console, SalvageAdvice(shown, L"is not a supported pack file"));
    } catch (const File::FileNotFound& error) {
        WriteError(console, OpenFailure(shown, error));
    } catch (const File::RunReclamation&) {
        WriteError(console, SalvageAdvice(shown, L"is cut short inside its header"));
    } catch (const std::exception& error) {
        WriteError(console, L"Cannot check " + shown + L": " + storage::Utf8ToWide(error.what()));
    }
    return kExitUnusable;
}

}  // namespace app::inspect
