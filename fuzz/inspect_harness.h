// One fuzz input for the inspection tool: the bytes become a pack file, check and list run
// on it in process, and the outcome is judged. A crash, a hang, an exit code outside 0-2, a
// changed input, or a check that calls clean a pack whose tree list finds fault with aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzing {

// Runs the input and aborts the process (after printing why) when a check fails.
void RunInspectInput(const uint8_t* data, size_t size);

}  // namespace fuzzing
