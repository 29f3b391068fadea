// End-to-end runs of trovemend-inspect: it never changes a pack (bytes and modification time)
// whatever the pack holds, it reads a pack that a writer holds open, its check agrees with
// what the repair then does over every corpus the project keeps, and extract puts back every
// intact file while writing nothing outside its destination.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fuzz/repair_harness.h"
#include "storage/chunk_storage.h"
#include "storage/text.h"
#include "tests/e2e/golden_cases.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/sweep_size.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

// Relative pack names and destinations in args resolve against directory, so a test can pass plain
// "p.vrac". The limit of 120 seconds is the same one CompareWithRepair gives the repair.
ToolResult RunInspect(const std::vector<std::string>& args, const std::string& directory) {
    ToolRun run;
    run.program = TROVEMEND_INSPECT_BINARY;
    run.args = args;
    run.workingDirectory = directory;
    run.timeoutSeconds = 120;
    return RunTool(run);
}

// Every part gets a trailing space, the last one too, so {"check", "x"} gives "check x " and an
// empty list gives an empty string. The result is used only as trace text, so nothing is quoted.
std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += part + " ";
    return text;
}

// The repair's own lines that say it mended something, recognised from its output alone.
bool PrintsMendingLine(const std::string& out) {
    // These are fragments, not whole lines, because counts and paths vary around them. They must
    // follow the repair's wording: if a message changes and its fragment does not, a mended pack
    // counts as clean here and CompareWithRepair reports a disagreement with a check that exits
    // with 1.
    static const char* const kMending[] = {" bytes of corrupt space",
                                           "found invalid chunk at location",
                                           "cutting chain short",
                                           " broken directories containing ",
                                           "Freeing orphaned chunks... freed ",
                                           "hash isn't in sync, repaired",
                                           "finished repairing hashes"};
    for (const std::string& line : VisibleLines(out)) {
        for (const char* fragment : kMending) {
            if (line.find(fragment) != std::string::npos) return true;
        }
    }
    return false;
}

// The line must match in full, unlike the fragments above. The exit code is not looked at here; a
// caller that needs it tests it separately.
bool Finished(const ToolResult& run) {
    for (const std::string& line : VisibleLines(run.out)) {
        if (line == "Finished repairing pack file") return true;
    }
    return false;
}

// A modification time well in the past, so that any write would visibly move it.
const fs::file_time_type kOldTime = fs::file_time_type::clock::now() - std::chrono::hours(240);

// The two fields cover for each other: rewriting the same bytes shows only in the time, and a
// change that put the time back shows only in the bytes.
struct Snapshot {
    Bytes bytes;
    fs::file_time_type time;
};

Snapshot Pin(const std::string& path) {
    // The time has to be set before the snapshot is taken. It is then read back instead of using
    // kOldTime directly, because a file system may round it to its own resolution and an untouched
    // file would then compare as changed.
    fs::last_write_time(path, kOldTime);
    return {ReadFile(path), fs::last_write_time(path)};
}

void ExpectUnchanged(const std::string& path, const Snapshot& before, const std::string& what) {
    EXPECT_EQ(fs::last_write_time(path), before.time) << what << ": modification time moved";
    EXPECT_TRUE(ReadFile(path) == before.bytes) << what << ": bytes changed";
}

// One pack of a corpus and the compaction mode it is repaired with.
struct CorpusPack {
    std::string name;
    Bytes image;
    // Becomes --full for both the check and the repair, so the two are always compared in the same
    // mode.
    bool full = false;
};

// Golden cases keep the mode they were written for, while each seed pack is added twice, once per
// mode. The prefix in the name tells the two apart in a failure trace.
std::vector<CorpusPack> GoldenPacks() {
    std::vector<CorpusPack> packs;
    for (const auto& [name, make] : GoldenCases()) {
        const Golden golden = make();
        if (!golden.createFile || golden.asDirectory) continue;  // no pack file to compare
        packs.push_back({"golden: " + name, golden.image, golden.full});
    }
    for (const auto& [name, image] : fuzzing::SeedPacks()) {
        packs.push_back({"seed: " + name, image, false});
        packs.push_back({"seed (full): " + name, image, true});
    }
    return packs;
}

std::vector<CorpusPack> FuzzPacks() {
    std::vector<CorpusPack> packs;
    for (const char* folder : {"fuzz/regression", "fuzz/corpus"}) {
        const fs::path directory = fs::path(TROVEMEND_SOURCE_DIR) / folder;
        std::vector<fs::path> files;
        // The iterator throws if the folder does not exist, so a misplaced corpus fails the test
        // instead of passing with nothing compared.
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        // Directory iteration has no defined order, and the compaction mode below depends on a
        // file's index. Sorting gives a file the same mode on each run over the same set of files.
        std::sort(files.begin(), files.end());
        for (size_t i = 0; i < files.size(); ++i) {
            // Both compaction modes over the corpus, alternating.
            packs.push_back({files[i].string(), ReadFile(files[i].string()), i % 2 == 1});
        }
    }
    return packs;
}

// Random trees with damage of every kind the repair mends, seeded for replay.
std::vector<CorpusPack> GeneratedPacks(size_t count) {
    std::vector<CorpusPack> packs;
    // The engine's sequence is fixed by the C++ standard, so a seed replays the same draws. Each
    // draw moves the engine on, so adding or removing one anywhere below changes all the packs
    // after it. What std::shuffle does with its draws is up to the library, so chunk orders can
    // differ between platforms.
    std::mt19937_64 random(20261221);
    // True for remainders below percent: chance(30) holds for 0 to 29. A call uses up one draw
    // whether or not it succeeds.
    auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    for (size_t n = 0; n < count; ++n) {
        PackBuilder b;
        // Holds only directories that hang from the root. One made without a parent is left out
        // further down, so nothing is later placed inside an orphan and each parent picked from
        // this list is reachable as built.
        std::vector<ChunkId> directories = {b.Root()};
        std::vector<ChunkId> order;
        // Gives 2 to 13 nodes, so the fill letter chosen for file data below runs from 'a' to 'm'
        // at most.
        const size_t nodes = 2 + random() % 12;
        for (size_t i = 0; i < nodes; ++i) {
            const ChunkId parent =
                chance(10) ? PackBuilder::kNoParent : directories[random() % directories.size()];
            const std::u16string name = u"n" + storage::WideToUtf16(std::to_wstring(i));
            ChunkId id = 0;
            if (chance(30)) {
                id = b.Dir(parent, name);
                if (parent != PackBuilder::kNoParent) directories.push_back(id);
            } else {
                // The length is 0 to 199 bytes, so empty files occur too. The damage draws that
                // follow are independent, and one file can get both kinds.
                id = b.File(parent, name, std::string(random() % 200, static_cast<char>('a' + i)));
                if (chance(15)) b.WrongHash(id);
                if (chance(8)) b.ChangeData(id, "changed");
            }
            order.push_back(id);
            if (chance(25)) order.push_back(b.Free(static_cast<uint32_t>(16 + random() % 120)));
            if (chance(8)) order.push_back(b.Raw(std::string(1 + random() % 40, '\x5a')));
        }
        if (chance(10)) b.Entry(directories[random() % directories.size()], Offset(3));
        // The root is not in the list yet, so the shuffle cannot move it; it is put in front
        // afterwards. The shuffle also runs for packs that then keep the builder's own order, so
        // its draws are used up either way.
        std::shuffle(order.begin(), order.end(), random);
        order.insert(order.begin(), b.Root());
        if (chance(50)) b.Order(order);
        packs.push_back({"generated " + std::to_string(n), b.Build(), chance(30)});
    }
    return packs;
}

// Runs check on one copy and the repair on another; returns the number of disagreements
// (0 or 1), with the reason as a test failure.
int CompareWithRepair(const CorpusPack& pack, const TempDir& dir) {
    SCOPED_TRACE(pack.name);
    const std::string inspected = dir.File("inspected.vrac");
    const std::string repaired = dir.File("repaired.vrac");
    WriteFile(inspected, pack.image);
    WriteFile(repaired, pack.image);
    const Snapshot before = Pin(inspected);

    std::vector<std::string> checkArgs = {"check", inspected};
    std::vector<std::string> repairArgs = {repaired};
    if (pack.full) {
        checkArgs.push_back("--full");
        repairArgs.insert(repairArgs.begin(), "--full");
    }
    const ToolResult check = RunInspect(checkArgs, dir.path());
    const ToolResult repair = RunTrovemend(repairArgs, dir.path(), 120);
    ExpectUnchanged(inspected, before, "check");
    EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 1 || check.exitCode == 2)
        << check.Describe();

    int disagreements = 0;
    const bool clean = repair.exitCode == 0 && Finished(repair) && !PrintsMendingLine(repair.out);
    if ((check.exitCode == 0) != clean) {
        ADD_FAILURE() << "check and repair disagree\n" << check.Describe() << repair.Describe();
        ++disagreements;
    } else if (check.exitCode == 2 && Finished(repair)) {
        ADD_FAILURE() << "check could not read a pack the repair finished\n"
                      << check.Describe() << repair.Describe();
        ++disagreements;
    }
    if (Finished(repair)) {
        const ToolResult again =
            RunInspect(checkArgs.size() == 3 ? std::vector<std::string>{"check", repaired, "--full"}
                                             : std::vector<std::string>{"check", repaired},
                       dir.path());
        if (again.exitCode != 0) {
            ADD_FAILURE() << "check finds problems in a pack the repair just finished\n"
                          << again.Describe();
            ++disagreements;
        }
    }
    return disagreements;
}

// A process start under Wine costs a hundred times what it does natively, and Wine refuses
// to start more after a few thousand: the Windows runs take every tenth pack of a corpus.
// Built with the sanitizers, every start pays for their set-up: every fifth pack there (the
// plain build runs every pack, and the corpus replays check every input in-process under the
// sanitizers too).
#ifdef _WIN32
const size_t kProcessStride = 10;
#else
const size_t kProcessStride = fixtures::SweepSize<size_t>(1, 5);
#endif

// Starts at index 0 and steps by stride, so a stride of 10 over 150 packs compares 15 of them. The
// reason for each disagreement has already been recorded as a failure with the pack's name; the
// printed line shows how many packs were really run.
void CompareCorpus(const std::vector<CorpusPack>& packs, const char* what,
                   size_t stride = kProcessStride) {
    TempDir dir;
    int disagreements = 0;
    size_t compared = 0;
    for (size_t i = 0; i < packs.size(); i += stride) {
        disagreements += CompareWithRepair(packs[i], dir);
        ++compared;
    }
    std::printf("%s: %zu packs compared, %d disagreements\n", what, compared, disagreements);
    EXPECT_EQ(disagreements, 0);
}

TEST(InspectCheckAgreesWithRepair, OverTheGoldenCasesAndSeedPacks) {
    // The explicit stride of 1 overrides the platform's default, so these packs are compared in
    // full on Windows as well.
    CompareCorpus(GoldenPacks(), "golden cases and seed packs", 1);
}

TEST(InspectCheckAgreesWithRepair, OverTheFuzzCorpora) {
    CompareCorpus(FuzzPacks(), "fuzz corpora");
}

TEST(InspectCheckAgreesWithRepair, OverGeneratedDamagedPacks) {
    CompareCorpus(GeneratedPacks(150), "generated packs");
}

// Every command on sound, damaged and hostile packs: bytes and modification time unchanged.
TEST(InspectReadOnly, NoCommandChangesThePack) {
    std::vector<CorpusPack> packs = GoldenPacks();
    // The fuzz corpora: hostile bytes of every shape (every tenth under Wine, see above; the
    // corpus replay checks every input in-process there).
    size_t index = 0;
    // The vector returned by FuzzPacks lives until the loop ends, so its elements can be moved out
    // while iterating. Only the fuzz inputs are thinned out; the golden and seed packs above are
    // all kept.
    for (CorpusPack& pack : FuzzPacks()) {
        if (index++ % kProcessStride == 0) packs.push_back(std::move(pack));
    }
    TempDir dir;
    const std::string path = dir.File("pack.vrac");
    size_t runs = 0;
    for (const CorpusPack& pack : packs) {
        SCOPED_TRACE(pack.name);
        WriteFile(path, pack.image);
        // Pinned once per pack, not once per command, so each run is compared with the original
        // state. If one command changes the pack, the commands after it fail too; the first trace
        // names the culprit.
        const Snapshot before = Pin(path);
        const std::vector<std::vector<std::string>> commands = {
            {"check", path},
            {"check", path, "--full"},
            {"list", path},
            {"list", path, "--json"},
            {"extract", path, dir.File("out"), "--salvage"},
        };
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(Joined(command));
            const ToolResult run = RunInspect(command, dir.path());
            EXPECT_FALSE(run.timedOut);
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1 || run.exitCode == 2)
                << run.Describe();
            ExpectUnchanged(path, before, command.front());
            ++runs;
        }
        // The next pack must not extract into files left by this one. A pack that produced no
        // output directory is fine, since remove_all does nothing for a path that does not exist.
        fs::remove_all(dir.File("out"));
    }
    std::printf("%zu packs, %zu runs, the pack unchanged after each\n", packs.size(), runs);
}

// The small tree most of these cases use.
struct SmallTree {
    PackBuilder b;
    // The ids are kept so that a test can damage one chunk before Build or ask for its offset
    // afterwards. Other tests depend on this exact shape: four files in two directories and the
    // root, with "top data" listed as 8 bytes.
    ChunkId a = 0, ab = 0, ac = 0, top = 0, d = 0, de = 0;
    SmallTree() {
        a = b.Dir(b.Root(), u"a");
        ab = b.File(a, u"b", "hello");
        ac = b.File(a, u"c", std::string(500, 'c'));
        top = b.File(b.Root(), u"top", "top data");
        d = b.Dir(b.Root(), u"d");
        de = b.File(d, u"e", "e data");
    }
};

TEST(InspectReadOnly, APackHeldOpenByAWriterCanStillBeInspected) {
    SmallTree tree;
    // Gives the inspection something to find. Exit code 1 with a finding about /top proves the
    // pack was really read, whereas a pack that could not be opened gives 2.
    tree.b.WrongHash(tree.top);
    TempDir dir;
    const std::string path = dir.File("held.vrac");
    WriteFile(path, tree.b.Build());
    const Snapshot before = Pin(path);
    {
        // The game, as it were: the pack open for writing, its writer's lock held.
        const std::unique_ptr<storage::ChunkStorage> writer =
            storage::CreateChunkStorage(storage::Utf8ToWide(path), true);
        // Shows first that the lock is in force. Without this, the inspections below would pass
        // just as well on a pack nobody holds.
        const ToolResult repair = RunTrovemend({path}, dir.path());
        EXPECT_NE(repair.out.find("Unable to open"), std::string::npos)
            << "the repair's own lock no longer keeps it out\n"
            << repair.Describe();

        const ToolResult check = RunInspect({"check", path}, dir.path());
        EXPECT_EQ(check.exitCode, 1) << check.Describe();
        EXPECT_NE(check.out.find("/top hash isn't in sync"), std::string::npos) << check.out;
        const ToolResult list = RunInspect({"list", path}, dir.path());
        EXPECT_EQ(list.exitCode, 1) << list.Describe();
        EXPECT_NE(list.out.find("/top  8 bytes  HASH WRONG"), std::string::npos) << list.out;
        const ToolResult extract = RunInspect({"extract", path, dir.File("out")}, dir.path());
        EXPECT_EQ(extract.exitCode, 1) << extract.Describe();
        EXPECT_EQ(ReadFile(dir.File("out/a/b")), Bytes({'h', 'e', 'l', 'l', 'o'}));
    }
    // Runs after the block has destroyed the writer, so it also covers whatever closing the
    // storage does to the file.
    ExpectUnchanged(path, before, "inspection beside a writer");
}

TEST(InspectCheck, GroupsFindingsByPhaseWithTheirPlaces) {
    PackBuilder b;
    b.File(b.Root(), u"x", "data");
    const ChunkId raw = b.Raw(std::string(100, '\0'));
    b.File(b.Root(), u"y", "more data");
    const ChunkId lost = b.File(PackBuilder::kNoParent, u"lost", "lost data");
    const Bytes image = b.Build();
    TempDir dir;
    WriteFile(dir.File("p.vrac"), image);
    const ToolResult run = RunInspect({"check", "p.vrac"}, dir.path());
    EXPECT_EQ(run.exitCode, 1) << run.Describe();
    const std::vector<std::string> lines = VisibleLines(run.out);
    const std::string damaged = "    - damaged run at " + std::to_string(b.OffsetOf(raw)) +
                                " (100 bytes up to " + std::to_string(b.OffsetOf(raw) + 100) +
                                "): a repair makes it free space";
    const std::string orphan =
        "    - orphaned file \"lost\" at " + std::to_string(b.OffsetOf(lost)) + " (" +
        std::to_string(b.LengthOf(lost)) + " bytes): no directory reaches it; a repair frees it";
    const std::vector<std::string> expected = {
        "Checked p.vrac (read-only; a repair was run on a copy)",
        "chunk scan: 1 problem",
        "    Checking all chunks are valid... reclaimed 100 bytes of corrupt space",
        damaged,
        "free chain: nothing to mend",
        "directory tree: nothing to mend",
        "orphans: 2 problems",
        "    Freeing orphaned chunks... freed 2 orphans",
    };
    ASSERT_GE(lines.size(), expected.size()) << run.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), expected) << run.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), orphan), lines.end()) << run.out;
    EXPECT_EQ(lines.back(), "Summary: 3 problems; a repair would mend this pack") << run.out;
}

TEST(InspectCheck, ExitCodesForCleanDamagedAndUnreadablePacks) {
    struct Case {
        const char* name;
        Bytes image;
        bool create;
        int exitCode;
    };
    SmallTree sound;
    SmallTree wrong;
    wrong.b.WrongHash(wrong.ab);
    PackBuilder version;
    version.HeaderVersion(3);
    // The repair cuts them without a line of its own, but it changes the pack.
    Bytes trailing = sound.b.Build();
    Append(trailing, std::string(7, '\x55'));
    const std::vector<Case> cases = {
        {"sound", sound.b.Build(), true, 0},
        {"a wrong hash", wrong.b.Build(), true, 1},
        {"7 bytes after the last chunk", trailing, true, 1},
        {"missing", {}, false, 2},
        {"not a pack", Bytes(4096, 'x'), true, 2},
        {"another version", version.Build(), true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.create) WriteFile(dir.File("p.vrac"), c.image);
        const ToolResult run = RunInspect({"check", "p.vrac"}, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Describe();
        EXPECT_EQ(fs::exists(dir.File("p.vrac")), c.create) << "check created or lost the pack";
    }
}

#ifndef _WIN32
// The scratch copy goes to the temporary directory the environment names, and is gone when
// the check ends, whatever its verdict.
TEST(InspectCheck, TheScratchCopyGoesToTheTemporaryDirectoryAndIsRemoved) {
    SmallTree sound;
    SmallTree wrong;
    wrong.b.WrongHash(wrong.ab);
    TempDir dir;
    const std::string scratch = dir.File("scratch");
    fs::create_directory(scratch);
    struct Case {
        const char* name;
        Bytes image;
        int exitCode;
    };
    for (const Case& c : {Case{"sound", sound.b.Build(), 0}, Case{"damaged", wrong.b.Build(), 1},
                          Case{"not a pack", Bytes(100, 'x'), 2}}) {
        SCOPED_TRACE(c.name);
        WriteFile(dir.File("p.vrac"), c.image);
        ToolRun run;
        run.program = "/usr/bin/env";
        run.args = {"TMPDIR=" + scratch, TROVEMEND_INSPECT_BINARY, "check", "p.vrac"};
        run.workingDirectory = dir.path();
        const ToolResult result = RunTool(run);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
        EXPECT_TRUE(fs::is_empty(scratch)) << "a scratch copy was left behind";
    }
    // A temporary directory that cannot take the copy leaves the pack unread, not misjudged.
    ToolRun run;
    run.program = "/usr/bin/env";
    run.args = {"TMPDIR=" + dir.File("missing"), TROVEMEND_INSPECT_BINARY, "check", "p.vrac"};
    run.workingDirectory = dir.path();
    WriteFile(dir.File("p.vrac"), wrong.b.Build());
    const ToolResult result = RunTool(run);
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
}
// A check stopped while its report is still being written (the repair has run on the copy, so
// the copy is there) removes its scratch copy, by every way a user stops it: Ctrl-C, a
// termination request, a hang-up, a reader that goes away.
TEST(InspectCheck, AnInterruptedCheckLeavesNoScratchCopy) {
    // Enough wrong hashes that the report is longer than the output pipe holds.
    PackBuilder b;
    for (int i = 0; i < 300; ++i) {
        b.WrongHash(b.File(b.Root(), u"file-" + storage::WideToUtf16(std::to_wstring(i)), "data"));
    }
    TempDir dir;
    WriteFile(dir.File("p.vrac"), b.Build());
    const std::string scratch = dir.File("scratch");
    fs::create_directory(scratch);
    struct Case {
        const char* name;
        int signal;
        int exitCode;
    };
    for (const Case& c : {Case{"SIGINT", SIGINT, 130}, Case{"SIGTERM", SIGTERM, 143},
                          Case{"SIGHUP", SIGHUP, 129}, Case{"closed pipe", 0, 1}}) {
        SCOPED_TRACE(c.name);
        ToolRun run;
        run.program = "/usr/bin/env";
        run.args = {"TMPDIR=" + scratch, TROVEMEND_INSPECT_BINARY, "check", "p.vrac"};
        run.workingDirectory = dir.path();
        run.outMarker = "Checked p.vrac";
        run.signalAtMarker = c.signal;
        run.closeOutAtMarker = c.signal == 0;
        const ToolResult result = RunTool(run);
        EXPECT_TRUE(result.markerSeen) << result.Describe();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
        EXPECT_TRUE(fs::is_empty(scratch)) << "a scratch copy was left behind";
        if (c.signal != 0) {
            EXPECT_NE(result.err.find("Inspection interrupted"), std::string::npos)
                << result.Describe();
        }
    }
}

#endif

TEST(InspectList, DirectoriesFirstInNameOrderAndJsonEscapesNames) {
    PackBuilder b;
    b.File(b.Root(), u"zeta", "z");
    const ChunkId beta = b.Dir(b.Root(), u"beta");
    b.File(beta, u"q\"uote\\d\nname", "qq");
    b.Dir(b.Root(), u"alpha");
    const ChunkId bad = b.File(b.Root(), u"apple", "apple");
    b.WrongHash(bad);
    TempDir dir;
    WriteFile(dir.File("p.vrac"), b.Build());

    const ToolResult text = RunInspect({"list", "p.vrac"}, dir.path());
    EXPECT_EQ(text.exitCode, 1) << text.Describe();
    // A directory's contents come right after it and before the files beside it, so /beta's file
    // precedes /apple. The chunks were created as zeta, beta, alpha, apple, so listing them in
    // creation order would fail. The newline in the name is shown as U+FFFD, which keeps each
    // entry on one line.
    const std::vector<std::string> expected = {
        "/alpha/  (0 entries)",
        "/beta/  (1 entries)",
        "/beta/q\"uote\\d\xEF\xBF\xBDname  2 bytes  hash right",
        "/apple  5 bytes  HASH WRONG",
        "/zeta  1 bytes  hash right",
    };
    EXPECT_EQ(VisibleLines(text.out), expected) << text.out;

    // The option stands before the pack here and after it in NoCommandChangesThePack, so both
    // orders have to work.
    const ToolResult json = RunInspect({"list", "--json", "p.vrac"}, dir.path());
    const std::vector<std::string> lines = VisibleLines(json.out);
    ASSERT_EQ(lines.size(), 5u) << json.out;
    // JSON keeps the newline as an escape, so the exact name survives, and names lists the path's
    // parts separately. The offset uses beta + 1 because the file is the next chunk added after
    // beta; adding another in between would make this id wrong.
    EXPECT_EQ(lines[2],
              "{\"type\":\"file\",\"path\":\"/beta/q\\\"uote\\\\d\\nname\",\"names\":[\"beta\","
              "\"q\\\"uote\\\\d\\nname\"],\"size\":2,\"offset\":" +
                  std::to_string(b.OffsetOf(beta + 1)) + ",\"hash\":\"right\"}");
}

// Every regular file under root, as paths relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
    std::set<std::string> files;
    // Directories are listed too, with a trailing slash, so empty ones also count in a comparison.
    // A link to a directory gets no slash, since symlink_status looks at the link itself. If root
    // does not exist the iterator throws, which fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // A link is named, never followed.
        files.insert(entry.path().lexically_relative(root).generic_string() +
                     (fs::is_directory(entry.symlink_status()) ? "/" : ""));
    }
    return files;
}

TEST(InspectExtract, SalvageGivesBackEveryIntactFileWhenTheRootIsOverwritten) {
    SmallTree tree;
    tree.b.WrongHash(tree.ac);  // the one file whose hash is wrong stays behind
    Bytes image = tree.b.Build();
    const uint64_t root = tree.b.OffsetOf(tree.b.Root());
    for (uint64_t i = root; i < root + tree.b.LengthOf(tree.b.Root()); ++i) image[i] = 0xA5;
    TempDir dir;
    WriteFile(dir.File("p.vrac"), image);

    // Without the salvage nothing can be read: one line says what can.
    const ToolResult plain = RunInspect({"extract", "p.vrac", "plain"}, dir.path());
    EXPECT_EQ(plain.exitCode, 2) << plain.Describe();
    EXPECT_EQ(VisibleLines(plain.err).size(), 1u) << plain.err;
    EXPECT_NE(plain.err.find("extract p.vrac DEST --salvage"), std::string::npos) << plain.err;

    const ToolResult run = RunInspect({"extract", "p.vrac", "out", "--salvage"}, dir.path());
    // The file whose hash is wrong is found and left out: the one damaged item.
    EXPECT_EQ(run.exitCode, 1) << run.Describe();
    EXPECT_NE(run.out.find("Extracted 3 files (19 bytes) to out; 0 refused, 1 damaged, 0 not "
                           "written"),
              std::string::npos)
        << run.Describe();
    EXPECT_EQ(VisibleLines(run.err).size(), 1u) << run.err;
    auto at = [&](ChunkId id, const std::string& name) {
        return "unreachable/" + std::to_string(tree.b.OffsetOf(id)) + "/" + name;
    };
    const std::set<std::string> expected = {
        "unreachable/",      "unreachable/" + std::to_string(tree.b.OffsetOf(tree.ab)) + "/",
        at(tree.ab, "b"),    "unreachable/" + std::to_string(tree.b.OffsetOf(tree.top)) + "/",
        at(tree.top, "top"), "unreachable/" + std::to_string(tree.b.OffsetOf(tree.de)) + "/",
        at(tree.de, "e"),
    };
    EXPECT_EQ(FilesUnder(dir.File("out")), expected) << run.Describe();
    EXPECT_EQ(ReadFile(dir.File("out/" + at(tree.top, "top"))),
              Bytes({'t', 'o', 'p', ' ', 'd', 'a', 't', 'a'}));
    EXPECT_EQ(ReadFile(dir.File("out/" + at(tree.de, "e"))), Bytes({'e', ' ', 'd', 'a', 't', 'a'}));
}

TEST(InspectExtract, SalvageFindsFilesInAPackWithoutAHeader) {
    SmallTree tree;
    Bytes image = tree.b.Build();
    for (size_t i = 0; i < 28; ++i) image[i] = 0;
    TempDir dir;
    WriteFile(dir.File("p.vrac"), image);
    // Every file written, nothing refused, damaged or left out: exit 0, as the summary says.
    const ToolResult run = RunInspect({"extract", "p.vrac", "out", "--salvage"}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.Describe();
    EXPECT_NE(run.out.find("Extracted 4 files (519 bytes) to out; 0 refused, 0 damaged, 0 not "
                           "written"),
              std::string::npos)
        << run.Describe();
    size_t files = 0;
    for (const std::string& path : FilesUnder(dir.File("out"))) files += path.back() != '/';
    EXPECT_EQ(files, 4u) << run.Describe();

    // Whatever cannot read the pack says so in one line that points at the salvage.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"check", "p.vrac"}, {"list", "p.vrac"}, {"extract", "p.vrac", "plain"}}) {
        SCOPED_TRACE(Joined(command));
        const ToolResult refused = RunInspect(command, dir.path());
        EXPECT_EQ(refused.exitCode, 2) << refused.Describe();
        ASSERT_EQ(VisibleLines(refused.err).size(), 1u) << refused.err;
        EXPECT_NE(refused.err.find("is not a supported pack file; 'trovemend-inspect extract "
                                   "p.vrac DEST --salvage' copies out every intact file"),
                  std::string::npos)
            << refused.err;
    }
}

// A chunk whose length was zeroed (the commonest damage: a zeroed stretch of disk) stops
// nothing: list and extract report that one place and go on, and the salvage reads the pack
// with its root's length zeroed too.
TEST(InspectExtract, AZeroedLengthIsOneProblemAndEverythingElseComesOut) {
    SmallTree tree;
    Bytes image = tree.b.Build();
    Store32At(image, tree.b.OffsetOf(tree.ab), 0);
    TempDir dir;
    WriteFile(dir.File("p.vrac"), image);

    const ToolResult list = RunInspect({"list", "p.vrac"}, dir.path());
    EXPECT_EQ(list.exitCode, 1) << list.Describe();
    EXPECT_EQ(VisibleLines(list.out).size(), 5u) << list.out;  // all but /a/b
    EXPECT_NE(list.err.find("/a: an entry leads to " + std::to_string(tree.b.OffsetOf(tree.ab)) +
                            ", where no whole chunk lies: its length is 0"),
              std::string::npos)
        << list.err;

    const ToolResult extract = RunInspect({"extract", "p.vrac", "out"}, dir.path());
    EXPECT_EQ(extract.exitCode, 1) << extract.Describe();
    EXPECT_EQ(FilesUnder(dir.File("out")),
              (std::set<std::string>{"a/", "a/c", "d/", "d/e", "top"}));
    EXPECT_NE(extract.out.find("Extracted 3 files (514 bytes) to out; 0 refused, 1 damaged, 0 "
                               "not written"),
              std::string::npos)
        << extract.Describe();

    // The check names the file as the repair treats it: restored, not joined to another.
    const ToolResult check = RunInspect({"check", "p.vrac"}, dir.path());
    EXPECT_EQ(check.exitCode, 1) << check.Describe();
    EXPECT_NE(check.out.find("    - the file at " + std::to_string(tree.b.OffsetOf(tree.ab)) +
                             " claims a length of 0, which is damaged: a repair restores it"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.out.find("joins it to the file before it"), std::string::npos) << check.out;

    // With the root's length zeroed as well the tree is gone; the salvage still finds every
    // file whose chunk is whole (all but /a/b, whose own length is gone).
    Store32At(image, tree.b.OffsetOf(tree.b.Root()), 0);
    WriteFile(dir.File("p.vrac"), image);
    const ToolResult salvage =
        RunInspect({"extract", "p.vrac", "rescued", "--salvage"}, dir.path());
    EXPECT_EQ(salvage.exitCode, 0) << salvage.Describe();
    size_t files = 0;
    for (const std::string& path : FilesUnder(dir.File("rescued"))) files += path.back() != '/';
    EXPECT_EQ(files, 3u) << salvage.Describe();
}

// Any bytes at all: the salvage reads them, and finding no file chunk is the one case where
// it could read nothing.
TEST(InspectExtract, SalvageOfBytesThatHoldNoPack) {
    TempDir dir;
    for (const Bytes& image : {Bytes(27, 0), Bytes(28, 0), Bytes(5000, 0xFF)}) {
        SCOPED_TRACE(image.size());
        WriteFile(dir.File("p.vrac"), image);
        const ToolResult run = RunInspect({"extract", "p.vrac", "out", "--salvage"}, dir.path());
        EXPECT_EQ(run.exitCode, 2) << run.Describe();
        EXPECT_NE(run.err.find("No file chunk could be found in p.vrac."), std::string::npos)
            << run.Describe();
    }
}

TEST(InspectExtract, HostileNamesWriteNothingOutsideTheDestination) {
    PackBuilder b;
    b.File(b.Root(), u"..", "dotdot");
    b.File(b.Root(), u".", "dot");
    b.File(b.Root(), u"/etc/trovemend-inspect-test", "absolute");
    // Taken literally from dest/inner this would land at dest/escape, which the listings of dest
    // and of the whole temporary directory would show.
    b.File(b.Root(), u"a/../../escape", "separator");
    b.File(b.Root(), u"back\\slash", "backslash");
    b.File(b.Root(), u"ctl\x01name", "control");
    b.File(b.Root(), u"trailing.", "dot at the end");
    b.File(b.Root(), u"con.txt", "device");
    // A refused directory must take its contents with it: under-dotdot has a harmless name, yet it
    // would land in dest if its parent were followed.
    const ChunkId up = b.Dir(b.Root(), u"..");
    b.File(up, u"under-dotdot", "under");
    const ChunkId link = b.Dir(b.Root(), u"link");
    b.File(link, u"through-link", "through");
    b.File(b.Root(), u"good", "good data");
    TempDir dir;
    WriteFile(dir.File("p.vrac"), b.Build());
    // The destination sits one level down, so that a step up with ".." still ends inside the
    // temporary directory, where it can be seen.
    fs::create_directories(dir.File("dest/inner"));
    fs::create_directory(dir.File("outside"));
#ifndef _WIN32
    // A link planted inside DEST (making one needs a privilege on Windows, and Wine has none).
    fs::create_directory_symlink(dir.File("outside"), dir.File("dest/inner/link"));
#endif
    // The file may already exist on the machine, so the test compares before and after instead of
    // demanding that it is absent.
    const bool etcHadIt = fs::exists("/etc/trovemend-inspect-test");

    const ToolResult run = RunInspect({"extract", "p.vrac", "dest/inner"}, dir.path());
    EXPECT_EQ(run.exitCode, 1) << run.Describe();
#ifndef _WIN32
    // Only good is extracted, and the link stays a link, shown by the missing slash. Names that
    // are legal here but not on Windows, such as con.txt or one ending in a dot, are refused on
    // both platforms.
    const std::set<std::string> inDest = {"inner/", "inner/good", "inner/link"};
    const std::set<std::string> inDir = {"dest/",           "dest/inner/", "dest/inner/good",
                                         "dest/inner/link", "outside/",    "p.vrac"};
#else
    // No link was planted: the directory "link" is an ordinary one.
    const std::set<std::string> inDest = {"inner/", "inner/good", "inner/link/",
                                          "inner/link/through-link"};
    const std::set<std::string> inDir = {"dest/",
                                         "dest/inner/",
                                         "dest/inner/good",
                                         "dest/inner/link/",
                                         "dest/inner/link/through-link",
                                         "outside/",
                                         "p.vrac"};
#endif
    EXPECT_EQ(FilesUnder(dir.File("dest")), inDest) << run.Describe();
    EXPECT_TRUE(fs::is_empty(dir.File("outside")));
    EXPECT_EQ(FilesUnder(dir.path()), inDir);
    EXPECT_EQ(fs::exists("/etc/trovemend-inspect-test"), etcHadIt);
    std::vector<const char*> refusals = {"/..: refused name", "/.: refused name",
                                         "separator inside",  "control character",
                                         "ending in a dot",   "reserved device"};
#ifndef _WIN32
    refusals.push_back("/link: a link stands in its place");
#endif
    for (const char* refused : refusals) {
        EXPECT_NE(run.err.find(refused), std::string::npos) << refused << "\n" << run.err;
    }
}

// Every file under root with its bytes, links named and never followed.
std::map<std::string, Bytes> ContentsUnder(const std::string& root) {
    std::map<std::string, Bytes> contents;
    for (const std::string& path : FilesUnder(root)) {
        const fs::path full = fs::path(root) / path;
        contents[path] = fs::is_symlink(fs::symlink_status(full))
                             ? Bytes{'-', '>'}
                             : (fs::is_regular_file(full) ? ReadFile(full.string()) : Bytes{});
    }
    return contents;
}

// Whether this system lets the tests make a link (Windows asks a privilege for it).
bool CanMakeLinks(const TempDir& dir) {
    std::error_code error;
    fs::create_symlink(dir.File("nowhere"), dir.File("probe"), error);
    const bool made = !error && fs::is_symlink(fs::symlink_status(dir.File("probe")));
    fs::remove(dir.File("probe"), error);
    return made;
}

// A link planted at a file's temporary name, at its final name or at a directory on its way
// is never written through: whatever it names outside DEST stays as it was.
TEST(InspectExtract, LinksPlantedInsideTheDestinationAreNeverFollowed) {
    SmallTree tree;
    TempDir dir;
    WriteFile(dir.File("p.vrac"), tree.b.Build());
    if (!CanMakeLinks(dir)) GTEST_SKIP() << "this system makes no links for the tests";
    struct Case {
        const char* name;
        const char* link;    // where in DEST the link stands
        const char* target;  // what it names, outside DEST
        int exitCode;
        const char* refusal;  // on standard error; empty: none
    };
    const Case cases[] = {
        {"the temporary name of a file", ".top.trovemend-part", "outside/victim", 0, ""},
        {"a dangling link at the temporary name", ".top.trovemend-part", "outside/made", 0, ""},
        {"the final name of a file", "top", "outside/victim", 1,
         "/top: a link stands in its place in the destination"},
        {"a directory on the way", "a", "outside/folder", 1,
         "/a: a link stands in its place in the destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.File("dest"));
        fs::remove_all(dir.File("outside"));
        fs::create_directories(dir.File("dest"));
        fs::create_directories(dir.File("outside/folder"));
        WriteFile(dir.File("outside/victim"), Bytes{'k', 'e', 'e', 'p'});
        fs::create_symlink(dir.File(c.target), dir.File(std::string("dest/") + c.link));
        const std::map<std::string, Bytes> outside = ContentsUnder(dir.File("outside"));

        const ToolResult run = RunInspect({"extract", "p.vrac", "dest"}, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Describe();
        EXPECT_EQ(ContentsUnder(dir.File("outside")), outside) << "written through a link";
        if (*c.refusal != '\0') {
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
            // The link is left as it was, and nothing else of DEST is lost.
            EXPECT_TRUE(
                fs::is_symlink(fs::symlink_status(dir.File(std::string("dest/") + c.link))));
        } else {
            EXPECT_EQ(run.err, "") << run.Describe();
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.File("dest/top"))));
            EXPECT_EQ(ReadFile(dir.File("dest/top")),
                      Bytes({'t', 'o', 'p', ' ', 'd', 'a', 't', 'a'}));
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("dest/.top.trovemend-part"))));
        }
        EXPECT_EQ(ReadFile(dir.File("dest/d/e")), Bytes({'e', ' ', 'd', 'a', 't', 'a'}));
    }
}

TEST(InspectExtract, ChosenPathsAndDirectoriesOnly) {
    SmallTree tree;
    TempDir dir;
    WriteFile(dir.File("p.vrac"), tree.b.Build());
    const ToolResult run =
        RunInspect({"extract", "p.vrac", "out", "/a", "d/e", "/nowhere"}, dir.path());
    EXPECT_EQ(run.exitCode, 1) << run.Describe();  // /nowhere is not in the pack
    EXPECT_EQ(FilesUnder(dir.File("out")),
              (std::set<std::string>{"a/", "a/b", "a/c", "d/", "d/e"}));
    EXPECT_NE(run.err.find("/nowhere: not in the pack"), std::string::npos) << run.err;

    // The salvage adds what no directory reaches, never the tree's files not asked for.
    const ToolResult salvage =
        RunInspect({"extract", "p.vrac", "sel", "/a", "--salvage"}, dir.path());
    EXPECT_EQ(salvage.exitCode, 0) << salvage.Describe();
    EXPECT_EQ(FilesUnder(dir.File("sel")), (std::set<std::string>{"a/", "a/b", "a/c"}));

    const ToolResult all = RunInspect({"extract", "p.vrac", "all"}, dir.path());
    EXPECT_EQ(all.exitCode, 0) << all.Describe();
    EXPECT_EQ(FilesUnder(dir.File("all")),
              (std::set<std::string>{"a/", "a/b", "a/c", "d/", "d/e", "top"}));
    EXPECT_EQ(ReadFile(dir.File("all/a/c")), Bytes(500, 'c'));
}

TEST(InspectCommandLine, HelpVersionAndErrors) {
    TempDir dir;
    const ToolResult help = RunInspect({"--help"}, dir.path());
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word :
         {"check PACK", "list PACK [--json]", "extract PACK DEST", "--salvage"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    const ToolResult version = RunInspect({"--version"}, dir.path());
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("trovemend-inspect ") + TROVEMEND_VERSION + "\n");
    // No command, an unknown command, a command without its pack, and an option that check accepts
    // but list does not. All must end with 2 and explain themselves on the error stream, not on
    // standard output.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {}, {"repair", "x"}, {"check"}, {"list", "--full", "x"}}) {
        SCOPED_TRACE(Joined(bad));
        const ToolResult run = RunInspect(bad, dir.path());
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("Command line error: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace fixtures
