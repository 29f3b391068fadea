// Small helpers for tests of the chunk storage: raw files written and read back byte for byte,
// position-numbered contents, chunk headers put into a buffer, and a fixture that opens the
// storage on a file of a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "storage/chunk_storage.h"
#include "storage/mapped_chunk_storage.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fixtures {

// Bytes numbered by position, so that a view showing the wrong part of the file is noticed.
Bytes Pattern(size_t size);
// Writes a chunk's u32 length and 4-byte tag at the given position.
void PutHeader(Bytes& content, size_t at, uint32_t length, const char tag[4]);
Bytes Slice(const Bytes& content, size_t from, size_t count);
// The size bytes a view shows from its data.
Bytes ViewBytes(const storage::ChunkViewRef& view);

// The exception a call throws, if it is of type E; any other outcome is a test failure.
template <class E, class F>
std::optional<E> Thrown(F&& call) {
    try {
        call();
        ADD_FAILURE() << "nothing was thrown";
    } catch (const E& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another error was thrown: " << error.what();
    }
    return std::nullopt;
}

class StorageFileTest : public ::testing::Test {
  protected:
    std::string PackPath() const { return dir.File("Content.vrac"); }

    // Opens PackPath() through CreateChunkStorage (fileSystem: the machine's when null).
    std::unique_ptr<storage::MappedChunkStorage> Open(bool writable,
                                                      platform::FileSystem* fileSystem = nullptr);

    TempDir dir;
};

}  // namespace fixtures
