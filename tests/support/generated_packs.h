// A pack from the benchmarks' deterministic generator, as an image the tests repair: the same
// description gives the same bytes on every run.
#pragma once

#include <string>

#include "bench/large_pack_generator.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fixtures {

inline Bytes GeneratedPack(const bench::PackSpec& spec) {
    TempDir dir;
    const std::string path = dir.File("generated.vrac");
    bench::WriteLargePack(path, spec);
    return ReadFile(path);
}

}  // namespace fixtures
