// The replay both fuzz targets share: the seed packs, then every regular file in each corpus
// folder named on the command line (in name order), through one target's checks, each named
// as it goes so a failure points at its input. "--wine-every N" before some folders takes
// every Nth input of those under Wine, where each replay costs many times what it costs
// natively; the native builds replay every input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/repair_harness.h"
#include "tests/support/files.h"
#include "tests/support/system_codes.h"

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
    size_t every = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--wine-every" && i + 1 < argc) {
            const long n = std::strtol(argv[++i], nullptr, 10);
            every = fixtures::RunningUnderWine() && n > 1 ? static_cast<size_t>(n) : 1;
            continue;
        }
        if (!fs::is_directory(argv[i])) continue;
        std::vector<fs::path> inputs;
        for (const auto& entry : fs::directory_iterator(argv[i])) {
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        }
        std::sort(inputs.begin(), inputs.end());
        for (size_t at = 0; at < inputs.size(); at += every) {
            std::printf("input %s\n", inputs[at].string().c_str());
            const fixtures::Bytes bytes = fixtures::ReadFile(inputs[at].string());
            check(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs, all passed\n", count);
    return count;
}

}  // namespace fuzzing
