// Says whether a pack image is sound and what tree it holds. Written independently of the
// repair code, so tests, the fuzz target and benchmarks can judge its results. Never crashes
// or hangs on arbitrary bytes: every field read is bounds-checked, walks are iterative.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/pack_builder.h"

namespace fixtures {

struct TreeEntry {
    bool directory = false;
    std::string hash;   // hex of the correct content hash (file: of its data)
    uint64_t size = 0;  // file: data bytes; directory: entries

    bool operator==(const TreeEntry&) const = default;
};
// Path ("/a/b", the root is "/") to entry.
using Tree = std::map<std::string, TreeEntry>;

struct PackCheck {
    bool sound = false;
    std::vector<std::string> problems;
    Tree tree;  // what is reachable from the root, as far as it could be walked

    // One line per problem, for test failure messages.
    std::string Describe() const;
    bool HasProblem(const std::string& fragment) const;
};

// Sound: a gapless chunk sequence from 0 to the end of the file with known tags and lengths
// that fit their kinds; a valid header whose rootOffset names a directory chunk; a free chain
// that visits every free chunk once and nothing else; every file and directory other than
// the root reachable exactly once; no empty directory but the root; entries sorted, each with
// its child's name hash; every stored file and directory hash correct.
// Without withTree the tree is left empty, which keeps a very deep tree linear to check.
PackCheck CheckPack(const Bytes& image, bool withTree = true);
PackCheck CheckPackFile(const std::string& path, bool withTree = true);

// Only the header and the gapless chunk sequence.
bool ParsesAsChunkSequence(const Bytes& image, std::string* problem = nullptr);

// Whether the chunks from the end of the header up to the root, and the root itself, are
// intact: known tags, lengths that fit their kinds and the file, landing exactly on rootOffset,
// and a root directory whose fields fit. Only damage there may make a repair give up a pack.
bool IntactUpToRoot(const Bytes& image);

// Best effort on a damaged pack: the files reachable from the root whose own bytes are
// intact (stored hash matches the data), by path. The first path that reaches a file wins,
// in depth-first entry order.
Tree TreeOf(const Bytes& image);

// The file entries of a tree.
Tree FilesOf(const Tree& tree);

// Rewrites every stored hash of the tree reachable from the root to its correct value.
void FixHashes(Bytes& image);

}  // namespace fixtures
