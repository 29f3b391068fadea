// Directories and new files made one name at a time from an open directory: nothing standing at
// a name is ever followed or written through, a link least of all, and only single names are
// taken.
#include "platform/directory.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::ReadFile;
using fixtures::TempDir;
using fixtures::WriteFile;
using platform::EntryKind;

// Opens a directory that must already exist: with false the call makes nothing. The check is
// EXPECT because gtest's ASSERT macros return without a value, which a function with a result
// can't do, so a failed open is recorded as a test failure and the function still returns.
std::unique_ptr<platform::Directory> Open(const std::string& path) {
    std::unique_ptr<platform::Directory> directory;
    EXPECT_EQ(platform::OpenDirectoryPath(path, false, &directory), 0u) << path;
    return directory;
}

// Whether this system lets the tests make a link (Windows asks a privilege for it).
bool CanMakeLinks(const TempDir& dir) {
    // The link's target is never created and need not be, since symlink_status looks at the link
    // itself, where status would follow it and report nothing found. The result is taken before
    // the probe is removed, because the removal overwrites error.
    std::error_code error;
    fs::create_symlink(dir.File("nowhere"), dir.File("probe"), error);
    const bool made = !error && fs::is_symlink(fs::symlink_status(dir.File("probe")));
    fs::remove(dir.File("probe"), error);
    return made;
}

TEST(DirectoryTest, MakesDirectoriesAndFilesWritesRenamesAndRemoves) {
    TempDir dir;
    std::unique_ptr<platform::Directory> root;
    // With true the missing levels are made too: the fresh temporary directory has neither a nor
    // b.
    ASSERT_EQ(platform::OpenDirectoryPath(dir.File("a/b"), true, &root), 0u);
    EXPECT_TRUE(fs::is_directory(dir.File("a/b")));

    std::unique_ptr<platform::Directory> child;
    ASSERT_EQ(root->OpenOrMakeDirectory("c", &child), 0u);
    EXPECT_EQ(root->KindOf("c"), EntryKind::Directory);
    // Opening it again finds the same directory.
    std::unique_ptr<platform::Directory> again;
    ASSERT_EQ(root->OpenOrMakeDirectory("c", &again), 0u);

    std::unique_ptr<platform::NewFile> file;
    ASSERT_EQ(child->CreateNewFile("part", &file), 0u);
    EXPECT_EQ(file->Write("hello", 5), 0u);
    EXPECT_EQ(file->Write(" world", 6), 0u);
    EXPECT_EQ(file->Close(), 0u);
    // Closing a second time is allowed and reports success again.
    EXPECT_EQ(file->Close(), 0u);
    // Puts an older file at the new name, so the rename has to replace it. The 11 bytes expected
    // afterwards are the 5 and 6 of the two writes in order, with nothing left of "old".
    WriteFile(dir.File("a/b/c/final"), Bytes{'o', 'l', 'd'});
    ASSERT_EQ(child->Rename("part", "final"), 0u);
    EXPECT_EQ(ReadFile(dir.File("a/b/c/final")),
              Bytes({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
    EXPECT_EQ(child->KindOf("part"), EntryKind::Missing);
    EXPECT_EQ(child->KindOf("final"), EntryKind::File);
    // The path names the very file, for an open by path.
    EXPECT_EQ(ReadFile(child->PathOf("final")), ReadFile(dir.File("a/b/c/final")));

    EXPECT_EQ(child->RemoveFile("final"), 0u);
    EXPECT_NE(child->RemoveFile("final"), 0u);
    // Both open handles on c go before its removal, because on Windows a directory's name can
    // outlast the call while a handle is still open. The removal itself goes through root, which
    // stays open.
    child.reset();
    again.reset();
    EXPECT_EQ(root->RemoveEmptyDirectory("c"), 0u);
    EXPECT_TRUE(fs::is_empty(dir.File("a/b")));
}

TEST(DirectoryTest, NothingStandingAtANameIsReplacedByACreation) {
    TempDir dir;
    const std::unique_ptr<platform::Directory> root = Open(dir.path());
    WriteFile(dir.File("file"), Bytes{'k', 'e', 'e', 'p'});
    fs::create_directory(dir.File("folder"));

    std::unique_ptr<platform::NewFile> file;
    // The error code is kept, not just compared with 0, because IsAlreadyThere has to tell a taken
    // name from other failures.
    const uint32_t overFile = root->CreateNewFile("file", &file);
    EXPECT_NE(overFile, 0u);
    EXPECT_TRUE(platform::IsAlreadyThere(overFile)) << overFile;
    EXPECT_NE(root->CreateNewFile("folder", &file), 0u);
    EXPECT_EQ(ReadFile(dir.File("file")), Bytes({'k', 'e', 'e', 'p'}));

    std::unique_ptr<platform::Directory> child;
    EXPECT_NE(root->OpenOrMakeDirectory("file", &child), 0u);
    // Unlike OpenOrMakeDirectory, which accepts a directory that is already there, this call must
    // make the directory itself and refuses an existing one.
    const uint32_t overFolder = root->MakePrivateDirectory("folder", &child);
    EXPECT_TRUE(platform::IsAlreadyThere(overFolder)) << overFolder;
    // A directory at the new name of a rename stays.
    ASSERT_EQ(root->CreateNewFile("new", &file), 0u);
    // Closed first, so that the refusal below can't come from the file still being open.
    file->Close();
    EXPECT_NE(root->Rename("new", "folder"), 0u);
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
    EXPECT_EQ(root->KindOf("folder"), EntryKind::Directory);
    EXPECT_EQ(root->KindOf("missing"), EntryKind::Missing);
}

TEST(DirectoryTest, OnlySingleNamesAreTaken) {
    TempDir dir;
    fs::create_directory(dir.File("sub"));
    // The root is one level below the temporary directory, so a "../escape" that got through would
    // land beside sub, where the last check looks for it.
    const std::unique_ptr<platform::Directory> root = Open(dir.File("sub"));
    for (const std::string name : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<platform::NewFile> file;
        std::unique_ptr<platform::Directory> child;
        EXPECT_NE(root->CreateNewFile(name, &file), 0u);
        EXPECT_NE(root->OpenOrMakeDirectory(name, &child), 0u);
        EXPECT_NE(root->MakePrivateDirectory(name, &child), 0u);
        EXPECT_NE(root->Rename(name, "x"), 0u);
        EXPECT_NE(root->RemoveFile(name), 0u);
    }
    EXPECT_TRUE(fs::is_empty(dir.File("sub")));
    EXPECT_FALSE(fs::exists(dir.File("escape")));
}

TEST(DirectoryTest, ALinkAtANameIsNeverFollowed) {
    TempDir dir;
    if (!CanMakeLinks(dir)) GTEST_SKIP() << "this system makes no links for the tests";
    fs::create_directories(dir.File("inside"));
    fs::create_directories(dir.File("outside/folder"));
    WriteFile(dir.File("outside/victim"), Bytes{'k', 'e', 'e', 'p'});
    // Three kinds of link are set up: to a directory, to a file and to a name that doesn't exist.
    // A creation that followed the last one would make outside/made.
    fs::create_directory_symlink(dir.File("outside/folder"), dir.File("inside/folder"));
    fs::create_symlink(dir.File("outside/victim"), dir.File("inside/victim"));
    fs::create_symlink(dir.File("outside/made"), dir.File("inside/dangling"));
    const std::unique_ptr<platform::Directory> inside = Open(dir.File("inside"));

    EXPECT_EQ(inside->KindOf("folder"), EntryKind::Link);
    EXPECT_EQ(inside->KindOf("victim"), EntryKind::Link);
    EXPECT_EQ(inside->KindOf("dangling"), EntryKind::Link);
    std::unique_ptr<platform::Directory> child;
    EXPECT_NE(inside->OpenOrMakeDirectory("folder", &child), 0u);
    std::unique_ptr<platform::NewFile> file;
    EXPECT_NE(inside->CreateNewFile("victim", &file), 0u);
    EXPECT_NE(inside->CreateNewFile("dangling", &file), 0u);

    // A rename onto a link replaces the link; a removal removes the link itself.
    ASSERT_EQ(inside->CreateNewFile("new", &file), 0u);
    file->Write("new", 3);
    file->Close();
    ASSERT_EQ(inside->Rename("new", "victim"), 0u);
    EXPECT_EQ(inside->KindOf("victim"), EntryKind::File);
    EXPECT_EQ(inside->RemoveFile("dangling"), 0u);
    EXPECT_EQ(inside->KindOf("dangling"), EntryKind::Missing);

    // The outside tree is checked last, after the refused creations, the rename and the removal:
    // "new" written through the link would have changed the victim's four bytes.
    EXPECT_EQ(ReadFile(dir.File("outside/victim")), Bytes({'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_empty(dir.File("outside/folder")));
    EXPECT_FALSE(fs::exists(dir.File("outside/made")));
}

#ifndef _WIN32
TEST(DirectoryTest, APrivateDirectoryIsTheUsersAlone) {
    TempDir dir;
    const std::unique_ptr<platform::Directory> root = Open(dir.path());
    std::unique_ptr<platform::Directory> child;
    ASSERT_EQ(root->MakePrivateDirectory("mine", &child), 0u);
    struct stat status;
    ASSERT_EQ(stat(dir.File("mine").c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions. A plain mkdir with mode 0777
    // under a umask of 022 would give 0755 and fail here.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}
#endif

TEST(DirectoryTest, TheTemporaryDirectoryOpensAndErrorsHaveWords) {
    std::unique_ptr<platform::Directory> temporary;
    ASSERT_EQ(platform::OpenTemporaryDirectory(&temporary), 0u);
    std::unique_ptr<platform::Directory> missing;
    // A relative path whose parents are missing too; with false none of them is made, so the call
    // has to return an error code. Only that its text isn't empty is checked, since the wording
    // differs between systems.
    const uint32_t error = platform::OpenDirectoryPath("no/such/directory/here", false, &missing);
    EXPECT_NE(error, 0u);
    EXPECT_FALSE(platform::ErrorText(error).empty());
}

}  // namespace
