// The packs the bindings' tests and the examples' runs repair, and the judge of what the
// repair left:
//   library_pack_tool goldens                 the golden rows with a pack file, one a line
//   library_pack_tool write-golden NAME PATH  writes that row's pack; prints "full" or "fast"
//   library_pack_tool write-damaged PATH      a pack with wrong hashes, an orphan and damage
//   library_pack_tool check PATH              exit 0 when the pack is sound
//   library_pack_tool sequence PATH           exit 0 when it is a gapless chunk sequence
#include <cstdio>
#include <exception>
#include <string>

#include "tests/e2e/golden_cases.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"

namespace {

fixtures::Bytes DamagedPack() {
    fixtures::PackBuilder b;
    const auto levels = b.Dir(b.Root(), u"levels");
    for (int i = 0; i < 40; ++i) {
        const auto file = b.File(levels,
                                 u"map" + std::u16string(1, char16_t(u'a' + i % 26)) +
                                     std::u16string(1, char16_t(u'a' + i / 26)),
                                 std::string(size_t(300 + 11 * i), char('a' + i % 26)));
        if (i % 5 == 0) b.WrongHash(file);
        if (i % 9 == 0) b.Free(80);
    }
    b.File(fixtures::PackBuilder::kNoParent, u"lost", "nobody points here");
    b.Raw("damaged bytes of no chunk at all");
    return b.Build();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "goldens" && argc == 2) {
            for (const auto& [name, make] : fixtures::GoldenCases()) {
                const fixtures::Golden g = make();
                if (g.createFile && !g.asDirectory) std::printf("%s\n", name.c_str());
            }
            return 0;
        }
        if (command == "write-golden" && argc == 4) {
            const fixtures::Golden g = fixtures::GoldenCases().at(argv[2])();
            fixtures::WriteFile(argv[3], g.image);
            std::printf("%s\n", g.full ? "full" : "fast");
            return 0;
        }
        if (command == "write-damaged" && argc == 3) {
            fixtures::WriteFile(argv[2], DamagedPack());
            return 0;
        }
        if (command == "check" && argc == 3) {
            const fixtures::PackCheck check = fixtures::CheckPackFile(argv[2]);
            if (check.sound) return 0;
            std::fprintf(stderr, "%s\n", check.Describe().c_str());
            return 1;
        }
        if (command == "sequence" && argc == 3) {
            std::string problem;
            if (fixtures::ParsesAsChunkSequence(fixtures::ReadFile(argv[2]), &problem)) return 0;
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    std::fprintf(stderr,
                 "usage: library_pack_tool goldens | write-golden NAME PATH | "
                 "write-damaged PATH | check PATH | sequence PATH\n");
    return 2;
}
