// Torn sectors: a power loss at a stop point inside a flush group (before any of its started
// flushes) or at a wait (before it returns) leaves on disk any subset of the 512-byte sectors
// changed since the last completed wait, not only those the group flushed: the system writes
// dirty pages back whenever it likes. A field that straddles a sector boundary then comes back
// half old and half new. The packs here are laid out so that the fields a run rewrites in place
// straddle a boundary where they are rewritten: directory entries' child offsets of moved
// chunks, a free link, chunk lengths, stored hashes. Every image must repair, on a fresh run,
// to a sound pack that still holds every file of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/storage_factory.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/sector_images.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Images per stop point: every choice of sectors when so few changed, else the choices that
// tear each two-sector field both ways first.
constexpr size_t kImagesPerPoint = kSanitized ? 4 : 16;

// Child exit codes besides the images' count (kImagesWritten + n).
constexpr int kHookNotReached = 2;
constexpr int kRepairThrew = 3;
constexpr int kImagesWritten = 16;

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

void Repair(const std::string& path, bool fullCompaction, FaultFileSystem* faults = nullptr) {
    pack::PackFileOptions options;
    options.nativePath = path;
    if (faults != nullptr) options.openStorage = storage::ChunkStorageOver(faults);
    pack::PackFile pack(Wide(path), false, options);
    RecordingProgress progress;
    repair::PackRepair(pack, progress, {.fullCompaction = fullCompaction});
}

// The file at path, repaired as a later run would: sound, with every file of intact.
void ExpectRecovers(const std::string& path, const Tree& intact, bool fullCompaction) {
    try {
        Repair(path, fullCompaction);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the fresh repair failed: " << error.what();
        return;
    }
    const PackCheck check = CheckPack(ReadFile(path));
    EXPECT_TRUE(check.sound) << check.Describe();
    const Tree files = FilesOf(check.tree);
    for (const auto& [filePath, entry] : intact) {
        const auto found = files.find(filePath);
        if (found == files.end()) {
            ADD_FAILURE() << "intact file lost: " << filePath;
        } else {
            EXPECT_EQ(found->second, entry) << "file changed: " << filePath;
        }
    }
}

// ---- Finding fields in an image ---------------------------------------------------------

struct Chunk {
    uint64_t offset;
    uint32_t length;
    uint32_t tag;
};

// The chunks of a sound image, in file order.
std::vector<Chunk> ChunksOf(const Bytes& image) {
    std::vector<Chunk> chunks;
    for (uint64_t at = 0; at + pack::kPrefixSize <= image.size();) {
        const uint32_t length = bytes::Load32(image.data() + at);
        if (length < pack::kPrefixSize) break;
        chunks.push_back({at, length, bytes::Load32(image.data() + at + 4)});
        at += length;
    }
    return chunks;
}

std::u16string NameAt(const Bytes& image, uint64_t at, uint32_t units) {
    std::u16string name;
    for (uint32_t i = 0; i + 1 < units; ++i)
        name.push_back(bytes::Load16(image.data() + at + 2 * i));
    return name;
}

// The file or directory chunk named name.
std::optional<uint64_t> ChunkNamed(const Bytes& image, const std::u16string& name) {
    for (const Chunk& chunk : ChunksOf(image)) {
        const uint32_t units = bytes::Load32(image.data() + chunk.offset + 8);
        if (chunk.tag == pack::kTagFile && NameAt(image, chunk.offset + 44, units) == name) {
            return chunk.offset;
        }
        if (chunk.tag == pack::kTagPdir && NameAt(image, chunk.offset + 48, units) == name) {
            return chunk.offset;
        }
    }
    return std::nullopt;
}

// Where the child offset of the entry naming the chunk called name lies.
std::optional<uint64_t> EntryOffsetField(const Bytes& image, const std::u16string& name) {
    const std::optional<uint64_t> child = ChunkNamed(image, name);
    if (!child) return std::nullopt;
    for (const Chunk& chunk : ChunksOf(image)) {
        if (chunk.tag != pack::kTagPdir) continue;
        const uint32_t units = bytes::Load32(image.data() + chunk.offset + 8);
        const uint32_t count = bytes::Load32(image.data() + chunk.offset + 12);
        const uint64_t entries = chunk.offset + 48 + 2 * uint64_t{units};
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t field = entries + 12 * uint64_t{i} + 4;
            if (bytes::Load64(image.data() + field) == *child) return field;
        }
    }
    return std::nullopt;
}

// ---- The packs --------------------------------------------------------------------------

// One pack of the sweep: its layout behind a leading file of pad data bytes, and the field
// that must straddle a sector boundary, cut after `cut` of its bytes, where it is rewritten:
// found in the input, or in the pack as an uninterrupted repair leaves it (where a moved
// chunk's entry is rewritten for the last time).
struct StraddleRow {
    std::string name;
    // The builder holds the pad file already, laid out first with the root behind it.
    std::function<Bytes(PackBuilder&, ChunkId pad)> build;
    std::function<std::optional<uint64_t>(const Bytes& input, const Bytes& repaired)> field;
    uint32_t cut;
    // Bytes of pad data at least, so that offsets need more bytes and a later cut tears them.
    uint32_t base = 0;
};

Bytes BuildWithPad(const StraddleRow& row, uint32_t pad) {
    PackBuilder b;
    const ChunkId padding = b.File(b.Root(), u"pad", std::string(pad, 'p'));
    b.Order({padding, b.Root()});
    return row.build(b, padding);
}

std::optional<uint64_t> FieldOf(const StraddleRow& row, const Bytes& input, bool fullCompaction,
                                const std::string& scratch) {
    WriteFile(scratch, input);
    Repair(scratch, fullCompaction);
    return row.field(input, ReadFile(scratch));
}

// The row's pack with its field across a boundary: everything behind the pad file moves with
// it, so one measurement gives the pad, which a second one checks.
Bytes StraddlingPack(const StraddleRow& row, bool fullCompaction, const std::string& scratch) {
    const std::optional<uint64_t> first =
        FieldOf(row, BuildWithPad(row, row.base), fullCompaction, scratch);
    if (!first) throw std::runtime_error("field not found: " + row.name);
    const auto pad = row.base + static_cast<uint32_t>(
                                    (kSectorSize - (*first + row.cut) % kSectorSize) % kSectorSize);
    const Bytes image = BuildWithPad(row, pad);
    const std::optional<uint64_t> field = FieldOf(row, image, fullCompaction, scratch);
    if (!field || (*field + row.cut) % kSectorSize != 0) {
        throw std::runtime_error("field does not straddle: " + row.name);
    }
    return image;
}

auto EntryOf(const std::u16string& name) {
    return [name](const Bytes&, const Bytes& repaired) { return EntryOffsetField(repaired, name); };
}

std::vector<StraddleRow> StraddleRows() {
    std::vector<StraddleRow> rows;
    auto movedFile = [](PackBuilder& b, ChunkId) {
        b.File(b.Root(), u"kept", "stays where it is");
        b.Free(300);
        b.File(b.Root(), u"x", std::string(60, 'x'));
        return b.Build();
    };
    // Offsets below 65536 differ in their two low bytes only: a cut after the first byte is
    // the one that tears them. Behind 70000 bytes of padding they take three, and a cut after
    // the second tears them too.
    for (const auto& [cut, base] :
         {std::pair{1u, 0u}, std::pair{1u, 70000u}, std::pair{2u, 70000u}}) {
        rows.push_back({"a moved file's entry offset, cut after " + std::to_string(cut) +
                            " bytes, behind " + std::to_string(base) + " bytes",
                        movedFile, EntryOf(u"x"), cut, base});
    }
    // A directory that moves with its children and a child directory of its own: their entries
    // are rewritten in the copies of the directories that moved.
    auto movedTree = [](PackBuilder& b, ChunkId) {
        b.File(b.Root(), u"kept", "stays where it is");
        b.Free(1200);
        const ChunkId d = b.Dir(b.Root(), u"d");
        b.File(d, u"a", std::string(40, 'a'));
        b.File(d, u"b", std::string(70, 'b'));
        const ChunkId e = b.Dir(d, u"e");
        b.File(e, u"z", std::string(30, 'z'));
        b.File(e, u"w", std::string(50, 'w'));
        return b.Build();
    };
    rows.push_back(
        {"a moved directory's entry, its children moved with it", movedTree, EntryOf(u"d"), 1});
    rows.push_back(
        {"a moved directory's entry behind 70000 bytes", movedTree, EntryOf(u"d"), 2, 70000});
    rows.push_back({"an entry in a moved directory's copy", movedTree, EntryOf(u"a"), 1});
    rows.push_back({"an entry two moved directories down", movedTree, EntryOf(u"z"), 1});
    // The root behind a hole: the header's root offset and the root copy's entries change in
    // the same batch.
    rows.push_back({"the entries of a moved root",
                    [](PackBuilder& b, ChunkId pad) {
                        const ChunkId hole = b.Free(700);
                        const ChunkId a = b.File(b.Root(), u"a", std::string(90, 'a'));
                        const ChunkId c = b.File(b.Root(), u"c", std::string(20, 'c'));
                        b.Order({pad, hole, a, b.Root(), c});
                        return b.Build();
                    },
                    EntryOf(u"c"), 1});
    // Many entries rewritten in one wait: a batch of small files above scattered holes.
    rows.push_back({"one entry of many in a batch",
                    [](PackBuilder& b, ChunkId) {
                        for (int i = 0; i < 6; ++i) b.Free(static_cast<uint32_t>(100 + 40 * i));
                        for (int i = 0; i < 24; ++i) {
                            const std::u16string name =
                                u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i));
                            b.File(b.Root(), name,
                                   std::string(static_cast<size_t>(5 + 3 * i), 'f'));
                        }
                        return b.Build();
                    },
                    EntryOf(u"fq"), 1});
    // Orphans freed in place: their free links and lengths are written where they lie.
    rows.push_back({"an orphan's free link",
                    [](PackBuilder& b, ChunkId) {
                        b.File(b.Root(), u"one", std::string(50, '1'));
                        b.File(PackBuilder::kNoParent, u"lost", std::string(80, 'o'));
                        b.File(b.Root(), u"two", std::string(120, '2'));
                        b.File(PackBuilder::kNoParent, u"gone", std::string(30, 'g'));
                        b.File(b.Root(), u"three", std::string(40, '3'));
                        return b.Build();
                    },
                    [](const Bytes& input, const Bytes&) -> std::optional<uint64_t> {
                        const std::optional<uint64_t> lost = ChunkNamed(input, u"lost");
                        if (!lost) return std::nullopt;
                        return *lost + 8;
                    },
                    1});
    // Free neighbours merged: the first one's length grows over the others (a free tail
    // afterwards, which nothing moves into).
    rows.push_back({"a merged free chunk's length",
                    [](PackBuilder& b, ChunkId) {
                        b.File(b.Root(), u"one", std::string(50, '1'));
                        b.File(b.Root(), u"two", std::string(120, '2'));
                        b.File(PackBuilder::kNoParent, u"lost", std::string(80, 'o'));
                        b.Free(64);
                        b.Free(200);
                        return b.Build();
                    },
                    [](const Bytes& input, const Bytes&) { return ChunkNamed(input, u"lost"); },
                    1});
    // The same free chunk, and then a chunk copied into its front: the copy's length replaces
    // the free chunk's, and a mix of the two may claim more than either, over the start of
    // the chunk behind, unless it is written in two steps.
    rows.push_back({"a copy's length over a free chunk's length",
                    [](PackBuilder& b, ChunkId) {
                        b.File(b.Root(), u"one", std::string(50, '1'));
                        b.File(PackBuilder::kNoParent, u"lost", std::string(80, 'o'));
                        b.Free(64);
                        b.Free(200);
                        b.File(b.Root(), u"two", std::string(120, '2'));
                        return b.Build();
                    },
                    [](const Bytes& input, const Bytes&) { return ChunkNamed(input, u"lost"); },
                    1});
    // A run of small chunks slid down together: the run's first free chunk is cut to the
    // first copy's length.
    rows.push_back(
        {"the front of a run that a batch slides into",
         [](PackBuilder& b, ChunkId) {
             b.File(b.Root(), u"kept", "stays where it is");
             b.Free(900);
             for (int i = 0; i < 6; ++i) {
                 const std::u16string name =
                     u"s" + std::u16string(1, static_cast<char16_t>(u'0' + i));
                 b.File(b.Root(), name, std::string(static_cast<size_t>(20 + 9 * i), 's'));
             }
             return b.Build();
         },
         [](const Bytes&, const Bytes& repaired) { return ChunkNamed(repaired, u"s0"); }, 1});
    // The split of a free chunk: the copy's length at the front, the remainder's prefix behind.
    rows.push_back({"a split remainder's prefix",
                    [](PackBuilder& b, ChunkId) {
                        b.File(b.Root(), u"kept", "stays where it is");
                        b.Free(400);
                        b.File(b.Root(), u"x", std::string(100, 'x'));
                        return b.Build();
                    },
                    [](const Bytes&, const Bytes& repaired) -> std::optional<uint64_t> {
                        const std::optional<uint64_t> x = ChunkNamed(repaired, u"x");
                        if (!x) return std::nullopt;
                        return *x + bytes::Load32(repaired.data() + *x);
                    },
                    1});
    // Stored hashes the content-hash check rewrites in place, a file's and its directory's.
    auto wrongHashes = [](PackBuilder& b, ChunkId) {
        const ChunkId d = b.Dir(b.Root(), u"d");
        const ChunkId h = b.File(d, u"h", std::string(64, 'h'));
        b.File(d, u"g", std::string(10, 'g'));
        b.WrongHash(h);
        b.WrongHash(d);
        return b.Build();
    };
    rows.push_back({"a file's stored hash", wrongHashes,
                    [](const Bytes&, const Bytes& repaired) -> std::optional<uint64_t> {
                        const std::optional<uint64_t> h = ChunkNamed(repaired, u"h");
                        if (!h) return std::nullopt;
                        return *h + 12;
                    },
                    13});
    rows.push_back({"a directory's stored hash", wrongHashes,
                    [](const Bytes&, const Bytes& repaired) -> std::optional<uint64_t> {
                        const std::optional<uint64_t> d = ChunkNamed(repaired, u"d");
                        if (!d) return std::nullopt;
                        return *d + 16;
                    },
                    21});
    // The content scan rebuilds the root (an entry into the header) and names the new one in
    // the header.
    rows.push_back({"a rebuilt root",
                    [](PackBuilder& b, ChunkId) {
                        b.File(b.Root(), u"a", std::string(30, 'a'));
                        b.Entry(b.Root(), Offset(7));
                        b.Free(300);
                        b.File(b.Root(), u"c", std::string(20, 'c'));
                        return b.Build();
                    },
                    EntryOf(u"c"), 1});
    return rows;
}

// ---- The stop points ----------------------------------------------------------------------

struct StopPoint {
    enum Kind { Wait, Start, End };
    // Before the wait with this number, before the started flush with this number, or once the
    // run has returned (its last writes, the content hashes, are never waited for).
    Kind kind = Wait;
    uint64_t number = 0;
};

const char* KindName(StopPoint::Kind kind) {
    switch (kind) {
        case StopPoint::Wait:
            return "at wait ";
        case StopPoint::Start:
            return "before started flush ";
        case StopPoint::End:
            return "after the run ";
    }
    return "";
}

struct Counts {
    uint64_t waits = 0;
    uint64_t starts = 0;
};

Counts CountStopPoints(const std::string& path, const Bytes& image, bool fullCompaction) {
    WriteFile(path, image);
    FaultFileSystem faults;
    Repair(path, fullCompaction, &faults);
    return {faults.counters().flushes, faults.counters().startedFlushes};
}

struct StopResult {
    int exitCode = -1;
    size_t images = 0;
};

// Repairs packPath in a forked child that stops at the point and writes the images a power
// loss may leave there to imagePrefix + index.
StopResult RunToStopPoint(const std::string& packPath, const std::string& imagePrefix,
                          const StopPoint& point, bool fullCompaction, uint64_t seed) {
    const ChildResult child = RunInChild([&] {
        FaultFileSystem faults;
        faults.KeepShadowImages(true);
        auto stop = [&] {
            const Bytes written = ReadFile(packPath);
            const Bytes& shadow = faults.ShadowImage(packPath);
            const std::vector<size_t> changed = ChangedSectors(shadow, written);
            const std::vector<std::vector<bool>> subsets =
                SectorSubsets(changed.size(), kImagesPerPoint, seed);
            for (size_t i = 0; i < subsets.size(); ++i) {
                WriteFile(imagePrefix + std::to_string(i),
                          SectorSubsetImage(shadow, written, changed, subsets[i]));
            }
            std::_Exit(kImagesWritten + static_cast<int>(subsets.size()));
        };
        if (point.kind == StopPoint::Start) faults.CallBeforeStartFlush(point.number, stop);
        if (point.kind == StopPoint::Wait) faults.CallBeforeFlush(point.number, stop);
        try {
            Repair(packPath, fullCompaction, &faults);
        } catch (...) {
            std::_Exit(kRepairThrew);
        }
        if (point.kind == StopPoint::End) stop();
        std::_Exit(kHookNotReached);
    });
    StopResult result;
    result.exitCode = child.exited ? child.exitCode : -1;
    if (result.exitCode >= kImagesWritten) {
        result.images = static_cast<size_t>(result.exitCode - kImagesWritten);
    }
    return result;
}

struct Figures {
    uint64_t packs = 0;
    uint64_t stopPoints = 0;
    uint64_t inGroups = 0;  // of them, inside a flush group
    uint64_t images = 0;
    uint64_t staleRoot = 0;  // images whose root offset is not the one the process wrote
    uint64_t failures = 0;
};

class TornSectorsTest : public ::testing::TestWithParam<bool> {};

// Every image at every stop point of every row, repaired afresh; failures counted.
Figures Sweep(bool fullCompaction) {
    Figures figures;
    fixtures::TempDir dir(fixtures::TempPlace::Memory);
    for (const StraddleRow& row : StraddleRows()) {
        SCOPED_TRACE(row.name);
        const Bytes image = StraddlingPack(row, fullCompaction, dir.File("measure.vrac"));
        const Tree intact = FilesOf(TreeOf(image));
        EXPECT_FALSE(intact.empty());
        const Counts counts = CountStopPoints(dir.File("count.vrac"), image, fullCompaction);
        ++figures.packs;
        std::vector<StopPoint> points;
        for (uint64_t k = 1; k <= counts.waits; ++k) points.push_back({StopPoint::Wait, k});
        for (uint64_t k = 1; k <= counts.starts; ++k) points.push_back({StopPoint::Start, k});
        points.push_back({StopPoint::End, 0});
        for (const StopPoint& point : points) {
            SCOPED_TRACE(KindName(point.kind) + std::to_string(point.number));
            const std::string packPath = dir.File("stopped.vrac");
            WriteFile(packPath, image);
            const StopResult stopped =
                RunToStopPoint(packPath, dir.File("image"), point, fullCompaction,
                               point.number * 7919u + static_cast<uint64_t>(point.kind));
            if (stopped.exitCode < kImagesWritten) {
                ADD_FAILURE() << "the child did not stop there: " << stopped.exitCode;
                ++figures.failures;
                continue;
            }
            ++figures.stopPoints;
            if (point.kind == StopPoint::Start) ++figures.inGroups;
            const Bytes written = ReadFile(packPath);
            for (size_t i = 0; i < stopped.images; ++i) {
                SCOPED_TRACE("image " + std::to_string(i));
                const std::string imagePath = dir.File("image" + std::to_string(i));
                const Bytes torn = ReadFile(imagePath);
                ++figures.images;
                if (bytes::Load64(torn.data() + 12) != bytes::Load64(written.data() + 12)) {
                    ++figures.staleRoot;
                }
                const int failuresBefore = ::testing::UnitTest::GetInstance()
                                               ->current_test_info()
                                               ->result()
                                               ->total_part_count();
                ExpectRecovers(imagePath, intact, fullCompaction);
                if (::testing::UnitTest::GetInstance()
                        ->current_test_info()
                        ->result()
                        ->total_part_count() != failuresBefore) {
                    ++figures.failures;
                }
            }
            if (figures.failures > 20) break;
        }
    }
    return figures;
}

void Print(const Figures& figures, bool fullCompaction) {
    std::cout << "[ torn sectors ] " << (fullCompaction ? "full" : "fast")
              << " compaction: " << figures.packs << " packs, " << figures.stopPoints
              << " stop points (" << figures.inGroups << " inside a flush group), "
              << figures.images << " images (" << figures.staleRoot
              << " with a stale root offset), " << figures.failures << " failures\n";
}

TEST_P(TornSectorsTest, EverySubsetOfChangedSectorsAtEveryStopPointIsRecovered) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only for now: each stop point ends a forked child";
#endif
    const Figures figures = Sweep(GetParam());
    Print(figures, GetParam());
    EXPECT_EQ(figures.failures, 0u);
}

// The pack that showed the loss: the root's entry for x holds its child offset at bytes
// 4095-4102, across the boundary at 4096; both compactions move x from 4403 to 4103.
Bytes TornEntryPack() {
    PackBuilder b;
    const ChunkId p = b.File(b.Root(), u"p", std::string(3953, '\0'));
    const ChunkId hole = b.Free(300);
    const ChunkId x = b.File(b.Root(), u"x", "x-datax-datax-datax-datax-datax-datax-datax-data");
    b.Order({p, b.Root(), hole, x});
    return b.Build();
}

// The entry's wait torn both ways: each half of the offset on disk without the other. Either
// reads as no chunk start (4147 inside the copy, 4359 inside the free remainder); the next
// run finds x again, in both modes, and says so.
TEST_P(TornSectorsTest, AnEntryOffsetTornAcrossASectorKeepsItsFile) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only for now: each stop point ends a forked child";
#endif
    const bool fullCompaction = GetParam();
    const Bytes image = TornEntryPack();
    ASSERT_EQ(image.size(), 4499u);
    constexpr uint64_t kField = 4095;
    ASSERT_EQ(bytes::Load64(image.data() + kField), 4403u);
    const Tree intact = FilesOf(TreeOf(image));
    ASSERT_EQ(intact.count("/x"), 1u);

    fixtures::TempDir dir(fixtures::TempPlace::Memory);
    const std::string packPath = dir.File("torn.vrac");
    const Counts counts = CountStopPoints(dir.File("count.vrac"), image, fullCompaction);
    // The wait at which the entry goes from the old place to the new one.
    std::vector<Bytes> torn;
    for (uint64_t k = 1; k <= counts.waits && torn.empty(); ++k) {
        WriteFile(packPath, image);
        const std::string out = dir.File("half");
        const ChildResult child = RunInChild([&] {
            FaultFileSystem faults;
            faults.KeepShadowImages(true);
            faults.CallBeforeFlush(k, [&] {
                const Bytes written = ReadFile(packPath);
                const Bytes& shadow = faults.ShadowImage(packPath);
                if (bytes::Load64(shadow.data() + kField) != 4403 ||
                    bytes::Load64(written.data() + kField) != 4103) {
                    std::_Exit(kHookNotReached);
                }
                const std::vector<size_t> sectors{kField / kSectorSize, kField / kSectorSize + 1};
                WriteFile(out + "0", SectorSubsetImage(shadow, written, sectors, {true, false}));
                WriteFile(out + "1", SectorSubsetImage(shadow, written, sectors, {false, true}));
                std::_Exit(0);
            });
            try {
                Repair(packPath, fullCompaction, &faults);
            } catch (...) {
                std::_Exit(kRepairThrew);
            }
            std::_Exit(kHookNotReached);
        });
        ASSERT_TRUE(child.exited);
        if (child.exitCode == kHookNotReached) continue;
        ASSERT_EQ(child.exitCode, 0);
        torn = {ReadFile(out + "0"), ReadFile(out + "1")};
    }
    ASSERT_EQ(torn.size(), 2u) << "no wait rewrote the entry";
    EXPECT_EQ(bytes::Load64(torn[0].data() + kField), 4359u);
    EXPECT_EQ(bytes::Load64(torn[1].data() + kField), 4147u);
    for (size_t i = 0; i < torn.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "the low byte new" : "the high bytes new");
        WriteFile(packPath, torn[i]);
        pack::PackFileOptions options;
        options.nativePath = packPath;
        RecordingProgress progress;
        {
            pack::PackFile pack(Wide(packPath), false, options);
            repair::PackRepair(pack, progress, {.fullCompaction = fullCompaction});
        }
        const std::vector<std::wstring> lines = progress.Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            L"Repaired 1 broken directories containing 1 broken entries, 1 of "
                            L"them pointed again at their chunk"),
                  lines.end())
            << progress.Describe();
        const PackCheck check = CheckPack(ReadFile(packPath));
        EXPECT_TRUE(check.sound) << check.Describe();
        EXPECT_EQ(FilesOf(check.tree), intact);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, TornSectorsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Full") : std::string("Fast");
                         });

}  // namespace
}  // namespace fixtures
