/*
 * Builds the golden packs and the output expected from repairing them. Each row is a lambda that
 * lays chunks out with a PackBuilder, usually through Tree3, damages them, calls Build, and then
 * fills a RunLines whose For call gives the printed lines. The runs that stop early write their
 * lines by hand instead. Offsets and lengths are read from the builder only after Build, and the
 * expected sizes are worked out from them. Rows share no state, since each maker starts from its
 * own builder, so a row can be made alone and repeatedly.
 */
#include "tests/e2e/golden_cases.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace fixtures {

// The empty strings are blank lines around the box. They count in a line-by-line comparison, so
// the lines of a row start after the second one.
std::vector<std::string> Banner() {
    return {"", "========================", "   Trovemend starting   ",
            "========================", ""};
}

Tree FileTree(const std::map<std::string, std::string>& files) {
    Tree tree;
    // Only files become entries: a map holding /a/b gives the single key /a/b and nothing for /a.
    // Hash and size both come from the expected data, not from a pack.
    for (const auto& [path, data] : files)
        tree[path] = TreeEntry{false, Sha256Hex(data), data.size()};
    return tree;
}

namespace {

// 16 MiB. The rows add it to sizeBefore where the run creates a pack or writes a directory anew,
// because the file has grown by one step by the time its size is printed. Compaction then trims
// the unused part, so the step is absent from sizeAfter.
constexpr uint64_t kGrowthStep = 16777216;
// Ends in a newline because it is compared as the whole error text, while the strings in
// Golden::lines stand for lines without their line ends.
const char kCorruptText[] =
    "Fatal error: Your pack file has become corrupted and cannot be repaired. Currently the only "
    "way to fix this is to delete Content.vrac and download it again by running the client.\n";

// The wording has no singular form: Repaired(1, 1) gives "Repaired 1 broken directories containing
// 1 broken entries".
std::string Repaired(int directories, int entries) {
    return "Repaired " + std::to_string(directories) + " broken directories containing " +
           std::to_string(entries) + " broken entries";
}

// The status line as the console leaves it when nothing overwrites it: text and one bar.
std::string WithBar(const std::string& text, double fraction) {
    // The bar has 50 cells. A fraction of 0.5 gives n = 25: 25 '=' signs, one '>', 24 spaces, then
    // " 50.0%" after the bracket. The cast cuts downwards, so a cell is filled only once its full
    // 2% is reached, and at 1.0 no '>' is left.
    std::string bar = " [";
    int n = static_cast<int>(fraction * 50.0);
    for (int i = 0; i < 50; ++i) bar += i < n ? '=' : i == n ? '>' : ' ';
    char percent[16];
    // The width of 4 pads values below 10 with a space, so 5% prints as " 5.0". The longest
    // regular value, "100.0", fits the buffer easily.
    std::snprintf(percent, sizeof percent, "%4.1f", fraction * 100.0);
    return text + bar + "] " + percent + "%";
}

// The small tree most cases damage: /a/b, /top, in declaration (= layout) order.
struct Tree3 {
    PackBuilder b;
    // The ids stay 0 until the matching Declare call has run, so a row must not use top before
    // DeclareTop. The exact-fit row declares a larger /top itself and keeps that id in a local
    // variable.
    ChunkId a = 0, ab = 0, top = 0;
    static constexpr const char* kTopData = "12345678";  // top is 60 bytes: fits no 100-byte hole
    std::map<std::string, std::string> Files() const {
        return {{"/a/b", "hello"}, {"/top", kTopData}};
    }
    // The directory has to come first, since its id is the parent passed for the file. In the
    // layout /a/b is therefore the last chunk of the pair, the one that stands in front of
    // whatever a row declares next.
    void DeclareA() {
        a = b.Dir(b.Root(), u"a");
        ab = b.File(a, u"b", "hello");
    }
    // Kept apart from DeclareA so that a row can put a hole, garbage or another chunk between /a/b
    // and /top. With /top behind it, a hole is not at the end of the file, where compaction would
    // simply trim it.
    void DeclareTop() { top = b.File(b.Root(), u"top", kTopData); }
};

}  // namespace

const std::map<std::string, GoldenMaker>& GoldenCases() {
    // Built once, on the first call, and kept until the program ends, so references to it stay
    // good. The map orders rows by name, not as written here. Names must be unique: a second row
    // with the same name would be dropped silently and its case would not run.
    static const std::map<std::string, GoldenMaker> cases = {
        {"missing pack is created and shrunk to header and root",
         [] {
             // The new pack is the header, a 50-byte root and a 16 MiB free tail; fast
             // compaction trims the tail, so 78 bytes remain. The new root's zero hash is fixed.
             Golden g;
             // With no file to write, image stays empty. Running without arguments makes the tool
             // use Content.vrac and wait for <ENTER> at the end, a line that For does not add.
             g.createFile = false;
             g.noArguments = true;
             RunLines run;
             run.entries = 1;
             run.sizeBefore = 28 + kGrowthStep;
             run.sizeAfter = 78;
             run.hashesRepaired = true;
             g.lines = run.For("Content.vrac");
             g.lines.push_back("Press <ENTER> to quit...");
             g.resultSize = 78;
             return g;
         }},
        {"zero-byte pack is initialised like a missing one",
         [] {
             // createFile keeps its default of true and image stays empty, which makes a file of
             // zero bytes. The expected output and the 78 bytes left are those of the row above.
             Golden g;
             g.noArguments = true;
             RunLines run;
             run.entries = 1;
             run.sizeBefore = 28 + kGrowthStep;
             run.sizeAfter = 78;
             run.hashesRepaired = true;
             g.lines = run.For("Content.vrac");
             g.lines.push_back("Press <ENTER> to quit...");
             g.resultSize = 78;
             return g;
         }},
        {"sound pack without free space is left unchanged",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             // The root counts as an entry too: root, /a, /a/b and /top make 4.
             run.entries = 4;
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             // Tells the runner that the fixture itself must pass the soundness check. Rows that
             // leave this false are held to the opposite, so a fault that did not make it into the
             // pack would be noticed.
             g.soundInput = true;
             return g;
         }},
        {"wrong stored file hash",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             // Only the stored hash is wrong and the data is as before, so the hash of /a still
             // holds and a single line is expected. Compare the next row, where the data itself
             // changes.
             t.b.WrongHash(t.ab);
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.sizeBefore = run.sizeAfter = g.image.size();
             run.hashLines = {"/a/b hash isn't in sync, repaired"};
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             return g;
         }},
        {"changed file data repairs the file and its directory",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             t.b.ChangeData(t.ab, "HELLO");
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.sizeBefore = run.sizeAfter = g.image.size();
             // The new data no longer matches the file's stored hash, and the directory's hash
             // depends on it, so both are reported, the file before its directory. No line names
             // the root.
             run.hashLines = {"/a/b hash isn't in sync, repaired",
                              "/a hash isn't in sync, repaired"};
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "HELLO"}, {"/top", Tree3::kTopData}};
             return g;
         }},
        {"100 garbage bytes between chunks are reclaimed",
         [] {
             Tree3 t;
             t.DeclareA();
             // The run is long enough to become a free chunk of its own. That chunk is on no free
             // chain yet, hence the one orphan freed. /top with its 60 bytes does not go into the
             // 100-byte hole, so the file size stays the same.
             t.b.Raw(std::string(100, '\0'));
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.chunks = "Checking all chunks are valid... reclaimed 100 bytes of corrupt space";
             run.entries = 4;
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             return g;
         }},
        {"10 garbage bytes are taken in by the file in front of them",
         [] {
             Tree3 t;
             t.DeclareA();
             // Unlike the 100 bytes of the row above, this short run does not become a free chunk.
             // It lengthens /a/b from 5 to 15 bytes of data, so there is no orphan to free and
             // both hash lines appear.
             ChunkId raw = t.b.Raw("gggggggggg");
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.chunks = "Checking all chunks are valid... reclaimed 10 bytes of corrupt space";
             run.chunkMends = {"10 damaged bytes at location " + std::to_string(t.b.OffsetOf(raw)) +
                               " taken into the file in front of them"};
             run.entries = 4;
             run.sizeBefore = run.sizeAfter = g.image.size();
             // The file holds the run as data now, and its hash check says so; /top behind the
             // run is kept.
             run.hashLines = {"/a/b hash isn't in sync, repaired",
                              "/a hash isn't in sync, repaired"};
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "hellogggggggggg"}, {"/top", Tree3::kTopData}};
             g.resultSize = g.image.size();
             return g;
         }},
        {"last chunk cut short",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             // One lost byte is enough to make /top's chunk run past the end of the file. The scan
             // then cuts the file at the start of that chunk, not at the missing byte.
             Truncate(g.image, g.image.size() - 1);
             // The builder still knows the layout from before the cut, which is why the offset of
             // /top can be asked for here.
             uint64_t cut = t.b.OffsetOf(t.top);
             RunLines run;
             run.chunks = "Checking all chunks are valid... found invalid chunk at location " +
                          std::to_string(cut) + ", truncating pack file";
             run.entries = 3;
             // The one broken directory is the root, and its one broken entry is /top. The root is
             // written anew without it, and the old root is the orphan freed below.
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = cut + kGrowthStep;
             // The new root lands where /top began. It has one entry: 50 bytes for an empty root
             // and 12 for the entry make 62.
             run.sizeAfter = cut + 62;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "hello"}};
             g.resultSize = cut + 62;
             return g;
         }},
        {"damage right before the root costs the root, which is rebuilt from its entries",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             ChunkId raw = t.b.Raw("gggggggggg");
             // Moves the garbage to the front of the layout, directly behind the header. There is
             // no file before it that could take it in, as /a/b does in the 10-byte row.
             t.b.Order({raw});
             Golden g;
             g.image = t.b.Build();
             // Nothing in front takes the run in: it and the root become one free chunk.
             const uint64_t lost = 10 + t.b.LengthOf(t.b.Root());
             RunLines run;
             run.chunks = "Checking all chunks are valid... reclaimed " + std::to_string(lost) +
                          " bytes of corrupt space";
             // The two are /a and /top; /a/b belongs to /a and is not counted. The rebuild is
             // reported by this line, so repaired stays empty and no "Repaired" line is expected.
             run.rootMends = {"rebuilt the root directory from 2 top-level entries"};
             run.entries = 4;
             // The free chunk over the run and the old root is off the chain until the orphans
             // are freed, so the rebuilt root (74 bytes) lands at the old end of the file.
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = run.sizeAfter;
             return g;
         }},
        {"damage from the first chunk to the end is fatal",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             ChunkId raw = t.b.Raw("gggggggggg");
             t.b.Order({raw});
             // With the garbage first and the tags of all four tree chunks overwritten, the scan
             // finds no chunk it knows between the header and the end of the file, so there is
             // nothing to resume from.
             for (ChunkId chunk : {t.b.Root(), t.a, t.ab, t.top}) t.b.Tag(chunk, "XXXX");
             Golden g;
             g.image = t.b.Build();
             // Written by hand because the run stops during the chunk scan, while For describes a
             // run that reaches its last line.
             g.lines = {"Repairing pack file x.vrac",
                        "Note: If checking chunks takes more than a few minutes you may need to "
                        "create a Windows Defender or anti-virus exclusion for Trovemend",
                        // The first status comes after the first one-byte step, at 29.
                        WithBar("Checking all chunks are valid...",
                                29.0 / static_cast<double>(g.image.size())),
                        ""};
             g.exitCode = 1;
             g.err = kCorruptText;
             g.untouched = true;
             return g;
         }},
        {"unsupported header version gives advice",
         [] {
             Tree3 t;
             t.DeclareA();
             // The run stops at the header, so the tree does not matter and /a with its file is
             // enough. The exit code stays 0: this is advice on the normal output, not a fatal
             // error.
             t.b.HeaderVersion(3);
             Golden g;
             g.image = t.b.Build();
             g.lines = {"x.vrac is not a supported pack file.",
                        "Please make sure your Trovemend and x.vrac are from the same version of "
                        "Tarnhold."};
             g.untouched = true;
             return g;
         }},
        {"a first chunk that is not a header gives advice, also without arguments",
         [] {
             Tree3 t;
             t.DeclareA();
             // PDIR is the tag of a directory chunk, so the first chunk has a known tag but in the
             // wrong place.
             t.b.HeaderTag("PDIR");
             Golden g;
             g.noArguments = true;
             g.image = t.b.Build();
             // The name in both lines follows the file the tool chose by itself, and the prompt
             // for <ENTER> is expected on this early way out too.
             g.lines = {"Content.vrac is not a supported pack file.",
                        "Please make sure your Trovemend and Content.vrac are from the same "
                        "version of Tarnhold.",
                        "Press <ENTER> to quit..."};
             g.untouched = true;
             return g;
         }},
        {"a file too short for a header is a fatal error",
         [] {
             Golden g;
             // Five bytes cannot hold the 28-byte header. Only a file of exactly zero bytes is
             // initialised as new; this one must be refused and left as it is.
             g.image = Bytes{1, 2, 3, 4, 5};
             // The normal output gets just one blank line after the banner, as the message itself
             // goes to the error text.
             g.lines = {""};
             g.exitCode = 1;
             g.err =
                 "Fatal error: Your pack file needs to be repaired. Please run the Trovemend.exe "
                 "repair tool to fix it.\n";
             g.untouched = true;
             return g;
         }},
        {"a pack that cannot be opened gives advice",
         [] {
             Golden g;
             // A directory under the pack's name makes opening fail without any need for locks or
             // permissions. image is not used.
             g.asDirectory = true;
             g.lines = {"Unable to open x.vrac",
                        "Please make sure that Tarnhold is not currently running and try again."};
             g.untouched = true;
             return g;
         }},
        {"free chain loop is cut",
         [] {
             Tree3 t;
             t.DeclareA();
             ChunkId f1 = t.b.Free(100);
             // Keeps the two holes apart, so that merging free chunks cannot join them into one.
             t.b.File(t.b.Root(), u"c", "c");
             ChunkId f2 = t.b.Free(100);
             t.DeclareTop();
             // The chain runs from f1 to f2 and back to f1. The faulty link is the one in f2, so
             // the error names f2's offset. Both holes were reached before the cut and stay on the
             // chain, which is why no orphans are expected.
             t.b.FreeChain({f1, f2, f1});
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.chain = "free chain error at location " + std::to_string(t.b.OffsetOf(f2)) +
                         ", cutting chain short";
             run.entries = 5;
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.files["/c"] = "c";
             g.resultSize = g.image.size();
             return g;
         }},
        {"header pointing at a file instead of a free chunk",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Free(100);
             t.DeclareTop();
             // The header's link is the first one of the chain, so the whole chain is lost. The
             // 100-byte hole is then reached by nothing and is freed as the one orphan.
             t.b.HeaderFirstFree(At(t.ab));
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             // Location 0 is the header itself, the holder of the bad link, not the file it points
             // at.
             run.chain = "free chain error at location 0, cutting chain short";
             run.entries = 4;
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             return g;
         }},
        {"empty subdirectory is dropped and the root rebuilt",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Dir(t.b.Root(), u"e");
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             // The broken directory is the root and the broken entry is the one for e. e itself is
             // not counted among the 4 entries found.
             run.repaired = Repaired(1, 1);
             // The old root and the empty directory.
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             run.orphanNames = {"freed orphaned directory e"};
             // The new root (two entries, 74 bytes) lands at the old end of the file.
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 74;
             return g;
         }},
        {"subdirectory that loses its only entry is dropped, not counted as rebuilt",
         [] {
             Tree3 t;
             t.DeclareA();
             const ChunkId e = t.b.Dir(t.b.Root(), u"e");
             // Offset 0 is the header, which is neither a file nor a directory, so this entry is
             // dropped. That leaves e empty, and it then goes the way of the empty directory in
             // the row above.
             t.b.Entry(e, Offset(0));
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             // Only the root is written anew; dropped are e's entry and the root's entry for e.
             run.repaired = Repaired(1, 2);
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             run.orphanNames = {"freed orphaned directory e"};
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 74;
             return g;
         }},
        {"orphan file is freed",
         [] {
             Tree3 t;
             t.DeclareA();
             // Having no parent, the file has no entry leading to it. It sits in front of /top, so
             // freeing it leaves a hole inside the file. The 60-byte /top does not go into those
             // 80 bytes, and the size stays the same.
             t.b.File(PackBuilder::kNoParent, u"o", std::string(32, 'o'));  // 80 bytes
             t.DeclareTop();
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.orphanNames = {"freed orphaned file o"};
             run.sizeBefore = run.sizeAfter = g.image.size();
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size();
             return g;
         }},
        {"root with an entry at a wild offset is rebuilt",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             // Offset 5 lies inside the header, where no chunk starts. The root loses this entry
             // and keeps /a and /top: 50 + 2 * 12 = 74 bytes for the new one.
             t.b.Entry(t.b.Root(), Offset(5));
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             // One directory, the root, and one entry. The orphan in the next line is the old
             // root; it is freed without a name line.
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 74;
             return g;
         }},
        {"cycle in the tree is broken",
         [] {
             Tree3 t;
             t.DeclareA();
             t.DeclareTop();
             // Following this entry would lead from the root to /a and back to the root without
             // end. Only /a is written anew, so the one orphan is the old /a, not the root.
             t.b.Entry(t.a, At(t.b.Root()));
             Golden g;
             g.image = t.b.Build();
             RunLines run;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 1 orphans";
             // /a is rebuilt with its one good entry (64 bytes) at the old end of the file.
             run.sizeBefore = g.image.size() + kGrowthStep;
             run.sizeAfter = g.image.size() + 64;
             // Unlike a new root, whose hash is fixed without a line of its own, the rebuilt /a is
             // named here.
             run.hashLines = {"/a hash isn't in sync, repaired"};
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = g.image.size() + 64;
             return g;
         }},
        {"fast compaction moves the highest chunk into an exact-fit hole",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Free(100);
             // /c separates the hole from /top and stays where it is. /top is declared last, which
             // makes it the highest chunk and the one to move.
             t.b.File(t.b.Root(), u"c", "cc");
             ChunkId top = t.b.File(t.b.Root(), u"top", std::string(48, 't'));  // 100 bytes
             Golden g;
             g.image = t.b.Build();
             // Checks the sum the row rests on: the 8-byte /top takes 60 bytes, so 52 are
             // overhead, and 52 + 48 = 100. If the chunk did not match the hole exactly, the
             // expected shrinking by 100 bytes would have no ground.
             EXPECT_EQ(t.b.LengthOf(top), 100u);
             RunLines run;
             run.entries = 5;
             run.sizeBefore = g.image.size();
             run.sizeAfter = g.image.size() - 100;
             g.lines = run.For("x.vrac");
             g.files = {{"/a/b", "hello"}, {"/c", "cc"}, {"/top", std::string(48, 't')}};
             g.resultSize = g.image.size() - 100;
             g.soundInput = true;
             return g;
         }},
        {"five trailing bytes are cut silently before a directory rebuild",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Dir(t.b.Root(), u"e");
             t.DeclareTop();
             // Five bytes are too few even for the length and tag that start a chunk. They come
             // last in the layout and are cut off without a line, so chunks keeps its default
             // text.
             t.b.Raw("12345");
             Golden g;
             g.image = t.b.Build();
             // The end after the cut. The sizes count from here because the new root must land
             // here; counting from the image size would leave the five bytes inside the pack.
             uint64_t end = g.image.size() - 5;
             RunLines run;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             run.orphanNames = {"freed orphaned directory e"};
             run.sizeBefore = end + kGrowthStep;
             run.sizeAfter = end + 74;
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = end + 74;
             return g;
         }},
        {"full compaction after five trailing bytes and a directory rebuild",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Dir(t.b.Root(), u"e");
             t.DeclareTop();
             t.b.Raw("12345");
             Golden g;
             // The same pack as in the row above, so the two rows show what full compaction adds:
             // the holes left by the old root and by e are closed as well.
             g.full = true;
             g.image = t.b.Build();
             // Needed only for sizeBefore. The final size is summed from the chunks that remain,
             // not derived from the old end.
             uint64_t end = g.image.size() - 5;
             RunLines run;
             run.full = true;
             run.entries = 4;
             run.repaired = Repaired(1, 1);
             run.orphans = "Freeing orphaned chunks... freed 2 orphans";
             run.orphanNames = {"freed orphaned directory e"};
             run.sizeBefore = end + kGrowthStep;
             // Not one free byte is left: the header, the new root (74) and the three chunks.
             run.sizeAfter = 28 + 74 + t.b.LengthOf(t.a) + t.b.LengthOf(t.ab) + t.b.LengthOf(t.top);
             run.hashesRepaired = true;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.resultSize = run.sizeAfter;
             return g;
         }},
        {"full compaction closes a hole the highest chunk does not fit",
         [] {
             Tree3 t;
             t.DeclareA();
             t.b.Free(120);
             t.b.File(t.b.Root(), u"c", "cc");
             t.DeclareTop();
             Golden g;
             g.full = true;
             g.image = t.b.Build();
             RunLines run;
             run.full = true;
             run.entries = 5;
             // No directory is rebuilt, so the file has not grown and the size before is that of
             // the image, without a growth step.
             run.sizeBefore = g.image.size();
             // The hole goes completely and the other chunks keep their lengths, so the file
             // shrinks by exactly 120 bytes.
             run.sizeAfter = g.image.size() - 120;
             g.lines = run.For("x.vrac");
             g.files = t.Files();
             g.files["/c"] = "cc";
             g.resultSize = g.image.size() - 120;
             g.soundInput = true;
             return g;
         }},
    };
    return cases;
}

}  // namespace fixtures
