// Allocation on a large free index: a pack whose chain holds 100,000 free chunks of 64 to
// 2,000 bytes. The best-fit search alone, and Allocate followed by FreeChunk, which leaves the
// index as it found it, so that every cycle meets the same 100,000 chunks: once reusing a
// free chunk whole, once splitting one (the free merges the remainder back).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/large_pack_generator.h"
#include "bench/scratch_dir.h"
#include "pack/pack_file.h"
#include "storage/text.h"

namespace {

constexpr uint64_t kFreeChunks = 100000;

// A free chunk of 64 to 2,000 bytes behind each of 100,000 tiny files: about 110 MB.
const std::string& FreeSpacePack() {
    static bench::ScratchDir dir("allocbench");
    static const std::string path = [] {
        bench::PackSpec layout;
        layout.topDirectories = 10;
        layout.subDirectories = 10;
        layout.files = kFreeChunks;
        layout.minData = 16;
        layout.maxData = 64;
        layout.freeEvery = 1;
        layout.minFree = 64;
        layout.maxFree = 2000;
        const std::string file = dir.File("free.vrac");
        const bench::PackSummary summary = bench::WriteLargePack(file, layout);
        if (summary.freeChunks != kFreeChunks) throw std::runtime_error("wrong free chunk count");
        return file;
    }();
    return path;
}

std::unique_ptr<pack::PackFile> OpenWithIndex() {
    pack::PackFileOptions options;
    options.nativePath = FreeSpacePack();
    return std::make_unique<pack::PackFile>(storage::Utf8ToWide(options.nativePath), true, options);
}

// Requests for the cycles. split false: the lengths of the chain's chunks in chain order, each
// fitting some chunk exactly; true: 16 to 63 bytes, shorter than any free chunk, so the best
// fit splits a chunk of 64 to 109 bytes. Empty when the pack does not give these fits.
std::vector<uint32_t> Requests(const pack::PackFile& pack, bool split) {
    std::vector<uint32_t> requests;
    if (split) {
        for (uint32_t length = 16; length < 64; ++length) requests.push_back(length);
    } else {
        for (uint64_t offset : pack.FreeSpace().ChainOrder())
            requests.push_back(*pack.FreeSpace().LengthAt(offset));
    }
    for (uint32_t request : requests) {
        const std::optional<uint64_t> found = pack.FindFreeChunk(request);
        if (!found || (*pack.FreeSpace().LengthAt(*found) != request) != split) return {};
    }
    return requests;
}

void Report(benchmark::State& state, const pack::PackFile& pack) {
    state.counters["free_chunks"] = static_cast<double>(pack.FreeSpace().Count());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The search alone; range(0) as for the cycles below.
void BM_FindFreeChunk(benchmark::State& state) {
    const auto pack = OpenWithIndex();
    const std::vector<uint32_t> requests = Requests(*pack, state.range(0) != 0);
    if (requests.empty()) {
        state.SkipWithError("the pack does not give the fits to measure");
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pack->FindFreeChunk(requests[next]));
        next = (next + 1) % requests.size();
    }
    Report(state, *pack);
}
BENCHMARK(BM_FindFreeChunk)->ArgName("split")->Arg(0)->Arg(1);

// Allocate and free in turn; range(0) 0: exact fits, 1: splits, whose remainder the free
// merges back.
void BM_AllocateAndFree(benchmark::State& state) {
    const auto pack = OpenWithIndex();
    const std::vector<uint32_t> requests = Requests(*pack, state.range(0) != 0);
    if (requests.empty()) {
        state.SkipWithError("the pack does not give the fits to measure");
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        storage::ChunkViewRef chunk = pack->Allocate(requests[next], true);
        next = (next + 1) % requests.size();
        if (!chunk) {
            state.SkipWithError("a request found no free chunk");
            return;
        }
        pack->FreeChunk(std::move(chunk));
    }
    if (pack->FreeSpace().Count() != kFreeChunks) {
        state.SkipWithError("the cycles changed the number of free chunks");
        return;
    }
    Report(state, *pack);
}
BENCHMARK(BM_AllocateAndFree)->ArgName("split")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
