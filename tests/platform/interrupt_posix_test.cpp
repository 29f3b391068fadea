// POSIX only (signals, SIGPIPE, pipes and descriptor flags): interrupts and closed pipes seen
// from outside a child process, what reaches descriptors 1 and 2, and how the child ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/posix/console_signal.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::RunInChild;
using platform::DefaultConsole;
using platform::Stream;

// Standard output becomes a pipe that holds nothing more; its reader stays, so a blocking
// write would wait for ever.
void FillStandardOutput() {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(90);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'x');
    while (::write(fds[1], page.data(), page.size()) > 0) {
    }
    while (::write(fds[1], "x", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    ::dup2(fds[1], STDOUT_FILENO);
}

TEST(InterruptTest, EndsTheOpenLineShowsTheNoticeAndExitsWith128PlusTheSignal) {
    const struct {
        const char* label;
        int signal;
        std::string flushed;  // written and flushed before the signal
        std::string held;     // written but still held back by the console
        std::string out;
        int exitCode;
    } cases[] = {
        {"open status line", SIGINT, "done\n\r status", "", "done\n\r status\n", 130},
        {"termination request after a finished line", SIGTERM, "done\n", "", "done\n", 143},
        {"held-back text goes out first", SIGINT, "done\n", "\r held", "done\n\r held\n", 130},
        {"held-back finished line", SIGTERM, "", "line\n", "line\n", 143},
        {"nothing written", SIGINT, "", "", "", 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto child = RunInChild([&c] {
            platform::InstallInterruptHandling();
            platform::SetInterruptNotice("Repair interrupted.");
            platform::Console& console = DefaultConsole();
            console.Write(Stream::Out, c.flushed);
            console.Flush(Stream::Out);
            console.Write(Stream::Out, c.held);
            ::raise(c.signal);
            console.Write(Stream::Err, "not ended");
        });
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.exitCode, c.exitCode);
        EXPECT_EQ(child.out, c.out);
        EXPECT_EQ(child.err, "Repair interrupted.\n");
    }
}

TEST(InterruptTest, WithoutANoticeTheEndIsSilentAndAnIgnoredInterruptStaysIgnored) {
    const auto silent = RunInChild([] {
        platform::InstallInterruptHandling();
        platform::SetInterruptNotice("shown only while the repair runs");
        platform::SetInterruptNotice("");
        ::raise(SIGINT);
    });
    EXPECT_EQ(silent.exitCode, 130);
    EXPECT_EQ(silent.err, "");

    // A background job is started with SIGINT ignored: Ctrl-C in its terminal is not for it.
    const auto background = RunInChild([] {
        ::signal(SIGINT, SIG_IGN);
        platform::InstallInterruptHandling();
        platform::SetInterruptNotice("Repair interrupted.");
        ::raise(SIGINT);
        DefaultConsole().Write(Stream::Err, "still running");
    });
    EXPECT_TRUE(background.exited);
    EXPECT_EQ(background.exitCode, 0);
    EXPECT_EQ(background.err, "still running");
}

// A reader that stopped reading but keeps the pipe open must not keep the process from ending.
TEST(InterruptTest, AFullOutputPipeDoesNotHoldTheEndBack) {
    const auto child = RunInChild([] {
        FillStandardOutput();
        platform::InstallInterruptHandling();
        platform::SetInterruptNotice("Repair interrupted.");
        DefaultConsole().Write(Stream::Out, "\r status");
        ::raise(SIGTERM);
    });
    EXPECT_EQ(child.exitCode, 143);
    EXPECT_EQ(child.err, "Repair interrupted.\n");
}

// The descriptor's blocking mode is shared with whoever else holds it (the shell, on a
// terminal): a write without blocking must put it back.
TEST(InterruptTest, WritingWithoutBlockingLeavesTheDescriptorBlocking) {
    const auto child = RunInChild([] {
        FillStandardOutput();
        platform::posix::WriteWithoutBlocking(STDOUT_FILENO, "abc", 3);
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        DefaultConsole().Write(Stream::Err, (flags & O_NONBLOCK) == 0 ? "blocking" : "changed");
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.err, "blocking");
}

// Writes to a pipe whose reader has gone: with the handling installed they fail quietly and
// the process goes on; without it the process dies of SIGPIPE at the first one.
TEST(ClosedPipeTest, WritesToAGoneReaderFailQuietlyOnceHandlingIsInstalled) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "default");
        const auto child = RunInChild([installed] {
            ::signal(SIGPIPE, SIG_DFL);
            if (installed) platform::InstallInterruptHandling();
            int fds[2];
            if (::pipe(fds) != 0) ::_exit(90);
            ::close(fds[0]);
            ::dup2(fds[1], STDOUT_FILENO);
            platform::Console& console = DefaultConsole();
            console.Write(Stream::Out, "a status line\n");
            console.Flush(Stream::Out);
            console.Write(Stream::Out, std::string(20000, 'x'));
            console.Flush(Stream::Out);
            console.Write(Stream::Err, "went on");
        });
        if (installed) {
            EXPECT_TRUE(child.exited);
            EXPECT_EQ(child.exitCode, 0);
            EXPECT_EQ(child.err, "went on");
        } else {
            EXPECT_EQ(child.signal, SIGPIPE);
        }
    }
}

// The paths registered for removal go when a stop request ends the process, the newest first
// (so a directory registered before the file in it goes after it, empty); a path given back
// with KeepOnInterrupt stays.
TEST(InterruptTest, RemovesTheRegisteredPathsNewestFirstAndKeepsThoseGivenBack) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        fixtures::TempDir dir;
        const std::string scratch = dir.File("scratch");
        const std::string copy = scratch + "/copy";
        const std::string kept = dir.File("kept");
        const auto child = RunInChild([&] {
            platform::InstallInterruptHandling();
            if (::mkdir(scratch.c_str(), 0700) != 0) ::_exit(91);
            const int directorySlot = platform::RemoveOnInterrupt(scratch);
            fixtures::WriteFile(copy, {'c'});
            const int copySlot = platform::RemoveOnInterrupt(copy);
            fixtures::WriteFile(kept, {'k'});
            const int keptSlot = platform::RemoveOnInterrupt(kept);
            if (directorySlot < 0 || copySlot < 0 || keptSlot < 0) ::_exit(92);
            platform::KeepOnInterrupt(keptSlot);
            ::raise(signal);
            ::_exit(93);
        });
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.exitCode, 128 + signal);
        EXPECT_FALSE(std::filesystem::exists(copy));
        EXPECT_FALSE(std::filesystem::exists(scratch));
        EXPECT_TRUE(std::filesystem::exists(kept));
    }
}

}  // namespace
