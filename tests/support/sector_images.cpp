/*
 * Mixes two byte buffers sector by sector into possible file images. ChangedSectors finds the
 * indices that differ, SectorSubsets makes choices for that many sectors, and SectorSubsetImage
 * applies one choice. Position i means the same sector in the changed list and in the choice, so
 * the two must match in length.
 */
#include "tests/support/sector_images.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "tests/support/fault_file_system.h"

namespace fixtures {

std::vector<size_t> ChangedSectors(const std::vector<uint8_t>& shadow,
                                   const std::vector<uint8_t>& written) {
    std::vector<size_t> changed;
    for (size_t at = 0; at < written.size(); at += kSectorSize) {
        // The last sector may be partial.
        const size_t count = std::min(kSectorSize, written.size() - at);
        for (size_t i = at; i < at + count; ++i) {
            // Where the file grew, newly written zeros do not count as a change.
            const uint8_t before = i < shadow.size() ? shadow[i] : 0;
            if (before != written[i]) {
                changed.push_back(at / kSectorSize);
                break;
            }
        }
    }
    return changed;
}

std::vector<uint8_t> SectorSubsetImage(const std::vector<uint8_t>& shadow,
                                       const std::vector<uint8_t>& written,
                                       const std::vector<size_t>& changed,
                                       const std::vector<bool>& onDisk) {
    // Starting from written fixes the image's length; only sectors that missed the disk are
    // reverted below.
    std::vector<uint8_t> image = written;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (onDisk[i]) continue;
        const size_t at = changed[i] * kSectorSize;
        const size_t count = std::min(kSectorSize, written.size() - at);
        for (size_t k = at; k < at + count; ++k) image[k] = k < shadow.size() ? shadow[k] : 0;
    }
    return image;
}

std::vector<std::vector<bool>> SectorSubsets(size_t changed, size_t most, uint64_t seed) {
    std::vector<std::vector<bool>> subsets;
    if (most == 0) return subsets;
    // The bound of 20 also keeps the shift in range. With 3 sectors and most 8, masks 0 to 7 are
    // all returned, mask 5 choosing sectors 0 and 2; with most 7 the sampling below runs instead.
    if (changed < 20 && (size_t{1} << changed) <= most) {
        for (uint64_t mask = 0; mask < (uint64_t{1} << changed); ++mask) {
            std::vector<bool> subset(changed);
            for (size_t i = 0; i < changed; ++i) subset[i] = ((mask >> i) & 1u) != 0;
            subsets.push_back(subset);
        }
        return subsets;
    }
    std::set<std::vector<bool>> seen;
    auto add = [&](const std::vector<bool>& subset) {
        // Drops repeats: with two sectors, sector 0 alone equals all but sector 1.
        if (subsets.size() < most && seen.insert(subset).second) subsets.push_back(subset);
    };
    add(std::vector<bool>(changed, false));
    add(std::vector<bool>(changed, true));
    for (size_t i = 0; i < changed && subsets.size() < most; ++i) {
        std::vector<bool> alone(changed, false);
        alone[i] = true;
        add(alone);
        std::vector<bool> allBut(changed, true);
        allBut[i] = false;
        add(allBut);
    }
    std::mt19937_64 random(seed);
    // Bounded tries: with few sectors, the distinct choices may run out.
    for (size_t tries = 0; subsets.size() < most && tries < 4 * most; ++tries) {
        std::vector<bool> subset(changed);
        for (size_t i = 0; i < changed; ++i) subset[i] = (random() & 1u) != 0;
        add(subset);
    }
    return subsets;
}

}  // namespace fixtures
