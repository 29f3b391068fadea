// Ctrl-C on Windows, delivered the way the system delivers it (on a thread of its own) in a
// child process: the open line of standard output is ended, the notice goes to standard error
// once, and the process ends with STATUS_CONTROL_C_EXIT; logoff and shutdown are not ours.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "platform/console.h"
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
