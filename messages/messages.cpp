// The packed message layout and the catalogue messages.
#include "messages/messages.h"

#include <map>

namespace Messages {

namespace {

constexpr wchar_t kReplacementCharacter = L'\uFFFD';

// A language id lives in one unit of the packed text, as the low 16 bits of the integer.
// An id whose low 16 bits are 0 would read as a terminator and throw the scan off the
// segment boundaries, so such ids are never stored.
wchar_t IdUnit(int id) { return static_cast<wchar_t>(static_cast<uint32_t>(id) & 0xFFFFu); }

// A NUL inside a text would end its segment early and turn the rest of it into a false
// segment; it becomes U+FFFD so that the text stays whole and the layout stays sound.
void AppendText(std::wstring& packed, const std::wstring& text) {
    const size_t start = packed.size();
    packed += text;
    for (size_t i = start; i < packed.size(); ++i) {
        if (packed[i] == L'\0') packed[i] = kReplacementCharacter;
    }
}

// Writes the default text, then "id unit, text" for each language in ascending id order,
// NUL-separated. The final NUL is the string's own terminator.
std::wstring Pack(const std::wstring& defaultText, const std::map<wchar_t, std::wstring>& byId) {
    std::wstring packed;
    AppendText(packed, defaultText);
    for (const auto& [unit, text] : byId) {
        packed.push_back(L'\0');
        packed.push_back(unit);
        AppendText(packed, text);
    }
    return packed;
}

void Collect(std::map<wchar_t, std::wstring>& byId, int id, const std::wstring& text) {
    const wchar_t unit = IdUnit(id);
    if (unit == L'\0') return;
    byId.insert_or_assign(unit, text);  // a later pair with the same id wins
}

}  // namespace

LocalisedMessage::LocalisedMessage(const std::wstring& defaultText,
                                   std::initializer_list<Translation> texts) {
    std::map<wchar_t, std::wstring> byId;
    for (const Translation& translation : texts) {
        if (translation.text == nullptr) continue;
        Collect(byId, translation.id, translation.text);
    }
    storage = Pack(defaultText, byId);
    data = storage.c_str();
    length = storage.size();
}

LocalisedMessage::LocalisedMessage(const std::wstring& defaultText,
                                   const std::pair<int, std::wstring>* texts, size_t count) {
    std::map<wchar_t, std::wstring> byId;
    for (size_t i = 0; texts != nullptr && i < count; ++i) {
        Collect(byId, texts[i].first, texts[i].second);
    }
    storage = Pack(defaultText, byId);
    data = storage.c_str();
    length = storage.size();
}

LocalisedMessage::LocalisedMessage(const LocalisedMessage& other)
    : data(nullptr), length(other.length), storage(other.storage) {
    data = storage.c_str();
}

LocalisedMessage::LocalisedMessage(LocalisedMessage&& other) noexcept
    : data(nullptr), length(other.length), storage(std::move(other.storage)) {
    data = storage.c_str();
    other.storage.clear();
    other.data = other.storage.c_str();
    other.length = 0;
}

LocalisedMessage& LocalisedMessage::operator=(const LocalisedMessage& other) {
    if (this != &other) {
        storage = other.storage;
        length = other.length;
        data = storage.c_str();
    }
    return *this;
}

LocalisedMessage& LocalisedMessage::operator=(LocalisedMessage&& other) noexcept {
    if (this != &other) {
        storage = std::move(other.storage);
        length = storage.size();
        data = storage.c_str();
        other.storage.clear();
        other.data = other.storage.c_str();
        other.length = 0;
    }
    return *this;
}

std::wstring LocalisedMessage::DefaultText() const { return std::wstring(data); }

std::wstring LocalisedMessage::Lookup(int id) const {
    const wchar_t unit = IdUnit(id);
    if (unit == L'\0') return DefaultText();
    // Every NUL before the terminator ends a segment; the unit after it is the next id. The
    // scan also looks at unit 0, so that with an empty default text the first language is
    // still found (with a non-empty default, unit 0 is never a NUL and nothing changes).
    const uint64_t end = length;
    for (uint64_t i = 0; i + 1 < end; ++i) {
        if (data[i] != L'\0') continue;
        ++i;  // the id unit; the scan goes on from here
        if (data[i] == unit) return std::wstring(data + i + 1);
    }
    return DefaultText();
}

namespace detail {

LocalisedMessage BuildFormatted(const std::wstring& formattedDefault,
                                const std::wstring (&formatted)[8]) {
    // The formatted message is built from the pairs in this order; the map inside the
    // constructor sorts them, so the order only matters for which text goes with which id.
    constexpr int kConstructionOrder[] = {3, 4, 6, 2, 8, 1, 5, 9};
    std::pair<int, std::wstring> pairs[8];
    for (size_t i = 0; i < 8; ++i) {
        const int id = kConstructionOrder[i];
        size_t slot = 0;
        while (kFormatLookupOrder[slot] != id) ++slot;
        pairs[i] = {id, formatted[slot]};
    }
    return LocalisedMessage(formattedDefault, pairs, 8);
}

}  // namespace detail

namespace {

// A catalogue message: the same text for ids 1 to 6, 8 and 9.
LocalisedMessage Catalogue(const wchar_t* text) {
    return LocalisedMessage(
        text,
        {{1, text}, {2, text}, {3, text}, {4, text}, {5, text}, {6, text}, {8, text}, {9, text}});
}

}  // namespace

// Built during static initialisation, before main. Code in other translation units must not
// read them from its own static initialisers: their relative order is unspecified.
}  // namespace Messages

namespace Messages {

const LocalisedMessage RepairingPackFile(L"Repairing pack file {}",
                                         {{1, L"Repairing pack file {}"},
                                          {2, L"Repairing pack file {}"},
                                          {3, L"Repairing pack file {}"},
                                          {4, L"Reparatur der Paketdatei {}"},
                                          {5, L"Repairing pack file {}"},
                                          {6, L"Repairing pack file {}"},
                                          {8, L"Repairing pack file {}"},
                                          {9, L"Repairing pack file {}"}});
const LocalisedMessage FinishedRepairing = Catalogue(L"Finished repairing pack file");
const LocalisedMessage ScanSpeedNote = Catalogue(
    L"Note: If checking chunks takes more than a few minutes you may need to create a Windows "
    L"Defender or anti-virus exclusion for Trovemend");
const LocalisedMessage ChunksValidReclaimed =
    Catalogue(L"Checking all chunks are valid... reclaimed {} bytes of corrupt space");
const LocalisedMessage ChunksValidDone = Catalogue(L"Checking all chunks are valid... done");
const LocalisedMessage ChunksValidTruncating = Catalogue(
    L"Checking all chunks are valid... found invalid chunk at location {}, truncating pack "
    L"file");
const LocalisedMessage FreeChainDone = Catalogue(L"Checking free chain... done");
const LocalisedMessage FreeChainError =
    Catalogue(L"free chain error at location {}, cutting chain short");
const LocalisedMessage ScanFoundEntries = Catalogue(L"Scanning pack contents... found {} entries");
const LocalisedMessage RepairedDirectories =
    Catalogue(L"Repaired {} broken directories containing {} broken entries");
const LocalisedMessage RepairedDirectoriesRelinked = Catalogue(
    L"Repaired {} broken directories containing {} broken entries, {} of them pointed again "
    L"at their chunk");
const LocalisedMessage OrphansNoneFound = Catalogue(L"Freeing orphaned chunks... none found");
const LocalisedMessage OrphansFreed = Catalogue(L"Freeing orphaned chunks... freed {} orphans");
const LocalisedMessage MergeDone = Catalogue(L"Merging free chunks... done");
const LocalisedMessage FastCompaction =
    Catalogue(L"Current pack file size is {}, performing fast compaction");
const LocalisedMessage FullCompaction =
    Catalogue(L"Current pack file size is {}, performing full compaction");
const LocalisedMessage ParentNotDirectory =
    Catalogue(L"Critical failure: Parent for {} at location {} is not a directory");
const LocalisedMessage FullCompactionNote = Catalogue(
    L"Note: Current pack file size may temporarily grow during full compaction operation");
const LocalisedMessage ChunkTooLarge =
    Catalogue(L"Critical failure: Chunk at location {} is too large ({}), cannot compact");
const LocalisedMessage CompactionFinished =
    Catalogue(L"New pack file size is {}, compaction finished");
const LocalisedMessage HashRepaired = Catalogue(L"{} hash isn't in sync, repaired");
const LocalisedMessage HashesInSync =
    Catalogue(L"Checking content hashes... all content hashes are in sync");
const LocalisedMessage HashesRepaired =
    Catalogue(L"Checking content hashes... finished repairing hashes");
const LocalisedMessage CheckingChunks = Catalogue(L"Checking all chunks are valid...");
const LocalisedMessage CheckingFreeChain = Catalogue(L"Checking free chain...");
const LocalisedMessage ScanningContents = Catalogue(L"Scanning pack contents...");
const LocalisedMessage FreeingOrphans = Catalogue(L"Freeing orphaned chunks...");
const LocalisedMessage MergingFreeChunks = Catalogue(L"Merging free chunks...");
const LocalisedMessage CompactingNewSize = Catalogue(L"Compacting... new pack file size is {}");
const LocalisedMessage CompactingProgress =
    Catalogue(L"Compacting... chunks {} ( of {} ), bytes {} ( of {} ), shuffles {}");
const LocalisedMessage CheckingHashesProgress =
    Catalogue(L"Checking content hashes... {} ( of {} )");

const LocalisedMessage ShortRunTakenIn =
    Catalogue(L"{} damaged bytes at location {} taken into the file in front of them");
const LocalisedMessage ChunkLengthRepaired =
    Catalogue(L"length of the chunk at location {} repaired ({} bytes, not {})");
const LocalisedMessage ChunkTagRepaired = Catalogue(L"tag of the chunk at location {} repaired");
const LocalisedMessage EntryCountRepaired =
    Catalogue(L"entry count of the directory at location {} repaired ({}, not {})");
const LocalisedMessage NameLengthRepaired =
    Catalogue(L"name length of the directory at location {} repaired ({}, not {})");
const LocalisedMessage NameRestored =
    Catalogue(L"{} had a damaged name, restored from its directory's entry");
const LocalisedMessage ChunkPrefixRestored = Catalogue(
    L"start of the chunk at location {} restored from its name, its contents and the entry "
    L"naming it");
const LocalisedMessage DirectoryEntriesRestored =
    Catalogue(L"lost entries of the directory at location {} found again, proven by its hash: {}");
const LocalisedMessage RootDirectoryAdopted =
    Catalogue(L"root directory found at location {}, header repaired");
const LocalisedMessage RootDirectoryRebuilt =
    Catalogue(L"rebuilt the root directory from {} top-level entries");
const LocalisedMessage OrphanedFileFreed = Catalogue(L"freed orphaned file {}");
const LocalisedMessage OrphanedDirectoryFreed = Catalogue(L"freed orphaned directory {}");

const LocalisedMessage CorruptPackFileText = Catalogue(
    L"Your pack file has become corrupted and cannot be repaired. Currently the only way to fix "
    L"this is to delete Content.vrac and download it again by running the client.");
const LocalisedMessage TriedToWriteReadOnlyText =
    Catalogue(L"A write operation was performed on a read only object");
const LocalisedMessage RunReclamationText = Catalogue(
    L"Your pack file needs to be repaired. Please run the Trovemend.exe repair tool to fix it.");
const LocalisedMessage OutOfDiskSpaceText = Catalogue(L"Not enough space on the disk");
const LocalisedMessage ZeroByteFileMapText =
    Catalogue(L"An attempt was made to map a zero byte file");
const LocalisedMessage InvalidPackFormatText =
    Catalogue(L"An attempt was made to load a pack file with an invalid format");
const LocalisedMessage CompactionFailedText = Catalogue(L"Full pack compaction failed.");
const LocalisedMessage ComposedErrorText = Catalogue(L"{}");
// Two lines, each ended on the console as any other.
const LocalisedMessage PackNotSupportedAdvice = Catalogue(
    L"{0} is not a supported pack file.\nPlease make sure your Trovemend and {0} are from the "
    L"same version of Tarnhold.");
const LocalisedMessage PackCannotBeOpenedAdvice = Catalogue(
    L"Unable to open {}\nPlease make sure that Tarnhold is not currently running and try "
    L"again.");

}  // namespace Messages
