// A repair or a check as the launcher's interface runs it: the pack opened by its UTF-8 path,
// the run driven through the caller's callbacks, every error turned into an outcome code and a
// message, and the results kept in the run handle for the caller to read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "library/progress_bridge.h"
#include "repair/cancel.h"
#include "trovemend/trovemend.h"

namespace platform {
class Clock;
}

// The handle behind the interface's opaque pointer.
struct trovemend_run {
    // Set by trovemend_cancel from any thread and read by the run at its safe points; taken
    // back when a run ends.
    repair::CancelToken cancel;
    // Set while a repair or check runs on the handle.
    std::atomic<bool> busy{false};

    // What the last run's result points into.
    std::string message;
    std::vector<uint64_t> problemCounts;
    std::vector<library::Problem> problems;
    std::vector<trovemend_problem> problemViews;
};

namespace library {

// Only these members of options and callbacks are read: the caller's structs, copied and
// zero-filled past their size.
struct RunRequest {
    std::string packPath;
    trovemend_options options{};
    trovemend_callbacks callbacks{};
};

// The repair; fills result whole (the caller copies as much of it as the caller's struct
// holds). Never throws.
int32_t RepairPack(trovemend_run& run, const RunRequest& request, platform::Clock& clock,
                   trovemend_result& result) noexcept;

// The check on a scratch copy. Never throws.
int32_t CheckPack(trovemend_run& run, const RunRequest& request,
                  trovemend_check_result& result) noexcept;

// The hashing threads a run gets for options.hash_threads (0: one per hardware thread).
unsigned HashThreadsFor(uint32_t asked);

}  // namespace library
