// Reads a pack without changing it: the directory tree as its entries reach it, and every
// intact file chunk wherever it lies. Nothing here trusts a byte of the pack: an entry that
// leads outside the file, to no chunk or back into the tree is reported and passed over, and
// each file's data is checked against its stored hash.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace storage {
class ChunkStorage;
}

namespace repair::inspection {

struct TreeItem {
    // Names from the root down (the root itself has none), as the pack stores them.
    std::vector<std::u16string> path;
    bool isDirectory = false;
    uint64_t offset = 0;
    // A file's data size; a directory's entry count.
    uint64_t size = 0;
    // Files: whether the data matches the stored hash. Directories: always true.
    bool hashRight = true;
};

struct TreeListing {
    // Depth first; in each directory its subdirectories, then its files, each in name order
    // (by UTF-16 unit).
    std::vector<TreeItem> items;
    // What stopped the walk somewhere: entries that lead nowhere, directories reached twice.
    std::vector<std::wstring> problems;
};

// Called with the fraction done so far (0 to 1).
using ReadProgress = std::function<void(double)>;

// Walks the tree from the header's root. A root that is no directory yields no items and one
// problem. Without verifyHashes no file's data is read (hashRight stays true: the caller
// checks it). On failure passes on only what says the pack cannot be read at all
// (File::InvalidPackFormat when the header is no pack header).
TreeListing ReadTree(storage::ChunkStorage& storage, bool verifyHashes,
                     const ReadProgress& progress = {});

struct IntactFile {
    uint64_t offset = 0;
    std::u16string name;
    uint64_t size = 0;
};

// Every file chunk anywhere in the pack whose data matches its stored hash, found by looking
// for the file tag at every byte, so damage that breaks the chunk sequence hides none. A
// chunk found intact is taken whole: what lies inside its data is not searched.
std::vector<IntactFile> FindIntactFiles(storage::ChunkStorage& storage,
                                        const ReadProgress& progress = {});

// The user-visible form of a path ("/a/b"; "/" for the root), control characters made safe.
std::wstring DisplayPath(const std::vector<std::u16string>& path);

}  // namespace repair::inspection
