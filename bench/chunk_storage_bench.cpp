// Per-chunk costs of the mapped chunk storage: MapChunk and MapRegion with release, free chunks
// by their 16-byte prefix, the header probe by positioned read against a probe by mapping,
// view acquire and release in file order and scattered, with and without the window cache,
// and the views and resident memory of a sweep over a pack of a million chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_dir.h"
#include "platform/file_system.h"
#include "storage/bytes.h"
#include "storage/chunk_storage.h"
#include "storage/mapped_chunk_storage.h"
#include "storage/text.h"

namespace {

constexpr uint32_t kChunkBytes = 64;

bench::ScratchDir& Scratch() {
    static bench::ScratchDir dir("chunkbench");
    return dir;
}

// A file of count chunks of kChunkBytes each, all with the given tag; made once per name.
std::string ChunkFile(const std::string& name, size_t count, const char tag[4]) {
    const std::string path = Scratch().File(name);
    if (std::filesystem::exists(path)) return path;
    std::vector<uint8_t> chunk(kChunkBytes, 0x5A);
    bytes::Store32(chunk.data(), kChunkBytes);
    std::memcpy(chunk.data() + 4, tag, 4);
    std::vector<uint8_t> block;
    block.reserve(chunk.size() * 4096);
    for (size_t i = 0; i < 4096; ++i) block.insert(block.end(), chunk.begin(), chunk.end());
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0; written < count; written += 4096) {
        const size_t now = std::min<size_t>(4096, count - written);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(now * kChunkBytes));
    }
    return path;
}

std::unique_ptr<storage::ChunkStorage> OpenStorage(const std::string& path, bool writable) {
    return storage::CreateChunkStorage(storage::Utf8ToWide(path), writable);
}

constexpr size_t kSmallPackChunks = 100000;

void BM_MapChunkAndRelease(benchmark::State& state) {
    const bool writable = state.range(0) != 0;
    auto storage = OpenStorage(ChunkFile("file-chunks.vrac", kSmallPackChunks, "FILE"), writable);
    int64_t offset = 0;
    const int64_t end = static_cast<int64_t>(kSmallPackChunks * kChunkBytes);
    for (auto _ : state) {
        storage::ChunkViewRef view(storage->MapChunk(offset, false));
        benchmark::DoNotOptimize(view.data()[8]);
        offset += kChunkBytes;
        if (offset == end) offset = 0;
    }
    state.SetLabel(writable ? "writable storage" : "read-only storage");
}
BENCHMARK(BM_MapChunkAndRelease)->Arg(1)->Arg(0);

void BM_MapFreeChunkAndRelease(benchmark::State& state) {
    auto storage = OpenStorage(ChunkFile("free-chunks.vrac", kSmallPackChunks, "FREE"), true);
    int64_t offset = 0;
    const int64_t end = static_cast<int64_t>(kSmallPackChunks * kChunkBytes);
    for (auto _ : state) {
        storage::ChunkViewRef view(storage->MapChunk(offset, true));
        benchmark::DoNotOptimize(view.data()[8]);
        offset += kChunkBytes;
        if (offset == end) offset = 0;
    }
}
BENCHMARK(BM_MapFreeChunkAndRelease);

// range(0): bytes mapped; range(1): 1 to touch every page of the view.
void BM_MapRegionAndRelease(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const bool touch = state.range(1) != 0;
    auto storage = OpenStorage(ChunkFile("file-chunks.vrac", kSmallPackChunks, "FILE"), true);
    const int64_t end = static_cast<int64_t>(kSmallPackChunks * kChunkBytes) - size;
    int64_t offset = 0;
    for (auto _ : state) {
        storage::ChunkViewRef view(storage->MapRegion(offset, size, false));
        if (touch) {
            for (uint32_t at = 0; at < size; at += 4096) benchmark::DoNotOptimize(view.data()[at]);
        } else {
            benchmark::DoNotOptimize(view.data()[0]);
        }
        offset += size;
        if (offset > end) offset = 0;
    }
}
BENCHMARK(BM_MapRegionAndRelease)->Args({8, 0})->Args({65536, 0})->Args({65536, 1});

constexpr size_t kMillionChunks = 1000000;

// range(0): 0 chunks in file order, 1 scattered over a file four times the cache's bound, 2
// scattered within each 2 MiB (the files of one directory, stored together, walked in
// name-hash order); range(1): 1 with the window cache, 0 with every view mapped alone. Views for
// reading of 64-byte chunks, each acquired by MapChunk (probe and view) and released at once.
void BM_ViewAcquireAndRelease(benchmark::State& state) {
    const int64_t order = state.range(0);
    const bool windows = state.range(1) != 0;
    const std::string path = ChunkFile("million.vrac", kMillionChunks, "FILE");
    storage::WindowLimits limits;
    if (!windows) limits.totalBytes = 0;
    storage::MappedChunkStorage storage(storage::Utf8ToWide(path), true, path,
                                        platform::DefaultFileSystem(),
                                        storage::Sharing::ExcludeWriters, limits);
    std::vector<int64_t> offsets(kMillionChunks);
    for (size_t i = 0; i < kMillionChunks; ++i) offsets[i] = static_cast<int64_t>(i * kChunkBytes);
    std::mt19937_64 random(11);
    if (order == 1) std::shuffle(offsets.begin(), offsets.end(), random);
    if (order == 2) {
        const size_t perDirectory = (size_t{2} << 20) / kChunkBytes;
        for (size_t at = 0; at < offsets.size(); at += perDirectory) {
            const auto first = offsets.begin() + static_cast<std::ptrdiff_t>(at);
            const auto last = offsets.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(offsets.size(), at + perDirectory));
            std::shuffle(first, last, random);
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        storage::ChunkViewRef view(storage.MapChunk(offsets[next], false));
        benchmark::DoNotOptimize(view.data()[8]);
        if (++next == offsets.size()) next = 0;
    }
    state.counters["windows_MiB"] =
        static_cast<double>(storage.PeakWindowBytes()) / (1024.0 * 1024.0);
    static const char* const kOrders[] = {"in file order", "scattered", "scattered by directory"};
    state.SetLabel(std::string(kOrders[order]) + (windows ? ", windows" : ", every view alone"));
}
BENCHMARK(BM_ViewAcquireAndRelease)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({2, 0});

// The two ways to read a chunk header, straight on the platform layer.
struct RawFile {
    explicit RawFile(const std::string& path) {
        if (platform::DefaultFileSystem().Open(path, false, &file) != 0) {
            throw std::runtime_error("cannot open " + path);
        }
    }
    std::unique_ptr<platform::OsFile> file;
};

void BM_ProbeByPositionedRead(benchmark::State& state) {
    RawFile raw(ChunkFile("file-chunks.vrac", kSmallPackChunks, "FILE"));
    int64_t offset = 0;
    uint8_t header[8];
    for (auto _ : state) {
        if (raw.file->ReadAt(offset, header, sizeof header) != 0) state.SkipWithError("read");
        benchmark::DoNotOptimize(bytes::Load32(header));
        offset = (offset + kChunkBytes) % static_cast<int64_t>(kSmallPackChunks * kChunkBytes);
    }
}
BENCHMARK(BM_ProbeByPositionedRead);

void BM_ProbeByMapping(benchmark::State& state) {
    RawFile raw(ChunkFile("file-chunks.vrac", kSmallPackChunks, "FILE"));
    const int64_t page = platform::DefaultFileSystem().PageSize();
    int64_t offset = 0;
    for (auto _ : state) {
        const int64_t remainder = offset % page;
        void* view = nullptr;
        const auto length = static_cast<size_t>(remainder + 8);
        if (raw.file->Map(offset - remainder, length, false, &view) != 0) {
            state.SkipWithError("map");
            break;
        }
        benchmark::DoNotOptimize(bytes::Load32(static_cast<uint8_t*>(view) + remainder));
        raw.file->Unmap(view, length);
        offset = (offset + kChunkBytes) % static_cast<int64_t>(kSmallPackChunks * kChunkBytes);
    }
}
BENCHMARK(BM_ProbeByMapping);

// One dirty page written back and waited for, as every structural write of the repair is.
void BM_FlushOneDirtyPage(benchmark::State& state) {
    auto storage = OpenStorage(ChunkFile("flush.vrac", 1024, "FILE"), true);
    storage::ChunkViewRef view(storage->MapRegion(0, 4096, true));
    uint8_t value = 0;
    for (auto _ : state) {
        view.data()[100] = ++value;
        view.Flush(100, 1);
    }
}
BENCHMARK(BM_FlushOneDirtyPage)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Resident set size of the process in bytes, from the kernel's status file.
int64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

// Every chunk of a million-chunk pack mapped once in order, as a scan does: reports the
// most views mapped at once and how far resident memory rose above its level before.
void BM_MillionChunkSweep(benchmark::State& state) {
    constexpr size_t kChunks = kMillionChunks;
    const std::string path = ChunkFile("million.vrac", kChunks, "FILE");
    int64_t peakRise = 0;
    int64_t peakResident = 0;
    size_t peakViews = 0;
    uint64_t peakWindowBytes = 0;
    for (auto _ : state) {
        auto owned = OpenStorage(path, true);
        auto* storage = static_cast<storage::MappedChunkStorage*>(owned.get());
        const int64_t before = ResidentBytes();
        int64_t offset = 0;
        for (size_t i = 0; i < kChunks; ++i) {
            storage::ChunkViewRef view(storage->MapChunk(offset, false));
            benchmark::DoNotOptimize(view.data()[view.size() - 1]);
            offset += view.size();
            if (i % 10000 == 0) {
                const int64_t now = ResidentBytes();
                peakResident = std::max(peakResident, now);
                peakRise = std::max(peakRise, now - before);
            }
        }
        peakRise = std::max(peakRise, ResidentBytes() - before);
        peakViews = std::max(peakViews, storage->PeakMappedViewCount());
        peakWindowBytes = std::max(peakWindowBytes, storage->PeakWindowBytes());
    }
    state.counters["peak_views"] = static_cast<double>(peakViews);
    state.counters["peak_windows_MiB"] = static_cast<double>(peakWindowBytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_rise_KiB"] = static_cast<double>(peakRise) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peakResident) / (1024.0 * 1024.0);
    state.counters["us_per_chunk"] =
        benchmark::Counter(static_cast<double>(kChunks) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MillionChunkSweep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
