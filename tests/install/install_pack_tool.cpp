// Writes the damaged pack the install test hands the example launcher, and says afterwards
// whether the launcher left it sound:
//   install_pack_tool write PATH    a pack with a wrong hash, an orphan and a damaged run
//   install_pack_tool check PATH    exit 0 when sound, 1 with the problems otherwise
#include <cstdio>
#include <exception>
#include <string>

#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string command = argv[1];
    try {
        if (command == "write") {
            fixtures::PackBuilder builder;
            const auto levels = builder.Dir(builder.Root(), u"levels");
            const auto map = builder.File(levels, u"one.map", "map data");
            builder.File(levels, u"two.map", "more map data");
            builder.WrongHash(map);
            builder.File(fixtures::PackBuilder::kNoParent, u"lost", "nobody points here");
            builder.Raw("damaged bytes of no chunk");
            fixtures::WriteFile(argv[2], builder.Build());
            return 0;
        }
        if (command == "check") {
            const fixtures::PackCheck check = fixtures::CheckPackFile(argv[2]);
            if (check.sound) return 0;
            std::fprintf(stderr, "%s\n", check.Describe().c_str());
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 2;
}
