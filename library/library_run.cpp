#include "library/library_run.h"

#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "app/inspect/scratch_file.h"
#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "repair/inspection/pack_copy.h"
#include "repair/inspection/pack_inspection.h"
#include "repair/pack_repair.h"
#include "repair/phase_support.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/log.h"
#include "storage/storage_factory.h"
#include "storage/text.h"

namespace library {

namespace {

// The tool's advice for the two pack errors a player can act on, line for line.
std::string NotAPackAdvice(const std::string& path) {
    return path + " is not a supported pack file.\nPlease make sure your Trovemend and " + path +
           " are from the same version of Tarnhold.";
}
std::string CannotOpenAdvice(const std::string& path) {
    return "Unable to open " + path +
           "\nPlease make sure that Tarnhold is not currently running and try again.";
}

// Takes back every cancel request made before the run ended, however it ends.
class CancelTakenBack {
  public:
    explicit CancelTakenBack(repair::CancelToken& cancel) : cancel_(cancel) {}
    ~CancelTakenBack() { cancel_.Reset(); }
    CancelTakenBack(const CancelTakenBack&) = delete;
    CancelTakenBack& operator=(const CancelTakenBack&) = delete;

  private:
    repair::CancelToken& cancel_;
};

uint64_t SizeOf(const std::optional<pack::PackFile>& pack) noexcept {
    if (!pack) return 0;
    try {
        return pack::FileSizeOf(pack->Storage());
    } catch (...) {
        return 0;
    }
}

}  // namespace

unsigned HashThreadsFor(uint32_t asked) {
    if (asked != 0) return asked;
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

int32_t RepairPack(trovemend_run& run, const RunRequest& request, platform::Clock& clock,
                   trovemend_result& result) noexcept {
    result = trovemend_result{};
    result.size = sizeof(result);
    run.message.clear();
    run.problemCounts.clear();
    int32_t outcome = TROVEMEND_OK;
    ProblemCounts counts;
    std::optional<pack::PackFile> pack;
    try {
        const CancelTakenBack takenBack(run.cancel);
        CallbackLogSink logSink(request.callbacks);
        // The repair sets the options' sink for itself; opening and closing the pack lie
        // outside it, and a line logged there (an allocation that fails) must reach the
        // callback too, never the process's console. This thread's own sink, put back after.
        const storage::ScopedLogSink runSink(&logSink);
        // The line end that closes an open status line before a fatal error has no console
        // to go to in a library run.
        platform::Console& console = repair::NoConsole();
        ProgressBridge progress(request.callbacks, counts);
        try {
            // Asked for before the run: nothing is opened, so nothing is left half done.
            if (run.cancel.Requested()) throw repair::RepairCancelled();
            const std::wstring shown = storage::Utf8ToWide(request.packPath);
            pack::PackFileOptions options;
            options.nativePath = request.packPath;
            pack.emplace(shown, false, options);
            repair::RepairOptions repairOptions;
            repairOptions.fullCompaction = request.options.full_compaction != 0;
            repairOptions.hashThreads = HashThreadsFor(request.options.hash_threads);
            repairOptions.clock = &clock;
            repairOptions.console = &console;
            repairOptions.logSink = &logSink;
            repairOptions.cancel = &run.cancel;
            try {
                repair::PackRepair(*pack, progress, repairOptions);
            } catch (const File::FileNotFound& error) {
                // The pack is open: whatever was not found is a fault of the run, not a pack
                // the player could not open.
                throw RuntimeError(error.what());
            }
        } catch (const repair::RepairCancelled&) {
            outcome = TROVEMEND_CANCELLED;
        } catch (const File::InvalidPackFormat&) {
            outcome = TROVEMEND_NOT_A_PACK;
            run.message = NotAPackAdvice(request.packPath);
            progress.WriteFatal(
                Messages::AdviceNotSupported(storage::Utf8ToWide(request.packPath)));
        } catch (const File::FileNotFound&) {
            outcome = TROVEMEND_CANNOT_OPEN;
            run.message = CannotOpenAdvice(request.packPath);
            progress.WriteFatal(Messages::AdviceCannotOpen(storage::Utf8ToWide(request.packPath)));
        } catch (const std::bad_alloc&) {
            outcome = TROVEMEND_OUT_OF_MEMORY;
            run.message = "Out of memory";
        } catch (const std::exception& error) {
            outcome = TROVEMEND_FAILED;
            run.message = error.what();
            progress.WriteFatal(Messages::ProblemOfError(error));
        }
        result.pack_size = SizeOf(pack);
        pack.reset();
    } catch (const std::bad_alloc&) {
        outcome = TROVEMEND_OUT_OF_MEMORY;
    } catch (...) {
        outcome = TROVEMEND_FAILED;
    }
    try {
        run.problemCounts = counts.ByCode();
    } catch (...) {
        run.problemCounts.clear();
    }
    result.outcome = outcome;
    result.problem_total = counts.Total();
    result.message = run.message.c_str();
    result.problem_counts = run.problemCounts.data();
    result.problem_code_count = static_cast<uint32_t>(run.problemCounts.size());
    return outcome;
}

int32_t CheckPack(trovemend_run& run, const RunRequest& request,
                  trovemend_check_result& result) noexcept {
    result = trovemend_check_result{};
    result.size = sizeof(result);
    result.size_after_compaction = TROVEMEND_ABSENT;
    run.message.clear();
    run.problems.clear();
    run.problemViews.clear();
    int32_t outcome = TROVEMEND_OK;
    try {
        const CancelTakenBack takenBack(run.cancel);
        // The inspection keeps the repair's lines for itself; the rest of the check (the copy,
        // the storage) logs to the callback, as a repair does.
        CallbackLogSink logSink(request.callbacks);
        const storage::ScopedLogSink runSink(&logSink);
        ProblemCounts counts;
        ProgressBridge progress(request.callbacks, counts);
        const std::string& path = request.packPath;
        try {
            if (run.cancel.Requested()) throw repair::RepairCancelled();
            const std::wstring shown = storage::Utf8ToWide(path);
            std::unique_ptr<storage::ChunkStorage> original =
                storage::CreateStorageAlongsideWriters(shown, path);
            // A file of another kind is refused before it costs a copy. An empty file is what
            // a repair makes a new pack of.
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
            app::inspect::ScratchFile scratch(false);
            if (!scratch.Usable()) {
                throw RuntimeError("Cannot check " + path +
                                   ": no temporary directory to copy it to.");
            }
            const std::string scratchPath = scratch.Native();
            repair::inspection::InspectionReport report;
            try {
                {
                    std::unique_ptr<storage::ChunkStorage> copy =
                        storage::CreateScratchStorage(shown, true, scratchPath);
                    const Messages::LocalisedMessage reading(L"Reading the pack...", {});
                    progress.WriteStatus(reading);
                    // The copy is the check's own: a cancel may stop it anywhere.
                    repair::inspection::CopyPack(*original, *copy, [&](double fraction) {
                        if (run.cancel.Requested()) throw repair::RepairCancelled();
                        progress.SetProgress(fraction);
                    });
                }
                // The copy is opened under the pack's own name, so the repair's lines name it.
                pack::PackFileOptions options;
                options.openStorage = [&scratchPath](const std::wstring& packPath, bool writable,
                                                     const std::string&) {
                    return storage::CreateScratchStorage(packPath, writable, scratchPath);
                };
                options.createAndReopen = false;
                pack::PackFile copy(shown, false, options);
                report = repair::inspection::InspectCopy(copy, *original,
                                                         request.options.full_compaction != 0,
                                                         &progress, 0, &run.cancel);
            } catch (const File::OutOfDiskSpace&) {
                throw RuntimeError("Cannot check " + path +
                                   ": the temporary directory has no room for a copy of it.");
            }
            run.problems = ProblemsOf(report);
            result.verdict = VerdictOf(report);
            result.pack_size = report.originalSize;
            if (report.sizeBeforeCompaction != 0 || report.sizeAfterCompaction != 0) {
                result.size_after_compaction = report.sizeAfterCompaction;
            }
            run.message = storage::WideToUtf8(report.failure);
        } catch (const repair::RepairCancelled&) {
            outcome = TROVEMEND_CANCELLED;
        } catch (const File::InvalidPackFormat&) {
            outcome = TROVEMEND_NOT_A_PACK;
            run.message = NotAPackAdvice(path);
        } catch (const File::FileNotFound&) {
            outcome = TROVEMEND_CANNOT_OPEN;
            run.message = CannotOpenAdvice(path);
        } catch (const File::RunReclamation&) {
            outcome = TROVEMEND_NOT_A_PACK;
            run.message = path + " is cut short inside its header.";
        } catch (const std::bad_alloc&) {
            outcome = TROVEMEND_OUT_OF_MEMORY;
            run.message = "Out of memory";
        } catch (const std::exception& error) {
            outcome = TROVEMEND_FAILED;
            run.message = error.what();
        }
        if (outcome != TROVEMEND_OK) run.problems.clear();
        for (const Problem& problem : run.problems) run.problemViews.push_back(ToC(problem));
    } catch (const std::bad_alloc&) {
        outcome = TROVEMEND_OUT_OF_MEMORY;
        run.problemViews.clear();
    } catch (...) {
        outcome = TROVEMEND_FAILED;
        run.problemViews.clear();
    }
    result.outcome = outcome;
    result.problem_count = static_cast<uint32_t>(run.problemViews.size());
    result.problems = run.problemViews.empty() ? nullptr : run.problemViews.data();
    result.message = run.message.c_str();
    return outcome;
}

}  // namespace library
