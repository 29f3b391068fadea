// The packs of bench/run's scenarios, made the same to the byte on every run from a fixed
// description. "key" names a pack's description, so that a runner can keep a pack it made
// once and know when the description has changed; "write" makes the pack.
//
//   scenario_packs list
//   scenario_packs key NAME [--quick]
//   scenario_packs write NAME PATH [--quick]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/large_pack_generator.h"

namespace {

// Raised whenever the generator lays out or fills a pack differently for the same description,
// so that packs made before the change are not taken for the new ones.
constexpr uint64_t kLayoutVersion = 1;

struct Scenario {
    const char* name;
    const char* what;
    bench::PackSpec full;   // the measured pack
    bench::PackSpec quick;  // a few megabytes of the same kind, for checking the runner
};

// Sound: no free space and nothing to mend, so the repair only reads.
bench::PackSpec Sound(uint32_t top, uint32_t sub, uint64_t files, uint32_t minData,
                      uint32_t maxData) {
    bench::PackSpec layout;
    layout.topDirectories = top;
    layout.subDirectories = sub;
    layout.files = files;
    layout.minData = minData;
    layout.maxData = maxData;
    layout.freeEvery = 0;
    return layout;
}

// Every kind of damage the generator knows, spread through the whole pack.
bench::PackSpec Damaged(uint64_t files, uint32_t minData, uint32_t maxData) {
    bench::PackSpec layout;
    layout.files = files;
    layout.minData = minData;
    layout.maxData = maxData;
    layout.freeEvery = 100;
    layout.garbageEvery = 1000;
    layout.orphanEvery = 500;
    layout.wrongHashEvery = 997;
    layout.changedDataEvery = 4999;
    layout.brokenDirectories = 3;
    layout.cutFreeChainHalfway = true;
    return layout;
}

// Free chunks after every hundredth file, so that a full compaction moves nearly every chunk.
bench::PackSpec Scattered(uint64_t files) {
    bench::PackSpec layout;
    layout.files = files;
    return layout;
}

// A small sound pack whose middle is a long run of zeros.
bench::PackSpec Zeros(uint64_t files, uint64_t zeroBytes) {
    bench::PackSpec layout = Sound(4, 5, files, 64, 12000);
    layout.zeroRunBytes = zeroBytes;
    layout.zeroRunAfter = files / 2;
    return layout;
}

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> scenarios = {
        {"S1", "sound, 4,000 files of 100 KB to 2 MB", Sound(10, 10, 4000, 100000, 2000000),
         Sound(2, 2, 40, 100000, 200000)},
        {"S2", "sound, 1,000,000 files of 200 B to 4 KiB in 1,000 directories",
         Sound(40, 25, 1000000, 200, 4096), Sound(4, 25, 5000, 200, 4096)},
        {"S3", "damaged: garbage runs, orphans, broken directories, wrong hashes, free space",
         Damaged(50000, 1000, 42000), Damaged(3000, 64, 6000)},
        {"S4", "free space after every hundredth of 50,000 files", Scattered(50000),
         Scattered(1000)},
        {"Z", "a 4.5 GB run of zeros among 2,000 files", Zeros(2000, 4500000000ull),
         Zeros(200, 32u << 20)},
    };
    return scenarios;
}

const Scenario* Find(const std::string& name) {
    for (const Scenario& scenario : Scenarios()) {
        if (name == scenario.name) return &scenario;
    }
    return nullptr;
}

// FNV-1a over every field of the description, in declaration order.
std::string Key(const bench::PackSpec& layout) {
    uint64_t hash = 0xCBF29CE484222325ull;
    auto add = [&hash](uint64_t value) {
        for (int byte = 0; byte < 8; ++byte) {
            hash ^= (value >> (8 * byte)) & 0xFF;
            hash *= 0x100000001B3ull;
        }
    };
    add(kLayoutVersion);
    add(layout.topDirectories);
    add(layout.subDirectories);
    add(layout.files);
    add(layout.minData);
    add(layout.maxData);
    add(layout.bigEvery);
    add(layout.bigData);
    add(layout.freeEvery);
    add(layout.minFree);
    add(layout.maxFree);
    add(layout.garbageEvery);
    add(layout.orphanEvery);
    add(layout.wrongHashEvery);
    add(layout.changedDataEvery);
    add(layout.brokenDirectories);
    add(layout.cutFreeChainHalfway ? 1 : 0);
    add(layout.zeroRunBytes);
    add(layout.zeroRunAfter);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: scenario_packs list\n"
                 "       scenario_packs key NAME [--quick]\n"
                 "       scenario_packs write NAME PATH [--quick]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool quick = false;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--quick") {
            quick = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (args.empty()) return Usage();
    if (args[0] == "list" && args.size() == 1) {
        for (const Scenario& scenario : Scenarios())
            std::printf("%s\t%s\n", scenario.name, scenario.what);
        return 0;
    }
    if (args.size() < 2) return Usage();
    const Scenario* scenario = Find(args[1]);
    if (scenario == nullptr) {
        std::fprintf(stderr, "scenario_packs: no scenario named %s\n", args[1].c_str());
        return 2;
    }
    const bench::PackSpec& layout = quick ? scenario->quick : scenario->full;
    if (args[0] == "key" && args.size() == 2) {
        std::printf("%s\n", Key(layout).c_str());
        return 0;
    }
    if (args[0] == "write" && args.size() == 3) {
        try {
            const bench::PackSummary summary = bench::WriteLargePack(args[2], layout);
            std::printf(
                "%s: %llu bytes, %llu chunks, %llu directories, %llu files, %llu free, "
                "%llu damaged bytes, %llu orphans\n",
                scenario->name, static_cast<unsigned long long>(summary.size),
                static_cast<unsigned long long>(summary.chunks),
                static_cast<unsigned long long>(summary.directories),
                static_cast<unsigned long long>(summary.files),
                static_cast<unsigned long long>(summary.freeChunks),
                static_cast<unsigned long long>(summary.garbageBytes),
                static_cast<unsigned long long>(summary.orphans));
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "scenario_packs: %s\n", error.what());
            std::remove(args[2].c_str());
            return 1;
        }
    }
    return Usage();
}
