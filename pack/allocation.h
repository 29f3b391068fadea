// The arithmetic of growing the pack for an allocation, kept apart from the file so that its
// limits can be checked on their own: how far the file grows and which region is mapped, or
// a refusal when the new region could not be described by a 32-bit chunk length.
#pragma once

#include <cstdint>
#include <string>

namespace pack {

struct GrowthPlan {
    bool ok = false;
    std::string refusal;        // why the request cannot be served (empty when ok)
    uint32_t growBy = 0;        // bytes added at the end of the file
    uint32_t regionLength = 0;  // trailing free bytes absorbed plus growBy
};

// Plans growing a file of fileSize bytes for a chunk of length bytes, absorbing a trailing
// free chunk of trailingFree bytes (0: none). Refuses, instead of wrapping, when the region or
// the grown file would not fit its field.
GrowthPlan PlanGrowth(uint64_t fileSize, uint32_t length, uint32_t trailingFree);

}  // namespace pack
