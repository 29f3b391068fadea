/*
 * Judges a pack image and walks its directory tree, either to report problems, to list files or to
 * rewrite hashes. CheckPack works in stages: ScanSequence steps over the chunks and maps their
 * offsets, CheckFreeChain follows the free links through that map, and Walk descends from the
 * root, hashing as it goes. The stages append to one problem list, and the image is sound when
 * that list stays empty. TreeOf and FixHashes run the same Walk with neither chunk map nor problem
 * list, so it passes over damage silently. Parse is the shared gate: Walk reads a chunk's name,
 * data or entries only once Parse has set ok.
 */
#include "tests/support/pack_checker.h"

#include <cstring>
#include <optional>
#include <set>

#include "pack/format.h"
#include "storage/bytes.h"
#include "storage/sha256.h"

namespace fixtures {
namespace {

// Smallest length accepted for a free chunk. Being above zero, it also keeps the loops in
// ScanSequence and IntactUpToRoot moving forward.
constexpr uint32_t kFreeMinimum = 16;

std::string Decimal(uint64_t value) { return std::to_string(value); }

// Takes the low byte first, so 0x45455246 reads "FREE". Bytes outside printable ASCII become '?',
// which keeps problem texts readable for damaged tags.
std::string TagText(uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Each half of the pair carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, written below as F0 9F 98 80. The extra ++i skips the low half,
            // which would otherwise be read again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A bounds-checked view of the image.
class Image {
  public:
    // Keeps a reference, not a copy: the bytes must outlive the Image. FixHashes therefore hands
    // it a separate copy to read from while it writes.
    explicit Image(const Bytes& bytes) : bytes_(bytes) {}
    uint64_t size() const { return bytes_.size(); }
    // Compares by subtraction because offset + width could wrap: offset 2^64 - 4 with width 8
    // would add up to 4 and seem to fit. With size 100, offset 96 and width 8, only 4 bytes
    // remain, so the answer is false.
    bool Has(uint64_t offset, uint64_t width) const {
        return offset <= size() && width <= size() - offset;
    }
    // Reads 0 when the field does not fit in the image, so a caller that must tell a stored 0 from
    // a missing field has to ask Has first.
    uint32_t U32(uint64_t offset) const {
        return Has(offset, 4) ? bytes::Load32(bytes_.data() + offset) : 0;
    }
    uint64_t U64(uint64_t offset) const {
        return Has(offset, 8) ? bytes::Load64(bytes_.data() + offset) : 0;
    }
    // Unchecked, unlike U32 and U64. Callers pass offsets taken from a Parsed whose ok is set, or
    // ones that Parse has just bounded.
    const uint8_t* At(uint64_t offset) const { return bytes_.data() + offset; }

  private:
    const Bytes& bytes_;
};

// A file or directory chunk whose fields lie inside both the chunk and the image.
struct Parsed {
    // While this is false, tag and length may already be filled in, but the other fields must not
    // be relied on.
    bool ok = false;
    uint32_t tag = 0;
    uint32_t length = 0;
    std::u16string name;
    // File.
    uint64_t dataOffset = 0;
    // Whatever the chunk holds after its name; no separate size field is read.
    uint32_t dataSize = 0;
    // Directory.
    uint32_t entryCount = 0;
    uint64_t entriesOffset = 0;
    // Set for files as well as directories: the image offset of the chunk's stored 32-byte hash.
    uint64_t hashOffset = 0;
};

// Checks run from the outside in: the 8-byte prefix, the whole chunk within the image, the fixed
// fields within the chunk, then the variable parts. Each step makes the next read valid, so the
// order matters. A chunk of another kind, a free one included, comes back with ok false.
Parsed Parse(const Image& image, uint64_t offset) {
    Parsed parsed;
    if (!image.Has(offset, 8)) return parsed;
    parsed.length = image.U32(offset);
    parsed.tag = image.U32(offset + 4);
    if (!image.Has(offset, parsed.length)) return parsed;
    uint64_t nameAt = 0;
    uint64_t nameLength = 0;
    if (parsed.tag == pack::kTagFile) {
        if (parsed.length < pack::file_chunk::kName) return parsed;
        nameLength = image.U32(offset + pack::file_chunk::kNameLength);
        nameAt = pack::file_chunk::kName;
        uint64_t fixed = nameAt + 2 * nameLength;
        // The name length counts the terminator, so even an empty name has length 1 and 0 is
        // rejected. The second test also keeps the subtraction for dataSize from going below zero.
        if (nameLength == 0 || fixed > parsed.length) return parsed;
        parsed.dataOffset = offset + fixed;
        parsed.dataSize = static_cast<uint32_t>(parsed.length - fixed);
        parsed.hashOffset = offset + pack::file_chunk::kHash;
    } else if (parsed.tag == pack::kTagPdir) {
        if (parsed.length < pack::directory_chunk::kName) return parsed;
        nameLength = image.U32(offset + pack::directory_chunk::kNameLength);
        parsed.entryCount = image.U32(offset + pack::directory_chunk::kEntryCount);
        nameAt = pack::directory_chunk::kName;
        // Computed in 64 bits so that a huge count cannot wrap: 0x40000000 entries of 12 bytes
        // would come to exactly 0 in 32 bits and pass the test below.
        uint64_t needed = nameAt + 2 * nameLength + 12 * static_cast<uint64_t>(parsed.entryCount);
        if (nameLength == 0 || needed > parsed.length) return parsed;
        parsed.entriesOffset = offset + nameAt + 2 * nameLength;
        parsed.hashOffset = offset + pack::directory_chunk::kHash;
    } else {
        return parsed;
    }
    // Leaves out the last unit, the terminator's place, whatever it holds, and stops early at a
    // zero unit. A length of 3 with the units 'a', 'b', 0 gives "ab"; a length of 1 gives an empty
    // name.
    for (uint64_t i = 0; i + 1 < nameLength; ++i) {
        char16_t unit = static_cast<char16_t>(bytes::Load16(image.At(offset + nameAt + 2 * i)));
        if (unit == 0) break;
        parsed.name += unit;
    }
    parsed.ok = true;
    return parsed;
}

// What the scan remembers of a chunk. The map's key is the chunk's offset, so loops over the map
// report in file order.
struct ChunkInfo {
    uint32_t length;
    uint32_t tag;
};

// The header and the gapless chunk sequence; stops at the first chunk it cannot step over.
std::map<uint64_t, ChunkInfo> ScanSequence(const Image& image, std::vector<std::string>& problems) {
    std::map<uint64_t, ChunkInfo> chunks;
    if (image.size() < pack::header_chunk::kSize) {
        problems.push_back("file of " + Decimal(image.size()) +
                           " bytes is shorter than the header");
        return chunks;
    }
    // Wrong header fields are reported but do not end the scan; it starts right after the fixed
    // header size, not at the length stored here.
    if (image.U32(0) != pack::header_chunk::kSize) {
        problems.push_back("header length " + Decimal(image.U32(0)) + " is not 28");
    }
    if (image.U32(4) != pack::kTagVrac) {
        problems.push_back("header tag " + TagText(image.U32(4)) + " is not VRAC");
    }
    if (image.U32(pack::header_chunk::kVersion) != pack::kPackVersion) {
        problems.push_back("header version " + Decimal(image.U32(pack::header_chunk::kVersion)) +
                           " is not 2");
    }
    uint64_t position = pack::header_chunk::kSize;
    while (position < image.size()) {
        // Too few bytes are left for a length and a tag. If the last chunk ends at 97 in a file of
        // 100 bytes, this reports 3 trailing bytes at 97.
        if (!image.Has(position, 8)) {
            problems.push_back(Decimal(image.size() - position) + " trailing bytes at " +
                               Decimal(position));
            break;
        }
        uint32_t length = image.U32(position);
        uint32_t tag = image.U32(position + 4);
        uint32_t minimum = 0;
        if (tag == pack::kTagFree) {
            minimum = kFreeMinimum;
        } else if (tag == pack::kTagFile) {
            minimum = pack::file_chunk::kMinimumSize;
        } else if (tag == pack::kTagPdir) {
            minimum = pack::directory_chunk::kMinimumSize;
        } else {
            problems.push_back("unknown tag " + TagText(tag) + " at " + Decimal(position));
            break;
        }
        // Must come before the step at the end of the loop: a length of 0 would leave position
        // where it is and the scan would never finish.
        if (length < minimum) {
            problems.push_back("chunk at " + Decimal(position) + " has length " + Decimal(length) +
                               ", below the minimum for " + TagText(tag));
            break;
        }
        if (!image.Has(position, length)) {
            problems.push_back("chunk at " + Decimal(position) + " of length " + Decimal(length) +
                               " runs past the end of the file");
            break;
        }
        if (tag != pack::kTagFree) {
            Parsed parsed = Parse(image, position);
            if (!parsed.ok) {
                problems.push_back(TagText(tag) + " chunk at " + Decimal(position) +
                                   " is shorter than its own fields");
            }
            // A directory longer than its name and entries, or a name without its terminator
            // or holding a separator, still parses and is read the same way by every reader;
            // the repair has no reason to rewrite such chunks, so they do not make a pack
            // unsound.
        }
        // A chunk that failed Parse is entered too, since its length still leads to the next one.
        // Walk parses each target again and will not enter such a chunk.
        chunks.emplace(position, ChunkInfo{length, tag});
        position += length;
    }
    return chunks;
}

// Follows the links from the header and then looks for free chunks the chain missed. A link must
// hit the exact start of a free chunk in the map. After a broken link the walk stops, so the free
// chunks it had not reached yet are reported one by one as well.
void CheckFreeChain(const Image& image, const std::map<uint64_t, ChunkInfo>& chunks,
                    std::vector<std::string>& problems) {
    std::set<uint64_t> visited;
    uint64_t link = image.U64(pack::header_chunk::kFirstFreeOffset);
    // Where the current link is stored, for the messages; 0 stands for the header.
    uint64_t from = 0;
    while (link != 0) {
        auto it = chunks.find(link);
        if (it == chunks.end() || it->second.tag != pack::kTagFree) {
            problems.push_back("free chain: link at " + Decimal(from) + " to " + Decimal(link) +
                               " is not a free chunk");
            break;
        }
        // A chunk met twice means a cycle, and without this stop the loop would not end. If the
        // chunk at 78 links to itself, the second insert of 78 fails and the link at 78 is
        // reported as looping back to 78.
        if (!visited.insert(link).second) {
            problems.push_back("free chain: link at " + Decimal(from) + " loops back to " +
                               Decimal(link));
            break;
        }
        from = link;
        link = image.U64(link + pack::free_chunk::kNextFreeOffset);
    }
    for (const auto& [offset, info] : chunks) {
        if (info.tag == pack::kTagFree && !visited.count(offset)) {
            problems.push_back("free chunk at " + Decimal(offset) + " is not on the free chain");
        }
    }
}

// Walks the tree from the root depth-first, in entry order, without recursion. Used by the
// strict check (chunks known, problems reported) and by the tolerant walk (chunks unknown).
struct Walk {
    // Callers fill these members by position in a braced list, so their order is part of the
    // interface.
    const Image& image;
    const std::map<uint64_t, ChunkInfo>* chunks;  // null: any in-bounds offset is a target
    std::vector<std::string>* problems;           // null: tolerant, no reports
    Bytes* fix;                                   // non-null: rewrite wrong hashes here
    bool recordTree = true;
    Tree tree;
    Tree intactFiles;
    // Times each offset was met as a valid target. It stops repeated descents here, and CheckPack
    // uses it afterwards to find unreachable chunks.
    std::map<uint64_t, int> reached;
    // The path of the directory on top of the stack. Grown and cut back as the walk moves, so
    // a deep tree costs no copy of its path per level.
    std::string current;

    void Report(const std::string& problem) {
        if (problems) problems->push_back(problem);
    }

    void WriteHash(uint64_t at, const uint8_t digest[32]) {
        if (fix && at + 32 <= fix->size()) std::memcpy(fix->data() + at, digest, 32);
    }

    // Keeps an explicit stack of open directories. A directory's hash is the SHA-256 of its
    // children's 32-byte digests in entry order, so a directory is settled only after its last
    // entry, when its digest goes to its parent. The digests passed up are the computed ones, not
    // the stored ones, except for an entry that leads back to a directory still open.
    void Run(uint64_t root) {
        struct Frame {
            uint64_t offset;
            Parsed chunk;
            // Length of current while this directory is on top; the path is cut back to it when a
            // child directory is finished.
            size_t pathLength;
            uint32_t next = 0;
            uint32_t previousHash = 0;
            bool unsortedReported = false;
            storage::Sha256 sha;
        };
        std::map<uint64_t, std::string> doneHashes;  // raw digest of finished directories
        std::vector<Frame> stack;
        Parsed rootChunk = Parse(image, root);
        // Returns without a report; CheckPack tests the root itself before calling.
        if (!rootChunk.ok || rootChunk.tag != pack::kTagPdir) return;
        // Counts the root as met, so an entry pointing back at it is treated as a repeat and not
        // entered.
        reached[root] = 1;
        current.clear();
        stack.push_back(Frame{root, rootChunk, 0, 0, 0, false, storage::Sha256()});
        while (!stack.empty()) {
            Frame& top = stack.back();
            // All entries are done: settle this directory's hash, then hand it to the parent. The
            // path is needed for the report and the tree, so it is cut back only after the pop.
            if (top.next >= top.chunk.entryCount) {
                uint8_t digest[32];
                top.sha.Final(digest);
                if (std::memcmp(digest, image.At(top.chunk.hashOffset), 32) != 0) {
                    Report("directory at " + Decimal(top.offset) + " (" + PathOr(current) +
                           "): stored hash is wrong");
                    WriteHash(top.chunk.hashOffset, digest);
                }
                if (recordTree) {
                    tree[PathOr(current)] =
                        TreeEntry{true, HexDigest(digest), top.chunk.entryCount};
                }
                doneHashes[top.offset] = std::string(reinterpret_cast<char*>(digest), 32);
                stack.pop_back();
                if (!stack.empty()) {
                    stack.back().sha.Update(digest, 32);
                    current.resize(stack.back().pathLength);
                }
                continue;
            }
            uint64_t entryAt = top.chunk.entriesOffset + 12 * static_cast<uint64_t>(top.next);
            uint32_t nameHash = image.U32(entryAt + pack::directory_chunk::kEntryNameHash);
            uint64_t target = image.U64(entryAt + pack::directory_chunk::kEntryOffset);
            // Equal neighbours are allowed, as different names can share a hash. Hashes 5, 9, 9, 3
            // are reported once, at the 3; the flag holds back further reports for the same
            // directory.
            if (top.next > 0 && nameHash < top.previousHash && !top.unsortedReported) {
                Report("directory at " + Decimal(top.offset) + " (" + PathOr(current) +
                       "): entries are not sorted by name hash");
                top.unsortedReported = true;
            }
            top.previousHash = nameHash;
            ++top.next;

            // With a chunk map the target must be the exact start of a known chunk. Without one,
            // any nonzero offset is tried and Parse decides.
            bool isStart = chunks ? chunks->count(target) != 0 : target != 0;
            Parsed child = isStart ? Parse(image, target) : Parsed{};
            if (!child.ok) {
                Report("directory at " + Decimal(top.offset) + " (" + PathOr(current) +
                       "): entry points at " + Decimal(target) +
                       ", which is not a file or directory chunk");
                // An entry without a usable target adds nothing to the directory's hash.
                continue;
            }
            const std::string name = ToUtf8(child.name);
            auto childPath = [&] { return current + "/" + name; };
            if (pack::EntryNameHash(child.name) != nameHash) {
                Report("directory at " + Decimal(top.offset) + ": entry for " + childPath() +
                       " has a wrong name hash");
            }
            // The count goes up even on the first visit. Since a directory is pushed only then,
            // cycles end and the walk terminates on any input.
            if (reached[target]++ > 0) {
                Report("chunk at " + Decimal(target) + " (" + childPath() +
                       ") is reached more than once");
                // Hash it as the repair would see it, but never walk into it again.
                if (child.tag == pack::kTagFile) {
                    uint8_t digest[32];
                    storage::Sha256Digest(image.At(child.dataOffset), child.dataSize, digest);
                    top.sha.Update(digest, 32);
                } else if (auto done = doneHashes.find(target); done != doneHashes.end()) {
                    top.sha.Update(done->second.data(), 32);
                } else {
                    // Met before but not finished, so the directory is still on the stack and this
                    // entry closes a cycle. Its digest cannot be known yet, and the stored hash is
                    // used in its place.
                    top.sha.Update(image.At(child.hashOffset), 32);
                }
                continue;
            }
            if (child.tag == pack::kTagFile) {
                uint8_t digest[32];
                storage::Sha256Digest(image.At(child.dataOffset), child.dataSize, digest);
                top.sha.Update(digest, 32);
                TreeEntry entry{false, HexDigest(digest), child.dataSize};
                if (recordTree) tree[childPath()] = entry;
                if (std::memcmp(digest, image.At(child.hashOffset), 32) != 0) {
                    Report("file at " + Decimal(target) + " (" + childPath() +
                           "): stored hash is wrong");
                    WriteHash(child.hashOffset, digest);
                } else if (!problems) {
                    intactFiles.emplace(childPath(), entry);
                }
                continue;
            }
            // Only children come through here, so an empty root is not reported. The empty
            // directory is still pushed, and its hash is that of no input.
            if (child.entryCount == 0) {
                Report("directory at " + Decimal(target) + " (" + childPath() + ") is empty");
            }
            // The root's path is the empty string, so its child "a" becomes "/a" with pathLength
            // 2. After "/a/b" is finished, resizing to 2 restores "/a".
            current += "/" + name;
            // Has to stay the last step of the loop body: growing the vector can move the frames
            // and leave top dangling.
            stack.push_back(Frame{target, child, current.size(), 0, 0, false, storage::Sha256()});
        }
    }

    static std::string PathOr(const std::string& path) { return path.empty() ? "/" : path; }
};

}  // namespace

std::string PackCheck::Describe() const {
    std::string text = sound ? "sound" : "not sound:";
    for (const std::string& problem : problems) text += "\n  " + problem;
    return text;
}

// Plain, case-sensitive substring search, so the wording of the reports matters to callers.
bool PackCheck::HasProblem(const std::string& fragment) const {
    for (const std::string& problem : problems) {
        if (problem.find(fragment) != std::string::npos) return true;
    }
    return false;
}

PackCheck CheckPack(const Bytes& bytes, bool withTree) {
    PackCheck result;
    Image image(bytes);
    std::map<uint64_t, ChunkInfo> chunks = ScanSequence(image, result.problems);
    // For a shorter image the scan has already reported the one problem, and there is no root or
    // free link to read.
    if (image.size() >= pack::header_chunk::kSize) {
        uint64_t root = image.U64(pack::header_chunk::kRootOffset);
        auto it = chunks.find(root);
        bool rootOk =
            it != chunks.end() && it->second.tag == pack::kTagPdir && Parse(image, root).ok;
        if (!rootOk) {
            result.problems.push_back("header rootOffset " + Decimal(root) +
                                      " does not name a directory chunk");
        }
        CheckFreeChain(image, chunks, result.problems);
        Walk walk{image, &chunks, &result.problems, nullptr, withTree, {}, {}, {}, {}};
        if (rootOk) walk.Run(root);
        // Reads the counts left by the walk, so it must follow Run. With a bad root nothing was
        // walked, and every file and directory chunk in the map is reported here.
        for (const auto& [offset, info] : chunks) {
            bool content = info.tag == pack::kTagFile || info.tag == pack::kTagPdir;
            if (content && walk.reached[offset] == 0) {
                result.problems.push_back(TagText(info.tag) + " chunk at " + Decimal(offset) +
                                          " is not reachable from the root");
            }
        }
        result.tree = std::move(walk.tree);
    }
    result.sound = result.problems.empty();
    return result;
}

PackCheck CheckPackFile(const std::string& path, bool withTree) {
    return CheckPack(ReadFile(path), withTree);
}

// Filters ScanSequence's reports by their wording, so a message changed there must be changed here
// too. The report that a chunk is shorter than its own fields matches none of the fragments and is
// let through.
bool ParsesAsChunkSequence(const Bytes& bytes, std::string* problem) {
    std::vector<std::string> problems;
    Image image(bytes);
    ScanSequence(image, problems);
    // Only framing counts here: header fields and the sequence, not the chunks' insides.
    std::vector<std::string> framing;
    for (const std::string& text : problems) {
        if (text.find("header") == 0 || text.find("trailing") != std::string::npos ||
            text.find("unknown tag") == 0 || text.find("runs past") != std::string::npos ||
            text.find("below the minimum") != std::string::npos ||
            text.find("shorter than the header") != std::string::npos) {
            framing.push_back(text);
        }
    }
    if (problem) *problem = framing.empty() ? "" : framing.front();
    return framing.empty();
}

bool IntactUpToRoot(const Bytes& bytes) {
    Image image(bytes);
    if (!image.Has(0, pack::header_chunk::kSize)) return false;
    const uint64_t root = image.U64(pack::header_chunk::kRootOffset);
    uint64_t at = pack::header_chunk::kSize;
    // Each pass moves forward: a free chunk has at least 16 bytes, and Parse accepts no chunk
    // shorter than its fixed fields. From 28, a chunk of 50 bytes leads to 78.
    while (at < root) {
        if (!image.Has(at, pack::kPrefixSize)) return false;
        const uint32_t length = image.U32(at);
        if (image.U32(at + 4) == pack::kTagFree) {
            if (length < kFreeMinimum || !image.Has(at, length)) return false;
        } else if (!Parse(image, at).ok) {
            return false;
        }
        at += length;
    }
    const Parsed parsed = Parse(image, root);
    // Equality catches a root inside a chunk, where the loop steps past it (78 against a root of
    // 60), and a root before the end of the header, where the loop never runs.
    return at == root && parsed.ok && parsed.tag == pack::kTagPdir;
}

Tree TreeOf(const Bytes& bytes) {
    Image image(bytes);
    if (image.size() < pack::header_chunk::kSize) return {};
    Walk walk{image, nullptr, nullptr, nullptr, false, {}, {}, {}, {}};
    walk.Run(image.U64(pack::header_chunk::kRootOffset));
    return walk.intactFiles;
}

Tree FilesOf(const Tree& tree) {
    Tree files;
    for (const auto& [path, entry] : tree) {
        if (!entry.directory) files.emplace(path, entry);
    }
    return files;
}

void FixHashes(Bytes& bytes) {
    Bytes copy = bytes;  // the walk reads from a stable image while it writes into bytes
    Image image(copy);
    if (image.size() < pack::header_chunk::kSize) return;
    // One pass is enough: children are finished before their parent, whose hash is built from
    // their computed digests and not from the stale ones in the copy.
    Walk walk{image, nullptr, nullptr, &bytes, false, {}, {}, {}, {}};
    walk.Run(image.U64(pack::header_chunk::kRootOffset));
}

}  // namespace fixtures
