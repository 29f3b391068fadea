// Every message the repair shows: a default text packed with one text per language id, and
// the catalogue, all in namespace Messages. Format fills the placeholders of
// every text alike.
#pragma once

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace Messages {

class LocalisedMessage {
  public:
    struct Translation {
        int id;
        const wchar_t* text;  // null: skipped
    };

    LocalisedMessage(const std::wstring& defaultText, std::initializer_list<Translation> texts);
    LocalisedMessage(const std::wstring& defaultText, const std::pair<int, std::wstring>* texts,
                     size_t count);
    LocalisedMessage(const LocalisedMessage& other);
    LocalisedMessage(LocalisedMessage&& other) noexcept;
    LocalisedMessage& operator=(const LocalisedMessage& other);
    LocalisedMessage& operator=(LocalisedMessage&& other) noexcept;

    // The packed text up to its first NUL.
    std::wstring DefaultText() const;
    // The text for the language id, or the default text when the message has none for it.
    std::wstring Lookup(int id) const;

    const wchar_t* data;
    uint64_t length;
    std::wstring storage;
};

namespace detail {
inline constexpr int kFormatLookupOrder[] = {9, 5, 1, 8, 2, 6, 4, 3};
LocalisedMessage BuildFormatted(const std::wstring& formattedDefault,
                                const std::wstring (&formatted)[8]);
}  // namespace detail

// Formats every text of the message with the same arguments. A {fmt} error propagates.
// All nine texts are formatted for every line, a status line too, though a console shows one:
// the message handed on carries every language (a launcher looks up its own), and a text whose
// placeholders do not fit its arguments fails at once in every language alike.
template <typename... Args>
LocalisedMessage Format(const LocalisedMessage& message, const Args&... args) {
    std::wstring formatted[8];
    for (size_t i = 0; i < 8; ++i) {
        formatted[i] =
            fmt::format(fmt::runtime(message.Lookup(detail::kFormatLookupOrder[i])), args...);
    }
    std::wstring formattedDefault = fmt::format(fmt::runtime(message.DefaultText()), args...);
    return detail::BuildFormatted(formattedDefault, formatted);
}

}  // namespace Messages

// The catalogue. Built during static initialisation, before main; code in another translation
// unit must not read these from its own static initialisers (the order between units is
// unspecified).
namespace Messages {
extern const LocalisedMessage RepairingPackFile;
extern const LocalisedMessage FinishedRepairing;
extern const LocalisedMessage ScanSpeedNote;
extern const LocalisedMessage ChunksValidReclaimed;
extern const LocalisedMessage ChunksValidDone;
extern const LocalisedMessage ChunksValidTruncating;
extern const LocalisedMessage FreeChainDone;
extern const LocalisedMessage FreeChainError;
extern const LocalisedMessage ScanFoundEntries;
extern const LocalisedMessage RepairedDirectories;
// The same, where some of the broken entries were pointed again at their chunk.
extern const LocalisedMessage RepairedDirectoriesRelinked;
extern const LocalisedMessage OrphansNoneFound;
extern const LocalisedMessage OrphansFreed;
extern const LocalisedMessage MergeDone;
extern const LocalisedMessage FastCompaction;
extern const LocalisedMessage FullCompaction;
extern const LocalisedMessage ParentNotDirectory;
extern const LocalisedMessage FullCompactionNote;
extern const LocalisedMessage ChunkTooLarge;
extern const LocalisedMessage CompactionFinished;
extern const LocalisedMessage HashRepaired;
extern const LocalisedMessage HashesInSync;
extern const LocalisedMessage HashesRepaired;
extern const LocalisedMessage CheckingChunks;
extern const LocalisedMessage CheckingFreeChain;
extern const LocalisedMessage ScanningContents;
extern const LocalisedMessage FreeingOrphans;
extern const LocalisedMessage MergingFreeChunks;
extern const LocalisedMessage CompactingNewSize;
extern const LocalisedMessage CompactingProgress;
extern const LocalisedMessage CheckingHashesProgress;

// The mends that keep what the damage left intact, each with a line of its own, and the
// orphans named one by one, so the user learns which files to fetch again.
extern const LocalisedMessage ShortRunTakenIn;
extern const LocalisedMessage ChunkLengthRepaired;
extern const LocalisedMessage ChunkTagRepaired;
extern const LocalisedMessage EntryCountRepaired;
extern const LocalisedMessage NameLengthRepaired;
extern const LocalisedMessage NameRestored;
extern const LocalisedMessage ChunkPrefixRestored;
extern const LocalisedMessage DirectoryEntriesRestored;
extern const LocalisedMessage RootDirectoryAdopted;
extern const LocalisedMessage RootDirectoryRebuilt;
extern const LocalisedMessage OrphanedFileFreed;
extern const LocalisedMessage OrphanedDirectoryFreed;

// The texts a run ends with: each error's own text (the same as its what()), one text for an
// error whose text is composed, and the advice the tool gives instead of a repair.
extern const LocalisedMessage CorruptPackFileText;
extern const LocalisedMessage TriedToWriteReadOnlyText;
extern const LocalisedMessage RunReclamationText;
extern const LocalisedMessage OutOfDiskSpaceText;
extern const LocalisedMessage ZeroByteFileMapText;
extern const LocalisedMessage InvalidPackFormatText;
extern const LocalisedMessage CompactionFailedText;
extern const LocalisedMessage ComposedErrorText;
extern const LocalisedMessage PackNotSupportedAdvice;
extern const LocalisedMessage PackCannotBeOpenedAdvice;
}  // namespace Messages
