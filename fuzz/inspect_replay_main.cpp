// Replays the seed packs and every input kept in the given corpus folders through the
// inspection's fuzz checks, so inputs that once failed stay fixed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/inspect_harness.h"
#include "fuzz/repair_harness.h"
#include "tests/support/files.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    size_t count = 0;
    for (const auto& [name, bytes] : fuzzing::SeedPacks()) {
        std::printf("seed %s\n", name.c_str());
        fuzzing::RunInspectInput(bytes.data(), bytes.size());
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        if (!fs::is_directory(argv[i])) continue;
        for (const auto& entry : fs::directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::printf("input %s\n", entry.path().string().c_str());
            const fixtures::Bytes bytes = fixtures::ReadFile(entry.path().string());
            fuzzing::RunInspectInput(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs, all passed\n", count);
    return 0;
}
