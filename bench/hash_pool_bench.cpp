// SHA-256 one thread vs the pool: the same set of buffers (many small ones, as a pack of small
// files holds, or fewer large ones) hashed on the calling thread, then handed to a pool of
// workers in batches as the content-hash check hands them, and waited for in order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pack/format.h"
#include "repair/hash_pool.h"

namespace {

// About 256 MiB of data in buffers of the given size, filled once.
struct Buffers {
    explicit Buffers(size_t size) : size(size), data((256u << 20) / size * size) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    size_t Count() const { return data.size() / size; }
    const uint8_t* At(size_t i) const { return data.data() + i * size; }

    size_t size;
    std::vector<uint8_t> data;
};

// The batch sizes the content-hash check uses.
constexpr uint64_t kBatchBytes = 1u << 20;
constexpr size_t kBatchJobs = 128;

void BM_Sha256OneThread(benchmark::State& state) {
    const Buffers buffers(static_cast<size_t>(state.range(0)));
    uint8_t digest[pack::kHashSize];
    for (auto _ : state) {
        for (size_t i = 0; i < buffers.Count(); ++i) {
            pack::FileContentHash(buffers.At(i), static_cast<uint32_t>(buffers.size), digest);
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buffers.data.size()));
}

void BM_Sha256Pool(benchmark::State& state) {
    const Buffers buffers(static_cast<size_t>(state.range(0)));
    repair::HashPool pool(static_cast<unsigned>(state.range(1)));
    for (auto _ : state) {
        std::vector<std::unique_ptr<repair::HashBatch>> batches;
        for (size_t i = 0; i < buffers.Count(); ++i) {
            if (batches.empty() || batches.back()->bytes >= kBatchBytes ||
                batches.back()->jobs.size() >= kBatchJobs) {
                if (!batches.empty()) pool.Submit(*batches.back());
                batches.push_back(std::make_unique<repair::HashBatch>());
            }
            batches.back()->jobs.push_back(
                repair::HashJob{buffers.At(i), static_cast<uint32_t>(buffers.size), {}});
            batches.back()->bytes += buffers.size;
        }
        pool.Submit(*batches.back());
        for (const auto& batch : batches) {
            pool.Wait(*batch);
            benchmark::DoNotOptimize(batch->jobs.back().digest);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buffers.data.size()));
    state.counters["workers"] = static_cast<double>(pool.Workers());
}

BENCHMARK(BM_Sha256OneThread)->Arg(2 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Sha256Pool)->ArgsProduct({{2 << 10, 1 << 20}, {2, 4, 8, 15}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
