// The storage's open (locks, permissions, paths, what is refused), its read-only mode and its
// behaviour under injected faults: full disks (on growth and for the blocks of a hole), failing
// maps, flushes, a file shortened behind its back.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/posix/mapping_faults.h"
#endif
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/mapped_chunk_storage.h"
#include "storage/text.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/system_codes.h"

namespace {

using fixtures::Bytes;
using fixtures::Pattern;
using fixtures::PutHeader;
using fixtures::ReadFile;
using fixtures::Slice;
using fixtures::Thrown;
using fixtures::ViewBytes;
using fixtures::WriteFile;

// Runs a mapped chunk storage over real pack files from open to destruction, and compares what it
// throws with what the file holds and what the file system was asked to do. Tests that need a
// fault or a count pass a FaultFileSystem to Open; it is declared before the storage because the
// storage uses it through a pointer for as long as it lives. The usual path is to hold a view, arm
// a failure, make the call, then read the size, the bytes, the view count and the counters to see
// that nothing moved. Failures are often armed as the current counter plus one, so the calls made
// before that point do not matter. Expected offsets and sizes come mostly from the system's page
// size, since a view is mapped from the page start below it.
class StorageOpenTest : public fixtures::StorageFileTest {};

// --- Opening --------------------------------------------------------------------------------

TEST_F(StorageOpenTest, ASecondWriterIsRefusedWithTheSystemsCode) {
    WriteFile(PackPath(), Pattern(32));
    // Kept in a variable across the loop: the lock lasts as long as the storage, so a temporary
    // would give it up before the second open.
    auto first = Open(true);
    struct Case {
        const char* label;
        bool writable;
    };
    for (Case c : {Case{"second writer", true}, Case{"reader while a writer holds it", false}}) {
        SCOPED_TRACE(c.label);
        auto error = Thrown<File::FileNotFound>([&] { Open(c.writable); });
        ASSERT_TRUE(error);
        // A locked file and a missing one arrive as the same exception type, and the code tells
        // them apart: 2 is what a missing file gives, so a refusal by lock must carry something
        // else.
        EXPECT_NE(error->errorCode, 2u);
        EXPECT_TRUE(fixtures::IsWriterRefusal(error->errorCode)) << error->errorCode;
        EXPECT_EQ(error->path, PackPath());
    }
    // The writer has to go first here, or the open below would be refused just as the two cases
    // above were.
    first.reset();
    EXPECT_NO_THROW(Open(true)) << "the lock goes with the storage";
}

TEST_F(StorageOpenTest, ReadersShareTheFileAndExcludeAWriter) {
    WriteFile(PackPath(), Pattern(32));
    // Both readers stay alive in named variables, so the writer below meets their locks and not a
    // file already let go.
    auto reader = Open(false);
    auto secondReader = Open(false);
    auto error = Thrown<File::FileNotFound>([&] { Open(true); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->errorCode, 2u);
}

// The reader goes first because the writer's open creates the file; in the other order nothing
// would be missing any more. The check between the two shows that the failed read-only open left
// no empty file behind.
TEST_F(StorageOpenTest, MissingFileIsCreatedByAWriterAndNotFoundByAReader) {
    auto error = Thrown<File::FileNotFound>([&] { Open(false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode, 2u);
    EXPECT_EQ(error->path, PackPath());
    EXPECT_EQ(std::string(error->what()), "File not found: " + PackPath());
    EXPECT_FALSE(std::filesystem::exists(PackPath()));

    auto storage = Open(true);
    EXPECT_EQ(storage->FileSize(), 0);
    // A file just created has length 0, which gives the system nothing to map, so an open storage
    // without a mapping is a valid state that callers can meet.
    EXPECT_FALSE(storage->HasMapping());
    EXPECT_TRUE(std::filesystem::exists(PackPath()));
    EXPECT_EQ(std::filesystem::file_size(PackPath()), 0u);
}

TEST_F(StorageOpenTest, PathsGoToTheSystemAsGivenAndAppearInErrorsAsPassed) {
    Bytes content = Pattern(40);
    PutHeader(content, 0, 40, "FILE");
    WriteFile(PackPath(), content);
#ifndef _WIN32
    // On this system '\' is an ordinary byte of a name, never a separator.
    WriteFile(dir.File("sub\\Content.vrac"), Bytes(16, 0xEE));
#endif

    struct Case {
        const char* label;
        std::string path;
        // The two files differ in length, so the size alone shows which one was opened: 40 for
        // Content.vrac, 16 for the name with a backslash. Were '\' turned into '/', the last case
        // would look for Content.vrac in a directory "sub" that is never made.
        size_t expectedSize;
    };
    const std::vector<Case> cases = {
        {"plain", PackPath(), 40},
        {"doubled slashes", dir.path() + "//Content.vrac", 40},
        {"dot component", dir.path() + "/./Content.vrac", 40},
#ifndef _WIN32
        {"backslash in a name", dir.File("sub\\Content.vrac"), 16},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto storage = storage::CreateChunkStorage(storage::Utf8ToWide(c.path), false);
        EXPECT_EQ(storage->FileSize(), static_cast<int64_t>(c.expectedSize));
    }

    // Carries both spellings that a tidied path would lose, a doubled slash and a backslash, so
    // the equality below holds only if the error keeps the caller's string unchanged.
    const std::string missing = dir.path() + "//no/such\\dir/Content.vrac";
    auto error = Thrown<File::FileNotFound>(
        [&] { storage::CreateChunkStorage(storage::Utf8ToWide(missing), false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path, missing);
}

#ifndef _WIN32
// POSIX only: names that are no UTF-8, mode bits, fifos and devices.
TEST_F(StorageOpenTest, NativePathIsOpenedAndTheWidePathShown) {
    WriteFile(PackPath(), Pattern(24));
    // Bytes that are not UTF-8 still open the file they name.
    const std::string odd = dir.File("pack\xFF.vrac");
    // The byte 0xFF occurs in no UTF-8 text, so this name is handed over as the third argument, in
    // native bytes, and not through the wide path. Its 12 bytes against the 24 of the ordinary
    // pack show which file was opened.
    WriteFile(odd, Pattern(12));
    auto storage = storage::CreateChunkStorage(L"shown.vrac", false, odd);
    EXPECT_EQ(storage->FileSize(), 12);
    EXPECT_EQ(storage->path, L"shown.vrac");

    // The file looked for is "absent", yet the error must name the shown path: the native path is
    // for the system, the wide one for the reader of the message.
    auto error = Thrown<File::FileNotFound>(
        [&] { storage::CreateChunkStorage(L"shown.vrac", false, dir.File("absent")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path, "shown.vrac");
}

TEST_F(StorageOpenTest, WritableOpenGivesTheOwnerWritePermissionBack) {
    WriteFile(PackPath(), Pattern(32));
    ASSERT_EQ(chmod(PackPath().c_str(), 0444), 0);
    {
        // The scope ends before the mode is read, so the check sees what stays on the file once
        // the storage is closed. The view is declared after the storage and is therefore released
        // first.
        auto storage = Open(true);
        storage::ChunkViewRef view(storage->MapRegion(0, 4, true));
        std::memcpy(view.data(), "WXYZ", 4);
        view.Flush();
    }
    struct stat status;
    ASSERT_EQ(stat(PackPath().c_str(), &status), 0);
    // The mask drops the file type bits and keeps the mode. 0444 with the owner's write bit 0200
    // added is 0644; group and others gain nothing.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(Slice(ReadFile(PackPath()), 0, 4), (Bytes{'W', 'X', 'Y', 'Z'}));
}

TEST_F(StorageOpenTest, ReadOnlyOpenLeavesPermissionsAlone) {
    WriteFile(PackPath(), Pattern(32));
    ASSERT_EQ(chmod(PackPath().c_str(), 0444), 0);
    // Held open while the mode is read, so a permission changed only for the life of the storage
    // would show as well.
    auto storage = Open(false);
    struct stat status;
    ASSERT_EQ(stat(PackPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444u);
}

TEST_F(StorageOpenTest, OnlyRegularFilesAreOpened) {
    const std::string fifo = dir.File("fifo");
    // Nothing opens the other end of this fifo. An open that waits for a peer would hang the test
    // instead of returning, so the refusal must come without such a wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* label;
        std::string path;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"directory", dir.path(), EISDIR},
        {"fifo", fifo, ENODEV},
        {"character device", "/dev/null", ENODEV},
    };
    for (const Case& c : cases) {
        // Both modes must give the same code. The system refuses a directory with EISDIR only when
        // writing is asked for and lets it be opened for reading, so the read-only case needs a
        // look at what kind of file it is.
        for (bool writable : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (writable ? " writable" : " read-only"));
            auto error = Thrown<File::FileNotFound>(
                [&] { storage::CreateChunkStorage(storage::Utf8ToWide(c.path), writable); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCode, c.code);
        }
    }
}

#endif

// --- Read-only storage ----------------------------------------------------------------------

TEST_F(StorageOpenTest, EveryWriteOnAReadOnlyStorageIsRefusedBeforeTheFileIsTouched) {
    Bytes content = Pattern(256);
    PutHeader(content, 0, 64, "FILE");
    WriteFile(PackPath(), content);
    // A whole second: some systems keep the time set on a file to the second only.
    const auto past = std::chrono::floor<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    // Set two days back so that a write, which would stamp the present time, differs by far more
    // than the coarsest clock step.
    std::filesystem::last_write_time(PackPath(), past);

    fixtures::FaultFileSystem faults;
    auto storage = Open(false, &faults);
    // A real view, because the ResizeChunk case needs one to pass; it is made for reading, the one
    // kind this storage grants.
    storage::ChunkViewRef view(storage->MapChunk(0, false));
    // Taken after the view is made, since that already counts as a map. From here on no counter
    // checked below may move.
    const auto before = faults.counters();

    struct Case {
        const char* label;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"MapChunk for writing", [&] { storage->MapChunk(0, true); }},
        {"MapRegion for writing", [&] { storage->MapRegion(0, 8, true); }},
        {"AllocateSpaceForChunk", [&] { storage->AllocateSpaceForChunk(64, 0, 64); }},
        {"ResizeChunk", [&] { storage->ResizeChunk(view.get(), 32); }},
        {"TruncateFile", [&] { storage->TruncateFile(10); }},
        {"FlushAll", [&] { storage->FlushAll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(Thrown<File::TriedToWriteReadOnly>(c.call));
        EXPECT_EQ(faults.counters().maps, before.maps);
        EXPECT_EQ(faults.counters().grows, before.grows);
        EXPECT_EQ(faults.counters().truncates, before.truncates);
        EXPECT_EQ(faults.counters().flushes, before.flushes);
    }
    // View and storage go before the file is compared, so bytes written back on release or on
    // close would be caught too.
    view.Reset();
    storage.reset();
    EXPECT_EQ(ReadFile(PackPath()), content);
    EXPECT_EQ(std::filesystem::last_write_time(PackPath()), past);
}

// --- Faults ---------------------------------------------------------------------------------

TEST_F(StorageOpenTest, FullDiskDuringGrowthIsOutOfDiskSpaceAndTheStorageStaysUsable) {
    struct Case {
        const char* label;
        std::function<void(fixtures::FaultFileSystem&)> arrange;
    };
    // The limit of 1 << 20 is 1,048,576 bytes: the growth by 16 << 20 goes far past it, while the
    // later one to 6000 bytes fits. The other rows fail the first growth only, so there too the
    // later growth can succeed.
    const std::vector<Case> cases = {
        {"disk size limit", [](fixtures::FaultFileSystem& f) { f.SetDiskLimit(1 << 20); }},
        {"no space on the first growth",
         [](fixtures::FaultFileSystem& f) { f.FailGrow(1, fixtures::DiskFullCode()); }},
#ifndef _WIN32
        {"quota on the first growth", [](fixtures::FaultFileSystem& f) { f.FailGrow(1, EDQUOT); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes content = Pattern(5000);
        PutHeader(content, 100, 200, "FILE");
        WriteFile(PackPath(), content);
        fixtures::FaultFileSystem faults;
        c.arrange(faults);
        auto storage = Open(true, &faults);
        // Held across the failed growth on purpose: a growth remaps the views that are out, and
        // this one shows whether a failure gives them back.
        storage::ChunkViewRef held(storage->MapChunk(100, true));

        EXPECT_TRUE(Thrown<File::OutOfDiskSpace>(
            [&] { storage::ChunkViewRef grown(storage->AllocateSpaceForChunk(16 << 20, 0, 64)); }));
        EXPECT_EQ(storage->FileSize(), 5000);
        EXPECT_EQ(std::filesystem::file_size(PackPath()), 5000u);
        ASSERT_NE(held.data(), nullptr) << "earlier views are mapped again";
        EXPECT_EQ(ViewBytes(held), Slice(content, 100, 200));
        // Byte 8 of a view that starts at 100 is byte 108 of the file. Storing it, flushing that
        // one byte and reading it from the file shows that the restored view is still writable and
        // tied to the pack, not merely readable.
        held.data()[8] = 0x5A;
        held.Flush(8, 1);
        EXPECT_EQ(ReadFile(PackPath())[108], 0x5A);

        // A later, smaller growth succeeds.
        storage::ChunkViewRef small(storage->AllocateSpaceForChunk(1000, 0, 1000));
        // 5000 + 1000 = 6000: the new space starts at the old end, so the refused growth left no
        // extra bytes behind. The space itself reads as zeros.
        EXPECT_EQ(storage->FileSize(), 6000);
        EXPECT_EQ(ViewBytes(small), Bytes(1000, 0));
        // The growth that succeeds must carry the earlier view along with its contents, including
        // the byte stored after the failure.
        EXPECT_EQ(ViewBytes(held).at(8), 0x5A);
    }
}

TEST_F(StorageOpenTest, OtherGrowthFailuresAreCannotMapFile) {
    WriteFile(PackPath(), Pattern(100));
    fixtures::FaultFileSystem faults;
    faults.FailGrow(1, EIO);
    auto storage = Open(true, &faults);
    auto error = Thrown<File::CannotMapFile>([&] { storage->AllocateSpaceForChunk(900, 0, 900); });
    ASSERT_TRUE(error);
    // The size quoted is the length the file was to reach, 100 + 900 = 1000, and not the 900 bytes
    // asked for. A code that does not mean a full disk ends as this error and not as
    // OutOfDiskSpace.
    EXPECT_EQ(std::string(error->what()), "Unable to CreateFileMapping in MapFile.. Error Code: " +
                                              std::to_string(EIO) + " Offset: 0 Size: 1000");
    EXPECT_EQ(storage->FileSize(), 100);
}

TEST_F(StorageOpenTest, FailedMapsComposeTheirMessageFromStepCodeAlignedStartAndExtent) {
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    Bytes content = Pattern(3 * page);
    // Eight bytes past a page start, so the aligned start and the chunk's own offset differ and a
    // message that quoted the wrong one would be noticed.
    const int64_t chunkAt = page + 8;
    PutHeader(content, static_cast<size_t>(chunkAt), 4096, "FILE");
    WriteFile(PackPath(), content);
    const std::string aligned = std::to_string(page);

    struct Case {
        const char* label;
        std::function<void(storage::MappedChunkStorage&)> call;
        std::string message;
        uint64_t offset;
    };
    // Offsets are rounded down to a page and sizes grow by what was rounded off. The chunk at page
    // + 8 gives 8 + 4096 = 4104; the region at page + 10 gives 10 + 30 = 40. The allocated view
    // starts 10 bytes before the old end 3 * page, so it is mapped from 2 * page over (page - 10)
    // + 20 = page + 10 bytes. The whole file is quoted with size 0. Code 12 is ENOMEM.
    const std::vector<Case> cases = {
        {"chunk view", [&](storage::MappedChunkStorage& s) { s.MapChunk(chunkAt, false); },
         "Unable to MapViewOfFile in MapChunk. Error Code: 12 Offset: " + aligned + " Size: 4104",
         page},
        {"region view", [&](storage::MappedChunkStorage& s) { s.MapRegion(chunkAt + 2, 30, true); },
         "Unable to MapViewOfFile for chunk header.. Error Code: 12 Offset: " + aligned +
             " Size: 40",
         page},
        {"allocated view",
         [&](storage::MappedChunkStorage& s) { s.AllocateSpaceForChunk(100, -10, 20); },
         "Unable to MapViewOfFile in AllocateSpaceForChunk. Error Code: 12 Offset: " +
             std::to_string(2 * page) + " Size: " + std::to_string(page + 10),
         2 * page},
        {"whole file", [&](storage::MappedChunkStorage& s) { s.MapEntireFile(); },
         "MapViewOfFile failed in MapEntireFile. Error Code: 12 Offset: 0 Size: 0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::FaultFileSystem faults;
        auto storage = Open(true, &faults);
        // Counted from the maps made so far, so the test does not depend on how many the open
        // needs. No view is held, so the allocating case has nothing to remap and the failure
        // falls on the new view itself.
        faults.FailMap(faults.counters().maps + 1, ENOMEM);
        auto error = Thrown<File::CannotMapFile>([&] { c.call(*storage); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->offset, c.offset);
        EXPECT_EQ(storage->LiveViewCount(), 0u) << "a failed view is not tracked";
    }
}

TEST_F(StorageOpenTest, FailedRemapDuringGrowthPutsTheFileAndTheViewsBack) {
    const Bytes content = Pattern(8192);
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    auto storage = Open(true, &faults);
    // Two views, so that the failure can fall between them: one is already remapped for the grown
    // file when the other fails, and both have to be brought back.
    storage::ChunkViewRef first(storage->MapRegion(0, 100, true));
    storage::ChunkViewRef second(storage->MapRegion(5000, 100, true));
    // Only this one map fails; the maps that put the views back afterwards must be able to
    // succeed.
    faults.FailMap(faults.counters().maps + 2, ENOMEM);  // the second remap of the growth

    auto error = Thrown<File::CannotMapFile>([&] { storage->AllocateSpaceForChunk(4096, 0, 64); });
    ASSERT_TRUE(error);
    // With position 0, rfind can match only at the very start, so this is a test for a prefix; the
    // numbers that follow are left open. The step named is the remapping, not the allocation that
    // was called.
    EXPECT_EQ(std::string(error->what()).rfind("Unable to MapViewOfFile in MapFile.", 0), 0u);
    EXPECT_EQ(storage->FileSize(), 8192);
    EXPECT_EQ(std::filesystem::file_size(PackPath()), 8192u);
    ASSERT_NE(first.data(), nullptr);
    ASSERT_NE(second.data(), nullptr);
    EXPECT_EQ(ViewBytes(first), Slice(content, 0, 100));
    EXPECT_EQ(ViewBytes(second), Slice(content, 5000, 100));
    EXPECT_EQ(storage->MappedViewCount(), 2u);
}

// Here the growth and the remap both succeed and only the last step fails, so the storage must
// undo a growth that is already complete: shorten the file again and keep the held view valid over
// its old bytes.
TEST_F(StorageOpenTest, AGrowthWhoseViewCannotBeMadeLeavesFileAndStorageAsTheyWere) {
    const Bytes content = Pattern(8192);
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    auto storage = Open(true, &faults);
    storage::ChunkViewRef held(storage->MapRegion(100, 100, true));
    // After the growth and the remap of the held view comes the new view's own map.
    faults.FailMap(faults.counters().maps + 2, ENOMEM);

    // The view is to start 16 bytes before the old end, at 8176, so it would cover old bytes as
    // well as new ones.
    auto error =
        Thrown<File::CannotMapFile>([&] { storage->AllocateSpaceForChunk(1 << 20, -16, 4096); });
    ASSERT_TRUE(error);
    EXPECT_EQ(
        std::string(error->what()).rfind("Unable to MapViewOfFile in AllocateSpaceForChunk", 0), 0u)
        << error->what();
    EXPECT_EQ(storage->FileSize(), 8192);
    EXPECT_EQ(std::filesystem::file_size(PackPath()), 8192u);
    EXPECT_EQ(ReadFile(PackPath()), content);
    // Just the held view counts; the one that could not be made must not stay on the list, or a
    // later growth would try to remap it.
    EXPECT_EQ(storage->LiveViewCount(), 1u);
    ASSERT_NE(held.data(), nullptr);
    EXPECT_EQ(ViewBytes(held), Slice(content, 100, 100));

    // The storage goes on growing from where it was.
    storage::ChunkViewRef grown(storage->AllocateSpaceForChunk(4096, -16, 4112));
    // The offset counts from the old end: 8192 - 16 = 8176. The 4112 bytes of the view then reach
    // 12288, exactly the new end of the file. Had the failed growth left anything behind, both
    // numbers would be larger.
    EXPECT_EQ(grown.offset(), 8192 - 16);
    EXPECT_EQ(storage->FileSize(), 8192 + 4096);
}

// A writable view takes the blocks of the pages it spans before it is made; on a disk with no
// room for them, each writing operation fails before it changes anything, and views for
// reading never ask.
TEST_F(StorageOpenTest, NoRoomForTheBlocksOfAWritableViewIsOutOfDiskSpaceWithNothingChanged) {
    // Four pages let the cases touch different ones: the first chunk lies in page 0 and the free
    // chunk in page 2, each away from the file's end.
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    Bytes content = Pattern(4 * page);
    PutHeader(content, 40, 200, "FILE");
    PutHeader(content, 2 * page + 8, 300, "FREE");
    WriteFile(PackPath(), content);
    struct Case {
        const char* label;
        std::function<void(storage::MappedChunkStorage&, storage::ChunkViewRef&)> call;
    };
    const std::vector<Case> cases = {
        {"MapChunk for writing",
         [](storage::MappedChunkStorage& s, storage::ChunkViewRef&) { s.MapChunk(40, true); }},
        {"MapRegion for writing",
         [&](storage::MappedChunkStorage& s, storage::ChunkViewRef&) {
             // Twenty bytes from page - 10 lie half in page 0 and half in page 1, so the blocks of
             // two pages are needed for one small view.
             s.MapRegion(page - 10, 20, true);
         }},
        {"ResizeChunk growing",
         [&](storage::MappedChunkStorage& s, storage::ChunkViewRef& held) {
             // The held view starts at 2 * page + 8 and spans 16 bytes. Grown to a whole page it
             // ends at 3 * page + 8, in a page it did not touch before, so there are new blocks to
             // ask for.
             s.ResizeChunk(held.get(), page);
         }},
        {"AllocateSpaceForChunk over the old end",
         [&](storage::MappedChunkStorage& s, storage::ChunkViewRef&) {
             // The view takes its first 100 bytes from the end of the old file and 100 from the
             // new space. The blocks for the old part are asked for before the file grows, which
             // is why the grow counter must stand still.
             storage::ChunkViewRef view(s.AllocateSpaceForChunk(1 << 20, -100, 200));
         }},
        {"MapEntireFile",
         [](storage::MappedChunkStorage& s, storage::ChunkViewRef&) { s.MapEntireFile(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::FaultFileSystem faults;
        auto storage = Open(true, &faults);
        // Made before the reservations start to fail, because a writable view needs one itself.
        storage::ChunkViewRef held(storage->MapChunk(2 * page + 8, true));  // a free chunk's prefix
        faults.FailReservations(fixtures::DiskFullCode());
        const auto before = faults.counters();

        EXPECT_TRUE(Thrown<File::OutOfDiskSpace>([&] { c.call(*storage, held); }));
        // One request is made and refused, and the operation gives up there without a second try.
        EXPECT_EQ(faults.counters().reserves, before.reserves + 1);
        EXPECT_EQ(faults.counters().maps, before.maps) << "no view was made";
        EXPECT_EQ(faults.counters().grows, before.grows) << "the file did not grow";
        EXPECT_EQ(storage->FileSize(), 4 * page);
        EXPECT_EQ(storage->LiveViewCount(), 1u);
        // The free chunk is 300 bytes long but its view covers 16. The refused resize must leave
        // this length as it was, along with the mapping behind it.
        EXPECT_EQ(held.size(), 16u);
        ASSERT_NE(held.data(), nullptr);
        EXPECT_EQ(ViewBytes(held), Slice(content, 2 * page + 8, 16));
        EXPECT_EQ(ReadFile(PackPath()), content);

        // Reading needs no blocks.
        storage::ChunkViewRef chunk(storage->MapChunk(40, false));
        storage::ChunkViewRef region(storage->MapRegion(page - 10, 20, false));
        EXPECT_EQ(ViewBytes(chunk), Slice(content, 40, 200));
        EXPECT_EQ(faults.counters().reserves, before.reserves + 1);
    }
}

// A refused read ends as a refused view of the same bytes would, and copies nothing.
TEST_F(StorageOpenTest, AFailedReadIsCannotMapFileWithTheSystemsCode) {
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    const Bytes content = Pattern(3 * page);
    WriteFile(PackPath(), content);
    const std::string code = std::to_string(EIO);
    struct Case {
        const char* label;
        int64_t offset;
        uint32_t size;
        std::string message;
    };
    // The message is the one a region view gives, with the same rounding to pages although the
    // bytes are read and not mapped. 30 bytes at page + 10 are quoted as offset page and size 10 +
    // 30 = 40; 2 * page bytes at 5 as offset 0 and size 2 * page + 5.
    const std::vector<Case> cases = {
        {"inside a page", page + 10, 30,
         "Unable to MapViewOfFile for chunk header.. Error Code: " + code +
             " Offset: " + std::to_string(page) + " Size: 40"},
        {"across pages", 5, 2 * page,
         "Unable to MapViewOfFile for chunk header.. Error Code: " + code +
             " Offset: 0 Size: " + std::to_string(2 * page + 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::FaultFileSystem faults;
        auto storage = Open(true, &faults);
        // Fails the next read alone, so the same call can be repeated below on the same storage
        // and must then deliver the bytes.
        faults.FailRead(faults.counters().reads + 1, EIO);
        Bytes copy(c.size, 0xEE);
        auto error = Thrown<File::CannotMapFile>(
            [&] { storage->ReadRegion(c.offset, c.size, copy.data()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
        // Reading a region copies bytes out and leaves no view to track, whether it fails or not.
        EXPECT_EQ(storage->LiveViewCount(), 0u);
        // The next read is not refused.
        storage->ReadRegion(c.offset, c.size, copy.data());
        EXPECT_EQ(copy, Slice(content, static_cast<size_t>(c.offset), c.size));
    }
}

TEST_F(StorageOpenTest, OtherReservationFailuresAreCannotMapFileOfTheStep) {
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    Bytes content = Pattern(3 * page);
    PutHeader(content, page + 8, 4096, "FILE");
    WriteFile(PackPath(), content);
    const std::string code = std::to_string(EIO);
    struct Case {
        const char* label;
        std::function<void(storage::MappedChunkStorage&)> call;
        std::string message;
    };
    // The numbers are those of a failed map of the same place: 8 + 4096 = 4104 for the chunk and
    // 10 + 30 = 40 for the region. A caller sees one message per step, whether the blocks or the
    // view were refused.
    const std::vector<Case> cases = {
        {"chunk view", [&](storage::MappedChunkStorage& s) { s.MapChunk(page + 8, true); },
         "Unable to MapViewOfFile in MapChunk. Error Code: " + code +
             " Offset: " + std::to_string(page) + " Size: 4104"},
        {"region view", [&](storage::MappedChunkStorage& s) { s.MapRegion(page + 10, 30, true); },
         "Unable to MapViewOfFile for chunk header.. Error Code: " + code +
             " Offset: " + std::to_string(page) + " Size: 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::FaultFileSystem faults;
        auto storage = Open(true, &faults);
        // EIO does not say that the disk is full, so it must not be turned into OutOfDiskSpace,
        // which would send the user looking for room.
        faults.FailReserve(faults.counters().reserves + 1, EIO);
        auto error = Thrown<File::CannotMapFile>([&] { c.call(*storage); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(storage->LiveViewCount(), 0u);
        EXPECT_EQ(ReadFile(PackPath()), content);
    }
}

// Another program that ignores the lock and shortens the pack makes the next access to a view
// past the new end fault. The run cannot go on, but it ends with a fatal error and exit code 1.
#ifndef _WIN32
// POSIX only: truncate behind the lock and the SIGBUS it brings.
TEST_F(StorageOpenTest, AFileShortenedBehindTheStorageEndsTheRunWithAFatalError) {
    const uint32_t page = platform::DefaultFileSystem().PageSize();
    Bytes content = Pattern(4 * page);
    // The chunk lies wholly in page 2. Cut to one page, the file no longer has that page, and
    // touching the view there faults.
    PutHeader(content, 2 * page + 100, 1000, "FILE");
    WriteFile(PackPath(), content);
    struct Case {
        const char* label;
        bool write;
    };
    for (Case c : {Case{"reading", false}, Case{"writing", true}}) {
        SCOPED_TRACE(c.label);
        // The fault ends the process, so it has to happen in a child. Its exit codes tell the
        // outcomes apart: 3 if the file could not be shortened, 4 if the access went through, 1
        // for the fatal error that is expected.
        const fixtures::ChildResult result = fixtures::RunInChild([&] {
            auto storage = Open(true);
            storage::ChunkViewRef view(storage->MapChunk(2 * page + 100, c.write));
            if (truncate(PackPath().c_str(), page) != 0) _exit(3);
            // Volatile, because the value read is not used and the compiler could otherwise drop
            // the access that is meant to fault.
            volatile uint8_t* bytes = view.data();
            if (c.write) {
                bytes[500] = 1;
            } else {
                (void)bytes[500];
            }
            // Leaves without running destructors or exit handlers, so the child cannot clean up
            // the temporary directory its parent still uses.
            _exit(4);  // the access did not fault
        });
        EXPECT_FALSE(result.signal != 0) << "ended by signal " << result.signal;
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, platform::posix::kMappingShortenedMessage);
        EXPECT_NE(result.err.find("run the repair again"), std::string::npos);
        // Standard output gets a bare newline and the message goes to standard error, so the two
        // can be checked apart.
        EXPECT_EQ(result.out, "\n");
        // The child shortened the real file, which outlives it; the next case needs all four pages
        // again.
        WriteFile(PackPath(), content);
    }
}

#endif

TEST_F(StorageOpenTest, FlushChunkWritesBackOnlyTheViewsOwnBytes) {
    // All zeros, so a byte of 0xAB in the shadow can only have come from the view.
    const Bytes content(12000, 0);
    WriteFile(PackPath(), content);
    fixtures::FaultFileSystem faults;
    // The shadow holds what has been flushed so far. The file itself would not do for this, since
    // stores through a shared mapping can be seen there before a flush.
    faults.KeepShadowImages(true);
    auto storage = Open(true, &faults);
    storage::ChunkViewRef view(storage->MapRegion(4000, 200, true));
    std::memset(view.data(), 0xAB, 200);

    struct Case {
        const char* label;
        uint32_t from;
        uint32_t length;
        size_t flushedSoFar;  // bytes of the view that the shadow holds afterwards
    };
    // The rows run on one view and add up. Ranges that start at 200 or later lie outside the view
    // and write nothing. The last row asks for 1000 bytes from 150 but is cut to the 50 that are
    // left, so the total goes from 10 to 10 + 50 = 60.
    const std::vector<Case> cases = {
        {"nothing", 0, 0, 0},
        {"starts at the end of the view", 200, 10, 0},
        {"starts past the view", 300, 10, 0},
        {"first 10 bytes", 0, 10, 10},
        {"reaches past the view", 150, 1000, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        storage->FlushChunk(view.get(), c.from, c.length);
        const Bytes& shadow = faults.ShadowImage(PackPath());
        size_t flushed = 0;
        for (size_t i = 0; i < 200; ++i) flushed += shadow[4000 + i] == 0xAB ? 1u : 0u;
        EXPECT_EQ(flushed, c.flushedSoFar);
        EXPECT_EQ(shadow[3999], 0);
        EXPECT_EQ(shadow[4200], 0);
    }

    storage::ChunkViewRef other(storage->MapRegion(100, 16, true));
    std::memset(other.data(), 0xCD, 16);
    const uint64_t flushesBefore = faults.counters().flushes;
    storage->FlushAll();
    // Two views are out, at 4000 and at 100, and each is flushed once. The second was never
    // flushed by itself, so its bytes reach the shadow only through this call.
    EXPECT_EQ(faults.counters().flushes, flushesBefore + 2);
    EXPECT_EQ(Slice(faults.ShadowImage(PackPath()), 100, 16), Bytes(16, 0xCD));
}

// Inside a flush group a flush only starts: its bytes reach the file, and the wait is made,
// once for the whole group at its outermost end, also for a view released in between. A
// group that started nothing waits for nothing, and outside a group a flush is whole again.
TEST_F(StorageOpenTest, AFlushGroupWaitsOnceAtItsOutermostEndForEverythingItStarted) {
    WriteFile(PackPath(), Bytes(12000, 0));
    fixtures::FaultFileSystem faults;
    faults.KeepShadowImages(true);
    auto storage = Open(true, &faults);
    auto shadowAt = [&](uint64_t offset, size_t count) {
        return Slice(faults.ShadowImage(PackPath()), offset, count);
    };
    // This counter goes up for a wait, while startedFlushes counts flushes begun inside a group;
    // the checks below keep the two apart.
    const uint64_t waitsBefore = faults.counters().flushes;

    storage::FlushGroup outer(*storage);
    {
        storage::FlushGroup inner(*storage);
        // Declared after the inner group, so it is released before that group ends. Its started
        // flush has to be remembered without it until the outer end.
        storage::ChunkViewRef released(storage->MapRegion(100, 16, true));
        std::memset(released.data(), 0x11, 16);
        released.Flush();
    }
    storage::ChunkViewRef kept(storage->MapRegion(9000, 32, true));
    std::memset(kept.data(), 0x22, 32);
    // Bytes 8 to 15 of a view at 9000 are 9008 to 9015 of the file; the rest of the view is
    // changed but not flushed, which the check of 9000 to 9007 relies on.
    kept.Flush(8, 8);
    EXPECT_EQ(faults.counters().startedFlushes, 2u);
    EXPECT_EQ(faults.counters().flushes, waitsBefore) << "the inner end must not wait";
    EXPECT_EQ(shadowAt(100, 16), Bytes(16, 0)) << "a started flush is not on disk yet";
    EXPECT_EQ(shadowAt(9008, 8), Bytes(8, 0));

    outer.End();
    EXPECT_EQ(faults.counters().flushes, waitsBefore + 1);
    EXPECT_EQ(shadowAt(100, 16), Bytes(16, 0x11)) << "the released view's bytes reached the file";
    EXPECT_EQ(shadowAt(9008, 8), Bytes(8, 0x22));
    EXPECT_EQ(shadowAt(9000, 8), Bytes(8, 0)) << "only the range flushed";
    // Ending again does nothing, and the destructor of the group, which still runs at the end of
    // the test, relies on that.
    outer.End();
    EXPECT_EQ(faults.counters().flushes, waitsBefore + 1) << "a group ends once";

    { storage::FlushGroup empty(*storage); }
    EXPECT_EQ(faults.counters().flushes, waitsBefore + 1) << "nothing started, nothing to wait for";

    // The outer group is still in scope but has ended, so this flush waits by itself: the waits
    // rise to two above the start while the started count stays at 2.
    std::memset(kept.data(), 0x33, 32);
    kept.Flush();
    EXPECT_EQ(faults.counters().flushes, waitsBefore + 2);
    EXPECT_EQ(faults.counters().startedFlushes, 2u);
    EXPECT_EQ(shadowAt(9000, 32), Bytes(32, 0x33));
}

// A failed write-back or wait stops the storage: the failure is reported with the system's
// code, and from then on every slot that writes or flushes refuses with the same code before
// it reaches the file, whether the failure came from a whole flush, a start, or a group's wait
// (at the end of its scope, or while another error leaves it). Reads go on.
TEST_F(StorageOpenTest, AFailedWaitStopsEveryLaterWriteAndFlush) {
    Bytes content = Pattern(12000);
    // Two chunks side by side: the first is held by the view that fails, the second at 64 is left
    // for the attempts to map afterwards.
    PutHeader(content, 0, 64, "FILE");
    PutHeader(content, 64, 64, "FILE");
    struct Failure {
        const char* label;
        std::function<void(fixtures::FaultFileSystem&, storage::MappedChunkStorage&,
                           storage::ChunkViewRef&)>
            fail;
    };
    const std::vector<Failure> failures = {
        {"a whole flush",
         [](fixtures::FaultFileSystem& faults, storage::MappedChunkStorage&,
            storage::ChunkViewRef& view) {
             faults.FailWait(faults.counters().flushes + 1, EIO);
             view.Flush();
         }},
        {"a start in a group",
         [](fixtures::FaultFileSystem& faults, storage::MappedChunkStorage& storage,
            storage::ChunkViewRef& view) {
             // The group is open before the flushes are made to fail, so the error comes from
             // starting the flush and leaves through a group that is still open.
             storage::FlushGroup group(storage);
             faults.FailFlushes(EIO);
             view.Flush();
         }},
        {"a group's wait at the end of its scope",
         [](fixtures::FaultFileSystem& faults, storage::MappedChunkStorage& storage,
            storage::ChunkViewRef& view) {
             faults.FailWait(faults.counters().flushes + 1, EIO);
             // Nobody calls End here. The flush only starts, so the failed wait can be reported
             // only by the group as it is destroyed, and that destructor has to be able to throw.
             storage::FlushGroup group(storage);
             view.Flush();
         }},
        {"a group's wait while another error leaves it",
         [](fixtures::FaultFileSystem& faults, storage::MappedChunkStorage& storage,
            storage::ChunkViewRef& view) {
             faults.FailWait(faults.counters().flushes + 1, EIO);
             // While one exception is on its way out, a destructor that throws a second one ends
             // the program. The group must therefore keep the failed wait to itself, and the
             // storage must remember it for the next call that writes.
             try {
                 storage::FlushGroup group(storage);
                 view.Flush();
                 throw File::RunReclamation(64);
             } catch (const File::RunReclamation&) {
             }
             // The caller's error was the one that left; the next write hears of the wait.
             storage.FlushAll();
         }},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.label);
        WriteFile(PackPath(), content);
        fixtures::FaultFileSystem faults;
        auto storage = Open(true, &faults);
        storage::ChunkViewRef view(storage->MapChunk(0, true));
        // Gives the flush changed bytes to write back, past the first eight bytes of the chunk,
        // which are left as they were.
        std::memset(view.data() + 8, 0x5A, 8);
        auto first = Thrown<File::CannotWriteToDisk>([&] { failure.fail(faults, *storage, view); });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->errorCode, static_cast<uint32_t>(EIO));
        EXPECT_STREQ(
            first->what(),
            ("The pack file could not be written to the disk (error " + std::to_string(EIO) +
             "). Nothing more was written; run Trovemend again once the disk works.")
                .c_str());
        // The injected fault is taken away, so the refusals below can come only from what the
        // storage remembers and not from the disk failing again.
        faults.FailFlushes(0);
        // The stores made through the view can be in the file although their flush failed, so
        // later comparisons use this copy and not the original content.
        const Bytes left = ReadFile(PackPath());
        const auto before = faults.counters();

        struct Case {
            const char* label;
            std::function<void()> call;
        };
        const std::vector<Case> cases = {
            {"FlushChunk", [&] { view.Flush(); }},
            {"FlushAll", [&] { storage->FlushAll(); }},
            {"a group's end",
             [&] {
                 // On a working storage a group that started nothing ends without a wait and
                 // without an error. On a stopped one its end must still report the failure, or a
                 // caller would take its work for written.
                 storage::FlushGroup group(*storage);
                 group.End();
             }},
            {"MapChunk for writing", [&] { storage->MapChunk(64, true); }},
            {"MapRegion for writing", [&] { storage->MapRegion(64, 8, true); }},
            {"MapEntireFile", [&] { storage->MapEntireFile(); }},
            {"AllocateSpaceForChunk", [&] { storage->AllocateSpaceForChunk(64, 0, 64); }},
            {"ResizeChunk", [&] { storage->ResizeChunk(view.get(), 32); }},
            {"TruncateFile", [&] { storage->TruncateFile(10); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            auto refused = Thrown<File::CannotWriteToDisk>(c.call);
            ASSERT_TRUE(refused);
            // The code is that of the first failure, passed on to each later call, so the cause is
            // not lost behind a general refusal.
            EXPECT_EQ(refused->errorCode, static_cast<uint32_t>(EIO));
        }
        EXPECT_EQ(faults.counters().writesAfterFailedWait, 0u);
        EXPECT_EQ(faults.counters().flushes, before.flushes);
        EXPECT_EQ(storage->FileSize(), static_cast<int64_t>(content.size()));
        EXPECT_EQ(ReadFile(PackPath()), left);
        // Reading is no write.
        storage::ChunkViewRef read(storage->MapChunk(64, false));
        EXPECT_EQ(ViewBytes(read), Slice(left, 64, 64));
        // Letting go of a view is no write either, so it must pass on a storage that has stopped.
        read.Reset();
        view.Reset();
    }
}

TEST_F(StorageOpenTest, DestroyingTheStorageUnmapsItsViewsAndReleasesTheLock) {
    WriteFile(PackPath(), Pattern(100));
    // Declared outside the scope so that its counters can still be read once the storage is gone.
    fixtures::FaultFileSystem faults;
    {
        auto storage = Open(true, &faults);
        storage::ChunkViewRef a(storage->MapRegion(0, 10, true));
        storage::ChunkViewRef b(storage->MapRegion(50, 10, false));
        EXPECT_EQ(storage->MappedViewCount(), 2u);
        a.Reset();
        b.Reset();
    }
    // Read after views and storage are gone, when each map has to be matched by an unmap; a
    // difference would be a mapping left behind. The open that follows succeeds only if the
    // writer's lock went as well.
    EXPECT_EQ(faults.counters().maps, faults.counters().unmaps);
    EXPECT_NO_THROW(Open(true));
}

}  // namespace
