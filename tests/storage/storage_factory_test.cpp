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

}  // namespace
