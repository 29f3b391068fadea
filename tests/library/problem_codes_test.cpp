// The problem codes a launcher reads from the C header are the problem table's own: every row
// of the table has its constant there with the same number, and the header names no code the
// table lacks, so neither can be renumbered or grow without the other.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "messages/problems.h"
#include "trovemend/trovemend.h"

namespace fixtures {
namespace {

using Code = Messages::ProblemCode;

// The hand-written list of pairs stands between the enum and the C header, and the test compares
// it with the problem table from both sides. The first loop goes from the list to the table: equal
// numbers, a row for the number, no number twice. The second goes from the table back to the list,
// through the set of numbers the first loop filled, so the order of the two loops matters. A new
// row in the table needs its constant in the header and its pair here before the test passes
// again.
TEST(ProblemCodes, TheHeaderNamesEveryCodeOfTheTableWithItsNumber) {
    // Each pair names the code twice, once as the enum value and once as the header constant, so a
    // constant set beside the wrong code shows up as two unequal numbers. The order of the pairs
    // has no effect on the checks.
    const std::vector<std::pair<Code, uint32_t>> header = {
        {Code::RepairingPackFile, TROVEMEND_PROBLEM_REPAIRING_PACK_FILE},
        {Code::ScanSpeedNote, TROVEMEND_PROBLEM_SCAN_SPEED_NOTE},
        {Code::ChunksValidDone, TROVEMEND_PROBLEM_CHUNKS_VALID_DONE},
        {Code::FreeChainDone, TROVEMEND_PROBLEM_FREE_CHAIN_DONE},
        {Code::ScanFoundEntries, TROVEMEND_PROBLEM_SCAN_FOUND_ENTRIES},
        {Code::OrphansNoneFound, TROVEMEND_PROBLEM_ORPHANS_NONE_FOUND},
        {Code::MergeDone, TROVEMEND_PROBLEM_MERGE_DONE},
        {Code::FastCompaction, TROVEMEND_PROBLEM_FAST_COMPACTION},
        {Code::FullCompaction, TROVEMEND_PROBLEM_FULL_COMPACTION},
        {Code::FullCompactionNote, TROVEMEND_PROBLEM_FULL_COMPACTION_NOTE},
        {Code::CompactionFinished, TROVEMEND_PROBLEM_COMPACTION_FINISHED},
        {Code::HashesInSync, TROVEMEND_PROBLEM_HASHES_IN_SYNC},
        {Code::FinishedRepairing, TROVEMEND_PROBLEM_FINISHED_REPAIRING},
        {Code::ChunksValidReclaimed, TROVEMEND_PROBLEM_CHUNKS_VALID_RECLAIMED},
        {Code::ChunksValidTruncating, TROVEMEND_PROBLEM_CHUNKS_VALID_TRUNCATING},
        {Code::ShortRunTakenIn, TROVEMEND_PROBLEM_SHORT_RUN_TAKEN_IN},
        {Code::ChunkLengthRepaired, TROVEMEND_PROBLEM_CHUNK_LENGTH_REPAIRED},
        {Code::ChunkTagRepaired, TROVEMEND_PROBLEM_CHUNK_TAG_REPAIRED},
        {Code::EntryCountRepaired, TROVEMEND_PROBLEM_ENTRY_COUNT_REPAIRED},
        {Code::NameLengthRepaired, TROVEMEND_PROBLEM_NAME_LENGTH_REPAIRED},
        {Code::FreeChainError, TROVEMEND_PROBLEM_FREE_CHAIN_ERROR},
        {Code::RootDirectoryAdopted, TROVEMEND_PROBLEM_ROOT_DIRECTORY_ADOPTED},
        {Code::RootDirectoryRebuilt, TROVEMEND_PROBLEM_ROOT_DIRECTORY_REBUILT},
        {Code::NameRestored, TROVEMEND_PROBLEM_NAME_RESTORED},
        {Code::RepairedDirectories, TROVEMEND_PROBLEM_REPAIRED_DIRECTORIES},
        {Code::RepairedDirectoriesRelinked, TROVEMEND_PROBLEM_REPAIRED_DIRECTORIES_RELINKED},
        {Code::OrphansFreed, TROVEMEND_PROBLEM_ORPHANS_FREED},
        {Code::OrphanedFileFreed, TROVEMEND_PROBLEM_ORPHANED_FILE_FREED},
        {Code::OrphanedDirectoryFreed, TROVEMEND_PROBLEM_ORPHANED_DIRECTORY_FREED},
        {Code::HashRepaired, TROVEMEND_PROBLEM_HASH_REPAIRED},
        {Code::HashesRepaired, TROVEMEND_PROBLEM_HASHES_REPAIRED},
        {Code::ChunkPrefixRestored, TROVEMEND_PROBLEM_CHUNK_PREFIX_RESTORED},
        {Code::DirectoryEntriesRestored, TROVEMEND_PROBLEM_DIRECTORY_ENTRIES_RESTORED},
        {Code::ParentNotDirectory, TROVEMEND_PROBLEM_PARENT_NOT_DIRECTORY},
        {Code::ChunkTooLarge, TROVEMEND_PROBLEM_CHUNK_TOO_LARGE},
        {Code::CorruptPackFile, TROVEMEND_PROBLEM_CORRUPT_PACK_FILE},
        {Code::TriedToWriteReadOnly, TROVEMEND_PROBLEM_TRIED_TO_WRITE_READ_ONLY},
        {Code::RunReclamation, TROVEMEND_PROBLEM_RUN_RECLAMATION},
        {Code::OutOfDiskSpace, TROVEMEND_PROBLEM_OUT_OF_DISK_SPACE},
        {Code::ZeroByteFileMap, TROVEMEND_PROBLEM_ZERO_BYTE_FILE_MAP},
        {Code::InvalidPackFormat, TROVEMEND_PROBLEM_INVALID_PACK_FORMAT},
        {Code::CannotMapFile, TROVEMEND_PROBLEM_CANNOT_MAP_FILE},
        {Code::FileNotFound, TROVEMEND_PROBLEM_FILE_NOT_FOUND},
        {Code::CannotWriteToDisk, TROVEMEND_PROBLEM_CANNOT_WRITE_TO_DISK},
        {Code::CompactionFailed, TROVEMEND_PROBLEM_COMPACTION_FAILED},
        {Code::CannotAllocateChunk, TROVEMEND_PROBLEM_CANNOT_ALLOCATE_CHUNK},
        {Code::CommandLineFormatIncorrect, TROVEMEND_PROBLEM_COMMAND_LINE_FORMAT_INCORRECT},
        {Code::OtherError, TROVEMEND_PROBLEM_OTHER_ERROR},
        {Code::PackNotSupported, TROVEMEND_PROBLEM_PACK_NOT_SUPPORTED},
        {Code::PackCannotBeOpened, TROVEMEND_PROBLEM_PACK_CANNOT_BE_OPENED},
    };
    // Holds the numbers seen so far. It serves twice: to catch a repeat within the list, and then
    // to answer whether a table row was named at all.
    std::set<uint32_t> named;
    // The checks are EXPECT and not ASSERT, so one bad pair doesn't hide the ones after it, and
    // the set is still filled for the loop below.
    for (const auto& [code, number] : header) {
        SCOPED_TRACE(number);
        EXPECT_EQ(static_cast<uint32_t>(code), number);
        EXPECT_NE(Messages::FindProblemRow(number), nullptr);
        // insert reports false in second when the number is already there, which is how two pairs
        // with one number are caught.
        EXPECT_TRUE(named.insert(number).second) << "named twice";
    }
    // The way back: a row added to the table alone has no number in the set, so its count is 0 and
    // the message gives the code to add.
    for (const Messages::ProblemRow& row : Messages::ProblemTable()) {
        EXPECT_EQ(named.count(static_cast<uint32_t>(row.code)), 1u)
            << "code " << static_cast<uint32_t>(row.code) << " has no constant in trovemend.h";
    }
    // Both loops would still pass if the table held two rows with one code, since each row would
    // find its number in the set. The sizes then differ: 50 pairs here against 51 rows.
    EXPECT_EQ(header.size(), Messages::ProblemTable().size());
    // The check's own number for a change without a line is no row of the table.
    EXPECT_EQ(Messages::FindProblemRow(TROVEMEND_PROBLEM_UNLINED_CHANGE), nullptr);
}

}  // namespace
}  // namespace fixtures
