/*
 * Checks the process id, the start-up invocation and the abort against independent evidence: the
 * system's own call, the expected program name, and what a parent sees of a child's output and
 * end.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "tests/support/child_process.h"

namespace {

uint32_t OwnProcessId() {
#ifdef _WIN32
    return static_cast<uint32_t>(_getpid());
#else
    return static_cast<uint32_t>(getpid());
#endif
}

TEST(ProcessTest, ProcessIdIsThatOfTheCallingProcess) {
    EXPECT_EQ(platform::ProcessId(), OwnProcessId());
    const auto child = fixtures::RunInChild([] {
        platform::DefaultConsole().Write(platform::Stream::Out,
                                         std::to_string(platform::ProcessId()));
        // The console may hold standard output back, so it is flushed before the child ends.
        platform::DefaultConsole().Flush(platform::Stream::Out);
    });
    EXPECT_EQ(child.out, std::to_string(child.pid));
}

TEST(ProcessTest, InvocationIsTheFirstArgumentAsStarted) {
    const std::string invocation = platform::ProgramInvocation();
#ifdef _WIN32
    const std::string name = "platform_tests.exe";
#else
    const std::string name = "platform_tests";
#endif
    // Stops the test here on a shorter string, since the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(invocation.size(), name.size());
    // Only the tail is compared, so a leading directory such as "./build/platform_tests" passes.
    EXPECT_EQ(invocation.substr(invocation.size() - name.size()), name);
    EXPECT_EQ(invocation.find('\0'), std::string::npos);
}

TEST(ProcessTest, AbortRunsNoExitHandlersAndNoDestructors) {
    const auto child = fixtures::RunInChild([] {
        struct Noisy {
            ~Noisy() { platform::DefaultConsole().Write(platform::Stream::Err, "destructor\n"); }
        };
        std::atexit([] { platform::DefaultConsole().Write(platform::Stream::Err, "handler\n"); });
        // Still alive at the abort, so normal unwinding or exit would leave text on standard
        // error.
        Noisy noisy;
        platform::AbortProcess();
    });
    EXPECT_TRUE(fixtures::EndedByAbort(child)) << child.exitCode << " " << child.signal;
    EXPECT_EQ(child.err, "");
}

}  // namespace
