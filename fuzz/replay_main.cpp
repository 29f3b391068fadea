// Replays the seed packs and every input kept in the given corpus folders through the same
// checks as the fuzzer, so inputs that once failed stay fixed. Writes the seed packs into a
// folder with --write-seeds DIR (the fuzzer's starting corpus).
#include <filesystem>
#include <string>

#include "fuzz/corpus_replay.h"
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
    fuzzing::ReplayCorpus(argc, argv, &fuzzing::RunRepairInput);
    return 0;
}
