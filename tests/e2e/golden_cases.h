// The golden cases of the default run: one row per fault, each a fixture pack described in a
// few lines, the lines the first run must print and what the repaired pack must hold. The
// runner (default_run_test.cpp) runs every row twice through the real binary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"

namespace fixtures {

// The banner every run starts with.
std::vector<std::string> Banner();

// The lines one pipeline run writes, with the defaults of a sound pack.
struct RunLines {
    std::string chunks = "Checking all chunks are valid... done";
    std::vector<std::string> chunkMends;  // the chunk scan's lines of its own mends
    std::string chain = "Checking free chain... done";
    uint64_t entries = 0;
    std::string repaired;                // empty: no "Repaired" line
    std::vector<std::string> rootMends;  // the root found or rebuilt
    std::string orphans = "Freeing orphaned chunks... none found";
    std::vector<std::string> orphanNames;  // the files and directories freed, by name
    uint64_t sizeBefore = 0;
    uint64_t sizeAfter = 0;
    std::vector<std::string> hashLines;  // the per-item "hash isn't in sync" lines
    bool hashesRepaired = false;
    bool full = false;  // full compaction ("--full")

    std::vector<std::string> For(const std::string& path) const {
        std::vector<std::string> lines = {
            "Repairing pack file " + path,
            "Note: If checking chunks takes more than a few minutes you may need to create a "
            "Windows Defender or anti-virus exclusion for Trovemend",
            chunks};
        lines.insert(lines.end(), chunkMends.begin(), chunkMends.end());
        lines.push_back(chain);
        lines.insert(lines.end(), rootMends.begin(), rootMends.end());
        lines.push_back("Scanning pack contents... found " + std::to_string(entries) + " entries");
        if (!repaired.empty()) lines.push_back(repaired);
        lines.push_back(orphans);
        lines.insert(lines.end(), orphanNames.begin(), orphanNames.end());
        lines.push_back("Merging free chunks... done");
        lines.push_back("Current pack file size is " + std::to_string(sizeBefore) +
                        (full ? ", performing full compaction" : ", performing fast compaction"));
        if (full) {
            lines.push_back(
                "Note: Current pack file size may temporarily grow during full compaction "
                "operation");
        }
        lines.push_back("New pack file size is " + std::to_string(sizeAfter) +
                        ", compaction finished");
        lines.insert(lines.end(), hashLines.begin(), hashLines.end());
        lines.push_back(hashesRepaired
                            ? "Checking content hashes... finished repairing hashes"
                            : "Checking content hashes... all content hashes are in sync");
        lines.push_back("Finished repairing pack file");
        return lines;
    }
};

// The tree the checker must find for these files (path -> data).
Tree FileTree(const std::map<std::string, std::string>& files);

// One row: the pack to start from, how the tool is started, and what the first run must show.
struct Golden {
    Bytes image;
    bool createFile = true;          // false: no pack file at all
    bool asDirectory = false;        // the pack path is a directory
    bool noArguments = false;        // run without arguments on Content.vrac
    bool full = false;               // run with "--full" (both runs)
    std::vector<std::string> lines;  // what follows the banner
    int exitCode = 0;
    std::string err;
    bool untouched = false;  // the file must stay as it was (and is not sound-checked)
    std::map<std::string, std::string> files;  // path -> data the repaired pack must hold
    uint64_t resultSize = 0;                   // 0: not checked
    bool soundInput = false;  // the fixture itself is sound (otherwise it must not be)
};

using GoldenMaker = std::function<Golden()>;

// Every golden row by name; a row's pack is made only when its maker is called.
const std::map<std::string, GoldenMaker>& GoldenCases();

}  // namespace fixtures
