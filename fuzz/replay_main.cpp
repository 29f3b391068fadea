// Replays the seed packs and every input kept in the given corpus folders through the same
// checks as the fuzzer, so inputs that once failed stay fixed. Writes the seed packs into a
// folder with --write-seeds DIR (the fuzzer's starting corpus).
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/repair_harness.h"
#include "tests/support/pack_builder.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
        fs::create_directories(argv[2]);
        for (const auto& [name, bytes] : fuzzing::SeedPacks()) {
            fixtures::WriteFile((fs::path(argv[2]) / name).string(), bytes);
        }
        return 0;
    }
    size_t count = 0;
    for (const auto& [name, bytes] : fuzzing::SeedPacks()) {
        std::printf("seed %s\n", name.c_str());
        fuzzing::RunRepairInput(bytes.data(), bytes.size());
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        if (!fs::is_directory(argv[i])) continue;
        for (const auto& entry : fs::directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::printf("input %s\n", entry.path().string().c_str());
            const fixtures::Bytes bytes = fixtures::ReadFile(entry.path().string());
            fuzzing::RunRepairInput(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs, all passed\n", count);
    return 0;
}
