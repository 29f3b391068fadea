// Stop points of a new pack's creation: the creation runs through the fault file system and is
// stopped just before or just after one of its growths, or right after one of its write-backs,
// by an exception of the test's own that unwinds it once the images are taken. Two images of
// what the stop leaves are judged:
//  - process killed: the file as the child left it (every write made so far);
//  - power loss: only the bytes that were flushed (all the creation writes lies in the file's
//    first sector, so this and the other are the only two ways that sector can end up).
// For every stop point and both images, a later run of the real tool must exit 0 with the
// lines of a run on a missing pack and leave the same sound empty pack.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fixtures {
namespace {

constexpr int kStopNotReached = 2;
constexpr int kCreationThrew = 3;

// Thrown by the stop point's hook; no code of the tool catches it.
struct StopHere {};

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

enum class StopAt { BeforeGrowth, AfterGrowth, AfterFlush };

struct StopPoint {
    StopAt at;
    uint64_t number;  // of the growth or flush, counted from 1

    std::string Describe() const {
        const char* where = at == StopAt::BeforeGrowth  ? "before growth "
                            : at == StopAt::AfterGrowth ? "after growth "
                                                        : "after flush ";
        return where + std::to_string(number);
    }
};

// Creates the pack at path and stops the creation at the stop point, after writing the file
// as it is there to killedPath and the flushed bytes to shadowPath. Returns 0 when it stopped
// there.
int RunStoppedCreation(const std::string& path, const std::string& killedPath,
                       const std::string& shadowPath, const StopPoint& stop) {
    FaultFileSystem faults;
    faults.KeepShadowImages(true);
    bool stopped = false;
    auto at = [&](StopAt kind) {
        return [&, kind](uint64_t number) {
            if (stopped || stop.at != kind || stop.number != number) return;
            stopped = true;
            WriteFile(killedPath, ReadFile(path));
            WriteFile(shadowPath, faults.ShadowImage(path));
            throw StopHere{};
        };
    };
    faults.CallBeforeEachGrow(at(StopAt::BeforeGrowth));
    faults.CallAfterEachGrow(at(StopAt::AfterGrowth));
    faults.CallAfterEachFlush(at(StopAt::AfterFlush));
    try {
        pack::PackFileOptions options;
        options.nativePath = path;
        options.openStorage = storage::ChunkStorageOver(&faults);
        pack::PackFile pack(Wide(path), false, options);
    } catch (const StopHere&) {
        return 0;
    } catch (...) {
        return kCreationThrew;
    }
    return kStopNotReached;
}

std::vector<std::string> NewPackRunLines() {
    return {"",
            "========================",
            "   Trovemend starting   ",
            "========================",
            "",
            "Repairing pack file Content.vrac",
            "Note: If checking chunks takes more than a few minutes you may need to create a "
            "Windows Defender or anti-virus exclusion for Trovemend",
            "Checking all chunks are valid... done",
            "Checking free chain... done",
            "Scanning pack contents... found 1 entries",
            "Freeing orphaned chunks... none found",
            "Merging free chunks... done",
            "Current pack file size is 16777244, performing fast compaction",
            "New pack file size is 78, compaction finished",
            "Checking content hashes... finished repairing hashes",
            "Finished repairing pack file"};
}

// Runs the tool on the pack in dir and expects the run of a new pack; returns the result.
Bytes ExpectNewPackRun(const TempDir& dir) {
    const ToolResult run = RunTrovemend({"Content.vrac"}, dir.path());
    EXPECT_FALSE(run.timedOut) << run.Describe();
    EXPECT_EQ(run.exitCode, 0) << run.Describe();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(VisibleLines(run.out), NewPackRunLines()) << run.out;
    const Bytes result = ReadFile(dir.File("Content.vrac"));
    const PackCheck check = CheckPack(result);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_TRUE(FilesOf(check.tree).empty());
    return result;
}

TEST(CreationStopPointTest, EveryStopOfACreationIsMadeAFreshPackByALaterRun) {
    Bytes expected;
    {
        SCOPED_TRACE("missing pack");
        TempDir dir;
        expected = ExpectNewPackRun(dir);
        ASSERT_EQ(expected.size(), 78u);
    }

    uint64_t growths = 0;
    uint64_t flushes = 0;
    {
        TempDir dir;
        FaultFileSystem counting;
        pack::PackFileOptions options;
        options.openStorage = storage::ChunkStorageOver(&counting);
        pack::PackFile pack(Wide(dir.File("Content.vrac")), false, options);
        growths = counting.counters().grows;
        flushes = counting.counters().flushes;
    }
    ASSERT_EQ(growths, 2u);  // the header, then the root's space with the free tail
    ASSERT_GT(flushes, 0u);

    std::vector<StopPoint> stops;
    for (uint64_t k = 1; k <= growths; ++k) {
        stops.push_back({StopAt::BeforeGrowth, k});
        stops.push_back({StopAt::AfterGrowth, k});
    }
    for (uint64_t k = 1; k <= flushes; ++k) stops.push_back({StopAt::AfterFlush, k});

    uint64_t laterRuns = 0;
    for (const StopPoint& stop : stops) {
        SCOPED_TRACE(stop.Describe());
        TempDir scratch;
        const std::string path = scratch.File("Content.vrac");
        const std::string killedPath = scratch.File("killed.vrac");
        const std::string shadowPath = scratch.File("flushed.vrac");
        ASSERT_EQ(RunStoppedCreation(path, killedPath, shadowPath, stop), 0);
        const struct {
            const char* name;
            std::string source;
        } images[] = {{"process killed", killedPath}, {"power loss", shadowPath}};
        for (const auto& image : images) {
            SCOPED_TRACE(image.name);
            TempDir dir;
            std::filesystem::copy_file(image.source, dir.File("Content.vrac"));
            EXPECT_EQ(ExpectNewPackRun(dir), expected);
            ++laterRuns;
            if (HasFailure()) return;
        }
    }
    std::cout << "[ creation stop points ] " << stops.size() << " stop points, " << laterRuns
              << " later runs\n";
}

// A stop point that is never reached must show as such, so that the sweep cannot pass by
// stopping nowhere.
TEST(CreationStopPointTest, ACreationThatIsNeverStoppedSaysSo) {
    TempDir dir;
    EXPECT_EQ(RunStoppedCreation(dir.File("Content.vrac"), dir.File("killed.vrac"),
                                 dir.File("flushed.vrac"), {StopAt::AfterGrowth, 3}),
              kStopNotReached);
    EXPECT_EQ(std::filesystem::file_size(dir.File("Content.vrac")), 16777244u);
}

}  // namespace
}  // namespace fixtures
