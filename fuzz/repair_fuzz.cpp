// libFuzzer entry point: every input is a pack handed to the whole repair.
#include <cstddef>
#include <cstdint>

#include "fuzz/repair_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::RunRepairInput(data, size);
    return 0;
}
