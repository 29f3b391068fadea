// The whole repair on large packs: a sound pack of about 300 MB and 50,000 files, the same
// pack damaged, and a pack of a million small chunks. Reports wall time per phase, peak
// resident memory (VmHWM, reset before each run), the most mapped views alive at once and
// the storage calls made, and checks that a second repair of the result is clean.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/large_pack_generator.h"
#include "bench/scratch_dir.h"
#include "pack/pack_file.h"
#include "platform/file_system.h"
#include "repair/pack_repair.h"
#include "repair/repair_progress.h"
#include "storage/mapped_chunk_storage.h"
#include "storage/text.h"

namespace {

// Repairs a fresh copy of a generated pack and reports what the run cost. SourcePack writes each
// source pack into the scratch directory, BM_LargePackRepair copies it to a work file, and Repair
// opens that copy over a CountingFileSystem with a PhaseClock as the progress reporter. Platform
// calls are thus counted below the storage, while phase times come from the text of the lines the
// repair writes. Both end up in a RunResult, which becomes the benchmark's counters once a second
// repair has found nothing left to do.
bench::ScratchDir& Scratch() {
    static bench::ScratchDir dir("largepack");
    return dir;
}

// Counts the platform calls of every file it opens and the views mapped at once.
class CountingFileSystem : public platform::FileSystem {
  public:
    // The live values rise and fall with the mappings and the peaks keep their highest level; the
    // other fields only grow.
    struct Counters {
        uint64_t maps = 0, unmaps = 0, flushes = 0, startedFlushes = 0, reads = 0, grows = 0;
        uint64_t truncates = 0;
        uint64_t reserves = 0;
        uint64_t liveViews = 0, peakViews = 0;
        uint64_t liveBytes = 0, peakBytes = 0;
    };

    // The file is wrapped only when the open succeeds; on an error the caller's pointer stays
    // untouched and the error code is passed on.
    uint32_t Open(const std::string& nativePath, bool writable,
                  std::unique_ptr<platform::OsFile>* file) override {
        std::unique_ptr<platform::OsFile> inner;
        const uint32_t error = platform::DefaultFileSystem().Open(nativePath, writable, &inner);
        if (error == 0) *file = std::make_unique<CountingFile>(std::move(inner), counters);
        return error;
    }
    uint32_t PageSize() override { return platform::DefaultFileSystem().PageSize(); }

    // Shared by reference with every file opened here, so this object must outlive those files.
    Counters counters;

  private:
    class CountingFile : public platform::OsFile {
      public:
        CountingFile(std::unique_ptr<platform::OsFile> inner, Counters& counters)
            : inner_(std::move(inner)), c_(counters) {}
        uint32_t Size(int64_t* size) override { return inner_->Size(size); }
        uint32_t Grow(int64_t newSize) override {
            ++c_.grows;
            return inner_->Grow(newSize);
        }
        uint32_t Truncate(int64_t newSize) override {
            ++c_.truncates;
            return inner_->Truncate(newSize);
        }
        uint32_t Reserve(int64_t offset, int64_t length) override {
            ++c_.reserves;
            return inner_->Reserve(offset, length);
        }
        uint32_t Map(int64_t offset, size_t length, bool writable, void** address) override {
            const uint32_t error = inner_->Map(offset, length, writable, address);
            // Only a successful mapping is counted, since a failed one has no Unmap to bring the
            // live values down again. With two views alive and a peak of 2, a third raises both to
            // 3.
            if (error == 0) {
                ++c_.maps;
                c_.peakViews = std::max(c_.peakViews, ++c_.liveViews);
                c_.liveBytes += length;
                c_.peakBytes = std::max(c_.peakBytes, c_.liveBytes);
            }
            return error;
        }
        uint32_t Unmap(void* address, size_t length) override {
            // The length must be the one given to Map: liveBytes is unsigned, and subtracting more
            // than was added would wrap it round to a huge value.
            ++c_.unmaps;
            --c_.liveViews;
            c_.liveBytes -= length;
            return inner_->Unmap(address, length);
        }
        uint32_t Flush(void* address, size_t length) override {
            ++c_.flushes;
            return inner_->Flush(address, length);
        }
        // A finish is the wait that a group of started flushes shares: one flush.
        uint32_t StartFlush(void* address, size_t length) override {
            ++c_.startedFlushes;
            return inner_->StartFlush(address, length);
        }
        uint32_t FinishFlushes() override {
            // Three StartFlush calls followed by one FinishFlushes add 3 to startedFlushes but
            // only 1 to flushes.
            ++c_.flushes;
            return inner_->FinishFlushes();
        }
        uint32_t ReadAt(int64_t offset, void* buffer, size_t length) override {
            ++c_.reads;
            return inner_->ReadAt(offset, buffer, length);
        }

      private:
        std::unique_ptr<platform::OsFile> inner_;
        Counters& c_;
    };
};

// Splits the run's wall time by the finished line that ends each phase.
class PhaseClock : public repair::RepairProgress {
  public:
    using Clock = std::chrono::steady_clock;

    // The first phase is measured from here, so this has to run before any line that ends a phase.
    void OnRepairStart() override { last_ = Clock::now(); }
    void OnRepairEnd() override {}
    int32_t PendingRequest() override { return 0; }
    void AcknowledgeRequest() override {}
    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override {
        const std::string text = Messages::TextUtf8(problem);
        // Per-item lines are only counted: they are not kept in lines, so DamageLines does not see
        // them, and they end no phase.
        if (kind == repair::LineKind::PerItem) {
            ++perItemLines;
            return;
        }
        lines.push_back(text);
        const char* phase = PhaseEndedBy(text);
        // A line that ends no phase leaves last_ alone, so the time before it falls to the next
        // phase that ends.
        if (phase == nullptr) return;
        const auto now = Clock::now();
        // Adds instead of assigning because several lines can end the same phase. If "free chain
        // error" comes 2 s after the previous mark and "Checking free chain" 1 s later,
        // t2_free_chain holds 3 s.
        seconds[phase] += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }
    void WriteStatus(const Messages::LocalisedMessage&) override { ++statuses; }
    void SetStage(bool) override {}
    void SetProgress(double) override {}

    // Lines that differ from those of a clean run.
    std::vector<std::string> DamageLines() const {
        // These are prefixes, so sizes and counts after them may vary. Where the outcome decides,
        // it is part of the prefix: "Checking free chain... done" is clean, the same line with
        // another ending is damage.
        static const char* const kClean[] = {
            "Repairing pack file",
            "Note: If checking chunks",
            "Checking all chunks are valid... done",
            "Checking free chain... done",
            "Scanning pack contents... found",
            "Freeing orphaned chunks... none found",
            "Merging free chunks... done",
            "Current pack file size is",
            "Note: Current pack file size",
            "New pack file size is",
            "Checking content hashes... all content hashes are in sync",
            "Finished repairing pack file"};
        std::vector<std::string> damage;
        for (const std::string& line : lines) {
            bool clean = false;
            for (const char* prefix : kClean) clean = clean || line.rfind(prefix, 0) == 0;
            if (!clean) damage.push_back(line);
        }
        return damage;
    }

    // Keyed by phase name; the prefixes t0 to t8 make the map's alphabetical order the order of
    // the phases.
    std::map<std::string, double> seconds;
    std::vector<std::string> lines;
    uint64_t perItemLines = 0;
    uint64_t statuses = 0;

  private:
    // The phase whose end this line marks; the content scan includes the free-index rebuild
    // before it, the hash check the final cut of the file before it.
    static const char* PhaseEndedBy(const std::string& text) {
        // No prefix here begins another, so the order of the entries does not affect the match. An
        // entry added later must keep to that or stand before the shorter one.
        static const std::pair<const char*, const char*> kEnds[] = {
            {"Note: If checking chunks", "t0_start"},
            {"Checking all chunks are valid", "t1_chunk_scan"},
            {"Checking free chain", "t2_free_chain"},
            {"free chain error", "t2_free_chain"},
            {"Scanning pack contents", "t3_content_scan"},
            {"Repaired ", "t3_content_scan"},
            {"Freeing orphaned", "t4_orphans"},
            {"Merging free chunks", "t5_merge"},
            {"New pack file size", "t6_compaction"},
            {"Checking content hashes", "t7_hashes"},
            {"Finished repairing", "t8_finish"},
        };
        for (const auto& [prefix, phase] : kEnds) {
            if (text.rfind(prefix, 0) == 0) return phase;
        }
        return nullptr;
    }

    Clock::time_point last_;
};

// Finds a line such as "VmRSS:   1234 kB" and returns 1234: stoll skips the blanks and stops at
// the unit. The colon in the key keeps a longer field name from matching. The result is -1 when
// the file or the field is absent.
int64_t StatusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    }
    return -1;
}

// Lets VmHWM start again from the current resident size, so each run reports its own peak.
void ResetPeakResident() {
    // A stream that cannot open the file drops the write silently; VmHWM then still includes
    // earlier peaks of the process.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

struct PackCase {
    std::string file;
    bench::PackSpec spec;
    bench::PackSummary summary;
};

// The generator's defaults. DamagedLargeSpec starts from the same ones and sets only damage
// fields, which keeps the two packs comparable.
bench::PackSpec SoundLargeSpec() { return bench::PackSpec{}; }

bench::PackSpec DamagedLargeSpec() {
    bench::PackSpec spec;
    spec.garbageEvery = 1000;
    spec.orphanEvery = 500;
    spec.wrongHashEvery = 997;
    spec.changedDataEvery = 4999;
    spec.brokenDirectories = 3;
    spec.cutFreeChainHalfway = true;
    return spec;
}

// A million chunks: 990,000 tiny files in 1,000 leaves and 10,000 free chunks.
bench::PackSpec MillionChunkSpec() {
    bench::PackSpec spec;
    // The numbers depend on each other: 40 * 25 gives the 1,000 leaves, 990,000 / 99 gives the
    // 10,000 free chunks, and files plus free chunks make the million.
    spec.topDirectories = 40;
    spec.subDirectories = 25;
    spec.files = 990000;
    spec.minData = 16;
    spec.maxData = 112;
    spec.freeEvery = 99;
    spec.minFree = 16;
    spec.maxFree = 200;
    return spec;
}

// The source packs, each written once per process.
const PackCase& SourcePack(int which) {
    // Returned references point into this map; they stay valid when further cases are added
    // because std::map does not move its elements.
    static std::map<int, PackCase> cases;
    auto found = cases.find(which);
    if (found != cases.end()) return found->second;
    PackCase c;
    switch (which) {
        case 0:
            c.file = "sound.vrac";
            c.spec = SoundLargeSpec();
            break;
        case 1:
            c.file = "damaged.vrac";
            c.spec = DamagedLargeSpec();
            break;
        default:
            c.file = "million.vrac";
            c.spec = MillionChunkSpec();
            break;
    }
    // Stored in the map only after the pack is written, so an exception from the generator leaves
    // no entry for a pack that was not finished.
    c.summary = bench::WriteLargePack(Scratch().File(c.file), c.spec);
    return cases.emplace(which, c).first->second;
}

struct RunResult {
    PhaseClock phases;
    CountingFileSystem::Counters counters;
    // Counted by the storage itself, whereas counters.peakViews counts platform mappings. It stays
    // 0 when the storage is not a MappedChunkStorage.
    size_t storagePeakViews = 0;
    int64_t peakResidentKb = 0;
    int64_t startResidentKb = 0;
    int64_t sizeAfter = 0;
};

void Repair(const std::string& path, bool full, RunResult& result) {
    // Declared before the pack so that it is destroyed after it: the storage works through this
    // pointer until the pack is closed.
    CountingFileSystem fileSystem;
    pack::PackFileOptions options;
    options.nativePath = path;
    options.openStorage = storage::ChunkStorageOver(&fileSystem);
    {
        pack::PackFile pack(storage::Utf8ToWide(path), false, options);
        // Only the compaction mode is set. The console tool also sets hashThreads from the
        // machine, so t7_hashes here reflects the default of RepairOptions instead.
        repair::PackRepair(pack, result.phases, {.fullCompaction = full});
        result.sizeAfter = pack.Storage().FileSize();
        if (auto* mapped = dynamic_cast<storage::MappedChunkStorage*>(&pack.Storage())) {
            result.storagePeakViews = mapped->PeakMappedViewCount();
        }
    }
    // Copied after the inner scope has closed the pack, so calls made while closing, such as the
    // last unmaps, are included.
    result.counters = fileSystem.counters;
}

// range(0): 0 sound, 1 damaged, 2 a million chunks; range(1): 1 for full compaction. Full
// compaction flushes every structural write of every move (about eight per chunk), so it is
// measured on the 50,000-chunk packs only: on a million chunks it runs for the better part of
// an hour on this disk.
void BM_LargePackRepair(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool full = state.range(1) != 0;
    // Fetched before the loop, which keeps the generation of the pack out of the measured time.
    const PackCase& source = SourcePack(which);
    const std::string work = Scratch().File("work.vrac");
    RunResult result;
    for (auto _ : state) {
        state.PauseTiming();
        // The repair changes the file in place, so each run needs a new copy; overwriting replaces
        // the one an earlier run left behind.
        std::filesystem::copy_file(Scratch().File(source.file), work,
                                   std::filesystem::copy_options::overwrite_existing);
        // Phase times and lines accumulate in the PhaseClock, so a reused result would mix two
        // runs.
        result = RunResult{};
        ResetPeakResident();
        result.startResidentKb = StatusKilobytes("VmRSS");
        state.ResumeTiming();
        Repair(work, full, result);
        // Read before the second repair below, which could raise the peak further.
        result.peakResidentKb = StatusKilobytes("VmHWM");
    }

    // The result must need no further repair.
    RunResult second;
    // Always the fast mode, even after a full compaction. The size must also stay the same, so a
    // result that could still shrink here fails the check.
    Repair(work, false, second);
    const std::vector<std::string> leftover = second.phases.DamageLines();
    if (!leftover.empty() || second.phases.perItemLines != 0 ||
        second.sizeAfter != result.sizeAfter) {
        state.SkipWithError(("second repair not clean: " +
                             (leftover.empty() ? std::string("hash lines") : leftover[0]))
                                .c_str());
        return;
    }

    // A phase whose closing line was never written has no entry and therefore no counter, rather
    // than a zero.
    for (const auto& [phase, seconds] : result.phases.seconds) {
        state.counters[phase] = benchmark::Counter(seconds);
    }
    const auto& c = result.counters;
    // The kernel reports kilobytes, so 524,288 becomes 512. A field that could not be read arrives
    // as -1 and shows as about -0.001.
    state.counters["peak_rss_MB"] = static_cast<double>(result.peakResidentKb) / 1024.0;
    state.counters["start_rss_MB"] = static_cast<double>(result.startResidentKb) / 1024.0;
    state.counters["peak_views"] = static_cast<double>(c.peakViews);
    state.counters["peak_views_storage"] = static_cast<double>(result.storagePeakViews);
    state.counters["peak_mapped_MB"] = static_cast<double>(c.peakBytes) / 1048576.0;
    state.counters["maps"] = static_cast<double>(c.maps);
    state.counters["unmaps"] = static_cast<double>(c.unmaps);
    state.counters["flushes"] = static_cast<double>(c.flushes);
    state.counters["started_flushes"] = static_cast<double>(c.startedFlushes);
    state.counters["reads"] = static_cast<double>(c.reads);
    state.counters["grows"] = static_cast<double>(c.grows);
    state.counters["reserves"] = static_cast<double>(c.reserves);
    // The chunk count and size_MB describe the source pack before the repair; after_MB is the size
    // the measured repair left.
    state.counters["chunks"] = static_cast<double>(source.summary.chunks);
    state.counters["size_MB"] = static_cast<double>(source.summary.size) / 1048576.0;
    state.counters["after_MB"] = static_cast<double>(result.sizeAfter) / 1048576.0;
    state.counters["hash_lines"] = static_cast<double>(result.phases.perItemLines);
    std::string label;
    // For a damaged pack the label lists what the first repair reported, so it is expected not to
    // read "clean" there.
    for (const std::string& line : result.phases.DamageLines()) label += line + "; ";
    state.SetLabel(label.empty() ? "clean" : label);
}
// The arguments arrive as range(0) and range(1) in the order of the names. Real time is used
// because waiting for flushes takes no CPU time and would otherwise be missing from the result.
BENCHMARK(BM_LargePackRepair)
    ->ArgNames({"pack", "full"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
