// The chunk scan's tag search over one scan window of damaged bytes: zeros (what a crash
// leaves most), random bytes, and bytes dense in the tags' letters; beside it the byte-step
// search it replaced. Bytes per second are the window's size over the time to cross it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "repair/chunk_scan.h"
#include "repair/tag_search.h"

namespace {

enum Fill : int64_t { kZeros, kRandom, kTagLetters };

const std::vector<uint8_t>& WindowOf(int64_t fill) {
    static std::vector<uint8_t> windows[3];
    std::vector<uint8_t>& window = windows[fill];
    if (!window.empty()) return window;
    window.assign(repair::kScanWindowSize + 3, 0);
    std::mt19937_64 random(7);
    if (fill == kRandom) {
        for (uint8_t& byte : window) byte = static_cast<uint8_t>(random());
    } else if (fill == kTagLetters) {
        static const char kLetters[] = "FREPDILX";
        for (uint8_t& byte : window) byte = static_cast<uint8_t>(kLetters[random() % 8]);
    }
    return window;
}

// Crosses the whole window as the scan does: from each position found, on from the next.
template <size_t (*Search)(const uint8_t*, size_t)>
void CrossWindow(benchmark::State& state) {
    const std::vector<uint8_t>& window = WindowOf(state.range(0));
    const size_t count = window.size() - 3;
    for (auto _ : state) {
        size_t at = 0;
        size_t found = 0;
        while (at < count) {
            at += Search(window.data() + at, count - at) + 1;
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
}

size_t ByteStep(const uint8_t* tags, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (repair::IsRecognisedTagAt(tags + i)) return i;
    }
    return count;
}

void BM_TagSearch(benchmark::State& state) { CrossWindow<repair::FindRecognisedTag>(state); }
void BM_TagSearchByteStep(benchmark::State& state) { CrossWindow<ByteStep>(state); }

BENCHMARK(BM_TagSearch)->ArgName("fill")->Arg(kZeros)->Arg(kRandom)->Arg(kTagLetters);
BENCHMARK(BM_TagSearchByteStep)->ArgName("fill")->Arg(kZeros)->Arg(kRandom)->Arg(kTagLetters);

}  // namespace

BENCHMARK_MAIN();
