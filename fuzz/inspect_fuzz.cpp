// libFuzzer entry point: every input is a pack handed to the inspection's check and list.
#include <cstddef>
#include <cstdint>

#include "fuzz/inspect_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::RunInspectInput(data, size);
    return 0;
}
