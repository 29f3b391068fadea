// A property of the inspection over damaged packs: random trees, each damaged in one to three
// places the way disks damage them (a zeroed stretch, a zeroed length, flipped bits, garbage,
// a cut end). Whatever the bytes, list and extract --salvage end with exit 0 to 2 and without
// a crash, and every file whose chunk the damage left untouched comes out with its data:
// at its path, or under unreachable/<offset>/ when no directory reaches it any more.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/inspect/inspect_commands.h"
#include "storage/text.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr size_t kPacks = 80;
#else
constexpr size_t kPacks = 200;
#endif

struct PlacedFile {
    ChunkId id;
    std::string path;  // "d0/f3", from the root
    std::string name;
    std::string data;
};

// A damaged byte range of the image: [begin, end).
struct Damage {
    uint64_t begin;
    uint64_t end;
};

int RunCommand(app::inspect::Command command, const std::string& pack,
               const std::string& destination, RecordingConsole& console) {
    app::inspect::InspectArguments arguments;
    arguments.command = command;
    arguments.pack = pack;
    arguments.destination = destination;
    arguments.salvage = true;
    return command == app::inspect::Command::List ? app::inspect::RunList(arguments, console)
                                                  : app::inspect::RunExtract(arguments, console);
}

bool HoldsData(const std::string& path, const std::string& data) {
    std::error_code error;
    if (!fs::is_regular_file(fs::u8path(path), error)) return false;
    return ReadFile(path) == Bytes(data.begin(), data.end());
}

// A file of that name and data anywhere under root: a damaged directory name moves what
// lies below it.
bool FoundUnder(const std::string& root, const std::string& name, const std::string& data) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(fs::u8path(root), error)) {
        if (entry.path().filename().u8string() != std::u8string(name.begin(), name.end())) continue;
        const std::u8string path = entry.path().u8string();
        if (HoldsData(std::string(path.begin(), path.end()), data)) return true;
    }
    return false;
}

TEST(InspectSalvageProperty, EveryUntouchedFileComesOutOfADamagedPack) {
    std::mt19937_64 random(20261230);
    auto below = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
    TempDir dir;
    const std::string pack = dir.File("p.vrac");
    size_t damages = 0, expected = 0, extracted = 0, missed = 0;
    for (size_t n = 0; n < kPacks; ++n) {
        PackBuilder b;
        std::vector<ChunkId> directories = {b.Root()};
        std::vector<std::string> directoryPaths = {""};
        std::vector<PlacedFile> files;
        const size_t nodes = 3 + below(25);
        for (size_t i = 0; i < nodes; ++i) {
            const size_t parent = below(directories.size());
            const std::string name = (below(4) == 0 ? "d" : "f") + std::to_string(i);
            const std::string path =
                directoryPaths[parent].empty() ? name : directoryPaths[parent] + "/" + name;
            if (name[0] == 'd') {
                directories.push_back(
                    b.Dir(directories[parent], storage::WideToUtf16(storage::Utf8ToWide(name))));
                directoryPaths.push_back(path);
            } else {
                std::string data(below(700), '\0');
                for (char& c : data) c = static_cast<char>(random());
                files.push_back({b.File(directories[parent],
                                        storage::WideToUtf16(storage::Utf8ToWide(name)), data),
                                 path, name, data});
            }
            if (below(5) == 0) b.Free(static_cast<uint32_t>(16 + below(200)));
        }
        Bytes image = b.Build();

        // One to three damages of the kinds a disk makes.
        std::vector<Damage> hits;
        const size_t count = 1 + below(3);
        for (size_t d = 0; d < count; ++d) {
            const uint64_t at = below(image.size());
            switch (below(5)) {
                case 0: {  // a zeroed stretch
                    const uint64_t end = std::min<uint64_t>(image.size(), at + 1 + below(512));
                    for (uint64_t i = at; i < end; ++i) image[i] = 0;
                    hits.push_back({at, end});
                    break;
                }
                case 1: {  // a chunk's length zeroed (the first chunk at or after at)
                    const uint64_t end = std::min<uint64_t>(image.size(), at + 4);
                    for (uint64_t i = at; i < end; ++i) image[i] = 0;
                    hits.push_back({at, end});
                    break;
                }
                case 2:  // a bit flipped
                    image[at] ^= static_cast<uint8_t>(1u << below(8));
                    hits.push_back({at, at + 1});
                    break;
                case 3: {  // garbage
                    const uint64_t end = std::min<uint64_t>(image.size(), at + 1 + below(64));
                    for (uint64_t i = at; i < end; ++i) image[i] = static_cast<uint8_t>(random());
                    hits.push_back({at, end});
                    break;
                }
                default:  // the end cut off
                    hits.push_back({at, image.size()});
                    Truncate(image, at);
                    break;
            }
        }
        damages += hits.size();
        WriteFile(pack, image);

        RecordingConsole listConsole;
        const int list = RunCommand(app::inspect::Command::List, pack, "", listConsole);
        EXPECT_TRUE(list >= 0 && list <= 2) << "pack " << n << ": list exit " << list;
        const std::string out = dir.File("out-" + std::to_string(n));
        RecordingConsole extractConsole;
        const int extract = RunCommand(app::inspect::Command::Extract, pack, out, extractConsole);
        EXPECT_TRUE(extract >= 0 && extract <= 2) << "pack " << n << ": extract exit " << extract;

        for (const PlacedFile& file : files) {
            const uint64_t begin = b.OffsetOf(file.id);
            const uint64_t end = begin + b.LengthOf(file.id);
            bool touched = false;
            for (const Damage& hit : hits)
                touched = touched || (hit.begin < end && begin < hit.end);
            if (touched) continue;
            ++expected;
            if (HoldsData(out + "/" + file.path, file.data) ||
                HoldsData(out + "/unreachable/" + std::to_string(begin) + "/" + file.name,
                          file.data) ||
                FoundUnder(out, file.name, file.data)) {
                ++extracted;
            } else {
                ++missed;
                ADD_FAILURE() << "pack " << n << ": /" << file.path << " at " << begin
                              << " is intact but was not extracted\n"
                              << extractConsole.Out() << extractConsole.Err();
            }
        }
        fs::remove_all(out);
    }
    std::printf(
        "salvage property: %zu packs, %zu damages, %zu files untouched, %zu extracted, "
        "%zu missed\n",
        kPacks, damages, expected, extracted, missed);
    EXPECT_EQ(missed, 0u);
}

}  // namespace
}  // namespace fixtures
