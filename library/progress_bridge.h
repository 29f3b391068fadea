// The one place where the repair's C++ side meets the C structs of the launcher's interface:
// a RepairProgress that hands every call on to the caller's callbacks and stops the run when a
// cancel was asked for, the log sink that sends diagnostic lines there too, and the problems
// of a run or a check as the C interface describes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repair/repair_progress.h"
#include "storage/log.h"
#include "trovemend/trovemend.h"

namespace repair::inspection {
struct InspectionReport;
}

namespace library {

// Thrown from a progress call once a cancel was asked for. Not a std::exception, so that no
// handler of the pipeline or the inspection takes it for an error of the pack.
struct RunCancelled {};

// One problem, owning its texts; what a trovemend_problem points into.
struct Problem {
    uint32_t code = 0;
    uint32_t kind = TROVEMEND_KIND_INFORMATION;
    uint32_t phase = TROVEMEND_PHASE_UNKNOWN;
    uint64_t offset = TROVEMEND_ABSENT;
    uint64_t length = TROVEMEND_ABSENT;
    uint64_t count = TROVEMEND_ABSENT;
    std::optional<std::string> path;
    std::string text;
};

// The C view of a problem; valid while problem lives.
trovemend_problem ToC(const Problem& problem);

// Counts problems by code, as the result reports them.
class ProblemCounts {
  public:
    void Add(uint32_t code);
    const std::vector<uint64_t>& ByCode() const { return byCode_; }
    uint64_t Total() const { return total_; }

  private:
    std::vector<uint64_t> byCode_;
    uint64_t total_ = 0;
};

class ProgressBridge final : public repair::RepairProgress {
  public:
    ProgressBridge(const trovemend_callbacks& callbacks, const std::atomic<bool>& cancel,
                   ProblemCounts& counts);

    void OnRepairStart() override {}
    void OnRepairEnd() override {}
    int32_t PendingRequest() override;
    void AcknowledgeRequest() override;
    void WriteLine(const Messages::LocalisedMessage& message, bool perItem) override;
    void WriteStatus(const Messages::LocalisedMessage& message) override;
    void SetStage(bool active) override;
    void SetProgress(double fraction) override;

  private:
    // Throws RunCancelled when a cancel was asked for: every call that may throw is a point
    // where the pack is a valid chunk sequence, as after a crash.
    void StopIfCancelled() const;

    const trovemend_callbacks& callbacks_;
    const std::atomic<bool>& cancel_;
    ProblemCounts& counts_;
};

// Sends this thread's diagnostic lines to the log callback while it lives, and puts the sink
// that was there before back when it goes.
class CallbackLogSink final : public storage::LogSink {
  public:
    explicit CallbackLogSink(const trovemend_callbacks& callbacks);
    ~CallbackLogSink() override;
    CallbackLogSink(const CallbackLogSink&) = delete;
    CallbackLogSink& operator=(const CallbackLogSink&) = delete;

    void Write(int64_t time, uint32_t tickCount, storage::LogLevel level, const std::string& name,
               uint32_t processId, const std::wstring& message) override;

  private:
    const trovemend_callbacks& callbacks_;
    storage::LogSink* previous_;
};

// The problems of a check, in the order a repair would meet them, and its verdict.
std::vector<Problem> ProblemsOf(const repair::inspection::InspectionReport& report);
int32_t VerdictOf(const repair::inspection::InspectionReport& report);

}  // namespace library
