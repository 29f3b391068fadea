// Throughput of the SHA-256 back ends on a 16 KiB and a 1 MiB buffer, hashed as one message
// each (Init, one Update, Final), so the figures compare with other tools' per-buffer speeds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "storage/sha256.h"

namespace {

void HashBuffers(benchmark::State& state, storage::Sha256::Compressor compressor) {
    if (compressor == nullptr) {
        state.SkipWithError("the processor lacks this back end");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buffer(size);
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(i * 131 + 7);
    storage::Sha256 context(compressor);
    uint8_t digest[32];
    for (auto _ : state) {
        context.Init();
        context.Update(buffer.data(), static_cast<uint32_t>(size));
        context.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Sha256Portable(benchmark::State& state) { HashBuffers(state, storage::Sha256::Portable()); }
void BM_Sha256ShaExtensions(benchmark::State& state) {
    HashBuffers(state, storage::Sha256::ShaExtensions());
}

void BM_Sha256PortableBaseline(benchmark::State& state) {
    HashBuffers(state, storage::Sha256::PortableBaseline());
}
BENCHMARK(BM_Sha256PortableBaseline)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256Portable)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256ShaExtensions)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
