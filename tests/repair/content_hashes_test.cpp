// The content-hash check: which stored hashes are rewritten, the per-chunk lines with their
// paths in walk order (a directory after its contents), the summary line, the strict 500 ms
// throttle, rewrites that are left to the unmapping, and a tree too deep for recursion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/hash_pool.h"
#include "repair/phases.h"
#include "storage/bytes.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/repair_fixture.h"

namespace {

using fixtures::Bytes;
using fixtures::ChunkId;
using fixtures::OpenPack;
using fixtures::PackBuilder;
using fixtures::RecordingProgress;
using fixtures::RunState;
using Kind = RecordingProgress::Kind;

const std::wstring kInSync = L"Checking content hashes... all content hashes are in sync";
const std::wstring kRepaired = L"Checking content hashes... finished repairing hashes";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::wstring Repaired(const std::string& path) {
    return std::wstring(path.begin(), path.end()) + L" hash isn't in sync, repaired";
}

struct Result {
    std::vector<std::wstring> lines;
    RecordingProgress progress;
    size_t flushes = 0;
    Bytes image;
};

// The hash check on a pack as built, with the number of entries the content scan counts.
Result Check(const Bytes& image, uint64_t entries, uint32_t stepPerRead = 0) {
    OpenPack open(image);
    RunState run;
    run.clock.SetStepPerRead(stepPerRead);
    run.state.entriesFound = entries;
    Result result;
    repair::CheckContentHashes(open.pack(), run.state, result.progress);
    result.lines = result.progress.Lines();
    result.flushes = open.storage().flushes.size();
    open.Close();
    result.image = fixtures::ReadFile(open.path());
    return result;
}

std::string StoredHash(const Bytes& image, uint64_t at) {
    return fixtures::HexDigest(image.data() + at);
}
std::string FileHash(const Bytes& image, const PackBuilder& b, ChunkId id) {
    return StoredHash(image, b.OffsetOf(id) + pack::file_chunk::kHash);
}
std::string DirHash(const Bytes& image, const PackBuilder& b, ChunkId id) {
    return StoredHash(image, b.OffsetOf(id) + pack::directory_chunk::kHash);
}

// root -> a -> b (file), root -> c (file), root -> e (empty file)
struct Tree {
    PackBuilder builder;
    ChunkId a = builder.Dir(builder.Root(), u"a");
    ChunkId b = builder.File(a, u"b", "the data of b");
    ChunkId c = builder.File(builder.Root(), u"c", "see");
    ChunkId e = builder.File(builder.Root(), u"e", "");
    static constexpr uint64_t kEntries = 5;
};

TEST(ContentHashesTest, SoundPackIsInSyncAndUnchanged) {
    Tree tree;
    const Bytes image = tree.builder.Build();
    const Result result = Check(image, Tree::kEntries);

    EXPECT_EQ(result.lines, std::vector<std::wstring>{kInSync});
    EXPECT_EQ(result.image, image);
    const auto& calls = result.progress.Calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, Kind::WriteStatus);
    EXPECT_EQ(calls[0].text, L"Checking content hashes... 0 ( of 5 )");
    EXPECT_EQ(calls[1].kind, Kind::SetStage);
    EXPECT_TRUE(calls[1].flag);
    EXPECT_EQ(calls[2].kind, Kind::SetProgress);
    EXPECT_EQ(calls[2].fraction, 0.0);
    EXPECT_EQ(calls.back().kind, Kind::SetStage);
    EXPECT_TRUE(calls.back().flag);
}

TEST(ContentHashesTest, ChangedDataIsReportedOnEveryDirectoryOfItsPath) {
    Tree tree;
    tree.builder.ChangeData(tree.b, "new data for b");
    const Bytes image = tree.builder.Build();
    const Result result = Check(image, Tree::kEntries);

    EXPECT_EQ(result.lines,
              (std::vector<std::wstring>{Repaired("/a/b"), Repaired("/a"), kRepaired}));
    for (const auto& line : result.progress.CallsOf(Kind::WriteLine)) {
        EXPECT_EQ(line.flag, line.text != kRepaired) << "perItem only on per-chunk lines";
    }
    // Root included: every hash is now the correct one.
    const fixtures::PackCheck check = fixtures::CheckPack(result.image);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_NE(DirHash(result.image, tree.builder, tree.builder.Root()),
              DirHash(image, tree.builder, tree.builder.Root()));
    EXPECT_EQ(FileHash(result.image, tree.builder, tree.b), fixtures::Sha256Hex("new data for b"));
}

TEST(ContentHashesTest, DamagedStoredHashesAreRepairedOneByOne) {
    // Each case damages one stored hash; parents were hashed from the correct one.
    struct Case {
        const char* what;
        ChunkId (*pick)(Tree&);
        bool zero;
        std::vector<std::wstring> lines;
    };
    const Case cases[] = {
        {"a file's hash", [](Tree& t) { return t.c; }, false, {Repaired("/c"), kRepaired}},
        {"a file in a directory",
         [](Tree& t) { return t.b; },
         false,
         {Repaired("/a/b"), kRepaired}},
        {"a rebuilt directory's zero hash",
         [](Tree& t) { return t.a; },
         true,
         {Repaired("/a"), kRepaired}},
        {"only the root's hash", [](Tree& t) { return t.builder.Root(); }, false, {kRepaired}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        const ChunkId damaged = c.pick(tree);
        if (c.zero) {
            tree.builder.ZeroHash(damaged);
        } else {
            tree.builder.WrongHash(damaged);
        }
        const Bytes image = tree.builder.Build();
        Tree sound;
        const Bytes soundImage = sound.builder.Build();

        const Result result = Check(image, Tree::kEntries);

        EXPECT_EQ(result.lines, c.lines);
        // Only the damaged chunk changed, and it now equals the sound pack.
        EXPECT_EQ(result.image, soundImage);
    }
}

// Names come from the pack: ESC, BEL, a C1 control and DEL in them must not reach whoever
// shows the line, while the stored names (and so their hashes) stay exactly as they were.
TEST(ContentHashesTest, ControlCharactersInShownPathsBecomeReplacement) {
    PackBuilder builder;
    const ChunkId dir = builder.Dir(builder.Root(), u"d\x1b]0;t\x07");
    const ChunkId file = builder.File(dir,
                                      u"f\x9b"
                                      u"2J\x7f",
                                      "data");
    builder.WrongHash(file);
    const Bytes image = builder.Build();
    const Result result = Check(image, 3);

    const std::wstring shown =
        L"/d\uFFFD]0;t\uFFFD/f\uFFFD"
        L"2J\uFFFD hash isn't in sync, repaired";
    EXPECT_EQ(result.lines, (std::vector<std::wstring>{shown, kRepaired}));
    const fixtures::PackCheck check = fixtures::CheckPack(result.image);
    EXPECT_TRUE(check.sound) << check.Describe();
    // The checker names paths by the stored units in UTF-8.
    EXPECT_EQ(check.tree.count("/d\x1b]0;t\x07/f\xC2\x9B"
                               "2J\x7f"),
              1u)
        << "the stored name must stay raw";
    EXPECT_EQ(FileHash(result.image, builder, file), fixtures::Sha256Hex("data"));
}

TEST(ContentHashesTest, EmptyDirectoryAndEmptyFileHashNoBytes) {
    PackBuilder builder;  // just the empty root
    builder.ZeroHash(builder.Root());
    const Result root = Check(builder.Build(), 1);
    EXPECT_EQ(root.lines, std::vector<std::wstring>{kRepaired});
    EXPECT_EQ(DirHash(root.image, builder, builder.Root()), kEmptyDigest);

    Tree tree;
    tree.builder.ZeroHash(tree.e);
    const Result file = Check(tree.builder.Build(), Tree::kEntries);
    EXPECT_EQ(file.lines, (std::vector<std::wstring>{Repaired("/e"), kRepaired}));
    EXPECT_EQ(FileHash(file.image, tree.builder, tree.e), kEmptyDigest);
}

TEST(ContentHashesTest, RewritesAreNotFlushedButReachTheFile) {
    Tree tree;
    tree.builder.ChangeData(tree.b, "changed");
    const Result result = Check(tree.builder.Build(), Tree::kEntries);
    EXPECT_EQ(result.flushes, 0u);
    EXPECT_TRUE(fixtures::CheckPack(result.image).sound);
}

TEST(ContentHashesTest, StatusIsSentOnlyWhenMoreThan500MsHavePassed) {
    // Six files; every read of the clock moves it 250 ms on. Each throttle check reads it once,
    // and a sent update reads it again: exactly 500 ms is not enough.
    PackBuilder builder;
    for (char16_t name = u'a'; name < u'g'; ++name) {
        builder.File(builder.Root(), std::u16string(1, name), "x");
    }
    const Result result = Check(builder.Build(), 7, 250);
    EXPECT_EQ(result.progress.Statuses(),
              (std::vector<std::wstring>{L"Checking content hashes... 0 ( of 7 )",
                                         L"Checking content hashes... 3 ( of 7 )",
                                         L"Checking content hashes... 6 ( of 7 )"}));
    const auto fractions = result.progress.CallsOf(Kind::SetProgress);
    ASSERT_EQ(fractions.size(), 3u);
    EXPECT_DOUBLE_EQ(fractions[2].fraction, 6.0 / 7.0);
}

// A reporter whose status lines take time to show, as a slow console's do.
class SlowStatusProgress : public RecordingProgress {
  public:
    SlowStatusProgress(fixtures::FakeClock& clock, uint32_t cost) : clock_(clock), cost_(cost) {}
    void WriteStatus(const Messages::LocalisedMessage& message) override {
        RecordingProgress::WriteStatus(message);
        clock_.Advance(cost_);
    }

  private:
    fixtures::FakeClock& clock_;
    uint32_t cost_;
};

TEST(ContentHashesTest, ThrottleRestartsAfterTheStatusHasBeenSent) {
    // Only showing a status moves time on, by 600 ms. The first visit is due (600 ms after
    // the start); the time taken to show its status must not count towards the next one.
    PackBuilder builder;
    for (char16_t name = u'a'; name < u'g'; ++name) {
        builder.File(builder.Root(), std::u16string(1, name), "x");
    }
    OpenPack open(builder.Build());
    RunState run;
    run.state.entriesFound = 7;
    SlowStatusProgress progress(run.clock, 600);
    repair::CheckContentHashes(open.pack(), run.state, progress);
    EXPECT_EQ(progress.Statuses(),
              (std::vector<std::wstring>{L"Checking content hashes... 0 ( of 7 )",
                                         L"Checking content hashes... 1 ( of 7 )"}));
    EXPECT_EQ(progress.Count(Kind::SetProgress), 2u);
    EXPECT_EQ(run.state.lastStatusTick, run.clock.Now());
}

TEST(ContentHashesTest, EntryBackToADirectoryBeingWalkedIsSkipped) {
    // Left behind for this phase only when it runs without the content scan before it.
    Tree tree;
    tree.builder.Entry(tree.a, fixtures::At(tree.builder.Root()));
    const Result result = Check(tree.builder.Build(), Tree::kEntries);
    // The entry adds nothing to /a's hash, as the fixture hashed it too.
    EXPECT_EQ(result.lines, std::vector<std::wstring>{kInSync});
}

TEST(ContentHashesTest, DeepTreeIsCheckedWithoutExhaustingTheStack) {
    constexpr int kDepth = 100000;
    PackBuilder builder;
    ChunkId parent = builder.Root();
    for (int i = 0; i < kDepth; ++i) parent = builder.Dir(parent, u"d");
    const ChunkId deepest = builder.File(parent, u"f", "at the bottom");
    builder.WrongHash(deepest);
    const Bytes image = builder.Build();

    const Result result = Check(image, kDepth + 2);

    ASSERT_EQ(result.lines.size(), 2u);
    std::wstring path;
    for (int i = 0; i < kDepth; ++i) path += L"/d";
    EXPECT_EQ(result.lines[0], path + L"/f hash isn't in sync, repaired");
    EXPECT_EQ(result.lines[1], kRepaired);
    EXPECT_EQ(FileHash(result.image, builder, deepest), fixtures::Sha256Hex("at the bottom"));
}

// What the check must report, found the plain way: a walk in entry order by recursion over
// the image, each directory after its contents, a chunk named twice compared as its first
// visit left it.
struct Expected {
    const Bytes& image;
    std::vector<std::wstring> lines;
    std::vector<uint64_t> rewritten;

    pack::Digest Walk(uint64_t at, const std::wstring& path, bool* repaired) {
        const uint32_t length = bytes::Load32(image.data() + at);
        const pack::DirectoryLayout layout = pack::ParseDirectoryChunk(image.data() + at, length);
        pack::DirectoryHasher hasher;
        for (uint32_t e = 0; e < layout.entryCount; ++e) {
            const uint64_t child = bytes::Load64(image.data() + at + layout.entriesOffset +
                                                 e * pack::directory_chunk::kEntrySize +
                                                 pack::directory_chunk::kEntryOffset);
            const uint8_t* chunk = image.data() + child;
            const uint32_t childLength = bytes::Load32(chunk);
            const std::u16string name16 = pack::ReadName(
                chunk + (bytes::Load32(chunk + 4) == pack::kTagFile ? pack::file_chunk::kName
                                                                    : pack::directory_chunk::kName),
                64);
            const std::wstring childPath = path + L"/" + std::wstring(name16.begin(), name16.end());
            pack::Digest digest;
            bool childRepaired = false;
            if (bytes::Load32(chunk + 4) == pack::kTagFile) {
                const pack::FileLayout file = pack::ParseFileChunk(chunk, childLength);
                pack::FileContentHash(chunk + file.dataOffset, file.dataSize, digest.data());
                childRepaired = Differs(child + pack::file_chunk::kHash, digest);
            } else {
                digest = Walk(child, childPath, &childRepaired);
            }
            hasher.AddChild(digest.data());
            if (childRepaired) lines.push_back(childPath + L" hash isn't in sync, repaired");
        }
        pack::Digest digest;
        hasher.Final(digest.data());
        *repaired = Differs(at + pack::directory_chunk::kHash, digest);
        return digest;
    }

    bool Differs(uint64_t hashAt, const pack::Digest& digest) {
        if (std::find(rewritten.begin(), rewritten.end(), hashAt) != rewritten.end()) return false;
        if (std::memcmp(image.data() + hashAt, digest.data(), digest.size()) == 0) return false;
        rewritten.push_back(hashAt);
        return true;
    }
};

TEST(ContentHashesTest, LinesComeInEntryOrderWhateverOrderTheChunksLieIn) {
    // Two directories whose files lie interleaved and backwards in the file, a directory laid
    // out behind its files, a file two entries name, and a file long enough to be read
    // through a view of its own; every file's stored hash is wrong or its data changed.
    PackBuilder builder;
    const ChunkId x = builder.Dir(builder.Root(), u"x");
    const ChunkId y = builder.Dir(builder.Root(), u"y");
    std::vector<ChunkId> files;
    for (int i = 0; i < 12; ++i) {
        const ChunkId parent = i % 2 == 0 ? x : y;
        const std::string data = "file number " + std::to_string(i);
        files.push_back(
            builder.File(parent, u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i)), data));
        if (i % 3 == 0) {
            builder.ChangeData(files.back(), data + " changed");
        } else {
            builder.WrongHash(files.back());
        }
    }
    const ChunkId late = builder.Dir(x, u"late");
    const ChunkId lateFile = builder.File(late, u"deep", std::string(200000, 'z'));
    builder.WrongHash(lateFile);
    builder.Entry(y, fixtures::At(files[0]));
    std::vector<ChunkId> order = {builder.Root()};
    for (auto it = files.rbegin(); it != files.rend(); ++it) order.push_back(*it);
    order.push_back(lateFile);
    order.push_back(y);
    order.push_back(late);
    order.push_back(x);
    builder.Order(order);
    const Bytes image = builder.Build();

    Expected expected{image, {}, {}};
    bool rootRepaired = false;
    expected.Walk(builder.OffsetOf(builder.Root()), L"", &rootRepaired);
    expected.lines.push_back(kRepaired);
    ASSERT_GT(expected.lines.size(), 14u);

    for (const unsigned workers : {0u, 1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        OpenPack open(image);
        RunState run;
        run.state.entriesFound = 17;
        run.state.hashThreads = workers;
        run.state.smallestHashJob = 0;
        RecordingProgress progress;
        repair::CheckContentHashes(open.pack(), run.state, progress);
        EXPECT_EQ(progress.Lines(), expected.lines);
        open.Close();
        // Every hash right: what is left is the entry this check does not mend.
        const fixtures::PackCheck check = fixtures::CheckPack(fixtures::ReadFile(open.path()));
        EXPECT_EQ(check.problems.size(), 1u) << check.Describe();
        EXPECT_TRUE(check.HasProblem("is reached more than once")) << check.Describe();
    }
}

// Fails on the data of exactly 13 bytes, as a worker's failure would come.
void FailOnThirteenBytes(repair::HashJob& job) {
    if (job.size == 13) throw std::runtime_error("hashing failed");
    repair::HashRange(job);
}

TEST(ContentHashesTest, AWorkersFailureSurfacesOnTheCallingThreadAfterTheVisitsBeforeIt) {
    // Every file's hash is wrong, so each visit before the failure rewrites one; the file of
    // 13 bytes fails.
    PackBuilder builder;
    std::vector<ChunkId> files;
    const std::string data[] = {"one", "two two", "three", "four", "thirteen byte"};
    constexpr size_t kFailing = 4;
    for (size_t i = 0; i < 5; ++i) {
        files.push_back(builder.File(builder.Root(), std::u16string(1, u"abcde"[i]), data[i]));
        builder.WrongHash(files.back());
    }
    ASSERT_EQ(data[kFailing].size(), 13u);
    const Bytes image = builder.Build();
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        OpenPack open(image);
        std::vector<std::wstring> visits;
        const repair::HashVisit visit = [&](const repair::ChunkPath& path, bool repaired) {
            visits.push_back(path.Compose() + (repaired ? L" repaired" : L""));
        };
        {
            // Every file is handed over, however small.
            repair::HashPool pool(workers, FailOnThirteenBytes, 0);
            const uint64_t root = open.pack().RootOffset();
            const storage::ChunkViewRef rootView =
                pack::MapChunkAt(open.pack().Storage(), root, pack::Access::Read);
            EXPECT_THROW(repair::CheckDirectoryHashes(rootView, open.pack().Storage(), root,
                                                      std::wstring(), visit, &pool),
                         std::runtime_error);
        }
        EXPECT_EQ(open.storage().liveViews, 1) << "only the header is still mapped";
        open.Close();
        const Bytes after = fixtures::ReadFile(open.path());

        // Entries are in name-hash order: the visits before the failure are those of the
        // files ahead of it in the root's entry table, each repaired; no file from it on is.
        const uint64_t root = builder.OffsetOf(builder.Root());
        const uint32_t rootLength = bytes::Load32(image.data() + root);
        const pack::DirectoryLayout layout =
            pack::ParseDirectoryChunk(image.data() + root, rootLength);
        ASSERT_TRUE(layout.ok);
        std::vector<std::wstring> expected;
        bool failed = false;
        for (uint32_t e = 0; e < layout.entryCount; ++e) {
            const uint64_t child = bytes::Load64(image.data() + root + layout.entriesOffset +
                                                 e * pack::directory_chunk::kEntrySize +
                                                 pack::directory_chunk::kEntryOffset);
            for (size_t i = 0; i < 5; ++i) {
                if (builder.OffsetOf(files[i]) != child) continue;
                if (i == kFailing) failed = true;
                const bool fixed =
                    FileHash(after, builder, files[i]) == fixtures::Sha256Hex(data[i]);
                EXPECT_EQ(fixed, !failed) << "file " << i;
                if (!failed) expected.push_back(std::wstring(L"/") + L"abcde"[i] + L" repaired");
            }
        }
        EXPECT_FALSE(expected.empty()) << "the failing file should not come first";
        EXPECT_EQ(visits, expected);
    }
}

}  // namespace
