// One fuzz input, end to end: the bytes become a pack file on a memory-backed directory, the
// repair runs on it in both compaction modes, and every outcome is judged. A crash, a hang,
// an undocumented error, an unsound result or a second repair that changes anything aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

// Runs the input and aborts the process (after printing why) when a check fails.
void RunRepairInput(const uint8_t* data, size_t size);

// Small packs that exercise every phase: a seed corpus for the fuzzer and for the replay test.
std::vector<std::pair<std::string, std::vector<uint8_t>>> SeedPacks();

}  // namespace fuzzing
