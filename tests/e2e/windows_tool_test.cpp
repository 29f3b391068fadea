// trovemend.exe as players on Windows meet it: a pack the game still holds open is refused
// with the open advice (and the system's sharing-violation code below it), a pack marked
// read-only is made writable and repaired, and a path written with forward slashes names
// the same file.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace {

using fixtures::Bytes;
using fixtures::TempDir;

// A sound pack with a wrong stored hash, so that a run has something to mend.
Bytes PackWithAWrongHash() {
    fixtures::PackBuilder builder;
    const auto directory = builder.Dir(builder.Root(), u"levels");
    const auto file = builder.File(directory, u"one.map", "map data");
    builder.WrongHash(file);
    return builder.Build();
}

// Holds the file the way the game does while it runs: reading and writing, others may read.
class HeldByAnotherProgram {
  public:
    explicit HeldByAnotherProgram(const std::string& path) {
        const std::wstring wide = std::filesystem::u8path(path).wstring();
        handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~HeldByAnotherProgram() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HeldByAnotherProgram(const HeldByAnotherProgram&) = delete;
    HeldByAnotherProgram& operator=(const HeldByAnotherProgram&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(WindowsToolTest, APackHeldByTheGameIsRefusedWithTheOpenAdvice) {
    TempDir dir;
    const Bytes image = PackWithAWrongHash();
    fixtures::WriteFile(dir.File("Content.vrac"), image);
    const HeldByAnotherProgram game(dir.File("Content.vrac"));
    ASSERT_TRUE(game.held());

    // Below the advice: the storage's error carries the system's own code.
    try {
        storage::CreateChunkStorage(storage::Utf8ToWide(dir.File("Content.vrac")), true);
        ADD_FAILURE() << "a second writer was let in";
    } catch (const File::FileNotFound& error) {
        EXPECT_EQ(error.errorCode, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    }

    const fixtures::ToolResult result = fixtures::RunTrovemend({"Content.vrac"}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    const std::vector<std::string> lines = fixtures::VisibleLines(result.out, true);
    ASSERT_GE(lines.size(), 2u) << result.Describe();
    EXPECT_EQ(lines[lines.size() - 2], "Unable to open Content.vrac");
    EXPECT_EQ(lines.back(),
              "Please make sure that Tarnhold is not currently running and try again.");
    EXPECT_EQ(result.out.find("Press <ENTER>"), std::string::npos) << "no prompt with arguments";
    EXPECT_EQ(fixtures::ReadFile(dir.File("Content.vrac")), image);
}

TEST(WindowsToolTest, AReadOnlyPackIsMadeWritableAndRepaired) {
    TempDir dir;
    const std::string path = dir.File("Content.vrac");
    fixtures::WriteFile(path, PackWithAWrongHash());
    const std::wstring wide = std::filesystem::u8path(path).wstring();
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));

    const fixtures::ToolResult result = fixtures::RunTrovemend({"Content.vrac"}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_NE(result.out.find("Finished repairing pack file"), std::string::npos)
        << result.Describe();
    EXPECT_EQ(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_TRUE(fixtures::CheckPackFile(path).sound);
}

TEST(WindowsToolTest, ForwardAndBackwardSlashesNameTheSamePack) {
    TempDir dir;
    std::filesystem::create_directories(std::filesystem::u8path(dir.File("game data/packs")));
    const std::string path = dir.File("game data/packs/Content.vrac");
    fixtures::WriteFile(path, PackWithAWrongHash());

    const fixtures::ToolResult first =
        fixtures::RunTrovemend({"game data/packs/Content.vrac"}, dir.path());
    EXPECT_EQ(first.exitCode, 0) << first.Describe();
    // The path is shown as it was given.
    EXPECT_NE(first.out.find("Repairing pack file game data/packs/Content.vrac"), std::string::npos)
        << first.Describe();
    EXPECT_TRUE(fixtures::CheckPackFile(path).sound);
    const Bytes repaired = fixtures::ReadFile(path);

    const fixtures::ToolResult second =
        fixtures::RunTrovemend({"game data\\packs\\Content.vrac"}, dir.path());
    EXPECT_EQ(second.exitCode, 0) << second.Describe();
    EXPECT_NE(second.out.find("all content hashes are in sync"), std::string::npos)
        << second.Describe();
    EXPECT_EQ(fixtures::ReadFile(path), repaired);
}

// Starts trovemend.exe with a UTF-16 command line as given (no UTF-8 text can hold a lone
// surrogate), both output streams into one file; returns the exit code and the output.
int RunWithWideCommandLine(const std::wstring& arguments, const std::string& directory,
                           std::string* output) {
    const std::filesystem::path outPath = std::filesystem::u8path(directory) / "output.txt";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileW(outPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return -1;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    const std::wstring program = std::filesystem::path(fixtures::TrovemendBinary()).wstring();
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    const std::wstring workingDirectory = std::filesystem::u8path(directory).wstring();
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, workingDirectory.c_str(), &startup, &process);
    CloseHandle(out);
    if (!started) return -1;
    DWORD exitCode = 0;
    WaitForSingleObject(process.hProcess, 60000);
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const Bytes bytes = fixtures::ReadFile(directory + "/output.txt");
    output->assign(bytes.begin(), bytes.end());
    return static_cast<int>(exitCode);
}

TEST(WindowsToolTest, AnArgumentWithNoUtf8FormIsAFatalErrorAndOpensNothing) {
    TempDir dir;
    std::string output;
    const std::wstring loneSurrogate(1, static_cast<wchar_t>(0xD800));
    const int exitCode =
        RunWithWideCommandLine(L"pack" + loneSurrogate + L".vrac", dir.path(), &output);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("Fatal error: Unable to convert wstring to string\n"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("Press <ENTER>"), std::string::npos);
    // Nothing but the captured output: no pack was created under a replacement name.
    size_t entries = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::u8path(dir.path()))) {
        EXPECT_EQ(entry.path().filename(), "output.txt");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

}  // namespace
