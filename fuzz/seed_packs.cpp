/*
 * Builds seven small named packs, one sound and the others with damage or a layout for the repair
 * to work on. Each block has a builder of its own, so nothing carries over between packs, and the
 * finished bytes are collected in the order of the blocks.
 */
#include "fuzz/repair_harness.h"
#include "tests/support/pack_builder.h"

namespace fuzzing {

using fixtures::PackBuilder;

std::vector<std::pair<std::string, std::vector<uint8_t>>> SeedPacks() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    // The name becomes a file name when the seeds are written out, so a repeated one would
    // overwrite an earlier seed.
    auto add = [&](const std::string& name, PackBuilder& builder) {
        seeds.emplace_back(name, builder.Build());
    };
    {
        PackBuilder b;
        auto a = b.Dir(b.Root(), u"a");
        b.File(a, u"b", "hello");
        b.File(b.Root(), u"readme.txt", std::string(300, 'r'));
        b.Free(100);
        add("sound_tree", b);
    }
    {
        PackBuilder b;
        b.File(b.Root(), u"x", "data");
        b.Raw(std::string(100, '\0'));
        b.File(b.Root(), u"y", "more data");
        add("garbage_between_chunks", b);
    }
    {
        PackBuilder b;
        auto f1 = b.Free(64);
        b.File(b.Root(), u"f", "0123456789");
        auto f2 = b.Free(80);
        // The chain returns to its first chunk, f1 to f2 to f1, so a walk without loop detection
        // would not end.
        b.FreeChain({f1, f2, f1});
        add("free_chain_loop", b);
    }
    {
        PackBuilder b;
        auto d = b.Dir(b.Root(), u"dir");
        auto f = b.File(d, u"file", "payload");
        b.WrongHash(f);
        b.Dir(b.Root(), u"empty");
        b.File(PackBuilder::kNoParent, u"orphan", "lost");
        add("hashes_orphan_empty_dir", b);
    }
    {
        PackBuilder b;
        auto free = b.Free(200);
        auto d = b.Dir(b.Root(), u"d");
        b.File(d, u"a", std::string(120, 'a'));
        b.File(d, u"b", std::string(60, 'b'));
        b.Free(120);
        b.Order({free, d});
        add("compaction_mix", b);
    }
    {
        PackBuilder b;
        auto d = b.Dir(b.Root(), u"loop");
        b.File(d, u"f", "x");
        // The directory gets an entry that points at itself, so a plain recursive descent would
        // never finish.
        b.Entry(d, fixtures::At(d));
        add("directory_cycle", b);
    }
    {
        PackBuilder b;
        b.File(b.Root(), u"cut", std::string(50, 'c'));
        auto bytes = b.Build();
        // The cut is made on the built bytes, which is why this seed bypasses add: the pack loses
        // its last 10 bytes.
        fixtures::Truncate(bytes, bytes.size() - 10);
        seeds.emplace_back("last_chunk_cut_short", bytes);
    }
    return seeds;
}

}  // namespace fuzzing
