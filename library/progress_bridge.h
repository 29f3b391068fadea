// The one place where the repair's C++ side meets the C structs of the launcher's interface:
// a RepairProgress that hands every call on to the caller's callbacks, the run's log sink that
// sends diagnostic lines there too, and the problems of a run or a check as the C interface
// describes them (code, kind and fields from the problem table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messages/problems.h"
#include "repair/repair_progress.h"
#include "storage/log.h"
#include "trovemend/trovemend.h"

namespace repair::inspection {
struct InspectionReport;
}

namespace library {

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

// A typed problem of the run as the C interface gives it; text is what the console shows
// for it (a check's finding has its own words).
Problem ProblemFromTyped(const Messages::Problem& typed, std::string text,
                         uint32_t phase = TROVEMEND_PHASE_UNKNOWN);
// The C interface's number for a kind.
uint32_t KindOf(Messages::ProblemKind kind);

// Counts problems by code, as the result reports them.
class ProblemCounts {
  public:
    void Add(uint32_t code);
    void Add(Messages::ProblemCode code) { Add(static_cast<uint32_t>(code)); }
    const std::vector<uint64_t>& ByCode() const { return byCode_; }
    uint64_t Total() const { return total_; }

  private:
    std::vector<uint64_t> byCode_;
    uint64_t total_ = 0;
};

class ProgressBridge final : public repair::RepairProgress {
  public:
    ProgressBridge(const trovemend_callbacks& callbacks, ProblemCounts& counts);

    void OnRepairStart() override {}
    void OnRepairEnd() override {}
    int32_t PendingRequest() override;
    void AcknowledgeRequest() override;
    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override;
    void WriteStatus(const Messages::LocalisedMessage& message) override;
    void SetStage(bool active) override;
    void SetProgress(double fraction) override;

    // The fatal problem a run ends with (an error or the advice instead of a repair): handed
    // to the problem callback and counted, as the run's last problem.
    void WriteFatal(const Messages::Problem& problem);

  private:
    const trovemend_callbacks& callbacks_;
    ProblemCounts& counts_;
};

// The run's log sink (its options' logSink): sends the run's diagnostic lines to the log
// callback. The repair sets it for the run's threads itself, the library for the run's own
// thread while the run lasts; nothing of the process changes.
class CallbackLogSink final : public storage::LogSink {
  public:
    explicit CallbackLogSink(const trovemend_callbacks& callbacks);
    CallbackLogSink(const CallbackLogSink&) = delete;
    CallbackLogSink& operator=(const CallbackLogSink&) = delete;

    void Write(int64_t time, uint32_t tickCount, storage::LogLevel level, const std::string& name,
               uint32_t processId, const std::wstring& message) override;

  private:
    const trovemend_callbacks& callbacks_;
};

// The problems of a check, in the order a repair would meet them, and its verdict.
std::vector<Problem> ProblemsOf(const repair::inspection::InspectionReport& report);
int32_t VerdictOf(const repair::inspection::InspectionReport& report);

}  // namespace library
