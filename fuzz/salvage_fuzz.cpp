// libFuzzer entry point: every input is a pack handed to the inspection's list and salvage.
#include <cstddef>
#include <cstdint>

#include "fuzz/salvage_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::RunSalvageInput(data, size);
    return 0;
}
