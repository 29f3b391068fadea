#include "fuzz/repair_harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "fuzz/harness_support.h"
#include "messages/problems.h"
#include "pack/pack_file.h"
#include "repair/testing_hooks.h"
#include "storage/errors.h"
#include "storage/log.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_progress.h"

namespace fuzzing {
namespace {

using fixtures::Bytes;

[[noreturn]] void Fail(const std::string& why) { FailCheck("repair", why); }

std::string WorkDirectory() {
    // A memory file system where the machine has one; the name is taken atomically.
    static const std::string directory = [] {
        namespace fs = std::filesystem;
        std::error_code error;
        const char* base = std::getenv("TROVEMEND_FUZZ_DIR");
        fs::path root = base != nullptr ? fs::path(base) : fs::path("/dev/shm");
        if (!fs::is_directory(root, error)) root = fs::temp_directory_path(error);
        std::random_device seed;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate =
                root / ("trovemend-fuzz-" + std::to_string(seed()) + std::to_string(seed()));
            if (fs::create_directory(candidate, error)) return candidate.generic_string();
        }
        Fail("cannot create a work directory");
    }();
    return directory;
}

// Runs one repair; returns false when it ended with an error that the input explains.
// Opening may refuse a damaged header. Once the pack is open, only damage that reaches the
// root may end the repair, and only as a corrupt pack: nothing here injects a fault, so a
// refused mapping, a full disk or a file not found is always a failure of the repair.
bool Repair(const std::string& path, bool fullCompaction, fixtures::RecordingProgress& progress,
            bool referencePaths = false) {
    const Bytes image = fixtures::ReadFile(path);
    std::unique_ptr<pack::PackFile> pack;
    try {
        pack = std::make_unique<pack::PackFile>(storage::Utf8ToWide(path), false);
    } catch (const File::InvalidPackFormat&) {
        return false;
    } catch (const File::RunReclamation&) {
        return false;  // the header itself is cut short
    } catch (const File::CannotMapFile& error) {
        // A first chunk tagged free is mapped by its 16-byte prefix, which a file shorter than
        // that does not hold: the header itself is damaged.
        const bool freeTaggedStub = image.size() < 16 && image.size() >= 8 &&
                                    std::string(image.begin() + 4, image.begin() + 8) == "FREE";
        if (!freeTaggedStub) Fail(std::string("opening failed: ") + error.what());
        return false;
    } catch (const std::exception& error) {
        Fail(std::string("opening failed: ") + error.what());
    }
    try {
        fixtures::FakeClock clock;
        clock.SetStepPerRead(1);
        fixtures::RecordingConsole console;
        repair::RepairOptions options;
        options.fullCompaction = fullCompaction;
        options.clock = &clock;
        options.console = &console;
        repair::testing::RunHooks hooks;
        hooks.referencePaths = referencePaths;
        repair::testing::PackRepair(*pack, progress, options, hooks);
        return true;
    } catch (const File::CorruptPackFile&) {
        if (!fixtures::IntactUpToRoot(image)) return false;
        Fail("gave up a pack whose root is intact:\n" + progress.Describe());
    } catch (const std::exception& error) {
        Fail(std::string("repair failed: ") + error.what() + "\n" + progress.Describe());
    }
}

bool SameCalls(const fixtures::RecordingProgress& one, const fixtures::RecordingProgress& other) {
    const auto& a = one.Calls();
    const auto& b = other.Calls();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].text != b[i].text || a[i].flag != b[i].flag ||
            a[i].fraction != b[i].fraction || a[i].answer != b[i].answer) {
            return false;
        }
    }
    return true;
}

void RunMode(const uint8_t* data, size_t size, bool fullCompaction) {
    const std::string path = WorkDirectory() + (fullCompaction ? "/full.vrac" : "/fast.vrac");

    // Full compaction in batches must end as moving one chunk at a time does: the same calls,
    // the same outcome and the same bytes.
    fixtures::RecordingProgress reference;
    bool referenceRepaired = false;
    Bytes referenceImage;
    if (fullCompaction) {
        fixtures::WriteFile(path, Bytes(data, data + size));
        referenceRepaired = Repair(path, true, reference, true);
        referenceImage = fixtures::ReadFile(path);
    }

    fixtures::WriteFile(path, Bytes(data, data + size));
    fixtures::RecordingProgress first;
    const bool ended = Repair(path, fullCompaction, first);
    if (fullCompaction) {
        if (ended != referenceRepaired || !SameCalls(first, reference)) {
            Fail("batched full compaction differs from one chunk at a time:\n" + first.Describe() +
                 "\none at a time:\n" + reference.Describe());
        }
        if (fixtures::ReadFile(path) != referenceImage)
            Fail("batched full compaction left other bytes than one chunk at a time");
    }
    if (!ended) return;

    const Bytes repaired = fixtures::ReadFile(path);
    const fixtures::PackCheck check = fixtures::CheckPack(repaired);
    if (!check.sound) Fail("repaired pack is not sound:\n" + check.Describe());

    fixtures::RecordingProgress second;
    if (!Repair(path, fullCompaction, second)) Fail("second repair failed");
    if (fixtures::ReadFile(path) != repaired) Fail("second repair changed the pack");
    // Told by each line's kind, so that no name in the pack can hide a mend or fake one.
    for (const Messages::Problem& problem : second.Problems()) {
        if (problem.kind != Messages::ProblemKind::Information)
            Fail("second repair reported a repair:\n" + second.Describe());
    }
}

}  // namespace

void RunRepairInput(const uint8_t* data, size_t size) {
    static SilentLogSink sink;
    storage::CurrentLogSink() = &sink;
    RunMode(data, size, false);
    RunMode(data, size, true);
}

}  // namespace fuzzing
