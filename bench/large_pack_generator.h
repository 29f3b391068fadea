// Writes a large pack straight to disk, chunk by chunk, from a short description: a
// three-level tree of directories, many files with generated data, free chunks on the chain,
// and optional damage. Only directory chunks are ever held in memory, so a pack of hundreds
// of megabytes costs the generator a few megabytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "pack/format.h"
#include "storage/bytes.h"
#include "storage/sha256.h"

namespace bench {

struct PackSpec {
    uint32_t topDirectories = 20;
    uint32_t subDirectories = 15;  // under each top directory; files live in these leaves
    uint64_t files = 50000;
    uint32_t minData = 64;
    uint32_t maxData = 12000;
    uint64_t bigEvery = 0;  // every n-th file carries bigData bytes instead (0: none)
    uint32_t bigData = 0;
    uint64_t freeEvery = 100;  // a free chunk after every n-th file (0: none)
    uint32_t minFree = 64;
    uint32_t maxFree = 20000;

    // Damage. Every n-th file (0: none) ...
    uint64_t garbageEvery = 0;         // ... is followed by a run of unrecognisable bytes
    uint64_t orphanEvery = 0;          // ... is in no directory
    uint64_t wrongHashEvery = 0;       // ... stores a damaged hash
    uint64_t changedDataEvery = 0;     // ... stores data other than what its hashes were made of
    uint32_t brokenDirectories = 0;    // leaves that carry one extra entry into a file's data
    bool cutFreeChainHalfway = false;  // the middle free chunk links to a file chunk
    // A run of zero bytes this long (0: none) right after file zeroRunAfter. It is left as a
    // hole in the file, so a pack of gigabytes of zeros costs no disk.
    uint64_t zeroRunBytes = 0;
    uint64_t zeroRunAfter = 0;
};

struct PackSummary {
    uint64_t size = 0;
    uint64_t chunks = 0;
    uint64_t directories = 0;
    uint64_t files = 0;
    uint64_t freeChunks = 0;
    uint64_t garbageBytes = 0;
    uint64_t orphans = 0;
};

namespace detail {

inline uint64_t Mix(uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

inline uint32_t InRange(uint64_t seed, uint32_t low, uint32_t high) {
    return low + static_cast<uint32_t>(Mix(seed) % (static_cast<uint64_t>(high - low) + 1));
}

inline std::u16string Name(const char* prefix, uint64_t number, const char* suffix = "") {
    const std::string text = prefix + std::to_string(number) + suffix;
    return std::u16string(text.begin(), text.end());
}

inline void FillData(uint64_t file, uint32_t size, std::vector<uint8_t>& out) {
    out.resize(size);
    uint64_t state = Mix(file + 1);
    size_t at = 0;
    while (at < size) {
        state = Mix(state);
        const size_t now = std::min<size_t>(8, size - at);
        std::memcpy(out.data() + at, &state, now);
        at += now;
    }
}

inline void Digest(const uint8_t* data, size_t size, uint8_t out[pack::kHashSize]) {
    storage::Sha256 sha;
    sha.Update(data, static_cast<uint32_t>(size));
    sha.Final(out);
}

// Buffered writing of the file in order; the generator only seeks forward, over a run of
// zeros, so that the run stays a hole.
class Output {
  public:
    explicit Output(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) throw std::runtime_error("cannot create " + path);
        buffer_.reserve(kBuffer);
    }
    ~Output() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Write(const void* bytes, size_t size) {
        const auto* at = static_cast<const uint8_t*>(bytes);
        buffer_.insert(buffer_.end(), at, at + size);
        written_ += size;
        if (buffer_.size() >= kBuffer) Drain();
    }
    // Leaves size zero bytes as a hole; the next Write fills the file up to it. Seeks in steps
    // that a 32-bit long can hold.
    void Skip(uint64_t size) {
        Drain();
        written_ += size;
        while (size > 0) {
            const uint64_t step = std::min<uint64_t>(size, 1u << 30);
            if (std::fseek(file_, static_cast<long>(step), SEEK_CUR) != 0)
                throw std::runtime_error("cannot seek in the pack");
            size -= step;
        }
    }
    uint64_t Written() const { return written_; }
    void Close() {
        Drain();
        if (std::fclose(file_) != 0) throw std::runtime_error("cannot finish the pack");
        file_ = nullptr;
    }

  private:
    static constexpr size_t kBuffer = 4u << 20;
    void Drain() {
        if (!buffer_.empty() &&
            std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            throw std::runtime_error("cannot write the pack");
        }
        buffer_.clear();
    }
    std::FILE* file_;
    std::vector<uint8_t> buffer_;
    uint64_t written_ = 0;
};

}  // namespace detail

// Lays the pack out as: header, root, top directories, leaves, then the files in order with
// free chunks and garbage runs among them. Hashes are computed in a first pass over the
// generated data; the second pass writes.
inline PackSummary WriteLargePack(const std::string& path, const PackSpec& spec) {
    using detail::InRange;
    enum class Kind : uint8_t { Root, Top, Leaf, File, Free, Garbage, Zeros };
    struct Chunk {
        Kind kind;
        uint64_t index;  // directory or file number; free and garbage: a seed; zeros: length
        uint64_t offset;
        uint32_t length;
    };
    const uint64_t leaves = uint64_t{spec.topDirectories} * spec.subDirectories;
    auto fileData = [&](uint64_t i) {
        return spec.bigEvery != 0 && i % spec.bigEvery == spec.bigEvery - 1
                   ? spec.bigData
                   : InRange(i, spec.minData, spec.maxData);
    };
    auto fileName = [](uint64_t i) { return detail::Name("f", i, ".dat"); };
    auto isOrphan = [&](uint64_t i) {
        return spec.orphanEvery != 0 && i % spec.orphanEvery == spec.orphanEvery / 2;
    };
    auto every = [](uint64_t n, uint64_t i) { return n != 0 && i % n == n - 1; };

    // Leaf of each file, and the children of every directory.
    std::vector<std::vector<uint64_t>> leafFiles(leaves);
    for (uint64_t i = 0; i < spec.files; ++i) {
        if (!isOrphan(i)) leafFiles[i % leaves].push_back(i);
    }
    auto leafName = [&](uint64_t leaf) { return detail::Name("s", leaf % spec.subDirectories); };
    auto topName = [](uint64_t top) { return detail::Name("d", top); };

    // Layout.
    std::vector<Chunk> chunks;
    uint64_t offset = pack::header_chunk::kSize;
    auto place = [&](Kind kind, uint64_t index, uint64_t length) {
        if (length > UINT32_MAX) throw std::runtime_error("chunk too large");
        chunks.push_back(Chunk{kind, index, offset, static_cast<uint32_t>(length)});
        offset += length;
    };
    std::vector<uint32_t> extraEntries(leaves, 0);
    for (uint32_t b = 0; b < spec.brokenDirectories && b < leaves; ++b) {
        extraEntries[(b * 37u + 5u) % leaves] = 1;
    }
    place(Kind::Root, 0, pack::DirectoryChunkSize(u"", spec.topDirectories));
    for (uint64_t t = 0; t < spec.topDirectories; ++t) {
        place(Kind::Top, t, pack::DirectoryChunkSize(topName(t).c_str(), spec.subDirectories));
    }
    for (uint64_t l = 0; l < leaves; ++l) {
        place(Kind::Leaf, l,
              pack::DirectoryChunkSize(leafName(l).c_str(), leafFiles[l].size() + extraEntries[l]));
    }
    std::vector<uint64_t> fileOffset(spec.files);
    PackSummary summary;
    for (uint64_t i = 0; i < spec.files; ++i) {
        fileOffset[i] = offset;
        place(Kind::File, i, pack::file_chunk::kName + 2 * (fileName(i).size() + 1) + fileData(i));
        if (every(spec.freeEvery, i)) {
            place(Kind::Free, i, InRange(i ^ 0xF4EEull, spec.minFree, spec.maxFree));
        }
        // Not behind the last file: a run that reaches the end of the file only cuts it there.
        if (every(spec.garbageEvery, i) && i + 1 < spec.files) {
            const uint32_t length = InRange(i ^ 0x6A4Bull, 100, 5000);
            place(Kind::Garbage, i, length);
            summary.garbageBytes += length;
        }
        // Longer than any chunk can be, so it is no chunk of the layout's kind.
        if (spec.zeroRunBytes != 0 && i == spec.zeroRunAfter && i + 1 < spec.files) {
            chunks.push_back(Chunk{Kind::Zeros, spec.zeroRunBytes, offset, 0});
            offset += spec.zeroRunBytes;
            summary.garbageBytes += spec.zeroRunBytes;
        }
    }
    summary.size = offset;
    summary.chunks = 1 + static_cast<uint64_t>(std::count_if(
                             chunks.begin(), chunks.end(),
                             [](const Chunk& chunk) { return chunk.kind != Kind::Zeros; }));
    summary.directories = 1 + spec.topDirectories + leaves;
    summary.files = spec.files;
    for (uint64_t i = 0; i < spec.files; ++i) summary.orphans += isOrphan(i) ? 1u : 0u;

    // Hashes, bottom up; file hashes from the data as first generated.
    std::vector<uint8_t> data;
    std::vector<std::array<uint8_t, pack::kHashSize>> fileHash(spec.files);
    for (uint64_t i = 0; i < spec.files; ++i) {
        detail::FillData(i, fileData(i), data);
        detail::Digest(data.data(), data.size(), fileHash[i].data());
    }
    std::unordered_map<uint64_t, std::array<uint8_t, pack::kHashSize>> hashAt;
    for (uint64_t i = 0; i < spec.files; ++i) hashAt[fileOffset[i]] = fileHash[i];
    std::unordered_map<uint64_t, std::vector<uint8_t>> directoryBytes;
    auto buildDirectory = [&](const Chunk& chunk, const std::u16string& name,
                              const std::vector<pack::DirectoryChild>& children) {
        std::vector<uint8_t> bytes(chunk.length);
        pack::BuildDirectoryChunk(bytes.data(), name.c_str(), children);
        const pack::DirectoryLayout layout = pack::ParseDirectoryChunk(bytes.data(), chunk.length);
        storage::Sha256 sha;
        for (uint32_t e = 0; e < layout.entryCount; ++e) {
            const uint8_t* entry =
                bytes.data() + layout.entriesOffset + e * pack::directory_chunk::kEntrySize;
            const auto found =
                hashAt.find(bytes::Load64(entry + pack::directory_chunk::kEntryOffset));
            if (found != hashAt.end()) sha.Update(found->second.data(), pack::kHashSize);
        }
        std::array<uint8_t, pack::kHashSize> hash;
        sha.Final(hash.data());
        std::memcpy(bytes.data() + pack::directory_chunk::kHash, hash.data(), pack::kHashSize);
        hashAt[chunk.offset] = hash;
        directoryBytes[chunk.offset] = std::move(bytes);
    };
    const size_t leafBase = 1 + spec.topDirectories;
    for (uint64_t l = 0; l < leaves; ++l) {
        std::vector<pack::DirectoryChild> children;
        for (uint64_t i : leafFiles[l]) children.push_back({fileName(i), fileOffset[i]});
        // Points into the data of a file in another leaf: not the start of any chunk.
        if (extraEntries[l] != 0)
            children.push_back({u"broken", fileOffset[(l + 1) % spec.files] + 61});
        buildDirectory(chunks[leafBase + l], leafName(l), children);
    }
    for (uint64_t t = 0; t < spec.topDirectories; ++t) {
        std::vector<pack::DirectoryChild> children;
        for (uint64_t s = 0; s < spec.subDirectories; ++s) {
            children.push_back(
                {leafName(s), chunks[leafBase + t * spec.subDirectories + s].offset});
        }
        buildDirectory(chunks[1 + t], topName(t), children);
    }
    {
        std::vector<pack::DirectoryChild> children;
        for (uint64_t t = 0; t < spec.topDirectories; ++t)
            children.push_back({topName(t), chunks[1 + t].offset});
        buildDirectory(chunks[0], u"", children);
    }

    // The free chain in layout order, optionally cut halfway by a link into a file chunk.
    std::vector<size_t> freeChunks;
    for (size_t c = 0; c < chunks.size(); ++c) {
        if (chunks[c].kind == Kind::Free) freeChunks.push_back(c);
    }
    summary.freeChunks = freeChunks.size();
    std::unordered_map<size_t, uint64_t> nextFree;
    for (size_t f = 0; f < freeChunks.size(); ++f) {
        nextFree[freeChunks[f]] = f + 1 < freeChunks.size() ? chunks[freeChunks[f + 1]].offset : 0;
    }
    if (spec.cutFreeChainHalfway && freeChunks.size() > 2) {
        nextFree[freeChunks[freeChunks.size() / 2]] = fileOffset[0];
    }

    detail::Output out(path);
    uint8_t header[pack::header_chunk::kSize] = {};
    bytes::Store32(header, pack::header_chunk::kSize);
    bytes::Store32(header + pack::prefix::kTag, pack::kTagVrac);
    bytes::Store32(header + pack::header_chunk::kVersion, pack::kPackVersion);
    bytes::Store64(header + pack::header_chunk::kRootOffset, chunks[0].offset);
    bytes::Store64(header + pack::header_chunk::kFirstFreeOffset,
                   freeChunks.empty() ? 0 : chunks[freeChunks[0]].offset);
    out.Write(header, sizeof header);
    std::vector<uint8_t> bytes;
    for (size_t c = 0; c < chunks.size(); ++c) {
        const Chunk& chunk = chunks[c];
        switch (chunk.kind) {
            case Kind::Root:
            case Kind::Top:
            case Kind::Leaf: {
                const auto& directory = directoryBytes.at(chunk.offset);
                out.Write(directory.data(), directory.size());
                break;
            }
            case Kind::File: {
                const uint64_t i = chunk.index;
                const std::u16string name = fileName(i);
                detail::FillData(i, fileData(i), data);
                if (every(spec.changedDataEvery, i) && !data.empty()) data[data.size() / 2] ^= 0x5A;
                uint8_t fixed[pack::file_chunk::kName] = {};
                bytes::Store32(fixed, chunk.length);
                bytes::Store32(fixed + pack::prefix::kTag, pack::kTagFile);
                bytes::Store32(fixed + pack::file_chunk::kNameLength,
                               static_cast<uint32_t>(name.size() + 1));
                std::memcpy(fixed + pack::file_chunk::kHash, fileHash[i].data(), pack::kHashSize);
                if (every(spec.wrongHashEvery, i)) fixed[pack::file_chunk::kHash + 7] ^= 0xFF;
                out.Write(fixed, sizeof fixed);
                bytes.assign(2 * (name.size() + 1), 0);
                for (size_t u = 0; u < name.size(); ++u)
                    bytes::Store16(bytes.data() + 2 * u, name[u]);
                out.Write(bytes.data(), bytes.size());
                out.Write(data.data(), data.size());
                break;
            }
            case Kind::Free: {
                bytes.assign(chunk.length, 0);
                pack::WriteFreePrefix(bytes.data(), chunk.length, nextFree.at(c));
                out.Write(bytes.data(), bytes.size());
                break;
            }
            case Kind::Garbage:
                // 0xEE at every position reads as no known tag, however the scan steps.
                bytes.assign(chunk.length, 0xEE);
                out.Write(bytes.data(), bytes.size());
                break;
            case Kind::Zeros:
                out.Skip(chunk.index);
                break;
        }
    }
    if (out.Written() != summary.size) throw std::runtime_error("layout and bytes disagree");
    out.Close();
    return summary;
}

}  // namespace bench
