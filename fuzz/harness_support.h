// What the fuzz harnesses share: a log sink that keeps the pack model's diagnostic lines,
// expected on damaged input, off the standard streams; the end of the process when a check
// fails, naming the check; and a private folder per process for the inspection's inputs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process.h"
#include "storage/log.h"

namespace fuzzing {

class SilentLogSink : public storage::LogSink {
  public:
    SilentLogSink() : storage::LogSink("fuzz", 0) {}
    void Write(int64_t, uint32_t, storage::LogLevel, const std::string&, uint32_t,
               const std::wstring&) override {}
};

// Ends the process, so that the fuzzer keeps the input: "<target> fuzz check failed: why".
[[noreturn]] inline void FailCheck(const char* target, const std::string& why,
                                   const std::string& out = {}) {
    std::fprintf(stderr, "%s fuzz check failed: %s\n%s\n", target, why.c_str(), out.c_str());
    std::fflush(stderr);
    std::abort();
}

// TROVEMEND_FUZZ_DIR, or the temporary directory, / "<prefix>-<process id>", made where
// missing; an empty path when it cannot be made.
inline std::filesystem::path ProcessFolder(const std::string& prefix) {
    std::error_code error;
    const char* base = std::getenv("TROVEMEND_FUZZ_DIR");
    const std::filesystem::path root =
        base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::filesystem::path folder = root / (prefix + "-" + std::to_string(platform::ProcessId()));
    std::filesystem::create_directories(folder, error);
    return error ? std::filesystem::path() : folder;
}

}  // namespace fuzzing
