// The problem table and the rendering of a problem through its catalogue message.
#include "messages/problems.h"

#include <fmt/args.h>

#include <array>
#include <stdexcept>
#include <typeinfo>

#include "storage/errors.h"
#include "storage/text.h"

namespace Messages {

namespace {

using Code = ProblemCode;
using Kind = ProblemKind;
using Field = ProblemField;

// In code order; a new row takes a new number and is never renumbered.
constexpr ProblemRow kRows[] = {
    {Code::RepairingPackFile, Kind::Information, &RepairingPackFile, {Field::Path}},
    {Code::ScanSpeedNote, Kind::Information, &ScanSpeedNote, {}},
    {Code::ChunksValidDone, Kind::Information, &ChunksValidDone, {}},
    {Code::FreeChainDone, Kind::Information, &FreeChainDone, {}},
    {Code::ScanFoundEntries, Kind::Information, &ScanFoundEntries, {Field::Count}},
    {Code::OrphansNoneFound, Kind::Information, &OrphansNoneFound, {}},
    {Code::MergeDone, Kind::Information, &MergeDone, {}},
    {Code::FastCompaction, Kind::Information, &FastCompaction, {Field::Length}},
    {Code::FullCompaction, Kind::Information, &FullCompaction, {Field::Length}},
    {Code::FullCompactionNote, Kind::Information, &FullCompactionNote, {}},
    {Code::CompactionFinished, Kind::Information, &CompactionFinished, {Field::Length}},
    {Code::HashesInSync, Kind::Information, &HashesInSync, {}},
    {Code::FinishedRepairing, Kind::Information, &FinishedRepairing, {}},

    {Code::ChunksValidReclaimed, Kind::Mend, &ChunksValidReclaimed, {Field::Length}},
    {Code::ChunksValidTruncating, Kind::Mend, &ChunksValidTruncating, {Field::Offset}},
    {Code::ShortRunTakenIn, Kind::Mend, &ShortRunTakenIn, {Field::Length, Field::Offset}, true},
    {Code::ChunkLengthRepaired,
     Kind::Mend,
     &ChunkLengthRepaired,
     {Field::Offset, Field::Length, Field::Previous},
     true},
    {Code::ChunkTagRepaired, Kind::Mend, &ChunkTagRepaired, {Field::Offset}, true},
    {Code::EntryCountRepaired,
     Kind::Mend,
     &EntryCountRepaired,
     {Field::Offset, Field::Count, Field::Previous},
     true},
    {Code::NameLengthRepaired,
     Kind::Mend,
     &NameLengthRepaired,
     {Field::Offset, Field::Length, Field::Previous},
     true},
    {Code::FreeChainError, Kind::Mend, &FreeChainError, {Field::Offset}},
    {Code::RootDirectoryAdopted, Kind::Mend, &RootDirectoryAdopted, {Field::Offset}, true},
    {Code::RootDirectoryRebuilt, Kind::Mend, &RootDirectoryRebuilt, {Field::Count}, true},
    {Code::NameRestored, Kind::Mend, &NameRestored, {Field::Path}, true},
    {Code::RepairedDirectories, Kind::Mend, &RepairedDirectories, {Field::Count, Field::Entries}},
    {Code::RepairedDirectoriesRelinked,
     Kind::Mend,
     &RepairedDirectoriesRelinked,
     {Field::Count, Field::Entries, Field::Relinked}},
    {Code::OrphansFreed, Kind::Mend, &OrphansFreed, {Field::Count}},
    {Code::OrphanedFileFreed, Kind::Mend, &OrphanedFileFreed, {Field::Path}, true},
    {Code::OrphanedDirectoryFreed, Kind::Mend, &OrphanedDirectoryFreed, {Field::Path}, true},
    {Code::HashRepaired, Kind::Mend, &HashRepaired, {Field::Path}, true},
    {Code::HashesRepaired, Kind::Mend, &HashesRepaired, {}},
    {Code::ChunkPrefixRestored, Kind::Mend, &ChunkPrefixRestored, {Field::Offset}, true},
    {Code::DirectoryEntriesRestored,
     Kind::Mend,
     &DirectoryEntriesRestored,
     {Field::Offset, Field::Count},
     true},

    {Code::ParentNotDirectory, Kind::Fatal, &ParentNotDirectory, {Field::Offset, Field::Parent}},
    {Code::ChunkTooLarge, Kind::Fatal, &ChunkTooLarge, {Field::Offset, Field::Length}},

    {Code::CorruptPackFile, Kind::Fatal, &CorruptPackFileText, {}},
    {Code::TriedToWriteReadOnly, Kind::Fatal, &TriedToWriteReadOnlyText, {}},
    {Code::RunReclamation, Kind::Fatal, &RunReclamationText, {}},
    {Code::OutOfDiskSpace, Kind::Fatal, &OutOfDiskSpaceText, {}},
    {Code::ZeroByteFileMap, Kind::Fatal, &ZeroByteFileMapText, {}},
    {Code::InvalidPackFormat, Kind::Fatal, &InvalidPackFormatText, {}},
    {Code::CannotMapFile, Kind::Fatal, &ComposedErrorText, {Field::Detail}},
    {Code::FileNotFound, Kind::Fatal, &ComposedErrorText, {Field::Detail}},
    {Code::CannotWriteToDisk, Kind::Fatal, &ComposedErrorText, {Field::Detail}},
    {Code::CompactionFailed, Kind::Fatal, &CompactionFailedText, {}},
    {Code::CannotAllocateChunk, Kind::Fatal, &ComposedErrorText, {Field::Detail}},
    {Code::CommandLineFormatIncorrect, Kind::Fatal, &ComposedErrorText, {Field::Detail}},
    {Code::OtherError, Kind::Fatal, &ComposedErrorText, {Field::Detail}},

    {Code::PackNotSupported, Kind::Fatal, &PackNotSupportedAdvice, {Field::Path}},
    {Code::PackCannotBeOpened, Kind::Fatal, &PackCannotBeOpenedAdvice, {Field::Path}},
};

// Adds one argument for a field, or no argument for None. The texts find their arguments by
// position, so a field the problem lacks still takes its place, as 0 or empty text; skipping it
// would move each later value into the placeholder before it.
void Push(fmt::dynamic_format_arg_store<fmt::wformat_context>& arguments, const Problem& problem,
          Field field) {
    const auto number = [&](const std::optional<uint64_t>& value) {
        // An empty optional and one holding 0 both arrive as 0 here; only a reader of the Problem
        // itself can tell them apart.
        arguments.push_back(value.value_or(0));
    };
    const auto text = [&](const std::optional<std::string>& value) {
        // The store copies a pushed std::wstring into its own storage, so the temporary made here
        // may die at the end of the statement.
        arguments.push_back(value ? storage::Utf8ToWide(*value) : std::wstring());
    };
    // There is no default label: a new ProblemField needs its own case, or it pushes no argument
    // and the placeholders after it shift.
    switch (field) {
        case Field::None:
            return;
        case Field::Offset:
            return number(problem.offset);
        case Field::Length:
            return number(problem.length);
        case Field::Count:
            return number(problem.count);
        case Field::Previous:
            return number(problem.previous);
        case Field::Parent:
            return number(problem.parent);
        case Field::Entries:
            return number(problem.entries);
        case Field::Relinked:
            return number(problem.relinked);
        case Field::SystemError:
            return number(problem.systemError);
        case Field::Path:
            return text(problem.path);
        case Field::Detail:
            return text(problem.detail);
    }
}

// The problem of code, built in place with the error's own text (g++ 12 at -O3 sees a copy
// of a temporary's optional text as maybe uninitialised).
Problem WithErrorText(ProblemCode code, const std::exception& error) {
    Problem problem(code);
    // Taken through the wide form and back, so that detail has already been through the conversion
    // that Push applies to it when the text is rendered.
    problem.detail = storage::WideToUtf8(storage::Utf8ToWide(error.what()));
    return problem;
}

}  // namespace

// Takes the kind from the constant table and leaves the optional fields empty. A number without a
// row keeps its code but gets the kind of OtherError: 999 cast to ProblemCode gives code 999 with
// kind Fatal.
Problem::Problem(ProblemCode problemCode) : code(problemCode), kind(RowOf(problemCode).kind) {}

// Like the setters below, returns the object itself so that calls can be chained. On a temporary
// the result must be copied within the same expression, as a return by value does; a reference
// kept to it would dangle.
Problem& Problem::WithOffset(uint64_t value) {
    offset = value;
    return *this;
}
Problem& Problem::WithLength(uint64_t value) {
    length = value;
    return *this;
}
Problem& Problem::WithCount(uint64_t value) {
    count = value;
    return *this;
}
Problem& Problem::WithPrevious(uint64_t value) {
    previous = value;
    return *this;
}
Problem& Problem::WithParent(uint64_t value) {
    parent = value;
    return *this;
}
Problem& Problem::WithEntries(uint64_t value) {
    entries = value;
    return *this;
}
// Shown only by the row of RepairedDirectoriesRelinked, as its third argument after count and
// entries; the row of RepairedDirectories has no place for it.
Problem& Problem::WithRelinked(uint64_t value) {
    relinked = value;
    return *this;
}
// No row of the table names SystemError, so this value never reaches a rendered text; it is there
// for a reader of the Problem's fields.
Problem& Problem::WithSystemError(uint64_t value) {
    systemError = value;
    return *this;
}
// Push turns the UTF-8 back into wide text when the message is rendered.
Problem& Problem::WithPath(const std::wstring& value) {
    path = storage::WideToUtf8(value);
    return *this;
}
// Stores the bytes as they come, without the conversion WithPath makes, so the caller must pass
// UTF-8.
Problem& Problem::WithDetail(const std::string& utf8) {
    detail = utf8;
    return *this;
}

// The span views a constant array that lives as long as the program, so callers may keep it or
// pointers to its rows.
std::span<const ProblemRow> ProblemTable() { return kRows; }

// Takes a plain number, so that one from outside the enumeration can be asked about: 212 gives the
// row of RepairedDirectoriesRelinked, 113 gives null. The search is linear and the first match
// wins, so a code must stand in one row only.
const ProblemRow* FindProblemRow(uint32_t code) {
    for (const ProblemRow& row : kRows) {
        if (static_cast<uint32_t>(row.code) == code) return &row;
    }
    return nullptr;
}

// Gives a row for any number, falling back to that of OtherError. The fallback is dereferenced
// without a check, so the table must keep its OtherError row.
const ProblemRow& RowOf(ProblemCode code) {
    const ProblemRow* row = FindProblemRow(static_cast<uint32_t>(code));
    // Every enumerator has its row (the table test holds that); a cast-in number does not.
    if (row == nullptr) return *FindProblemRow(static_cast<uint32_t>(ProblemCode::OtherError));
    return *row;
}

// Collects the arguments once, in the row's field order, then formats the default text and the
// eight looked-up texts with them. For EntryCountRepaired with offset 4096, count 12 and previous
// 9, the arguments are 4096, 12, 9 in every language. A text that asks for an argument beyond
// those makes fmt throw, and the error passes to the caller.
LocalisedMessage Describe(const Problem& problem) {
    const ProblemRow& row = RowOf(problem.code);
    fmt::dynamic_format_arg_store<fmt::wformat_context> arguments;
    // Unused places in fields are None and push no argument, so a row with {Field::Count} ends up
    // with exactly one.
    for (const Field field : row.fields) Push(arguments, problem, field);
    // This is a view of the store, not a copy: the store must outlive it, and the pushes must be
    // finished before it is made.
    const fmt::basic_format_args<fmt::wformat_context> args(arguments);
    // The number and types of the arguments are known only at run time, hence vformat with a
    // type-erased list where the Format template passes a parameter pack.
    const auto format = [&](const std::wstring& text) {
        return fmt::vformat(fmt::basic_string_view<wchar_t>(text), args);
    };
    const LocalisedMessage& message = *row.message;
    std::wstring formatted[8];
    // BuildFormatted gets the texts by position alone, so slot i must hold the text for
    // kFormatLookupOrder[i], as in Format: slot 0 is id 9, slot 1 is id 5. A language the message
    // lacks gets the formatted default text through Lookup.
    for (size_t i = 0; i < 8; ++i)
        formatted[i] = format(message.Lookup(detail::kFormatLookupOrder[i]));
    return detail::BuildFormatted(format(message.DefaultText()), formatted);
}

// Formats all the languages to return one, so a placeholder error in any translation surfaces here
// too.
std::wstring Text(const Problem& problem) { return Describe(problem).DefaultText(); }

std::string TextUtf8(const Problem& problem) { return storage::WideToUtf8(Text(problem)); }

// Tries the known types in turn, and the first match decides the code. A dynamic_cast also matches
// derived types, so a new error type must be tested above any type it derives from, or it would
// get its base's code. Errors with composed text carry it in detail; those with a fixed catalogue
// text need only the code.
Problem ProblemOfError(const std::exception& error) {
    // The most derived types first: several share a base.
    if (const auto* mapping = dynamic_cast<const File::CannotMapFile*>(&error)) {
        Problem problem = WithErrorText(Code::CannotMapFile, error);
        // The row shows only detail, so the offset does not appear in the text; it travels as a
        // field of its own.
        problem.WithOffset(mapping->offset);
        return problem;
    }
    if (const auto* missing = dynamic_cast<const File::FileNotFound*>(&error)) {
        Problem problem = WithErrorText(Code::FileNotFound, error);
        problem.WithSystemError(missing->errorCode);
        return problem;
    }
    if (const auto* writing = dynamic_cast<const File::CannotWriteToDisk*>(&error)) {
        Problem problem = WithErrorText(Code::CannotWriteToDisk, error);
        problem.WithSystemError(writing->errorCode);
        return problem;
    }
    if (dynamic_cast<const File::TriedToWriteReadOnly*>(&error) != nullptr) {
        return Problem(Code::TriedToWriteReadOnly);
    }
    if (dynamic_cast<const File::InvalidPackFormat*>(&error) != nullptr) {
        return Problem(Code::InvalidPackFormat);
    }
    if (const auto* reclamation = dynamic_cast<const File::RunReclamation*>(&error)) {
        // The row of RunReclamation names no fields: its text is fixed, and the offset is only for
        // readers of the Problem. The return copies the temporary before it dies.
        return Problem(Code::RunReclamation).WithOffset(reclamation->offset);
    }
    if (dynamic_cast<const File::CorruptPackFile*>(&error) != nullptr) {
        return Problem(Code::CorruptPackFile);
    }
    if (dynamic_cast<const File::OutOfDiskSpace*>(&error) != nullptr) {
        return Problem(Code::OutOfDiskSpace);
    }
    if (dynamic_cast<const File::ZeroByteFileMap*>(&error) != nullptr) {
        return Problem(Code::ZeroByteFileMap);
    }
    if (dynamic_cast<const File::CompactionFailed*>(&error) != nullptr) {
        return Problem(Code::CompactionFailed);
    }
    if (dynamic_cast<const File::CannotAllocateChunk*>(&error) != nullptr) {
        return WithErrorText(Code::CannotAllocateChunk, error);
    }
    if (dynamic_cast<const Utility::CommandLineFormatIncorrect*>(&error) != nullptr) {
        return WithErrorText(Code::CommandLineFormatIncorrect, error);
    }
    // Reached by whatever matched no type above, such as a plain std::bad_alloc; its what() is
    // then the one thing that tells such errors apart.
    return WithErrorText(Code::OtherError, error);
}

// Built without an exception: the kind, Fatal, comes from the row, and the path fills the single
// placeholder of the advice.
Problem AdviceNotSupported(const std::wstring& packPath) {
    return Problem(Code::PackNotSupported).WithPath(packPath);
}

Problem AdviceCannotOpen(const std::wstring& packPath) {
    return Problem(Code::PackCannotBeOpened).WithPath(packPath);
}

}  // namespace Messages
