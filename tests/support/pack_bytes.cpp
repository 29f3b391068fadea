/*
 * Builds pack images by appending chunks of exact byte lengths, and checks what an opened pack
 * makes of them. PackBytes returns each chunk's offset as it is added, and the free chain is
 * linked afterwards through those offsets. The DiskChain functions follow that chain in a buffer
 * or a file without using the pack's own code for it. IndexedPack joins the two: it writes an
 * image to a temporary file, opens it, and compares the chain on disk with the index in memory.
 */
#include "tests/support/pack_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "pack/format.h"
#include "pack/index_check.h"
#include "storage/text.h"
#include "tests/support/free_index_peer.h"

namespace packbytes {

namespace {

void Put32(Bytes& bytes, uint64_t at, uint32_t value) {
    // memcpy allows unaligned positions, such as the 64-bit field at 12. Nothing checks bounds, so
    // the caller must know that the field fits.
    std::memcpy(bytes.data() + at, &value, sizeof value);
}
void Put64(Bytes& bytes, uint64_t at, uint64_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}
uint32_t Get32(const Bytes& bytes, uint64_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}
uint64_t Get64(const Bytes& bytes, uint64_t at) {
    uint64_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace

PackBytes::PackBytes() {
    bytes.assign(28, 0);
    Put32(bytes, 0, 28);
    Put32(bytes, 4, pack::kTagVrac);
    Put32(bytes, 8, pack::kPackVersion);
    // The root offset is 28, right behind the header, so the directory has to be the first chunk
    // appended. At 50 bytes it has room for an empty name and no entries, and the image then ends
    // at 78.
    Put64(bytes, 12, 28);
    Put64(bytes, 20, 0);
    AddDirectory(50);
}

// The length must be at least 8 to hold the length and tag fields. The array parameter accepts
// only literals of four characters plus the terminator.
uint64_t PackBytes::AddRaw(uint32_t length, const char (&tag)[5]) {
    const uint64_t offset = bytes.size();
    bytes.resize(offset + length, 0);
    Put32(bytes, offset, length);
    Put32(bytes, offset + 4, pack::MakeTag(tag));
    return offset;
}

uint64_t PackBytes::AddFile(uint32_t length) {
    const uint64_t offset = AddRaw(length, "FILE");
    // A name length of 1 is the terminator alone, already zero from the resize.
    Put32(bytes, offset + pack::file_chunk::kNameLength, 1);
    return offset;
}

uint64_t PackBytes::AddDirectory(uint32_t length) {
    const uint64_t offset = AddRaw(length, "PDIR");
    Put32(bytes, offset + pack::directory_chunk::kNameLength, 1);
    return offset;
}

// Sets only the outgoing link; the chunk joins the chain once the header or another free chunk
// points to it.
uint64_t PackBytes::AddFree(uint32_t length, uint64_t next) {
    const uint64_t offset = AddRaw(length, "FREE");
    Put64(bytes, offset + pack::free_chunk::kNextFreeOffset, next);
    return offset;
}

void PackBytes::FillTo(uint64_t offset) {
    // Adding on the right avoids the wrap that offset - Size() would give for an offset already
    // passed. With 78 bytes present, FillTo(200) adds one 122-byte file, and the next chunk starts
    // at 200.
    if (offset < Size() + pack::file_chunk::kMinimumSize)
        throw std::logic_error("FillTo: gap too small");
    AddFile(static_cast<uint32_t>(offset - Size()));
}

// Chain({100, 140}) stores 100 in the header, 140 in the chunk at 100 and 0 in the chunk at 140. A
// repeated offset keeps its last link, so a loop has to be made with SetNext.
void PackBytes::Chain(const std::vector<uint64_t>& offsets) {
    SetFirstFree(offsets.empty() ? 0 : offsets.front());
    for (size_t i = 0; i < offsets.size(); ++i)
        SetNext(offsets[i], i + 1 < offsets.size() ? offsets[i + 1] : 0);
}

void PackBytes::SetFirstFree(uint64_t offset) { Put64(bytes, 20, offset); }
void PackBytes::SetNext(uint64_t freeChunk, uint64_t next) { Put64(bytes, freeChunk + 8, next); }
void PackBytes::Set32(uint64_t at, uint32_t value) { Put32(bytes, at, value); }
void PackBytes::Set64(uint64_t at, uint64_t value) { Put64(bytes, at, value); }

void PackBytes::WriteTo(const std::string& path) const { fixtures::WriteFile(path, bytes); }

uint64_t DiskFirstFree(const Bytes& bytes) { return bytes.size() < 28 ? 0 : Get64(bytes, 20); }

// Stops quietly at the first link it cannot follow and returns what came before, so a loop a -> b
// -> a yields a and b.
std::vector<FreeOnDisk> DiskChain(const Bytes& bytes) {
    std::vector<FreeOnDisk> chain;
    std::set<uint64_t> seen;
    for (uint64_t at = DiskFirstFree(bytes); at != 0; at = Get64(bytes, at + 8)) {
        // The first test keeps the subtraction from wrapping, and both size tests must come before
        // the reads of the 16-byte prefix.
        if (at > bytes.size() || bytes.size() - at < 16 || !seen.insert(at).second) break;
        if (Get32(bytes, at + 4) != pack::kTagFree) break;
        chain.push_back({at, Get32(bytes, at)});
    }
    return chain;
}

Bytes ReadAt(const std::string& path, uint64_t offset, uint32_t length) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes out(length);
    in.read(reinterpret_cast<char*>(out.data()), length);
    // A read that meets the end of the file returns fewer bytes, or none; callers detect this by
    // the size.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// Follows the same rules as the buffer version but reads just 16 bytes for each link, so a very
// large sparse file need not be loaded.
std::vector<FreeOnDisk> DiskChain(const std::string& path) {
    std::vector<FreeOnDisk> chain;
    std::set<uint64_t> seen;
    const Bytes header = ReadAt(path, 0, 28);
    for (uint64_t at = DiskFirstFree(header); at != 0;) {
        const Bytes prefix = ReadAt(path, at, 16);
        if (prefix.size() < 16 || !seen.insert(at).second) break;
        if (Get32(prefix, 4) != pack::kTagFree) break;
        chain.push_back({at, Get32(prefix, 0)});
        at = Get64(prefix, 8);
    }
    return chain;
}

void WriteSparse(const std::string& path, uint64_t size,
                 const std::vector<std::pair<uint64_t, Bytes>>& pieces) {
    fixtures::WriteFile(path, {});
    std::filesystem::resize_file(path, size);
    // Opening with in as well as out keeps the contents; out alone would truncate the file and
    // undo the resize.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [offset, piece] : pieces) {
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(reinterpret_cast<const char*>(piece.data()),
                  static_cast<std::streamsize>(piece.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

IndexedPack::IndexedPack(const PackBytes& bytes) : path(dir.File("Content.vrac")) {
    // The file must be complete before the pack is opened from it on the next line.
    bytes.WriteTo(path);
    pack = std::make_unique<pack::PackFile>(storage::Utf8ToWide(path), true);
}

storage::ChunkViewRef IndexedPack::Chunk(uint64_t offset) {
    return storage::ChunkViewRef(pack->Storage().MapChunk(static_cast<int64_t>(offset), true));
}

// Checks offsets and lengths on disk, then the same order in memory, then the index's own
// consistency. EXPECT does not stop at a failure, so one call can report all three.
void IndexedPack::Expect(const std::vector<FreeOnDisk>& chain) const {
    EXPECT_EQ(DiskChain(path), chain);
    std::vector<uint64_t> offsets;
    for (const auto& chunk : chain) offsets.push_back(chunk.offset);
    EXPECT_EQ(std::vector<uint64_t>(pack::FreeIndexPeer(*pack).freeChain.begin(),
                                    pack::FreeIndexPeer(*pack).freeChain.end()),
              offsets);
    // Comparing text with "" instead of testing for emptiness makes a failure print the lines that
    // were found.
    EXPECT_EQ(Joined(pack::CheckFreeIndex(*pack)), "");
}

uint64_t IndexedPack::FileSize() const { return std::filesystem::file_size(path); }

}  // namespace packbytes
