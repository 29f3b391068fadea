// The problem table: every code with its number and kind written out here, so that a row
// renumbered, removed or moved to another kind fails; each problem rendered to the exact text
// the console shows; and every error of the family given its code and its own text.
#include "messages/problems.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/errors.h"
#include "storage/text.h"

namespace {

using Messages::Problem;
using Code = Messages::ProblemCode;
using Kind = Messages::ProblemKind;

// One expected row of the problem table. The first test compares it with the row at the same index
// of the real table, so the order of the rows below matters as much as their values.
struct Stable {
    Code code;
    // Kept as a literal beside the enumerator, because a number taken from the enumerator would
    // follow any renumbering and the comparison could not fail.
    uint32_t number;
    Kind kind;
};

// The interface a launcher has stored: never edit a number here, only add rows.
const Stable kStable[] = {
    {Code::RepairingPackFile, 100, Kind::Information},
    {Code::ScanSpeedNote, 101, Kind::Information},
    {Code::ChunksValidDone, 102, Kind::Information},
    {Code::FreeChainDone, 103, Kind::Information},
    {Code::ScanFoundEntries, 104, Kind::Information},
    {Code::OrphansNoneFound, 105, Kind::Information},
    {Code::MergeDone, 106, Kind::Information},
    {Code::FastCompaction, 107, Kind::Information},
    {Code::FullCompaction, 108, Kind::Information},
    {Code::FullCompactionNote, 109, Kind::Information},
    {Code::CompactionFinished, 110, Kind::Information},
    {Code::HashesInSync, 111, Kind::Information},
    {Code::FinishedRepairing, 112, Kind::Information},
    {Code::ChunksValidReclaimed, 200, Kind::Mend},
    {Code::ChunksValidTruncating, 201, Kind::Mend},
    {Code::ShortRunTakenIn, 202, Kind::Mend},
    {Code::ChunkLengthRepaired, 203, Kind::Mend},
    {Code::ChunkTagRepaired, 204, Kind::Mend},
    {Code::EntryCountRepaired, 205, Kind::Mend},
    {Code::NameLengthRepaired, 206, Kind::Mend},
    {Code::FreeChainError, 207, Kind::Mend},
    {Code::RootDirectoryAdopted, 208, Kind::Mend},
    {Code::RootDirectoryRebuilt, 209, Kind::Mend},
    {Code::NameRestored, 210, Kind::Mend},
    {Code::RepairedDirectories, 211, Kind::Mend},
    {Code::RepairedDirectoriesRelinked, 212, Kind::Mend},
    {Code::OrphansFreed, 213, Kind::Mend},
    {Code::OrphanedFileFreed, 214, Kind::Mend},
    {Code::OrphanedDirectoryFreed, 215, Kind::Mend},
    {Code::HashRepaired, 216, Kind::Mend},
    {Code::HashesRepaired, 217, Kind::Mend},
    {Code::ChunkPrefixRestored, 218, Kind::Mend},
    {Code::DirectoryEntriesRestored, 219, Kind::Mend},
    {Code::ParentNotDirectory, 300, Kind::Fatal},
    {Code::ChunkTooLarge, 301, Kind::Fatal},
    {Code::CorruptPackFile, 400, Kind::Fatal},
    {Code::TriedToWriteReadOnly, 401, Kind::Fatal},
    {Code::RunReclamation, 402, Kind::Fatal},
    {Code::OutOfDiskSpace, 403, Kind::Fatal},
    {Code::ZeroByteFileMap, 404, Kind::Fatal},
    {Code::InvalidPackFormat, 405, Kind::Fatal},
    {Code::CannotMapFile, 406, Kind::Fatal},
    {Code::FileNotFound, 407, Kind::Fatal},
    {Code::CannotWriteToDisk, 408, Kind::Fatal},
    {Code::CompactionFailed, 409, Kind::Fatal},
    {Code::CannotAllocateChunk, 410, Kind::Fatal},
    {Code::CommandLineFormatIncorrect, 411, Kind::Fatal},
    {Code::OtherError, 412, Kind::Fatal},
    {Code::PackNotSupported, 500, Kind::Fatal},
    {Code::PackCannotBeOpened, 501, Kind::Fatal},
};

// Walks the expected rows and the real table by one index, so a row that is swapped, renumbered or
// given another kind fails at its own position, with its number in the trace.
TEST(ProblemTableTest, EveryCodeKeepsItsNumberAndKind) {
    // The pointer comparison further down needs what is returned here to refer to the same rows
    // the lookup searches. A table that copied its rows would fail there even with equal contents.
    const auto table = Messages::ProblemTable();
    // An assertion and not an expectation: the loop runs to the table's size and indexes the
    // expected rows with it, so a longer table would read past their end.
    ASSERT_EQ(table.size(), std::size(kStable)) << "a row was added or removed: list it above";
    std::set<uint32_t> numbers;
    for (size_t i = 0; i < table.size(); ++i) {
        const Stable& stable = kStable[i];
        SCOPED_TRACE(stable.number);
        // Pins the enumerator's value, while the next check pins the place of the row. Both are
        // needed, since a table could be in order and still carry changed enumerators.
        EXPECT_EQ(static_cast<uint32_t>(stable.code), stable.number);
        EXPECT_EQ(static_cast<uint32_t>(table[i].code), stable.number) << "rows in code order";
        EXPECT_EQ(table[i].kind, stable.kind);
        // The second member of the pair that insert returns is false when the number is already in
        // the set, which also catches a row pasted twice into the expected list.
        EXPECT_TRUE(numbers.insert(stable.number).second) << "a number used twice";
        // Compares addresses, so the lookup has to hand back this very row and not another one
        // with the same contents.
        ASSERT_EQ(Messages::FindProblemRow(stable.number), &table[i]);
        // A problem built from its code alone must already carry the row's kind. The later tests
        // build problems that way and never set a kind.
        EXPECT_EQ(Problem(stable.code).kind, stable.kind);
    }
    // 0 lies below the first number, 100, and 199 in the gap between 112 and 200. A lookup that
    // settled for the nearest row would return something for 199 instead of null.
    EXPECT_EQ(Messages::FindProblemRow(0), nullptr);
    EXPECT_EQ(Messages::FindProblemRow(199), nullptr);
}

// A row's fields fill its placeholders one for one: a field too few would throw from {fmt},
// one too many would be silently dropped.
TEST(ProblemTableTest, EachRowNamesAFieldPerPlaceholder) {
    for (const Messages::ProblemRow& row : Messages::ProblemTable()) {
        SCOPED_TRACE(static_cast<uint32_t>(row.code));
        // The message is dereferenced below, so a row without one has to end the test here.
        ASSERT_NE(row.message, nullptr);
        size_t fields = 0;
        // Counts the fields in front of the first None. The bound is tested first, so a row that
        // uses its whole array ends the loop without reading past it.
        while (fields < std::size(row.fields) && row.fields[fields] != Messages::ProblemField::None)
            ++fields;
        // Everything behind the first None must be None too. In a row holding a field, None and
        // another field, the count stops at 1 and the entry at index 2 is reported here, where
        // comparing counts alone could miss it.
        for (size_t i = fields; i < std::size(row.fields); ++i) {
            EXPECT_EQ(row.fields[i], Messages::ProblemField::None) << "a gap in the fields";
        }
        // The text before any filling in, so its placeholders can still be counted.
        const std::wstring text = row.message->DefaultText();
        size_t holes = 0;
        // Each opening brace counts as one placeholder, and the search resumes one character
        // behind the last hit, so a text with {0} and {1} gives 2. An escaped brace, written {{,
        // would count as two, so a row that needs a literal brace needs another way of counting
        // here.
        for (size_t at = text.find(L'{'); at != std::wstring::npos; at = text.find(L'{', at + 1))
            ++holes;
        // The advice names the pack twice through one field.
        if (row.code == Code::PackNotSupported) holes = 1;
        EXPECT_EQ(holes, fields) << storage::WideToUtf8(text);
        // Only a mend says whether it names one place.
        EXPECT_TRUE(!row.namesOnePlace || row.kind == Kind::Mend);
    }
}

// Each problem as the pipeline hands it over, and the text the console has always shown for
// it: the goldens hold the same byte for byte through whole runs.
TEST(ProblemTableTest, EachProblemRendersTheConsoleTextOfToday) {
    // Pairs a filled-in problem with its literal text. Some values sit at the edges: 5368709120
    // does not fit in 32 bits and 4294967295 is the largest that does, so a narrowed length would
    // show up in the text. OrphanedFileFreed is given an offset its text does not show, so a field
    // the row does not name must leave the text alone. Codes 400 to 412 are not listed here; their
    // texts are compared with the errors' own in ProblemOfErrorTest.
    const struct {
        Problem problem;
        const wchar_t* text;
    } cases[] = {
        {Problem(Code::RepairingPackFile).WithPath(L"C:\\Games\\Content.vrac"),
         L"Repairing pack file C:\\Games\\Content.vrac"},
        {Problem(Code::ScanSpeedNote),
         L"Note: If checking chunks takes more than a few minutes you may need to create a "
         L"Windows Defender or anti-virus exclusion for Trovemend"},
        {Problem(Code::ChunksValidDone), L"Checking all chunks are valid... done"},
        {Problem(Code::FreeChainDone), L"Checking free chain... done"},
        {Problem(Code::ScanFoundEntries).WithCount(12),
         L"Scanning pack contents... found 12 entries"},
        {Problem(Code::OrphansNoneFound), L"Freeing orphaned chunks... none found"},
        {Problem(Code::MergeDone), L"Merging free chunks... done"},
        {Problem(Code::FastCompaction).WithLength(5368709120u),
         L"Current pack file size is 5368709120, performing fast compaction"},
        {Problem(Code::FullCompaction).WithLength(300),
         L"Current pack file size is 300, performing full compaction"},
        {Problem(Code::FullCompactionNote),
         L"Note: Current pack file size may temporarily grow during full compaction operation"},
        {Problem(Code::CompactionFinished).WithLength(200),
         L"New pack file size is 200, compaction finished"},
        {Problem(Code::HashesInSync), L"Checking content hashes... all content hashes are in sync"},
        {Problem(Code::FinishedRepairing), L"Finished repairing pack file"},
        {Problem(Code::ChunksValidReclaimed).WithLength(100),
         L"Checking all chunks are valid... reclaimed 100 bytes of corrupt space"},
        {Problem(Code::ChunksValidTruncating).WithOffset(90),
         L"Checking all chunks are valid... found invalid chunk at location 90, truncating pack "
         L"file"},
        {Problem(Code::ShortRunTakenIn).WithLength(3).WithOffset(120),
         L"3 damaged bytes at location 120 taken into the file in front of them"},
        {Problem(Code::ChunkLengthRepaired).WithOffset(64).WithLength(90).WithPrevious(2138),
         L"length of the chunk at location 64 repaired (90 bytes, not 2138)"},
        {Problem(Code::ChunkTagRepaired).WithOffset(64),
         L"tag of the chunk at location 64 repaired"},
        {Problem(Code::EntryCountRepaired).WithOffset(64).WithCount(2).WithPrevious(6),
         L"entry count of the directory at location 64 repaired (2, not 6)"},
        {Problem(Code::NameLengthRepaired).WithOffset(64).WithLength(1).WithPrevious(9),
         L"name length of the directory at location 64 repaired (1, not 9)"},
        {Problem(Code::FreeChainError).WithOffset(0),
         L"free chain error at location 0, cutting chain short"},
        {Problem(Code::RootDirectoryAdopted).WithOffset(300),
         L"root directory found at location 300, header repaired"},
        {Problem(Code::RootDirectoryRebuilt).WithCount(4),
         L"rebuilt the root directory from 4 top-level entries"},
        {Problem(Code::NameRestored).WithPath(L"/maps/n\u00f6rd"),
         L"/maps/n\u00f6rd had a damaged name, restored from its directory's entry"},
        {Problem(Code::RepairedDirectories).WithCount(1).WithEntries(2),
         L"Repaired 1 broken directories containing 2 broken entries"},
        {Problem(Code::RepairedDirectoriesRelinked).WithCount(3).WithEntries(5).WithRelinked(4),
         L"Repaired 3 broken directories containing 5 broken entries, 4 of them pointed again at "
         L"their chunk"},
        {Problem(Code::OrphansFreed).WithCount(3), L"Freeing orphaned chunks... freed 3 orphans"},
        {Problem(Code::OrphanedFileFreed).WithPath(L"Maps").WithOffset(64),
         L"freed orphaned file Maps"},
        {Problem(Code::OrphanedDirectoryFreed).WithPath(L"\U0001F600"),
         L"freed orphaned directory \U0001F600"},
        {Problem(Code::HashRepaired).WithPath(L"/a/b"), L"/a/b hash isn't in sync, repaired"},
        {Problem(Code::HashesRepaired), L"Checking content hashes... finished repairing hashes"},
        {Problem(Code::ChunkPrefixRestored).WithOffset(120),
         L"start of the chunk at location 120 restored from its name, its contents and the entry "
         L"naming it"},
        {Problem(Code::DirectoryEntriesRestored).WithOffset(120).WithCount(2),
         L"lost entries of the directory at location 120 found again, proven by its hash: 2"},
        {Problem(Code::ParentNotDirectory).WithOffset(4096).WithParent(28),
         L"Critical failure: Parent for 4096 at location 28 is not a directory"},
        {Problem(Code::ChunkTooLarge).WithOffset(64).WithLength(4294967295u),
         L"Critical failure: Chunk at location 64 is too large (4294967295), cannot compact"},
        {Messages::AdviceNotSupported(L"p.vrac"),
         L"p.vrac is not a supported pack file.\nPlease make sure your Trovemend and p.vrac are "
         L"from the same version of Tarnhold."},
        {Messages::AdviceCannotOpen(L"C:\\x y\\Content.vrac"),
         L"Unable to open C:\\x y\\Content.vrac\nPlease make sure that Tarnhold is not currently "
         L"running and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(storage::WideToUtf8(c.text));
        EXPECT_EQ(Messages::Text(c.problem), c.text);
        // The narrow rendering must be the wide one converted, so a caller of either sees the same
        // words, including names beyond ASCII such as the emoji directory above.
        EXPECT_EQ(Messages::TextUtf8(c.problem), storage::WideToUtf8(c.text));
        // Every language's text is filled in as Format fills it: the same ids, the same text.
        const Messages::LocalisedMessage described = Messages::Describe(c.problem);
        // For these ids a description must give the same text as the plain rendering. The one
        // exception is id 4 of RepairingPackFile, which has a text of its own and is compared
        // after the loop.
        for (const int id : {1, 2, 3, 4, 5, 6, 8, 9}) {
            if (c.problem.code != Code::RepairingPackFile || id != 4) {
                EXPECT_EQ(described.Lookup(id), c.text) << "id " << id;
            }
        }
    }
    // The one translated text gets the path too.
    const Messages::LocalisedMessage repairing =
        Messages::Describe(Problem(Code::RepairingPackFile).WithPath(L"Content.vrac"));
    // Both sides are computed: this shows that Describe and Format fill the translated text alike,
    // not what its wording is. A changed translation passes here.
    EXPECT_EQ(
        repairing.Lookup(4),
        Messages::Format(Messages::RepairingPackFile, std::wstring(L"Content.vrac")).Lookup(4));
}

// A field a row needs but the call left out shows as 0 or nothing, never as an exception.
TEST(ProblemTableTest, AMissingFieldRendersAsZero) {
    // Only the code is given, so the offset in the text has to come from a default.
    EXPECT_EQ(Messages::Text(Problem(Code::ChunkTagRepaired)),
              L"tag of the chunk at location 0 repaired");
    // With no path the placeholder becomes empty, and the text begins with the space that followed
    // it.
    EXPECT_EQ(Messages::Text(Problem(Code::HashRepaired)), L" hash isn't in sync, repaired");
}

// Placeholders in a name are text, not format fields.
TEST(ProblemTableTest, ANameIsNeverReadAsAFormat) {
    // The name holds an automatic field, a numbered field and an unclosed brace. If the finished
    // text were passed through the formatter a second time, the first two would be replaced or
    // rejected and the last would throw.
    EXPECT_EQ(Messages::Text(Problem(Code::HashRepaired).WithPath(L"/{}{0}{")),
              L"/{}{0}{ hash isn't in sync, repaired");
}

// Every error reaches ProblemOfError as a std::exception reference, so the code has to be found
// from the object's dynamic type.
TEST(ProblemOfErrorTest, EveryErrorOfTheFamilyHasItsCodeAndItsOwnText) {
    struct Case {
        // A reference keeps the dynamic type, which a copy into a std::exception would slice away.
        // The errors are therefore named locals, declared before the array so that they outlive
        // it.
        const std::exception& error;
        Code code;
    };
    const File::CorruptPackFile corrupt;
    const File::TriedToWriteReadOnly readOnly;
    const File::RunReclamation reclamation(4104);
    const File::OutOfDiskSpace diskFull;
    const File::ZeroByteFileMap zeroBytes;
    const File::InvalidPackFormat format(3);
    // The last two numbers differ on purpose for the offset check below: 65536 is the one the
    // problem must report, so picking up 4104 instead would fail.
    const File::CannotMapFile mapping("Unable to MapViewOfFile in MapChunk", 8, 65536, 4104);
    const File::FileNotFound missing("C:/x/Content.vrac", 32);
    const File::CannotWriteToDisk writing(5);
    const File::CompactionFailed compaction;
    const File::CannotAllocateChunk allocation("Cannot allocate a chunk of 20 bytes");
    const Utility::CommandLineFormatIncorrect commandLine("Unknown option --fast");
    // This error and the two after it are not of the family and must fall through to OtherError
    // with their text kept. std::out_of_range derives from std::logic_error, so a fallback that
    // handled only std::runtime_error would miss it.
    const std::runtime_error conversion("Unable to convert wstring to string");
    const std::out_of_range range("directory entry index");
    const fmt::format_error formatting("invalid format string");
    const Case cases[] = {
        {corrupt, Code::CorruptPackFile},        {readOnly, Code::TriedToWriteReadOnly},
        {reclamation, Code::RunReclamation},     {diskFull, Code::OutOfDiskSpace},
        {zeroBytes, Code::ZeroByteFileMap},      {format, Code::InvalidPackFormat},
        {mapping, Code::CannotMapFile},          {missing, Code::FileNotFound},
        {writing, Code::CannotWriteToDisk},      {compaction, Code::CompactionFailed},
        {allocation, Code::CannotAllocateChunk}, {commandLine, Code::CommandLineFormatIncorrect},
        {conversion, Code::OtherError},          {range, Code::OtherError},
        {formatting, Code::OtherError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.what());
        const Problem problem = Messages::ProblemOfError(c.error);
        EXPECT_EQ(problem.code, c.code);
        EXPECT_EQ(problem.kind, Kind::Fatal);
        // The rendered problem must equal what() exactly, so a prefix or a rewording added on the
        // way to the console fails here.
        EXPECT_EQ(Messages::TextUtf8(problem), c.error.what());
    }
    // Errors that carry numbers must pass them on as fields as well as in their text: a position
    // becomes the offset, and a system code such as 32 or 5 becomes systemError.
    EXPECT_EQ(Messages::ProblemOfError(reclamation).offset, 4104u);
    EXPECT_EQ(Messages::ProblemOfError(mapping).offset, 65536u);
    EXPECT_EQ(Messages::ProblemOfError(missing).systemError, 32u);
    EXPECT_EQ(Messages::ProblemOfError(writing).systemError, 5u);
    // This error has no detail, yet its text matched what() in the loop, so the wording comes from
    // the code's row alone.
    EXPECT_FALSE(Messages::ProblemOfError(corrupt).detail.has_value());
    // The compaction's failure is still a plain runtime error to every handler.
    EXPECT_THROW(throw File::CompactionFailed(), std::runtime_error);
}

// An error's text that is not UTF-8 (a path narrowed byte by byte) still gives a problem whose
// text is UTF-8, as a C caller needs it.
TEST(ProblemOfErrorTest, ATextThatIsNotUtf8BecomesUtf8) {
    // The byte E9 would start a three-byte sequence in UTF-8, but here a letter t and a dot follow
    // it, so neither occurrence is valid. Each hex escape ends at the first character that is not
    // a hex digit, which is why t and the dot can stand right behind it.
    const File::FileNotFound missing(std::string("C:/\xe9t\xe9.vrac"), 2);
    const Problem problem = Messages::ProblemOfError(missing);
    // The optional is dereferenced below, so a missing detail has to stop the test here.
    ASSERT_TRUE(problem.detail.has_value());
    // Going to wide text and back must reproduce the detail byte for byte, which a stray E9 left
    // in it should not survive.
    EXPECT_EQ(storage::WideToUtf8(storage::Utf8ToWide(*problem.detail)), *problem.detail);
    // Only the ASCII start is pinned, which leaves open what the two bad bytes turn into.
    EXPECT_TRUE(problem.detail->starts_with("File not found: C:/"));
}

}  // namespace
