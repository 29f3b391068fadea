#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "tests/support/child_process.h"

namespace {

TEST(ProcessTest, ProcessIdIsThatOfTheCallingProcess) {
    EXPECT_EQ(platform::ProcessId(), static_cast<uint32_t>(getpid()));
    const auto child = fixtures::RunInChild([] {
        platform::DefaultConsole().Write(platform::Stream::Out,
                                         std::to_string(platform::ProcessId()));
        platform::DefaultConsole().Flush(platform::Stream::Out);
    });
    EXPECT_EQ(child.out, std::to_string(child.pid));
}

TEST(ProcessTest, InvocationIsTheFirstArgumentAsStarted) {
    const std::string invocation = platform::ProgramInvocation();
    const std::string name = "platform_tests";
    ASSERT_GE(invocation.size(), name.size());
    EXPECT_EQ(invocation.substr(invocation.size() - name.size()), name);
    EXPECT_EQ(invocation.find('\0'), std::string::npos);
}

TEST(ProcessTest, AbortRunsNoExitHandlersAndNoDestructors) {
    const auto child = fixtures::RunInChild([] {
        struct Noisy {
            ~Noisy() { platform::DefaultConsole().Write(platform::Stream::Err, "destructor\n"); }
        };
        std::atexit([] { platform::DefaultConsole().Write(platform::Stream::Err, "handler\n"); });
        Noisy noisy;
        platform::AbortProcess();
    });
    EXPECT_FALSE(child.exited);
    EXPECT_EQ(child.signal, SIGABRT);
    EXPECT_EQ(child.err, "");
}

}  // namespace
