// The replay both fuzz targets share: the seed packs, then every regular file in each corpus
// folder named on the command line, through one target's checks, each named as it goes so a
// failure points at its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "fuzz/repair_harness.h"
#include "tests/support/files.h"

namespace fuzzing {

// Returns the number of inputs replayed; a failing input ends the process in the check itself.
inline size_t ReplayCorpus(int argc, char** argv, void (*check)(const uint8_t*, size_t)) {
    namespace fs = std::filesystem;
    size_t count = 0;
    for (const auto& [name, bytes] : SeedPacks()) {
        std::printf("seed %s\n", name.c_str());
        check(bytes.data(), bytes.size());
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        if (!fs::is_directory(argv[i])) continue;
        for (const auto& entry : fs::directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::printf("input %s\n", entry.path().string().c_str());
            const fixtures::Bytes bytes = fixtures::ReadFile(entry.path().string());
            check(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs, all passed\n", count);
    return count;
}

}  // namespace fuzzing
