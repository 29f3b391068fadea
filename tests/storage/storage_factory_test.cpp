// The storage factory the pack opens its file through: it opens through the file system it
// was made over, and a failed open is told apart as a missing file or any other refusal.
#include "storage/storage_factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(StorageFactoryTest, OpensThroughTheFileSystemItWasMadeOver) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    fixtures::FaultFileSystem faults;
    const storage::ChunkStorageFactory open = storage::ChunkStorageOver(&faults);
    {
        const auto storage = open(storage::Utf8ToWide(path), true, path);
        EXPECT_EQ(storage->FileSize(), 0);
        EXPECT_EQ(storage->path, storage::Utf8ToWide(path));
    }
    EXPECT_EQ(faults.counters().opens, 1u);
    // Over no file system at all it opens through the machine's.
    const auto machine = storage::ChunkStorageOver(nullptr)(storage::Utf8ToWide(path), false, {});
    EXPECT_EQ(faults.counters().opens, 1u);
    EXPECT_EQ(machine->FileSize(), 0);
}

TEST(StorageFactoryTest, AFailedOpenSaysWhetherTheFileIsMissing) {
    fixtures::TempDir dir;
    const std::string plain = dir.File("plain");
    std::ofstream(plain) << "x";
    struct Case {
        const char* what;
        std::string path;
        bool missing;
    };
    const Case cases[] = {
        {"no such file", dir.File("absent"), true},
        {"a file taken for a directory", plain + "/below", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            storage::ChunkStorageOver(nullptr)(storage::Utf8ToWide(c.path), false, {});
            ADD_FAILURE() << "opened";
        } catch (const File::FileNotFound& error) {
            EXPECT_EQ(storage::IsMissingFile(error), c.missing) << error.errorCode;
        }
    }
}

// The inspection's storage reads a pack its writer holds; the repair's read-only storage is
// kept out by the writer's lock, as before.
TEST(StorageFactoryTest, OnlyTheStorageAlongsideWritersOpensAHeldPack) {
    fixtures::TempDir dir;
    const std::string path = dir.File("Content.vrac");
    {
        std::ofstream out(path, std::ios::binary);
        out << "0123456789abcdef";
    }
    const std::wstring wide = storage::Utf8ToWide(path);
    const auto writer = storage::CreateChunkStorage(wide, true);
    EXPECT_THROW(storage::CreateChunkStorage(wide, false), File::FileNotFound);
    const auto reader = storage::CreateStorageAlongsideWriters(wide);
    EXPECT_EQ(reader->FileSize(), 16);
    const storage::ChunkViewRef view(reader->MapRegion(4, 8, false));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), 8), "456789ab");
    EXPECT_THROW(reader->MapRegion(0, 4, true), File::TriedToWriteReadOnly);
    EXPECT_THROW(reader->TruncateFile(0), File::TriedToWriteReadOnly);
    EXPECT_THROW(storage::CreateStorageAlongsideWriters(storage::Utf8ToWide(dir.File("none"))),
                 File::FileNotFound);
}

}  // namespace
