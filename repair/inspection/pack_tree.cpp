/*
 * Lists what a pack holds in two independent ways: by following directory entries from the
 * header's root, and by searching the raw bytes for file chunks. Both read chunks through
 * MapCheckedChunk, which tests a chunk's length against the file before mapping it and returns the
 * reason as text when it cannot. ReadTree hands its work to a TreeReader, which collects a
 * directory's children, sorts them and then descends, turning unreadable places into problem
 * lines. FindIntactFiles needs neither header nor directories: it moves a window over the file and
 * tests each tag it meets.
 */
#include "repair/inspection/pack_tree.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace repair::inspection {

namespace {

// Deeper than any real pack; a crafted chain of directories stops here instead of
// exhausting the stack.
constexpr size_t kMaxDepth = 256;

// A child already read far enough to know its kind and name. The name is a copy, so it outlives
// the chunk view it came from.
struct Child {
    std::u16string name;
    uint64_t offset = 0;
    bool isDirectory = false;
};

// Good for one reading, since Read moves the listing out at the end. The file size is taken once,
// at construction, and the caller's progress function is held by reference, so it must outlive the
// reader.
class TreeReader {
  public:
    TreeReader(storage::ChunkStorage& storage, bool verifyHashes, const ReadProgress& progress)
        : storage_(storage),
          verifyHashes_(verifyHashes),
          progress_(progress),
          fileSize_(pack::FileSizeOf(storage)) {}

    TreeListing Read() {
        // The mapping is cut to the file's length, so a file shorter than 28 bytes is not mapped
        // past its end.
        const pack::HeaderView header(
            pack::MapRegionAt(storage_, 0, static_cast<uint32_t>(std::min<uint64_t>(fileSize_, 28)),
                              pack::Access::Read));
        // The size test stands first, so a short view is not asked for header fields it does not
        // hold.
        if (fileSize_ < pack::header_chunk::kSize || !header.IsHeader() ||
            header.Version() != pack::kPackVersion) {
            throw File::InvalidPackFormat(0);
        }
        // One path serves the whole walk: each level pushes a child's name and pops it again after
        // the call.
        std::vector<std::u16string> path;
        Walk(header.RootOffset(), path, 0);
        return std::move(listing_);
    }

  private:
    // For a bad entry the path is that of the directory holding it, as the child's own name could
    // not be read.
    void Problem(const std::vector<std::u16string>& path, const std::wstring& what) {
        listing_.problems.push_back(DisplayPath(path) + L": " + what);
    }

    void Walk(uint64_t offset, std::vector<std::u16string>& path, size_t depth) {
        // The root has depth 0, so a directory 256 names down is still read and one 257 down is
        // not. Testing this before visited_ leaves a refused directory unmarked, and a shorter
        // path may still reach it.
        if (depth > kMaxDepth) {
            Problem(path, L"directories nested too deep; not read further");
            return;
        }
        // Marked before its entries are read, so an entry leading back to this directory or to one
        // above it ends here instead of recursing without end.
        if (!visited_.insert(offset).second) {
            Problem(path, fmt::format(L"the directory at {} is reached a second time", offset));
            return;
        }
        std::vector<Child> directories;
        std::vector<Child> files;
        {
            // The directory's view lives only in this block. It is gone before the recursion
            // below, so a deep tree does not hold one view per level.
            std::wstring why;
            storage::ChunkViewRef chunk = MapCheckedChunk(storage_, offset, &why);
            const pack::DirectoryView directory =
                chunk ? pack::DirectoryView(std::move(chunk)) : pack::DirectoryView();
            if (!directory.Chunk() || !directory.IsDirectory()) {
                // An empty reason means the chunk was mapped but is no directory; otherwise
                // MapCheckedChunk has already said what was wrong.
                if (why.empty()) why = L"it holds no whole directory";
                // Every descent pushes a name, even an empty one, so an empty path can only mean
                // the root.
                if (path.empty()) {
                    listing_.problems.push_back(fmt::format(
                        L"no directory at {}, where the header puts the root: {}", offset, why));
                    listing_.rootMissing = true;
                } else {
                    Problem(path, fmt::format(L"no directory at {}: {}", offset, why));
                }
                return;
            }
            if (!path.empty()) {
                listing_.items.push_back(
                    TreeItem{path, true, offset, directory.EntryCount(), true});
            }
            for (uint32_t i = 0; i < directory.EntryCount(); ++i) {
                ReadEntry(path, directory.EntryOffset(i), directories, files);
            }
        }
        // Names compare by UTF-16 unit. The sort is not stable, so children with equal names may
        // come out in either order.
        auto byName = [](const Child& a, const Child& b) { return a.name < b.name; };
        std::sort(directories.begin(), directories.end(), byName);
        std::sort(files.begin(), files.end(), byName);
        for (const Child& child : directories) {
            path.push_back(child.name);
            Walk(child.offset, path, depth + 1);
            path.pop_back();
        }
        for (const Child& child : files) {
            path.push_back(child.name);
            ReadFile(path, child.offset);
            path.pop_back();
        }
    }

    // Puts one entry into directories or files, or reports it. Just the name and offset are kept;
    // Walk and ReadFile map the chunk again later.
    void ReadEntry(const std::vector<std::u16string>& path, uint64_t offset,
                   std::vector<Child>& directories, std::vector<Child>& files) {
        // The lower bound keeps an entry from naming the header as a child.
        if (offset < pack::kFirstChunkOffset || offset >= fileSize_) {
            Problem(path, fmt::format(L"an entry leads to {}, outside the pack's chunks", offset));
            return;
        }
        std::wstring why;
        const storage::ChunkViewRef chunk = MapCheckedChunk(storage_, offset, &why);
        if (!chunk) {
            Problem(path, fmt::format(L"an entry leads to {}, where no whole chunk lies: {}",
                                      offset, why));
            return;
        }
        const uint32_t tag = pack::TagOf(chunk);
        if (tag == pack::kTagPdir) {
            const pack::DirectoryView directory(chunk);
            // A chunk with the right tag that does not fit falls through to the problem line at
            // the end, like one with a foreign tag.
            if (directory.Fits()) {
                directories.push_back({directory.Name(), offset, true});
                return;
            }
        } else if (tag == pack::kTagFile) {
            const pack::FileView file(chunk);
            if (file.Fits()) {
                files.push_back({file.Name(), offset, false});
                return;
            }
        }
        Problem(path,
                fmt::format(L"an entry leads to {}, which holds no file or directory", offset));
    }

    void ReadFile(const std::vector<std::u16string>& path, uint64_t offset) {
        std::wstring why;
        const pack::FileView file = CheckedFile(storage_, offset, &why);
        // ReadEntry found this chunk whole earlier, so a failure here means it changed or became
        // unreadable since.
        if (file.Chunk() && file.Fits()) {
            // Without verifyHashes_ the test stops at its first half, and the content is not
            // hashed.
            const bool right = !verifyHashes_ || file.ContentHash() == file.StoredHash();
            listing_.items.push_back(TreeItem{path, false, offset, file.DataSize(), right});
        } else {
            Problem(path, fmt::format(L"the file at {} can no longer be read{}", offset,
                                      why.empty() ? L"" : L": " + why));
        }
        // The fraction is the file's place in the pack, not a share of files done. Files come in
        // name order, so it can fall: offsets 750 and then 250 in a pack of 1000 bytes give 0.75
        // and then 0.25.
        if (progress_ && fileSize_ != 0) {
            progress_(static_cast<double>(std::min(offset, fileSize_)) /
                      static_cast<double>(fileSize_));
        }
    }

    storage::ChunkStorage& storage_;
    const bool verifyHashes_;
    const ReadProgress& progress_;
    const uint64_t fileSize_;
    std::set<uint64_t> visited_;
    TreeListing listing_;
};

// How much of the pack one search view holds; consecutive views overlap by a prefix less one
// byte, so that no tag is missed at a seam.
constexpr uint32_t kSearchWindow = 4u << 20;

// The file chunk at offset when it is whole and its hash right.
// A whole file chunk at offset whose hash is wrong is described in *damaged, when given.
bool IntactFileAt(storage::ChunkStorage& storage, uint64_t offset, IntactFile* found,
                  uint64_t* length, std::vector<IntactFile>* damaged) {
    // The reason is dropped: in a search over raw bytes, a tag that starts no whole chunk is
    // expected.
    std::wstring why;
    const pack::FileView file = CheckedFile(storage, offset, &why);
    if (!file.Chunk() || !file.Fits() || pack::TagOf(file.Chunk()) != pack::kTagFile) {
        return false;
    }
    if (file.ContentHash() != file.StoredHash()) {
        if (damaged != nullptr)
            damaged->push_back(IntactFile{offset, file.Name(), file.DataSize()});
        // False here as well, so the caller goes on searching inside the damaged file's data.
        // *found and *length are set only on success.
        return false;
    }
    *found = IntactFile{offset, file.Name(), file.DataSize()};
    *length = pack::LengthOf(file.Chunk());
    return true;
}

}  // namespace

// Reads the prefix into a local copy, checks the length found there, and maps the chunk last. *why
// is written only on failure, so callers pass in an empty string.
storage::ChunkViewRef MapCheckedChunk(storage::ChunkStorage& storage, uint64_t offset,
                                      std::wstring* why) {
    const uint64_t end = pack::FileSizeOf(storage);
    // With offset >= end ruled out first, the unsigned subtraction cannot wrap.
    if (offset >= end || end - offset < pack::kPrefixSize) {
        *why = fmt::format(L"the pack ends at {}, before a chunk prefix there", end);
        return {};
    }
    uint8_t prefix[pack::kPrefixSize];
    try {
        storage.ReadRegion(pack::StorageOffset(offset), pack::kPrefixSize, prefix);
        const uint32_t length = pack::ChunkLength(prefix);
        const uint32_t tag = pack::ChunkTag(prefix);
        // The storage maps a free chunk by its first 16 bytes whatever its length says.
        const uint32_t least =
            tag == pack::kTagFree ? pack::free_chunk::kPrefixSize : pack::kPrefixSize;
        if (length < least) {
            *why = fmt::format(L"its length is {}, less than the {} bytes a chunk there holds",
                               length, least);
            return {};
        }
        // Compared with the room left rather than by adding to offset, which could overflow. With
        // the end at 1000 and offset 900, a length of 200 exceeds the 100 bytes left and is
        // refused.
        if (length > end - offset) {
            *why = fmt::format(L"its length of {} reaches past the end of the pack at {}", length,
                               end);
            return {};
        }
        return pack::MapChunkAt(storage, offset, pack::Access::Read);
    } catch (const File::RunReclamation&) {
        // The file shrank under the read: another program is writing it.
        *why = L"it lies past the end of the pack";
    } catch (const File::CannotMapFile& error) {
        *why = L"it cannot be read (" + storage::Utf8ToWide(error.what()) + L")";
    }
    return {};
}

// Checks no more than that the chunk lies whole in the file. Callers must still test Chunk() and
// Fits(), and the tag where it matters.
pack::FileView CheckedFile(storage::ChunkStorage& storage, uint64_t offset, std::wstring* why) {
    storage::ChunkViewRef chunk = MapCheckedChunk(storage, offset, why);
    return chunk ? pack::FileView(std::move(chunk)) : pack::FileView();
}

TreeListing ReadTree(storage::ChunkStorage& storage, bool verifyHashes,
                     const ReadProgress& progress) {
    // Tested before a reader exists, so an empty or very short file gives the format error before
    // anything is mapped.
    if (storage.FileSize() < static_cast<int64_t>(pack::header_chunk::kSize)) {
        throw File::InvalidPackFormat(0);
    }
    return TreeReader(storage, verifyHashes, progress).Read();
}

std::vector<IntactFile> FindIntactFiles(storage::ChunkStorage& storage,
                                        const ReadProgress& progress,
                                        std::vector<IntactFile>* damaged) {
    std::vector<IntactFile> files;
    const uint64_t end = pack::FileSizeOf(storage);
    uint64_t offset = 0;
    while (offset + pack::file_chunk::kMinimumSize <= end) {
        const auto window = static_cast<uint32_t>(std::min<uint64_t>(kSearchWindow, end - offset));
        // The last start tried in a window is window - kPrefixSize, and the next window begins one
        // byte after it. Each start is thus tried once, and no damaged file is listed twice.
        uint64_t next = offset + window - (pack::kPrefixSize - 1);
        {
            const storage::ChunkViewRef view =
                pack::MapRegionAt(storage, offset, window, pack::Access::Read);
            const uint8_t* bytes = view.data();
            // A tag sits 4 bytes into its chunk.
            for (uint32_t at = 0; at + pack::kPrefixSize <= window; ++at) {
                const void* hit = std::memchr(bytes + at + 4, 'F', window - at - 4);
                if (hit == nullptr) break;
                // Steps back from the tag to the chunk's start: an F found at byte 104 makes at
                // 100. If the tag does not match, the loop's increment resumes at 101.
                at = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - bytes) - 4;
                // The F lies too near the window's end for a whole prefix; the next window covers
                // that start.
                if (at + pack::kPrefixSize > window) break;
                if (pack::ChunkTag(bytes + at) != pack::kTagFile) continue;
                IntactFile found;
                uint64_t length = 0;
                if (IntactFileAt(storage, offset + at, &found, &length, damaged)) {
                    files.push_back(std::move(found));
                    // May lie far beyond this window, since IntactFileAt maps the chunk by itself
                    // and a file can be longer than a window.
                    next = offset + at + length;
                    break;
                }
            }
        }
        // Whatever was worked out above, the search moves on by at least one byte, so the loop
        // ends.
        if (next <= offset) next = offset + 1;
        offset = next;
        if (progress && end != 0) {
            progress(static_cast<double>(std::min(offset, end)) / static_cast<double>(end));
        }
    }
    return files;
}

// For messages only; listed items keep their names as stored.
std::wstring DisplayPath(const std::vector<std::u16string>& path) {
    if (path.empty()) return L"/";
    std::wstring text;
    for (const std::u16string& name : path) {
        text += L"/";
        text += storage::ForDisplay(storage::Utf16ToWide(name));
    }
    return text;
}

}  // namespace repair::inspection
