// One fuzz input for the inspection's reading of damaged packs: the bytes become a pack file,
// list and extract --salvage run on it in process, and the outcome is judged. A crash, a hang,
// an exit code outside 0-2, a changed input, a salvage that reads nothing of a pack the listing
// read, or one that calls something damaged or not written in a pack whose listing is clean
// aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzing {

// Runs the input and aborts the process (after printing why) when a check fails.
void RunSalvageInput(const uint8_t* data, size_t size);

}  // namespace fuzzing
