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

#include "pack/chunk_views.h"
#include "storage/chunk_storage.h"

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
    // The header's root offset names no readable directory: nothing was walked, and problems
    // holds the one line that says why.
    bool rootMissing = false;
};

// The chunk at offset, mapped for reading only once its prefix and its own length have been
// checked against the file: a length of 0, one shorter than its prefix (or, for a free chunk,
// than the 16 bytes a free chunk is mapped by) or one reaching past the end maps nothing. A
// chunk the system cannot read is reported alike. Empty, with *why saying what is wrong
// ("its length is 0", ...), when the chunk cannot be read; never throws for what the pack holds.
storage::ChunkViewRef MapCheckedChunk(storage::ChunkStorage& storage, uint64_t offset,
                                      std::wstring* why);
// The same, parsed as a file chunk (an empty view, Chunk() false, when nothing was mapped).
pack::FileView CheckedFile(storage::ChunkStorage& storage, uint64_t offset, std::wstring* why);

// Called with the fraction done so far (0 to 1).
using ReadProgress = std::function<void(double)>;

// Walks the tree from the header's root. A root that is no directory yields no items, one
// problem and rootMissing. Without verifyHashes no file's data is read (hashRight stays true: the
// caller checks it). On failure passes on only what says the pack cannot be read at all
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
// chunk found intact is taken whole: what lies inside its data is not searched. Any bytes
// will do: the header is not read. Whole file chunks whose data does not match their hash go
// to damaged, when given (their data is searched on).
std::vector<IntactFile> FindIntactFiles(storage::ChunkStorage& storage,
                                        const ReadProgress& progress = {},
                                        std::vector<IntactFile>* damaged = nullptr);

// The user-visible form of a path ("/a/b"; "/" for the root), control characters made safe.
std::wstring DisplayPath(const std::vector<std::u16string>& path);

}  // namespace repair::inspection
