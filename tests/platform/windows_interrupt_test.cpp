// Ctrl-C on Windows, delivered the way the system delivers it (on a thread of its own) in a
// child process: the open line of standard output is ended, the notice goes to standard error
// once, and the process ends with STATUS_CONTROL_C_EXIT; logoff and shutdown are not ours. The
// scratch files registered for removal go even while held open; a pack held as a repair holds
// it never does.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/directory.h"
#include "platform/file_system.h"
#include "platform/interrupt.h"
#include "platform/windows/control_events.h"
#include "tests/support/child_process.h"

namespace {

using platform::windows::kInterruptedExitCode;
using platform::windows::OnControlEvent;

TEST(WindowsInterruptTest, CtrlCEndsTheLineShowsTheNoticeOnceAndEndsWithTheInterruptCode) {
    struct Case {
        const char* label;
        DWORD event;
    };
    const Case cases[] = {
        {"Ctrl-C", CTRL_C_EVENT},
        {"Ctrl-Break", CTRL_BREAK_EVENT},
        {"console closed", CTRL_CLOSE_EVENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const DWORD event = c.event;
        const fixtures::ChildResult child = fixtures::RunInChild([event] {
            platform::InstallInterruptHandling();
            platform::SetInterruptNotice("Repair interrupted.");
            platform::Console& console = platform::DefaultConsole();
            console.Write(platform::Stream::Out, "Checking all chunks are valid... [====");
            // Two events at once, as a user pressing twice: one end, one notice.
            std::thread first([event] { OnControlEvent(event); });
            std::thread second([event] { OnControlEvent(event); });
            first.join();
            second.join();
        });
        EXPECT_EQ(static_cast<uint32_t>(child.exitCode), kInterruptedExitCode);
        EXPECT_EQ(child.out, "Checking all chunks are valid... [====\n");
        EXPECT_EQ(child.err, "Repair interrupted.\n");
    }
}

// What the interrupted child holds open at the registered path, in a private directory of its
// own that is registered too (as the check keeps its scratch copy).
enum class Held { NewFile, MappedScratch, ClosedScratch, MappedPack };

TEST(WindowsInterruptTest, RegisteredScratchFilesGoEvenWhileOpenAndAHeldPackStays) {
    namespace fs = std::filesystem;
    struct Case {
        const char* label;
        Held held;
    };
    const Case cases[] = {
        {"a new file being written (a partial file)", Held::NewFile},
        {"a scratch copy mapped", Held::MappedScratch},
        {"a scratch copy closed, its directory held", Held::ClosedScratch},
        {"a pack opened as the repair opens it", Held::MappedPack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Held held = c.held;
        const fixtures::ChildResult child = fixtures::RunInChild([held] {
            platform::InstallInterruptHandling();
            std::unique_ptr<platform::Directory> temporary;
            if (platform::OpenTemporaryDirectory(&temporary) != 0) std::_Exit(3);
            const std::string name =
                "trovemend-interrupt-test-" + std::to_string(GetCurrentProcessId());
            std::unique_ptr<platform::Directory> scratch;
            if (temporary->MakePrivateDirectory(name, &scratch) != 0) std::_Exit(4);
            // The parent finds the directory by this line: the child's own temporary name.
            platform::DefaultConsole().Write(platform::Stream::Out, temporary->PathOf(name) + "\n");
            platform::DefaultConsole().Flush(platform::Stream::Out);
            platform::RemoveOnInterrupt(temporary->PathOf(name));

            const std::string path = scratch->PathOf("file");
            platform::FileSystem& files = platform::DefaultFileSystem();
            const uint32_t page = files.PageSize();
            std::unique_ptr<platform::NewFile> newFile;
            std::unique_ptr<platform::OsFile> file;
            void* view = nullptr;
            uint32_t error = 0;
            switch (held) {
                case Held::NewFile:
                    error = scratch->CreateNewFile("file", &newFile);
                    if (error == 0) error = newFile->Write("partial", 7);
                    break;
                case Held::MappedScratch:
                case Held::ClosedScratch:
                    error = files.OpenRemovable(path, true, &file);
                    break;
                case Held::MappedPack:
                    error = files.Open(path, true, &file);
                    break;
            }
            if (error == 0 && file != nullptr) error = file->Grow(page);
            if (error == 0 && file != nullptr) error = file->Map(0, page, true, &view);
            if (error != 0) std::_Exit(5);
            if (view != nullptr) static_cast<volatile char*>(view)[0] = 'x';
            if (held == Held::ClosedScratch) {
                file->Unmap(view, page);
                file.reset();
            }
            platform::RemoveOnInterrupt(path);
            std::thread([] { OnControlEvent(CTRL_C_EVENT); }).join();
        });
        EXPECT_EQ(static_cast<uint32_t>(child.exitCode), kInterruptedExitCode) << child.err;
        // No ASSERT: the child runs this loop again up to its own case.
        const size_t lineEnd = child.out.find('\n');
        EXPECT_NE(lineEnd, std::string::npos) << child.out;
        if (lineEnd == std::string::npos || lineEnd == 0) continue;
        const fs::path directory(child.out.substr(0, lineEnd));
        std::error_code error;
        if (held == Held::MappedPack) {
            EXPECT_TRUE(fs::exists(directory / "file", error)) << "the pack was deleted";
        } else {
            EXPECT_FALSE(fs::exists(directory / "file", error)) << "a scratch file was left";
            // A file that was still open may keep its name until the process has ended, and
            // its directory then stays, empty; one that was closed leaves nothing.
            if (held == Held::ClosedScratch) {
                EXPECT_FALSE(fs::exists(directory, error)) << "the scratch directory was left";
            } else if (fs::exists(directory, error)) {
                EXPECT_TRUE(fs::is_empty(directory, error));
            }
        }
        fs::remove_all(directory, error);
    }
}

TEST(WindowsInterruptTest, LogoffAndShutdownAreLeftToTheNextHandler) {
    const fixtures::ChildResult child = fixtures::RunInChild([] {
        platform::InstallInterruptHandling();
        platform::SetInterruptNotice("Repair interrupted.");
        if (OnControlEvent(CTRL_LOGOFF_EVENT) || OnControlEvent(CTRL_SHUTDOWN_EVENT)) {
            std::_Exit(7);
        }
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "");
}

}  // namespace
