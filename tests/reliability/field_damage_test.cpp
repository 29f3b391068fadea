// Single damages of the kinds bit rot, torn writes and bad sectors make, on generated trees:
// a bit flipped in a length, a tag, an entry count, an entry's child offset or a name, a tag
// destroyed, a 512-byte sector zeroed. After one repair the pack must be sound, every file
// whose own chunk and whose ancestors' chunks the damage did not touch must be at its path
// with its data, and no run may give the pack up while the header's first 20 bytes are
// intact. The share of files lost per kind is printed, split by what the damage hit (the
// file's own chunk, a directory above it, nothing of theirs), so a change in what the mends
// keep shows in the log.
//
// TROVEMEND_FIELD_DAMAGE_TREES sets how many trees a run tries (default 40, 8 under the
// sanitizer or on Windows, where the suite runs under Wine) and TROVEMEND_FIELD_DAMAGE_SEED
// the first seed, so a failure's seed can be replayed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr uint64_t kDefaultTrees = 8;
#else
constexpr uint64_t kDefaultTrees = 40;
#endif

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

enum class Damage {
    LengthBitSet,
    LengthBitCleared,
    TagBit,
    TagDestroyed,
    EntryCountBit,
    ChildOffsetBit,
    NameBit,
    SectorZeroed,
};
constexpr Damage kDamages[] = {
    Damage::LengthBitSet,  Damage::LengthBitCleared, Damage::TagBit,  Damage::TagDestroyed,
    Damage::EntryCountBit, Damage::ChildOffsetBit,   Damage::NameBit, Damage::SectorZeroed};

const char* NameOf(Damage damage) {
    switch (damage) {
        case Damage::LengthBitSet:
            return "length, a bit set";
        case Damage::LengthBitCleared:
            return "length, a bit cleared";
        case Damage::TagBit:
            return "tag, one bit";
        case Damage::TagDestroyed:
            return "tag destroyed";
        case Damage::EntryCountBit:
            return "entry count, one bit";
        case Damage::ChildOffsetBit:
            return "child offset, one bit";
        case Damage::NameBit:
            return "name, one bit";
        case Damage::SectorZeroed:
            return "512-byte sector zeroed";
    }
    return "";
}

struct Node {
    ChunkId id = 0;
    size_t parent = 0;  // index into nodes; the root is node 0, its own parent
    bool directory = false;
    std::string data;
};

struct GeneratedTree {
    PackBuilder builder;
    std::vector<Node> nodes;
    std::vector<ChunkId> frees;
    Bytes image;
};

// Up to a few dozen files and directories with names of mixed case (or as many as
// TROVEMEND_FIELD_DAMAGE_NODES asks for), laid out in a random order between free chunks. The
// share a zeroed sector loses depends on the tree's size: in a pack of a few dozen small files
// one sector is a twentieth of the whole.
void Generate(std::mt19937_64& random, GeneratedTree& tree) {
    PackBuilder& builder = tree.builder;
    tree.nodes.push_back({builder.Root(), 0, true, ""});
    static const uint64_t kMostNodes = FromEnvironment("TROVEMEND_FIELD_DAMAGE_NODES", 40);
    const size_t count = 6 + random() % std::max<uint64_t>(kMostNodes, 1);
    for (size_t i = 0; i < count; ++i) {
        std::vector<size_t> directories;
        for (size_t d = 0; d < tree.nodes.size(); ++d) {
            if (tree.nodes[d].directory) directories.push_back(d);
        }
        Node node;
        node.parent = directories[random() % directories.size()];
        node.directory = random() % 100 < 25;
        std::u16string name;
        const size_t letters = 1 + random() % 6;
        for (size_t l = 0; l < letters; ++l) {
            const char16_t base = random() % 4 == 0 ? u'A' : u'a';
            name.push_back(static_cast<char16_t>(base + random() % 26));
        }
        name += u"_" + storage::WideToUtf16(std::to_wstring(i));
        const ChunkId parent = tree.nodes[node.parent].id;
        if (node.directory) {
            node.id = builder.Dir(parent, name);
        } else {
            node.data = std::string(random() % 700, '\0');
            for (char& c : node.data) c = static_cast<char>(random());
            node.id = builder.File(parent, name, node.data);
        }
        tree.nodes.push_back(node);
    }
    // A directory left without children would be dropped by any repair: give it a file.
    for (size_t d = 0; d < tree.nodes.size(); ++d) {
        if (!tree.nodes[d].directory || d == 0) continue;
        bool hasChild = false;
        for (size_t c = 1; c < tree.nodes.size(); ++c) hasChild |= tree.nodes[c].parent == d;
        if (hasChild) continue;
        Node file{0, d, false, "filler"};
        file.id = builder.File(tree.nodes[d].id, u"filler", file.data);
        tree.nodes.push_back(file);
    }
    const size_t freeCount = random() % 5;
    for (size_t i = 0; i < freeCount; ++i)
        tree.frees.push_back(builder.Free(static_cast<uint32_t>(16 + random() % 400)));
    std::vector<ChunkId> order;
    for (const Node& node : tree.nodes) order.push_back(node.id);
    for (ChunkId id : tree.frees) order.push_back(id);
    std::shuffle(order.begin(), order.end(), random);
    builder.Order(order);
    tree.image = builder.Build();
}

// A random bit of the bytes [at, at + size).
uint64_t FlipBit(std::mt19937_64& random, Bytes& image, uint64_t at, uint64_t size) {
    const uint64_t byte = at + random() % size;
    image[byte] ^= static_cast<uint8_t>(1u << (random() % 8));
    return byte;
}

// Damages the image once; returns the range of bytes touched, or nothing when the tree has no
// place for this kind.
std::optional<std::pair<uint64_t, uint64_t>> Apply(std::mt19937_64& random, GeneratedTree& tree,
                                                   Damage damage, Bytes& image) {
    PackBuilder& builder = tree.builder;
    std::vector<ChunkId> chunks;
    std::vector<ChunkId> directories;  // with entries
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        chunks.push_back(tree.nodes[i].id);
        if (tree.nodes[i].directory) {
            for (const Node& child : tree.nodes) {
                if (&child != &tree.nodes[i] && child.parent == i) {
                    directories.push_back(tree.nodes[i].id);
                    break;
                }
            }
        }
    }
    for (ChunkId id : tree.frees) chunks.push_back(id);
    auto pick = [&](const std::vector<ChunkId>& from) { return from[random() % from.size()]; };
    switch (damage) {
        case Damage::LengthBitSet:
        case Damage::LengthBitCleared: {
            const bool set = damage == Damage::LengthBitSet;
            for (int attempt = 0; attempt < 64; ++attempt) {
                const ChunkId chunk = pick(chunks);
                const uint64_t at = builder.OffsetOf(chunk);
                const uint32_t length = Load32At(image, at);
                const uint32_t bit = 1u << (random() % 32);
                if (((length & bit) != 0) == set) continue;
                Store32At(image, at, length ^ bit);
                return std::make_pair(at, at + 4);
            }
            return std::nullopt;
        }
        case Damage::TagBit: {
            const uint64_t at = builder.OffsetOf(pick(chunks)) + 4;
            FlipBit(random, image, at, 4);
            return std::make_pair(at, at + 4);
        }
        case Damage::TagDestroyed: {
            const uint64_t at = builder.OffsetOf(pick(chunks)) + 4;
            for (uint64_t i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(random() % 32);
            return std::make_pair(at, at + 4);
        }
        case Damage::EntryCountBit: {
            const uint64_t at = builder.OffsetOf(pick(directories)) + 12;
            FlipBit(random, image, at, 4);
            return std::make_pair(at, at + 4);
        }
        case Damage::ChildOffsetBit: {
            const uint64_t directory = builder.OffsetOf(pick(directories));
            const uint32_t nameLength = Load32At(image, directory + 8);
            const uint32_t entries = Load32At(image, directory + 12);
            const uint64_t entry =
                directory + 48 + 2ull * nameLength + 12ull * (random() % entries);
            FlipBit(random, image, entry + 4, 8);
            return std::make_pair(entry + 4, entry + 12);
        }
        case Damage::NameBit: {
            const Node& node = tree.nodes[1 + random() % (tree.nodes.size() - 1)];
            const uint64_t at = builder.OffsetOf(node.id);
            const bool directory = node.directory;
            const uint64_t name = at + (directory ? 48 : 44);
            const uint32_t units = Load32At(image, at + 8) - 1;
            if (units == 0) return std::nullopt;
            FlipBit(random, image, name, 2ull * units);
            return std::make_pair(name, name + 2ull * units);
        }
        case Damage::SectorZeroed: {
            const uint64_t sectors = image.size() / 512;
            if (sectors < 2) return std::nullopt;
            // Sector 0 holds the header, whose loss may give the pack up.
            const uint64_t at = 512 * (1 + random() % (sectors - 1));
            for (uint64_t i = at; i < at + 512; ++i) image[i] = 0;
            return std::make_pair(at, at + 512);
        }
    }
    return std::nullopt;
}

struct Tally {
    uint64_t trials = 0;
    uint64_t files = 0;
    uint64_t lost = 0;
    // Of the lost: files whose own chunk the damage hit, and files untouched themselves
    // below a directory whose chunk it hit.
    uint64_t ownHit = 0;
    uint64_t ancestorHit = 0;
    uint64_t protectedLost = 0;
    uint64_t givenUp = 0;
};

TEST(FieldDamageTest, SingleDamagesKeepEveryUntouchedFileAndNeverGiveUpAReadablePack) {
    const uint64_t trees = FromEnvironment("TROVEMEND_FIELD_DAMAGE_TREES", kDefaultTrees);
    const uint64_t firstSeed = FromEnvironment("TROVEMEND_FIELD_DAMAGE_SEED", 1);
    TempDir dir;
    const std::string path = dir.File("Content.vrac");
    std::map<Damage, Tally> tallies;
    for (uint64_t seed = firstSeed; seed < firstSeed + trees; ++seed) {
        for (const Damage damage : kDamages) {
            std::mt19937_64 random(seed * 16 + static_cast<uint64_t>(damage));
            GeneratedTree tree;
            Generate(random, tree);
            Bytes image = tree.image;
            const auto touched = Apply(random, tree, damage, image);
            if (!touched) continue;
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + NameOf(damage));
            Tally& tally = tallies[damage];
            ++tally.trials;
            auto hit = [&](ChunkId id) {
                const uint64_t begin = tree.builder.OffsetOf(id);
                const uint64_t end = begin + tree.builder.LengthOf(id);
                return touched->first < end && begin < touched->second;
            };

            WriteFile(path, image);
            RecordingProgress progress;
            bool completed = false;
            bool gaveUp = false;
            std::string error;
            try {
                pack::PackFile pack(storage::Utf8ToWide(path), false);
                FakeClock clock;
                repair::PackRepair(pack, progress, {.clock = &clock});
                completed = true;
            } catch (const File::CorruptPackFile&) {
                gaveUp = true;
            } catch (const std::exception& failure) {
                error = failure.what();
            }
            EXPECT_TRUE(error.empty()) << error << "\n" << progress.Describe();
            if (gaveUp) {
                ++tally.givenUp;
                ADD_FAILURE() << "gave the pack up with an intact header\n" << progress.Describe();
            }
            Tree files;
            if (completed) {
                const PackCheck check = CheckPackFile(path);
                EXPECT_TRUE(check.sound) << check.Describe() << progress.Describe();
                files = FilesOf(check.tree);
            }
            for (size_t i = 1; i < tree.nodes.size(); ++i) {
                const Node& node = tree.nodes[i];
                if (node.directory) continue;
                ++tally.files;
                const std::string filePath = tree.builder.PathOf(node.id);
                const auto found = files.find(filePath);
                const bool kept = found != files.end() &&
                                  found->second.hash == Sha256Hex(node.data) &&
                                  found->second.size == node.data.size();
                if (kept) continue;
                ++tally.lost;
                if (hit(node.id)) {
                    ++tally.ownHit;
                    continue;
                }
                bool untouched = true;
                for (size_t up = node.parent; untouched; up = tree.nodes[up].parent) {
                    untouched = !hit(tree.nodes[up].id);
                    if (up == 0) break;
                }
                if (!untouched) {
                    ++tally.ancestorHit;
                    continue;
                }
                ++tally.protectedLost;
                ADD_FAILURE() << "untouched file lost: " << filePath << "\n" << progress.Describe();
            }
        }
    }
    for (const Damage damage : kDamages) {
        const Tally& tally = tallies[damage];
        auto share = [&](uint64_t count) {
            return tally.files ? 100.0 * double(count) / double(tally.files) : 0.0;
        };
        std::printf(
            "field damage, %-24s %4llu packs, %5llu files, lost %5.2f%% (own chunk hit %5.2f%%, "
            "a directory above hit %5.2f%%, untouched %5.2f%%), given up %llu\n",
            NameOf(damage), static_cast<unsigned long long>(tally.trials),
            static_cast<unsigned long long>(tally.files), share(tally.lost), share(tally.ownHit),
            share(tally.ancestorHit), share(tally.protectedLost),
            static_cast<unsigned long long>(tally.givenUp));
    }
}

}  // namespace
}  // namespace fixtures
