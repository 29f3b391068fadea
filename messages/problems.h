// The typed form of every finished line of a run and of every way a run can end in failure:
// one table of stable codes, each with its kind, the fields it carries and the catalogue
// message it shows. The pipeline hands a Problem to its progress; the console renders the
// text from it, a launcher reads the code and the fields, and the inspection counts by kind.
// A code is never renumbered or reused: a launcher may have stored it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "messages/messages.h"

namespace Messages {

enum class ProblemKind : uint32_t {
    // A line of the run that mends nothing: a phase that found its part sound, a size, a note.
    Information = 0,
    // Something the repair changed in the pack (or found and will change).
    Mend = 1,
    // The run stops: its last line before the error, the error itself, or the advice given
    // instead of a repair.
    Fatal = 2,
};

// The numbers are written out: they are the interface, not the order of the list.
enum class ProblemCode : uint32_t {
    // Information
    RepairingPackFile = 100,
    ScanSpeedNote = 101,
    ChunksValidDone = 102,
    FreeChainDone = 103,
    ScanFoundEntries = 104,
    OrphansNoneFound = 105,
    MergeDone = 106,
    FastCompaction = 107,
    FullCompaction = 108,
    FullCompactionNote = 109,
    CompactionFinished = 110,
    HashesInSync = 111,
    FinishedRepairing = 112,

    // Mends
    ChunksValidReclaimed = 200,
    ChunksValidTruncating = 201,
    ShortRunTakenIn = 202,
    ChunkLengthRepaired = 203,
    ChunkTagRepaired = 204,
    EntryCountRepaired = 205,
    NameLengthRepaired = 206,
    FreeChainError = 207,
    RootDirectoryAdopted = 208,
    RootDirectoryRebuilt = 209,
    NameRestored = 210,
    RepairedDirectories = 211,
    RepairedDirectoriesRelinked = 212,
    OrphansFreed = 213,
    OrphanedFileFreed = 214,
    OrphanedDirectoryFreed = 215,
    HashRepaired = 216,
    HashesRepaired = 217,
    ChunkPrefixRestored = 218,
    DirectoryEntriesRestored = 219,

    // Fatal: the pipeline's own line just before it stops
    ParentNotDirectory = 300,
    ChunkTooLarge = 301,

    // Fatal: the error a run ends with, one code per type of the error family
    CorruptPackFile = 400,
    TriedToWriteReadOnly = 401,
    RunReclamation = 402,
    OutOfDiskSpace = 403,
    ZeroByteFileMap = 404,
    InvalidPackFormat = 405,
    CannotMapFile = 406,
    FileNotFound = 407,
    CannotWriteToDisk = 408,
    CompactionFailed = 409,
    CannotAllocateChunk = 410,
    CommandLineFormatIncorrect = 411,
    // Any other error (a bug's out-of-range access, a failed text conversion): its text says
    // what it was.
    OtherError = 412,

    // Fatal: the advice the tool gives instead of a repair
    PackNotSupported = 500,
    PackCannotBeOpened = 501,
};

// The fields a problem may carry; each row of the table names those its text shows, in the
// order of its placeholders.
enum class ProblemField : uint8_t {
    None,
    Offset,
    Length,
    Count,
    Previous,
    Parent,
    Entries,
    Relinked,
    SystemError,
    Path,
    Detail,
};

// Plain data, so that it copies field by field into a C struct: every field is present only
// where the run knows it (the row's fields always, some rows one more).
struct Problem {
    explicit Problem(ProblemCode problemCode);

    ProblemCode code;
    ProblemKind kind;  // the row's kind, kept here so that a copy needs no table
    // Where in the pack: a chunk's offset, the start of a damaged run.
    std::optional<uint64_t> offset;
    // Bytes: a run, a chunk, the pack; for a name length, UTF-16 units.
    std::optional<uint64_t> length;
    // How many: entries, orphans, directories.
    std::optional<uint64_t> count;
    // The value a mend replaced: the length or count the chunk held before.
    std::optional<uint64_t> previous;
    // The offset of the directory a chunk's entry lies in.
    std::optional<uint64_t> parent;
    // The broken entries of the repaired directories, and how many of them were pointed again
    // at their chunk.
    std::optional<uint64_t> entries;
    std::optional<uint64_t> relinked;
    // The operating system's error code of a failed open or write.
    std::optional<uint64_t> systemError;
    // UTF-8. A path inside the pack ("/maps/north"), a freed orphan's own name, or the path of
    // the pack itself.
    std::optional<std::string> path;
    // UTF-8. An error's own text where it is composed (the failed step, the system's code).
    std::optional<std::string> detail;

    Problem& WithOffset(uint64_t value);
    Problem& WithLength(uint64_t value);
    Problem& WithCount(uint64_t value);
    Problem& WithPrevious(uint64_t value);
    Problem& WithParent(uint64_t value);
    Problem& WithEntries(uint64_t value);
    Problem& WithRelinked(uint64_t value);
    Problem& WithSystemError(uint64_t value);
    // Wide text as the pipeline holds it; stored as UTF-8 (a lone surrogate becomes U+FFFD,
    // as it does on the console).
    Problem& WithPath(const std::wstring& value);
    Problem& WithDetail(const std::string& utf8);
};

struct ProblemRow {
    ProblemCode code;
    ProblemKind kind;
    const LocalisedMessage* message;  // with one placeholder per field below
    ProblemField fields[3];           // in placeholder order; None after the last
    // A mend of one chunk or one path, a problem of its own. A mend without it is a phase's
    // total of mends that its other lines, or the run's state, name one by one.
    bool namesOnePlace = false;
};

// Every row, in code order.
std::span<const ProblemRow> ProblemTable();
// The row of code; null for a number the table does not hold.
const ProblemRow* FindProblemRow(uint32_t code);
const ProblemRow& RowOf(ProblemCode code);

// The problem's message with its fields in every language's text. A field the row names but
// the problem lacks shows as 0 (or empty text): a call site's fault, never a crash.
LocalisedMessage Describe(const Problem& problem);
// What the console shows: the default text.
std::wstring Text(const Problem& problem);
std::string TextUtf8(const Problem& problem);

// The fatal problem a run ends with when error leaves it: the code of its type, its fields
// and its text (the error's own what()).
Problem ProblemOfError(const std::exception& error);

// The advice the tool gives instead of a repair, with the pack's path as the user gave it.
Problem AdviceNotSupported(const std::wstring& packPath);
Problem AdviceCannotOpen(const std::wstring& packPath);

}  // namespace Messages
