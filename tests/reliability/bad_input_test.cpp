// Bad input at the door, through the real binary: paths that name no regular file (a
// directory, a FIFO, a device), a file the user may not write, one on a read-only mount, a
// pack another instance holds, names that are not UTF-8 and paths longer than the system
// takes. Each is refused with the advice "Unable to open ..." and exit code 0, before a byte
// is written, and without waiting on anything; a symbolic link is followed and its pack is
// repaired, and so is a pack under a name that is not UTF-8.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

// POSIX only: FIFOs, devices, mode bits, mounts, names that are no UTF-8 and PATH_MAX.
#ifndef _WIN32
namespace fixtures {
namespace {

namespace fs = std::filesystem;

const std::string kBanner =
    "\n"
    "========================\n"
    "   Trovemend starting   \n"
    "========================\n"
    "\n";

std::string UnableToOpen(const std::string& shown) {
    return kBanner + "Unable to open " + shown +
           "\nPlease make sure that Tarnhold is not currently running and try again.\n";
}

// A pack with damage of a few kinds, so that a run that reaches it is seen to change it.
Bytes DamagedPack() {
    PackBuilder b;
    const ChunkId dir = b.Dir(b.Root(), u"dir");
    b.File(dir, u"kept", "a file in a broken directory");
    b.Entry(dir, Offset(5));
    b.Free(200);
    b.File(b.Root(), u"top", "top level");
    b.File(PackBuilder::kNoParent, u"orphan", "nobody points here");
    return b.Build();
}

// What "untouched" means for a path: same kind, bytes (for a regular file), mode and time of
// last change.
struct Snapshot {
    fs::file_type type = fs::file_type::none;
    fs::perms perms = fs::perms::none;
    fs::file_time_type mtime;
    std::optional<Bytes> bytes;

    static Snapshot Of(const std::string& path) {
        Snapshot s;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        s.type = status.type();
        s.perms = status.permissions();
        s.mtime = fs::last_write_time(path, error);
        if (s.type == fs::file_type::regular) s.bytes = ReadFile(path);
        return s;
    }
    bool operator==(const Snapshot&) const = default;
};

// Prints each bad input's outcome in a line, so that a run of the suite shows what a user
// would see: the visible lines after the banner (the first and the last of a long run),
// long paths elided.
void Show(const std::string& name, const ToolResult& result) {
    if (!result.out.starts_with(kBanner)) {
        ADD_FAILURE() << "no banner: " << result.Describe();
        return;
    }
    std::vector<std::string> lines = VisibleLines(result.out.substr(kBanner.size()), true);
    if (lines.size() > 3) lines = {lines.front(), "...", lines.back()};
    std::string out;
    for (std::string line : lines) {
        if (line.size() > 110) line = line.substr(0, 50) + "..." + line.substr(line.size() - 50);
        out += (out.empty() ? "" : " | ") + line;
    }
    std::cout << "[ bad input ] " << name << ": exit " << result.exitCode
              << (result.timedOut ? " (timed out)" : "") << "; stdout: " << out << "; stderr: \""
              << result.err << "\"\n";
}

// The refusal every case below ends with: the advice on standard output, nothing on
// standard error, exit code 0, in well under the time limit.
void ExpectRefused(const std::string& name, const ToolResult& result, const std::string& shown) {
    Show(name, result);
    EXPECT_FALSE(result.timedOut) << result.Describe();
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.out, UnableToOpen(shown));
    EXPECT_EQ(result.err, "");
}

ToolResult RunBinary(const std::vector<std::string>& args, const std::string& directory) {
    return RunTrovemend(args, directory, 20);
}

std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BadInputTest, PathsThatAreNoRegularFileAreRefusedBeforeAByteIsWritten) {
    TempDir dir;
    fs::create_directory(dir.File("a directory"));
    WriteFile(dir.File("a directory/inside"), DamagedPack());
    ASSERT_EQ(mkfifo(dir.File("a fifo").c_str(), 0644), 0);
    fs::create_symlink(dir.File("a fifo"), dir.File("link to the fifo"));

    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> cases = {
        {"directory", dir.File("a directory")},
        {"directory with a trailing slash", dir.File("a directory") + "/"},
        {"FIFO (nobody at the other end)", dir.File("a fifo")},
        {"symbolic link to a FIFO", dir.File("link to the fifo")},
    };
    // A device of the test's own (the null device's numbers) where it may make one, and the
    // machine's null device only while it is one: were it missing, a run would create it.
    if (mknod(dir.File("a device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        cases.push_back({"character device", dir.File("a device")});
    }
    if (fs::is_character_file("/dev/null")) {
        cases.push_back({"character device /dev/null", "/dev/null"});
    } else {
        ADD_FAILURE() << "/dev/null is no character device on this machine";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = Snapshot::Of(c.path);
        const Snapshot inside = Snapshot::Of(dir.File("a directory/inside"));
        for (bool full : {false, true}) {
            std::vector<std::string> args = {c.path};
            if (full) args.push_back("--full");
            ExpectRefused(c.name, RunBinary(args, dir.path()), c.path);
        }
        if (c.path != "/dev/null") {  // other processes may write to it meanwhile
            EXPECT_TRUE(Snapshot::Of(c.path) == before);
        } else {
            EXPECT_EQ(Snapshot::Of(c.path).type, fs::file_type::character);
        }
        EXPECT_TRUE(Snapshot::Of(dir.File("a directory/inside")) == inside);
    }
    std::vector<std::string> names = {"a directory", "a fifo", "link to the fifo"};
    if (fs::exists(dir.File("a device"))) names.insert(names.begin(), "a device");
    EXPECT_EQ(Names(dir.path()), names);
    EXPECT_EQ(Names(dir.File("a directory")), std::vector<std::string>{"inside"});
}

TEST(BadInputTest, SymbolicLinkToAPackIsFollowedAndThePackRepaired) {
    TempDir dir;
    const Bytes image = DamagedPack();
    WriteFile(dir.File("real.vrac"), image);
    fs::create_symlink("real.vrac", dir.File("link.vrac"));
    const ToolResult result = RunBinary({dir.File("link.vrac")}, dir.path());
    Show("symbolic link to a damaged pack", result);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Finished repairing pack file"), std::string::npos)
        << result.Describe();
    EXPECT_TRUE(fs::is_symlink(dir.File("link.vrac")));
    EXPECT_EQ(fs::read_symlink(dir.File("link.vrac")), "real.vrac");
    const PackCheck check = CheckPackFile(dir.File("real.vrac"));
    EXPECT_TRUE(check.sound) << check.Describe();
    EXPECT_EQ(FilesOf(check.tree), FilesOf(TreeOf(image)));
}

// Runs the binary as the unprivileged user "nobody" (uid and gid 65534), through setpriv.
std::optional<ToolResult> RunAsNobody(const std::vector<std::string>& args,
                                      const std::string& directory) {
    const std::string setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || !fs::exists(setpriv)) return std::nullopt;
    ToolRun run;
    run.program = setpriv;
    run.args = {"--reuid=65534", "--regid=65534", "--clear-groups", TrovemendBinary()};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.workingDirectory = directory;
    run.timeoutSeconds = 20;
    // An instrumented build cannot write its counts as nobody; its complaints would land on
    // standard error, which these cases expect empty.
    setenv("GCOV_ERROR_FILE", "/dev/null", 1);
    ToolResult result = RunTool(run);
    unsetenv("GCOV_ERROR_FILE");
    return result;
}

TEST(BadInputTest, FileWithoutWritePermissionForAnUnprivilegedUser) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::string path = dir.File("Content.vrac");
    WriteFile(path, DamagedPack());
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const Snapshot before = Snapshot::Of(path);
    // Someone else's file, readable but not writable: the write bit cannot be taken back.
    const std::optional<ToolResult> result = RunAsNobody({path}, dir.path());
    if (!result) GTEST_SKIP() << "needs root and setpriv to run the binary as another user";
    ExpectRefused("file of another user, read-only for the runner", *result, path);
    EXPECT_TRUE(Snapshot::Of(path) == before);

    // The runner's own file without its write bit: the owner may give it back, as a writable
    // open does, and the pack is repaired.
    const std::string own = dir.File("own.vrac");
    WriteFile(own, DamagedPack());
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    fs::permissions(own, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::optional<ToolResult> ownResult = RunAsNobody({own}, dir.path());
    ASSERT_TRUE(ownResult);
    Show("own file without the owner's write bit", *ownResult);
    EXPECT_EQ(ownResult->exitCode, 0) << ownResult->Describe();
    EXPECT_NE(ownResult->out.find("Finished repairing pack file"), std::string::npos)
        << ownResult->Describe();
    EXPECT_TRUE(CheckPackFile(own).sound);
    EXPECT_NE(fs::status(own).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST(BadInputTest, FileOnAReadOnlyMount) {
    TempDir dir;
    const std::string mountPoint = dir.File("ro");
    fs::create_directory(mountPoint);
    if (geteuid() != 0 || mount("trovemend-ro", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a file system here";
    }
    struct Unmount {
        std::string where;
        ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    const std::string path = mountPoint + "/Content.vrac";
    WriteFile(path, DamagedPack());
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const Snapshot before = Snapshot::Of(path);
    ExpectRefused("file on a read-only mount", RunBinary({path}, dir.path()), path);
    EXPECT_TRUE(Snapshot::Of(path) == before);
    EXPECT_EQ(Names(mountPoint), std::vector<std::string>{"Content.vrac"});
}

TEST(BadInputTest, PackHeldByAnotherInstanceIsRefusedAtOnce) {
    TempDir dir;
    const std::string path = dir.File("Content.vrac");
    WriteFile(path, DamagedPack());
    const Snapshot before = Snapshot::Of(path);
    {
        // The lock a running repair holds for its whole life.
        std::unique_ptr<platform::OsFile> held;
        ASSERT_EQ(platform::DefaultFileSystem().Open(path, true, &held), 0u);
        for (bool full : {false, true}) {
            std::vector<std::string> args = {path};
            if (full) args.push_back("--full");
            ExpectRefused("pack held by another instance", RunBinary(args, dir.path()), path);
        }
        EXPECT_TRUE(Snapshot::Of(path) == before);
    }
    // Once the other instance is gone, the same run repairs it.
    const ToolResult after = RunBinary({path}, dir.path());
    EXPECT_EQ(after.exitCode, 0) << after.Describe();
    EXPECT_TRUE(CheckPackFile(path).sound);
}

TEST(BadInputTest, NameThatIsNotUtf8OpensAndRepairsThatVeryFile) {
    TempDir dir;
    const Bytes image = DamagedPack();
    const std::string name = "pack \xFF\xFE latin1 \xE9.vrac";
    WriteFile(dir.File(name), image);
    for (const std::string& path : {name, dir.File(name)}) {
        SCOPED_TRACE(path);
        WriteFile(dir.File(name), image);
        const ToolResult result = RunBinary({path}, dir.path());
        Show("name with bytes that are not UTF-8", result);
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(result.err, "");
        // Shown with U+FFFD for each stray byte; the file itself is found by its own bytes.
        std::string shown = path;
        for (const std::string stray : {"\xFF", "\xFE", "\xE9"}) {
            shown.replace(shown.find(stray), 1, "\xEF\xBF\xBD");
        }
        EXPECT_NE(result.out.find("Repairing pack file " + shown + "\n"), std::string::npos)
            << result.Describe();
        EXPECT_NE(result.out.find("Finished repairing pack file"), std::string::npos);
        const PackCheck check = CheckPackFile(dir.File(name));
        EXPECT_TRUE(check.sound) << check.Describe();
        EXPECT_EQ(FilesOf(check.tree), FilesOf(TreeOf(image)));
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});
    }
}

TEST(BadInputTest, PathsLongerThanTheSystemTakesAreRefusedAndCreateNothing) {
    TempDir dir;
    const std::string longName(NAME_MAX + 1, 'n');
    std::string longPath = dir.path();
    while (longPath.size() <= PATH_MAX) longPath += "/" + std::string(200, 'd');
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a name longer than NAME_MAX", dir.File(longName)},
        {"a relative name longer than NAME_MAX", longName},
        {"a path longer than PATH_MAX", longPath + "/Content.vrac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(c.name, RunBinary({c.path}, dir.path()), c.path);
        EXPECT_TRUE(Names(dir.path()).empty());
    }
}

TEST(BadInputTest, LongButValidPathIsRepaired) {
    TempDir dir;
    // Just under the system's limit, with names of up to NAME_MAX bytes.
    std::string directory = dir.path();
    while (directory.size() + NAME_MAX + 1 + 300 < PATH_MAX) {
        directory += "/" + std::string(NAME_MAX, 'd');
    }
    fs::create_directories(directory);
    const std::string path = directory + "/" + std::string(NAME_MAX - 5, 'p') + ".vrac";
    ASSERT_LT(path.size(), static_cast<size_t>(PATH_MAX));
    WriteFile(path, DamagedPack());
    const ToolResult result = RunBinary({path}, dir.path());
    Show("a path of " + std::to_string(path.size()) + " bytes", result);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_NE(result.out.find("Finished repairing pack file"), std::string::npos)
        << result.Describe();
    EXPECT_TRUE(CheckPackFile(path).sound);
}

}  // namespace
}  // namespace fixtures
#endif
