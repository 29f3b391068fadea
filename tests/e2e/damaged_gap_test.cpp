// Damaged runs the chunk scan has to bridge, end to end with the real trovemend binary: a
// low bit flipped in a chunk's length leaves a run of a few bytes, and a crash can leave a
// stretch of zeros longer than any one chunk. Either way every intact file must come through
// with its right hash, the pack must be sound, and a second run must leave it byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pack/format.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace fixtures {
namespace {

// Path -> hash of every file, for readable failure messages.
std::map<std::string, std::string> FileHashes(const Tree& tree) {
    std::map<std::string, std::string> hashes;
    for (const auto& [path, entry] : FilesOf(tree)) hashes[path] = entry.hash;
    return hashes;
}

std::map<std::string, std::string> FileHashes(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> hashes;
    for (const auto& [path, data] : files) hashes[path] = Sha256Hex(data);
    return hashes;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Reclaimed(uint64_t bytes) {
    return "Checking all chunks are valid... reclaimed " + std::to_string(bytes) +
           " bytes of corrupt space";
}

// Runs the binary on the pack at path twice: the first run must mend it (printing each of
// firstLines) and leave a sound pack holding exactly files; the second must find nothing to
// do and change no byte.
void ExpectMendedAndStable(const TempDir& dir, const std::string& name,
                           const std::vector<std::string>& firstLines,
                           const std::map<std::string, std::string>& files) {
    const std::string path = dir.File(name);
    const ToolResult first = RunTrovemend({name}, dir.path(), 120);
    ASSERT_FALSE(first.timedOut) << first.Describe();
    EXPECT_EQ(first.exitCode, 0) << first.Describe();
    EXPECT_EQ(first.err, "");
    for (const std::string& line : firstLines) {
        EXPECT_TRUE(HasLine(VisibleLines(first.out), line)) << line << "\n" << first.out;
    }

    const Bytes result = ReadFile(path);
    const PackCheck check = CheckPack(result);
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_EQ(FileHashes(check.tree), FileHashes(files));

    const ToolResult second = RunTrovemend({name}, dir.path(), 120);
    ASSERT_FALSE(second.timedOut) << second.Describe();
    EXPECT_EQ(second.exitCode, 0) << second.Describe();
    EXPECT_EQ(second.err, "");
    const std::vector<std::string> secondLines = VisibleLines(second.out);
    EXPECT_TRUE(HasLine(secondLines, "Checking all chunks are valid... done")) << second.out;
    EXPECT_TRUE(HasLine(secondLines, "Freeing orphaned chunks... none found")) << second.out;
    EXPECT_TRUE(HasLine(secondLines, "Checking content hashes... all content hashes are in sync"))
        << second.out;
    EXPECT_EQ(ReadFile(path), result) << "the second run changed the pack";
}

// Data for a file whose chunk length has bit set once it is stored under name.
std::string DataWithLengthBit(const std::u16string& name, uint32_t bit, char fill) {
    std::string data(24, fill);
    while (((pack::file_chunk::kName + 2 * (name.size() + 1) + data.size()) & (1u << bit)) == 0) {
        data.push_back(fill);
    }
    return data;
}

TEST(DamagedGap, FlippedLowBitInALengthKeepsEveryFile) {
    enum class Target { TopFile, NestedFile, FreeChunk, Directory, Root };
    struct Case {
        const char* name;
        Target target;
        uint32_t bit;  // a set bit of the target's length, cleared by the damage
    };
    const Case cases[] = {
        {"a file's length loses bit 0", Target::TopFile, 0},
        {"a file's length loses bit 2", Target::TopFile, 2},
        {"a nested file's length loses bit 3", Target::NestedFile, 3},
        {"a free chunk's length loses bit 2", Target::FreeChunk, 2},
        {"a file's length loses bit 5", Target::TopFile, 5},
        {"a nested file's length loses bit 6", Target::NestedFile, 6},
        // A directory ends where its entries end: any shorter, its fields no longer fit.
        {"a directory's length loses bit 2", Target::Directory, 2},
        {"a directory's length loses bit 6", Target::Directory, 6},
        {"the root's length loses bit 1", Target::Root, 1},
        {"the root's length loses bit 6", Target::Root, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder b;
        const ChunkId a = b.Dir(b.Root(), u"a");
        const std::string nested =
            c.target == Target::NestedFile ? DataWithLengthBit(u"b", c.bit, 'n') : "nested";
        const ChunkId ab = b.File(a, u"b", nested);
        b.File(a, u"c", "sibling");
        const std::string top =
            c.target == Target::TopFile ? DataWithLengthBit(u"top", c.bit, 't') : "top level";
        const ChunkId topFile = b.File(b.Root(), u"top", top);
        const ChunkId free = b.Free(100);  // 100 has bit 2 set
        b.File(b.Root(), u"z", std::string(300, 'z'));
        const std::map<std::string, std::string> files = {
            {"/a/b", nested}, {"/a/c", "sibling"}, {"/top", top}, {"/z", std::string(300, 'z')}};
        const ChunkId target = c.target == Target::TopFile      ? topFile
                               : c.target == Target::NestedFile ? ab
                               : c.target == Target::Directory  ? a
                               : c.target == Target::Root       ? b.Root()
                                                                : free;
        Bytes image = b.Build();
        const uint32_t length = Load32At(image, b.OffsetOf(target));
        ASSERT_NE(length & (1u << c.bit), 0u);
        Store32At(image, b.OffsetOf(target), length & ~(1u << c.bit));

        TempDir dir;
        WriteFile(dir.File("x.vrac"), image);
        ExpectMendedAndStable(dir, "x.vrac", {Reclaimed(1u << c.bit)}, files);
    }
}

// Short runs that no length lost: each mend leaves a sound pack. A free chunk that a run
// joins moves to the run's start, so the chain's link to its old offset is cut and the chunk
// is linked in again; a run between two files it belongs to neither of is taken in by the one
// in front, whose hash check names it; only a run with nothing in front costs the chunk after
// it, and nothing else.
struct Expected {
    std::vector<std::string> lines;  // among the first run's lines
    std::map<std::string, std::string> files;
};

std::string ChainCut(uint64_t at) {
    return "free chain error at location " + std::to_string(at) + ", cutting chain short";
}

TEST(DamagedGap, ShortRunsBetweenChunksEndSound) {
    struct Case {
        const char* name;
        // Lays the pack out and says what the first run must print and keep.
        std::function<void(PackBuilder&, Expected&)> make;
    };
    const Case cases[] = {
        {"a run before a free chunk in the middle of the chain",
         [](PackBuilder& b, Expected& e) {
             const ChunkId first = b.Free(48);
             b.File(b.Root(), u"x", "x data");
             b.Raw(std::string(6, '\x01'));
             b.Free(48);
             b.File(b.Root(), u"y", "y data");
             b.Free(48);
             b.Build();
             e.files = {{"/x", "x data"}, {"/y", "y data"}};
             e.lines = {Reclaimed(6), ChainCut(b.OffsetOf(first))};
         }},
        {"a run before the free chunk the chain starts at",
         [](PackBuilder& b, Expected& e) {
             b.File(b.Root(), u"x", "x data");
             b.Raw(std::string(11, '\x02'));
             b.Free(64);
             b.File(b.Root(), u"y", "y data");
             e.files = {{"/x", "x data"}, {"/y", "y data"}};
             e.lines = {Reclaimed(11), ChainCut(0)};
         }},
        {"a run after a directory",
         [](PackBuilder& b, Expected& e) {
             const ChunkId a = b.Dir(b.Root(), u"a");
             b.Raw(std::string(9, '\x03'));
             b.File(a, u"b", "b data");
             b.File(b.Root(), u"y", "y data");
             e.files = {{"/a/b", "b data"}, {"/y", "y data"}};
             e.lines = {Reclaimed(9), "Checking free chain... done"};
         }},
        {"a run between two files is taken in by the first, which the hash check names",
         [](PackBuilder& b, Expected& e) {
             b.File(b.Root(), u"x", "x data");
             const ChunkId run = b.Raw(std::string(10, '\x04'));
             b.File(b.Root(), u"y", "y data");
             b.File(b.Root(), u"z", "z data");
             b.Build();
             e.files = {
                 {"/x", "x data" + std::string(10, '\x04')}, {"/y", "y data"}, {"/z", "z data"}};
             e.lines = {Reclaimed(10),
                        "10 damaged bytes at location " + std::to_string(b.OffsetOf(run)) +
                            " taken into the file in front of them",
                        "/x hash isn't in sync, repaired"};
         }},
        {"a run right behind the header costs the chunk after it",
         [](PackBuilder& b, Expected& e) {
             const ChunkId run = b.Raw(std::string(10, '\x04'));
             const ChunkId lost = b.File(b.Root(), u"y", "y data");
             b.File(b.Root(), u"z", "z data");
             b.Order({run, lost, b.Root()});
             b.Build();
             e.files = {{"/z", "z data"}};
             e.lines = {Reclaimed(10 + b.LengthOf(lost)),
                        "Repaired 1 broken directories containing 1 broken entries"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackBuilder b;
        Expected e;
        c.make(b, e);
        TempDir dir;
        WriteFile(dir.File("x.vrac"), b.Build());
        ExpectMendedAndStable(dir, "x.vrac", e.lines, e.files);
    }
}

// The file at path, with a hole of holeSize zero bytes inserted at offset split of image:
// image's bytes before split, the hole, then the rest. Directory entries pointing at or
// behind split are moved along, so the tree is as it was.
void WriteWithHole(const std::string& path, Bytes image, uint64_t split, uint64_t holeSize) {
    for (uint64_t at = pack::header_chunk::kSize; at < image.size(); at += Load32At(image, at)) {
        if (Load32At(image, at + pack::prefix::kTag) != pack::kTagPdir) continue;
        const uint32_t nameLength = Load32At(image, at + pack::directory_chunk::kNameLength);
        const uint32_t entryCount = Load32At(image, at + pack::directory_chunk::kEntryCount);
        const uint64_t entries = at + pack::directory_chunk::kName + 2 * uint64_t{nameLength};
        for (uint32_t i = 0; i < entryCount; ++i) {
            const uint64_t field = entries + uint64_t{pack::directory_chunk::kEntrySize} * i +
                                   pack::directory_chunk::kEntryOffset;
            const uint64_t offset = Load64At(image, field);
            if (offset >= split) Store64At(image, field, offset + holeSize);
        }
    }
    std::ofstream file(path, std::ios::binary);
    const auto* bytes = reinterpret_cast<const char*>(image.data());
    file.write(bytes, static_cast<std::streamsize>(split));
    file.seekp(static_cast<std::streamoff>(split + holeSize));
    file.write(bytes + split, static_cast<std::streamsize>(image.size() - split));
    ASSERT_TRUE(file.good());
}

// Some 4 GiB of zeros (a hole in a sparse file, so no real disk is used) between a file and a
// directory: it becomes free chunks that each fit a length, and the directory and its file
// behind it are kept. The run reads every page of the hole, which takes the system a few
// seconds.
TEST(DamagedGap, ZerosLongerThanAnyChunkKeepEverythingBehindThem) {
    constexpr uint64_t kHole = 0xFFFFFFFFull + 1000;
    PackBuilder b;
    b.File(b.Root(), u"near", "before the zeros");
    const ChunkId a = b.Dir(b.Root(), u"a");
    b.File(a, u"far", "behind the zeros");
    const Bytes image = b.Build();

    TempDir dir;
    WriteWithHole(dir.File("x.vrac"), image, b.OffsetOf(a), kHole);
    ASSERT_EQ(std::filesystem::file_size(dir.File("x.vrac")), image.size() + kHole);
    ExpectMendedAndStable(dir, "x.vrac", {Reclaimed(kHole)},
                          {{"/near", "before the zeros"}, {"/a/far", "behind the zeros"}});
}

}  // namespace
}  // namespace fixtures
