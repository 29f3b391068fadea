// Repairs of generated packs: nested directories, files, free chunks whose sizes equal, just
// exceed or just fall short of the chunks around them, everything laid out in a random order,
// and some damage (wrong hashes, changed data, broken entries, garbage, a few bytes of it
// behind a chunk that can take them in, orphans). In both
// compaction modes the first run must leave a sound pack that keeps every intact file with its
// data, and a second run must leave the file as it is, byte for byte and modification time.
// Compaction's moves are where such layouts bite: a chunk slides onto a place another chunk has
// just left.
//
// TROVEMEND_RANDOM_TREES sets how many trees a run tries (default 300, 75 where sweeps are
// reduced: see tests/support/sweep_size.h) and
// TROVEMEND_RANDOM_SEED the first seed, so a failure's seed can be replayed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/sweep_size.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The tree and its damage, apart from the free chunks, so that the same pack can be built
// once to learn its chunks' lengths and again with free chunks sized after them.
struct TreePlan {
    struct Node {
        bool directory = false;
        size_t parent = 0;  // index into nodes; the root is node 0
        std::u16string name;
        std::string data;
        bool orphan = false;
        bool wrongHash = false;
        bool changedData = false;
        bool brokenEntry = false;  // a directory with an entry pointing into nowhere
    };
    std::vector<Node> nodes;
    std::vector<std::string> garbage;  // runs of bytes that belong to no chunk
};

TreePlan GeneratePlan(std::mt19937_64& random) {
    TreePlan plan;
    plan.nodes.push_back({true, 0, u"", "", false, false, false, false});
    auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    const size_t count = 3 + random() % 14;
    for (size_t i = 0; i < count; ++i) {
        TreePlan::Node node;
        node.directory = chance(35);
        // Parents are directories declared earlier, so the tree nests without cycles.
        std::vector<size_t> directories;
        for (size_t d = 0; d < plan.nodes.size(); ++d) {
            if (plan.nodes[d].directory && !plan.nodes[d].orphan) directories.push_back(d);
        }
        node.parent = directories[random() % directories.size()];
        node.name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        if (!node.directory) {
            node.data = std::string(random() % 300, static_cast<char>('A' + random() % 26));
            node.wrongHash = chance(8);
            node.changedData = !node.wrongHash && chance(6);
        } else {
            node.brokenEntry = chance(10);
        }
        node.orphan = !node.directory && chance(8);
        plan.nodes.push_back(node);
    }
    const size_t garbageRuns = chance(30) ? 1 + random() % 2 : 0;
    for (size_t i = 0; i < garbageRuns; ++i) {
        plan.garbage.push_back(std::string(16 + random() % 60, '\x5A'));
    }
    return plan;
}

// Builds the plan, with free chunks of the given lengths; ids come back in node order, then
// garbage, then the free chunks.
std::vector<ChunkId> Declare(const TreePlan& plan, const std::vector<uint32_t>& frees,
                             PackBuilder& builder) {
    std::vector<ChunkId> ids{builder.Root()};
    for (size_t i = 1; i < plan.nodes.size(); ++i) {
        const TreePlan::Node& node = plan.nodes[i];
        const ChunkId parent = node.orphan ? PackBuilder::kNoParent : ids[node.parent];
        ids.push_back(node.directory ? builder.Dir(parent, node.name)
                                     : builder.File(parent, node.name, node.data));
        if (node.wrongHash) builder.WrongHash(ids.back());
        if (node.changedData) builder.ChangeData(ids.back(), node.data + "!");
    }
    for (size_t i = 1; i < plan.nodes.size(); ++i) {
        if (plan.nodes[i].brokenEntry) builder.Entry(ids[i], Offset(0x7FFFFFF0u + i));
    }
    for (const std::string& run : plan.garbage) ids.push_back(builder.Raw(run));
    for (uint32_t length : frees) ids.push_back(builder.Free(length));
    return ids;
}

// A pack from the plan: free chunks sized after other chunks (equal, a few bytes more, just
// under or just over what a split needs, a few bytes less), all chunks in a random order.
Bytes GeneratePack(std::mt19937_64& random) {
    const TreePlan plan = GeneratePlan(random);
    PackBuilder probe;
    const std::vector<ChunkId> probeIds = Declare(plan, {}, probe);
    probe.Build();

    std::vector<uint32_t> frees;
    const size_t freeCount = random() % 6;
    for (size_t i = 0; i < freeCount; ++i) {
        const uint32_t like = probe.LengthOf(probeIds[random() % probeIds.size()]);
        static const int kDeltas[] = {0, 0, 1, 8, 15, 16, 45, 46, 47, -1, -8, -20};
        const int delta = kDeltas[random() % std::size(kDeltas)];
        frees.push_back(static_cast<uint32_t>(std::max<int64_t>(16, int64_t{like} + delta)));
    }

    PackBuilder builder;
    std::vector<ChunkId> ids = Declare(plan, frees, builder);
    std::vector<bool> grows(ids.size(), false);  // a directory or a free chunk
    for (size_t i = 0; i < plan.nodes.size(); ++i) grows[i] = plan.nodes[i].directory;
    for (size_t i = ids.size() - frees.size(); i < ids.size(); ++i) grows[i] = true;
    std::vector<size_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    // A few bytes of damage right behind a directory or a free chunk (a length that lost a
    // low bit reads so): that chunk takes them in, and nothing is lost.
    std::vector<ChunkId> layout;
    for (size_t index : order) {
        layout.push_back(ids[index]);
        if (grows[index] && random() % 100 < 12) {
            layout.push_back(builder.Raw(std::string(1 + random() % 15, '\x5A')));
        }
    }
    builder.Order(layout);
    return builder.Build();
}

struct RunResult {
    bool completed = false;
    std::string error;
    std::string lines;
};

RunResult Repair(const std::string& path, bool fullCompaction) {
    RunResult result;
    RecordingProgress progress;
    try {
        pack::PackFile pack(storage::Utf8ToWide(path), false);
        FakeClock clock;
        clock.SetStepPerRead(1);
        repair::PackRepair(pack, progress, {.fullCompaction = fullCompaction, .clock = &clock});
        result.completed = true;
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    result.lines = progress.Describe();
    return result;
}

// What went wrong with one tree in one mode; empty when nothing did.
std::string ProblemWith(const Bytes& image, const std::string& path, bool fullCompaction) {
    const Tree intact = FilesOf(TreeOf(image));
    WriteFile(path, image);
    const RunResult first = Repair(path, fullCompaction);
    if (!first.completed) return "the repair failed: " + first.error + "\n" + first.lines;
    const Bytes repaired = ReadFile(path);
    const PackCheck check = CheckPack(repaired);
    if (!check.sound) return "not sound:\n" + check.Describe() + first.lines;
    const Tree files = FilesOf(check.tree);
    for (const auto& [filePath, entry] : intact) {
        const auto found = files.find(filePath);
        if (found == files.end() || !(found->second == entry)) {
            return "intact file lost or changed: " + filePath + "\n" + first.lines;
        }
    }
    // A time well in the past, which any write, even of the same bytes, would move.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(240));
    // Read back: a system may keep the time at a coarser grain than it was given.
    const auto pinned = std::filesystem::last_write_time(path);
    const RunResult second = Repair(path, fullCompaction);
    if (!second.completed) return "the second repair failed: " + second.error;
    if (ReadFile(path) != repaired) return "the second repair changed the pack\n" + second.lines;
    if (std::filesystem::last_write_time(path) != pinned) {
        return "the second repair stamped a new modification time\n" + second.lines;
    }
    return "";
}

TEST(RandomTreesTest, EveryRepairEndsSoundKeepsIntactFilesAndIsStable) {
    const uint64_t trees =
        FromEnvironment("TROVEMEND_RANDOM_TREES", fixtures::SweepSize<uint64_t>(300, 75));
    const uint64_t firstSeed = FromEnvironment("TROVEMEND_RANDOM_SEED", 1);
    TempDir dir;
    const std::string path = dir.File("Content.vrac");
    uint64_t runs = 0;
    uint64_t failures = 0;
    for (uint64_t seed = firstSeed; seed < firstSeed + trees; ++seed) {
        std::mt19937_64 random(seed);
        const Bytes image = GeneratePack(random);
        for (bool full : {false, true}) {
            const std::string problem = ProblemWith(image, path, full);
            runs += 2;
            if (problem.empty()) continue;
            ++failures;
            ADD_FAILURE() << "seed " << seed << (full ? ", full: " : ", fast: ") << problem;
        }
    }
    std::printf("random trees: %llu trees, %llu runs, %llu failing\n",
                static_cast<unsigned long long>(trees), static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(failures));
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace fixtures
