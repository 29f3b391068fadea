// The packed message layout, Lookup, Format and the exact catalogue texts.
#include "messages/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The ids a formatted or catalogue message is expected to carry, in ascending order. There is no
// 7, which is why tests use 7 to reach the fallback to the default text.
constexpr int kCatalogueIds[] = {1, 2, 3, 4, 5, 6, 8, 9};

// The language segments of a packed text, read independently of Lookup: (id unit, text).
std::vector<std::pair<int, std::wstring>> Segments(const Messages::LocalisedMessage& message) {
    // A packed text is the default text, then for each language a NUL, one unit holding the id,
    // and the language's text. The walk starts at the first NUL, so the default text is not among
    // the segments. For d NUL 1 x NUL 2 y the result is (1, x), (2, y).
    std::vector<std::pair<int, std::wstring>> segments;
    // The length must be given: built from the pointer alone, the string would end at the first
    // NUL and hold the default text only.
    const std::wstring packed(message.data, message.length);
    size_t nul = packed.find(L'\0');
    // A NUL counts as the start of a segment only when a unit for the id follows it, so reading
    // packed[nul + 1] stays inside the text.
    while (nul != std::wstring::npos && nul + 1 < packed.size()) {
        const int id = static_cast<int>(packed[nul + 1]);
        // The search starts after the id unit, so the id itself is never taken for a separator.
        // With an empty text the next NUL is found at once, at nul + 2.
        const size_t next = packed.find(L'\0', nul + 2);
        const size_t end = next == std::wstring::npos ? packed.size() : next;
        // Two units, the NUL and the id, are taken off the distance to the end. In d NUL 1 x NUL 2
        // y the first NUL is at 1 and the next at 4, so the text starts at 3 and is 4 - 1 - 2 = 1
        // unit long.
        segments.emplace_back(id, packed.substr(nul + 2, end - nul - 2));
        nul = next;
    }
    return segments;
}

// Keeps the order and any repeats of the packed text, so comparing with a list checks sorting and
// uniqueness as well as which ids are there.
std::vector<int> Ids(const Messages::LocalisedMessage& message) {
    std::vector<int> ids;
    for (const auto& segment : Segments(message)) ids.push_back(segment.first);
    return ids;
}

// A message whose texts all differ, so a lookup that lands on the wrong segment is seen. The ids
// are given out of order; 7 is carried although the catalogue leaves it out, and 9 is missing
// although Format adds it.
Messages::LocalisedMessage Differing() {
    return Messages::LocalisedMessage(L"base {}", {{3, L"three {}"},
                                                   {1, L"one {}"},
                                                   {8, L"eight {}"},
                                                   {2, L"two {}"},
                                                   {7, L"seven {}"},
                                                   {5, L"five {}"},
                                                   {4, L"four {}"},
                                                   {6, L"six {}"}});
}

// Builds the expected packed text by hand, unit by unit, and so pins the layout that Segments
// relies on.
TEST(LocalisedMessageTest, PacksDefaultThenLanguagesInAscendingIdOrder) {
    const Messages::LocalisedMessage message(L"Merging free chunks...",
                                             {{3, L"Merging free chunks..."},
                                              {1, L"Merging free chunks..."},
                                              {2, L"Merging free chunks..."}});
    // Four texts of 22 units make 88, and three pairs of NUL and id add 6. The closing NUL is not
    // counted.
    EXPECT_EQ(message.length, 94u);
    std::wstring expected = L"Merging free chunks...";
    for (wchar_t id : {L'\1', L'\2', L'\3'}) {
        // The NUL is appended as a single character; as a string literal it would add nothing,
        // because a literal is read up to its first NUL.
        expected += L'\0';
        expected += id;
        expected += L"Merging free chunks...";
    }
    EXPECT_EQ(std::wstring(message.data, message.length), expected);
    // One unit past the length there is still a NUL, so the last language's text is terminated as
    // well.
    EXPECT_EQ(message.data[message.length], L'\0');
    EXPECT_EQ(message.data, message.storage.c_str());
}

// Repeats and null texts are settled while packing: id 2 is given twice and appears once with its
// later text, and id 5 has a null text, so it gets no segment and its lookup falls back to the
// default.
TEST(LocalisedMessageTest, LaterPairWinsAndNullTextIsSkipped) {
    const Messages::LocalisedMessage message(
        L"d", {{2, L"first"}, {5, nullptr}, {2, L"second"}, {1, L"x"}});
    EXPECT_EQ(Ids(message), (std::vector<int>{1, 2}));
    EXPECT_EQ(message.Lookup(2), L"second");
    EXPECT_EQ(message.Lookup(5), L"d");
}

// The constructor taking a pointer and a count must follow the same rules as the one taking a
// braced list: 9, 4, 9 becomes 4, 9, and the second text for 9 replaces the first.
TEST(LocalisedMessageTest, PairListConstructorSortsAndReplaces) {
    const std::pair<int, std::wstring> pairs[] = {{9, L"nine"}, {4, L"four"}, {9, L"NINE"}};
    const Messages::LocalisedMessage message(L"d", pairs, 3);
    EXPECT_EQ(Ids(message), (std::vector<int>{4, 9}));
    EXPECT_EQ(message.Lookup(9), L"NINE");
}

TEST(LocalisedMessageTest, LookupFindsCarriedIdsAndFallsBackToDefault) {
    const Messages::LocalisedMessage message = Differing();
    EXPECT_EQ(message.DefaultText(), L"base {}");
    const struct {
        int id;
        const wchar_t* expected;
    } cases[] = {{1, L"one {}"},  {2, L"two {}"},  {3, L"three {}"}, {4, L"four {}"},
                 {5, L"five {}"}, {6, L"six {}"},  {7, L"seven {}"}, {8, L"eight {}"},
                 {9, L"base {}"}, {0, L"base {}"}, {-3, L"base {}"}, {65536, L"base {}"}};
    // The last four cases are ids the message doesn't carry. Zero, a negative id and 65536, whose
    // low 16 bits are zero, must all give the default text and not match some unit of the packed
    // text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(message.Lookup(c.id), c.expected);
    }
    // A catalogue message carries no id 7 and cannot carry id 0.
    EXPECT_EQ(Messages::MergeDone.Lookup(7), L"Merging free chunks... done");
    EXPECT_EQ(Messages::MergeDone.Lookup(0), L"Merging free chunks... done");
    EXPECT_EQ(Messages::RepairingPackFile.Lookup(7), L"Repairing pack file {}");
}

// The id has one 16-bit value in the packed text, so 65536 + 2 is stored as 2. 65536 would be
// stored as 0, which can't be told from a separator, so that pair is left out.
TEST(LocalisedMessageTest, IdIsStoredAsItsLow16Bits) {
    const Messages::LocalisedMessage message(L"d", {{65536 + 2, L"two"}, {65536, L"unstorable"}});
    EXPECT_EQ(Ids(message), (std::vector<int>{2}));
    EXPECT_EQ(message.Lookup(2), L"two");
    // Lookup cuts the id it is asked for in the same way, so the full number and its low 16 bits
    // find the same segment.
    EXPECT_EQ(message.Lookup(65536 + 2), L"two");
}

// An empty text is a translation like any other: its segment is kept with nothing after the id,
// and Lookup gives back the empty text, not the default. This differs from a null text, which
// leaves no segment.
TEST(LocalisedMessageTest, EmptyLanguageTextStaysEmpty) {
    const Messages::LocalisedMessage message(L"default {}",
                                             {{1, L"one {}"}, {2, L""}, {3, L"three {}"}});
    EXPECT_EQ(message.Lookup(2), L"");
    EXPECT_EQ(message.Lookup(3), L"three {}");

    // Formatting an empty text gives an empty text, with the argument unused. It must not be
    // replaced by the default text on the way.
    const Messages::LocalisedMessage formatted = Messages::Format(message, 42);
    EXPECT_EQ(formatted.Lookup(2), L"");
    EXPECT_EQ(formatted.Lookup(1), L"one 42");
    EXPECT_EQ(formatted.Lookup(3), L"three 42");
    EXPECT_EQ(formatted.DefaultText(), L"default 42");

    // Here the packed text ends right at the id unit 9, with no text and no further separator
    // behind it. Lookup has to accept a segment that starts at the very end.
    const Messages::LocalisedMessage lastEmpty(L"d", {{1, L"one"}, {9, L""}});
    EXPECT_EQ(lastEmpty.Lookup(9), L"");
    EXPECT_EQ(lastEmpty.Lookup(1), L"one");
}

// With an empty default the packed text begins with the NUL, so the first separator is at index 0.
// A search that started one unit later would miss language 1.
TEST(LocalisedMessageTest, EmptyDefaultTextKeepsFirstLanguageReachable) {
    const Messages::LocalisedMessage message(L"", {{1, L"one"}, {2, L"two"}});
    EXPECT_EQ(message.DefaultText(), L"");
    EXPECT_EQ(message.Lookup(1), L"one");
    EXPECT_EQ(message.Lookup(2), L"two");
    EXPECT_EQ(message.Lookup(3), L"");

    // With no default and no languages the length is 0 and there is no separator at all, so Lookup
    // must cope with finding none.
    const Messages::LocalisedMessage bare(L"", {});
    EXPECT_EQ(bare.length, 0u);
    EXPECT_EQ(bare.Lookup(1), L"");
}

// Arguments come from outside the catalogue, and a NUL in one would read as a separator with the
// unit after it as an id. Here NUL and 5 stand side by side in the name, so an unchanged copy
// would look like the start of a segment for language 5.
TEST(LocalisedMessageTest, NulInsideTextCannotForgeASegment) {
    // A name read from a damaged pack may hold U+0000; it must not end its segment early.
    const Messages::LocalisedMessage formatted =
        Messages::Format(Messages::HashRepaired, std::wstring(L"a\0\x05zz", 5) + L"/b");
    // The NUL is shown as U+FFFD and the rest of the name is kept, the 5 included, since that unit
    // means an id only after a NUL.
    const std::wstring shown = L"a\uFFFD\x05zz/b hash isn't in sync, repaired";
    EXPECT_EQ(formatted.DefaultText(), shown);
    EXPECT_EQ(formatted.Lookup(5), shown);
    // A forged segment would show up here as an additional 5 between the proper ids.
    EXPECT_EQ(Ids(formatted), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9}));
}

// data points into the message's own storage, so each copy, move and assignment has to set it
// again. The block ends the lives of the first two messages before the checks, so a pointer left
// on them would not stay unnoticed by the comparison with storage.
TEST(LocalisedMessageTest, CopyAndMovePointDataAtTheirOwnStorage) {
    std::vector<Messages::LocalisedMessage> messages;
    {
        Messages::LocalisedMessage original = Differing();
        Messages::LocalisedMessage copy(original);
        EXPECT_EQ(copy.data, copy.storage.c_str());
        EXPECT_NE(copy.data, original.data);
        messages.push_back(std::move(original));
        messages.push_back(copy);
        // Short texts live inside the string object; the moved-to message must not point
        // back into the moved-from one.
        messages.push_back(Messages::LocalisedMessage(L"x", {}));
    }
    for (int i = 0; i < 50; ++i) messages.push_back(Differing());  // reallocates and moves
    // Holds for every element after the vector has grown, whether growth moved or copied them: the
    // pointer is the element's own and the length matches its storage.
    for (const Messages::LocalisedMessage& message : messages) {
        EXPECT_EQ(message.data, message.storage.c_str());
        EXPECT_EQ(message.length, message.storage.size());
    }
    // The three first elements were made in three ways, by a move, by a copy and from a short
    // temporary, and their texts must have come through as well as their pointers.
    EXPECT_EQ(messages[0].Lookup(4), L"four {}");
    EXPECT_EQ(messages[1].Lookup(6), L"six {}");
    EXPECT_EQ(messages[2].DefaultText(), L"x");

    Messages::LocalisedMessage assigned(L"short", {});
    // The target held a short text and takes a much longer one, so its storage may be somewhere
    // else afterwards and the old pointer can't be kept.
    assigned = messages[0];
    EXPECT_EQ(assigned.data, assigned.storage.c_str());
    EXPECT_EQ(assigned.Lookup(8), L"eight {}");
    Messages::LocalisedMessage moveAssigned(L"", {});
    // The source is a temporary that is gone at the end of this statement, so the checks below
    // depend on data having been set to the target's storage.
    moveAssigned = Messages::LocalisedMessage(L"y", {{1, L"z"}});
    EXPECT_EQ(moveAssigned.data, moveAssigned.storage.c_str());
    EXPECT_EQ(moveAssigned.Lookup(1), L"z");
}

// The result doesn't mirror the ids of its template. The template carries 1 to 8; the result drops
// 7 and gains 9, whose text comes from formatting the default. Looking up 7 in the result
// therefore gives the formatted default, base X.
TEST(FormatTest, CarriesExactlyTheCatalogueIdsWithIdNineFromTheDefault) {
    const Messages::LocalisedMessage formatted = Messages::Format(Differing(), std::wstring(L"X"));
    EXPECT_EQ(Ids(formatted), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9}));
    const struct {
        int id;
        const wchar_t* expected;
    } cases[] = {{1, L"one X"}, {2, L"two X"},   {3, L"three X"}, {4, L"four X"}, {5, L"five X"},
                 {6, L"six X"}, {8, L"eight X"}, {9, L"base X"},  {7, L"base X"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(formatted.Lookup(c.id), c.expected);
    }
    EXPECT_EQ(formatted.DefaultText(), L"base X");
}

// Five different numbers show that the arguments fill the placeholders from left to right; two
// swapped ones would change the text.
TEST(FormatTest, CompactingProgressFillsFivePlaceholdersInOrder) {
    const Messages::LocalisedMessage formatted =
        Messages::Format(Messages::CompactingProgress, uint64_t{3}, uint64_t{10}, uint64_t{4096},
                         int64_t{65536}, uint64_t{2});
    const std::wstring expected =
        L"Compacting... chunks 3 ( of 10 ), bytes 4096 ( of 65536 ), shuffles 2";
    EXPECT_EQ(formatted.DefaultText(), expected);
    // No language of this message has wording of its own, so every id must give the same formatted
    // line.
    for (int id : kCatalogueIds) EXPECT_EQ(formatted.Lookup(id), expected);
}

// Two ways to fail. The first gives one argument to a text with two placeholders.
TEST(FormatTest, FormattingErrorPropagates) {
    EXPECT_THROW(Messages::Format(Messages::RepairedDirectories, uint64_t{1}), fmt::format_error);
    // The default text is well formed and only language 2 has an unclosed brace. The throw shows
    // that an error in a single language's text reaches the caller and is not covered by the
    // default.
    const Messages::LocalisedMessage broken(L"fine {}", {{2, L"broken {"}});
    EXPECT_THROW(Messages::Format(broken, 1), fmt::format_error);
}

TEST(FormatTest, EveryPlaceholderMessageFormatsWithItsArguments) {
    // The numbers include the ends of their types: the largest int64_t, uint64_t and uint32_t, and
    // -1 as a size. An argument narrowed or turned to the wrong sign on its way into the text
    // would print differently.
    const struct {
        Messages::LocalisedMessage formatted;
        const wchar_t* expected;
    } cases[] = {
        {Messages::Format(Messages::RepairingPackFile, std::wstring(L"C:\\Games\\Content.vrac")),
         L"Repairing pack file C:\\Games\\Content.vrac"},
        {Messages::Format(Messages::HashRepaired, std::wstring(L"/a/b")),
         L"/a/b hash isn't in sync, repaired"},
        {Messages::Format(Messages::ChunksValidReclaimed, int64_t{100}),
         L"Checking all chunks are valid... reclaimed 100 bytes of corrupt space"},
        {Messages::Format(Messages::ChunksValidTruncating, int64_t{4096}),
         L"Checking all chunks are valid... found invalid chunk at location 4096, truncating pack "
         L"file"},
        {Messages::Format(Messages::FreeChainError, int64_t{28}),
         L"free chain error at location 28, cutting chain short"},
        {Messages::Format(Messages::FastCompaction, int64_t{-1}),
         L"Current pack file size is -1, performing fast compaction"},
        {Messages::Format(Messages::FullCompaction, int64_t{9223372036854775807}),
         L"Current pack file size is 9223372036854775807, performing full compaction"},
        {Messages::Format(Messages::CompactionFinished, int64_t{28}),
         L"New pack file size is 28, compaction finished"},
        {Messages::Format(Messages::CompactingNewSize, int64_t{1048576}),
         L"Compacting... new pack file size is 1048576"},
        {Messages::Format(Messages::ScanFoundEntries, uint64_t{18446744073709551615u}),
         L"Scanning pack contents... found 18446744073709551615 entries"},
        {Messages::Format(Messages::OrphansFreed, uint64_t{7}),
         L"Freeing orphaned chunks... freed 7 orphans"},
        {Messages::Format(Messages::RepairedDirectories, uint64_t{2}, uint64_t{5}),
         L"Repaired 2 broken directories containing 5 broken entries"},
        {Messages::Format(Messages::CheckingHashesProgress, uint64_t{1}, uint64_t{2}),
         L"Checking content hashes... 1 ( of 2 )"},
        {Messages::Format(Messages::ParentNotDirectory, int64_t{100}, int64_t{28}),
         L"Critical failure: Parent for 100 at location 28 is not a directory"},
        {Messages::Format(Messages::ChunkTooLarge, int64_t{64}, uint32_t{4294967295u}),
         L"Critical failure: Chunk at location 64 is too large (4294967295), cannot compact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.expected)));
        EXPECT_EQ(c.formatted.DefaultText(), c.expected);
        // The ids are checked on each result, so formatting neither loses a language nor adds one,
        // whatever the number and type of the arguments.
        EXPECT_EQ(Ids(c.formatted), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9}));
    }
    // The translated id-4 text of RepairingPackFile is formatted too, its placeholder at the end.
    const Messages::LocalisedMessage repairing =
        Messages::Format(Messages::RepairingPackFile, std::wstring(L"Content.vrac"));
    const std::wstring translated = repairing.Lookup(4);
    // Guards the check below: if id 4 merely fell back to the default text, that text would end
    // with the file name too.
    EXPECT_NE(translated, repairing.DefaultText());
    EXPECT_TRUE(translated.ends_with(L" Content.vrac")) << testing::PrintToString(translated);
}

TEST(CatalogueTest, TextsAreExactAndCarriedForEveryCatalogueId) {
    // The entries refer to the catalogue's own objects and don't copy them. The address comparison
    // in the loop needs that, and the check of data against storage is then made on the real
    // objects.
    const struct {
        const Messages::LocalisedMessage& message;
        const wchar_t* text;
    } catalogue[] = {
        {Messages::RepairingPackFile, L"Repairing pack file {}"},
        {Messages::FinishedRepairing, L"Finished repairing pack file"},
        {Messages::ScanSpeedNote,
         L"Note: If checking chunks takes more than a few minutes you may need to create a "
         L"Windows Defender or anti-virus exclusion for Trovemend"},
        {Messages::ChunksValidReclaimed,
         L"Checking all chunks are valid... reclaimed {} bytes of corrupt space"},
        {Messages::ChunksValidDone, L"Checking all chunks are valid... done"},
        {Messages::ChunksValidTruncating,
         L"Checking all chunks are valid... found invalid chunk at location {}, truncating pack "
         L"file"},
        {Messages::FreeChainDone, L"Checking free chain... done"},
        {Messages::FreeChainError, L"free chain error at location {}, cutting chain short"},
        {Messages::ScanFoundEntries, L"Scanning pack contents... found {} entries"},
        {Messages::RepairedDirectories,
         L"Repaired {} broken directories containing {} broken entries"},
        {Messages::OrphansNoneFound, L"Freeing orphaned chunks... none found"},
        {Messages::OrphansFreed, L"Freeing orphaned chunks... freed {} orphans"},
        {Messages::MergeDone, L"Merging free chunks... done"},
        {Messages::FastCompaction, L"Current pack file size is {}, performing fast compaction"},
        {Messages::FullCompaction, L"Current pack file size is {}, performing full compaction"},
        {Messages::ParentNotDirectory,
         L"Critical failure: Parent for {} at location {} is not a directory"},
        {Messages::FullCompactionNote,
         L"Note: Current pack file size may temporarily grow during full compaction operation"},
        {Messages::ChunkTooLarge,
         L"Critical failure: Chunk at location {} is too large ({}), cannot compact"},
        {Messages::CompactionFinished, L"New pack file size is {}, compaction finished"},
        {Messages::HashRepaired, L"{} hash isn't in sync, repaired"},
        {Messages::HashesInSync, L"Checking content hashes... all content hashes are in sync"},
        {Messages::HashesRepaired, L"Checking content hashes... finished repairing hashes"},
        {Messages::CheckingChunks, L"Checking all chunks are valid..."},
        {Messages::CheckingFreeChain, L"Checking free chain..."},
        {Messages::ScanningContents, L"Scanning pack contents..."},
        {Messages::FreeingOrphans, L"Freeing orphaned chunks..."},
        {Messages::MergingFreeChunks, L"Merging free chunks..."},
        {Messages::CompactingNewSize, L"Compacting... new pack file size is {}"},
        {Messages::CompactingProgress,
         L"Compacting... chunks {} ( of {} ), bytes {} ( of {} ), shuffles {}"},
        {Messages::CheckingHashesProgress, L"Checking content hashes... {} ( of {} )"},
    };
    // Counts the rows of the table above, so a row dropped from it by accident fails the test. A
    // row added there needs this number raised.
    ASSERT_EQ(std::size(catalogue), 30u);
    for (const auto& entry : catalogue) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(entry.text)));
        const Messages::LocalisedMessage& message = entry.message;
        EXPECT_EQ(message.DefaultText(), entry.text);
        // Code that knows nothing of the packing can read data as an ordinary C string: it stops
        // at the NUL before the first language and sees the default text alone.
        EXPECT_EQ(std::wstring(message.data), entry.text);  // a plain NUL-terminated read
        EXPECT_EQ(message.data, message.storage.c_str());
        EXPECT_EQ(Ids(message), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9}));
        for (const auto& [id, text] : Segments(message)) {
            // Recognised by address, not by text. Only the segment for id 4 is left out; the other
            // languages of this message are still compared.
            if (&message == &Messages::RepairingPackFile && id == 4) continue;
            EXPECT_EQ(text, entry.text) << "id " << id;
        }
    }
    // The one translated text: different wording, one placeholder, at its end.
    const std::wstring translated = Messages::RepairingPackFile.Lookup(4);
    EXPECT_NE(translated, L"Repairing pack file {}");
    EXPECT_TRUE(translated.ends_with(L"{}"));
    // find gives the first placeholder, and its place is the last two units of the text, so there
    // can't be a second one before it.
    EXPECT_EQ(translated.find(L"{}"), translated.size() - 2);
    // The default and eight languages make nine texts of 22 units, 198, and eight pairs of NUL and
    // id add 16: 214 in all.
    EXPECT_EQ(Messages::MergingFreeChunks.length, 9u * 22u + 8u * 2u);
}

// The mending lines beside the catalogue carry the same ids, each with the default text.
TEST(CatalogueTest, MendingLinesCarryEveryIdWithTheDefaultText) {
    // As in the table above, the entries are references, so the messages themselves are read and
    // not copies.
    const struct {
        const Messages::LocalisedMessage& message;
        const wchar_t* text;
    } mends[] = {
        {Messages::ShortRunTakenIn,
         L"{} damaged bytes at location {} taken into the file in front of them"},
        {Messages::RootDirectoryAdopted, L"root directory found at location {}, header repaired"},
        {Messages::RootDirectoryRebuilt, L"rebuilt the root directory from {} top-level entries"},
        {Messages::ChunkPrefixRestored,
         L"start of the chunk at location {} restored from its name, its contents and the entry "
         L"naming it"},
        {Messages::DirectoryEntriesRestored,
         L"lost entries of the directory at location {} found again, proven by its hash: {}"},
        {Messages::OrphanedFileFreed, L"freed orphaned file {}"},
        {Messages::OrphanedDirectoryFreed, L"freed orphaned directory {}"},
    };
    for (const auto& entry : mends) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(entry.text)));
        EXPECT_EQ(entry.message.DefaultText(), entry.text);
        EXPECT_EQ(Ids(entry.message), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9}));
        // Segments doesn't return the default text, so this loop covers the languages and the
        // check of DefaultText covers the rest. The list of ids is compared first because a
        // message without any segment would pass this loop unchecked.
        for (const auto& [id, text] : Segments(entry.message)) EXPECT_EQ(text, entry.text);
    }
    EXPECT_EQ(Messages::Format(Messages::OrphanedFileFreed, std::wstring(L"Maps")).DefaultText(),
              L"freed orphaned file Maps");
}

}  // namespace
