// A RepairProgress that records every call in order, with the text of each line and status,
// and answers PendingRequest from a script. Tests of the pipeline and its phases read the
// calls back, or just the finished lines.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "messages/problems.h"
#include "repair/repair_progress.h"

namespace fixtures {

class FakeClock;

class RecordingProgress : public repair::RepairProgress {
  public:
    enum class Kind {
        OnRepairStart,
        OnRepairEnd,
        PendingRequest,
        AcknowledgeRequest,
        WriteLine,
        WriteStatus,
        SetStage,
        SetProgress
    };

    struct Call {
        Kind kind;
        std::wstring text;    // WriteLine, WriteStatus: the text the console would show
        bool flag = false;    // WriteLine: a per-item line; SetStage: active
        double fraction = 0;  // SetProgress
        int32_t answer = 0;   // PendingRequest: what was answered
        uint32_t tick = 0;    // the fake clock's time at the call, when one is attached
        std::optional<Messages::Problem> problem = std::nullopt;  // WriteLine: what it was handed
    };

    RecordingProgress() = default;
    // Answers PendingRequest with these values in turn, then 0.
    explicit RecordingProgress(std::vector<int32_t> pendingAnswers);

    void OnRepairStart() override;
    void OnRepairEnd() override;
    int32_t PendingRequest() override;
    void AcknowledgeRequest() override;
    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override;
    void WriteStatus(const Messages::LocalisedMessage& message) override;
    void SetStage(bool active) override;
    void SetProgress(double fraction) override;

    // Stamps each call with the clock's time (without reading it through TickCount).
    void AttachClock(const FakeClock* clock) { clock_ = clock; }

    const std::vector<Call>& Calls() const { return calls_; }
    std::vector<Call> CallsOf(Kind kind) const;
    // The texts of the finished lines, in order.
    std::vector<std::wstring> Lines() const;
    // The typed problems of the finished lines, in order.
    std::vector<Messages::Problem> Problems() const;
    std::vector<std::wstring> Statuses() const;
    size_t Count(Kind kind) const;
    void Clear() { calls_.clear(); }

    static const char* Name(Kind kind);
    // One call per line ("WriteLine Checking free chain... done"), for failure messages.
    std::string Describe() const;
    // Every call with everything it carries, one entry each, the scratch path shown as PACK:
    // two runs on different files made the same calls when these compare equal.
    std::vector<std::string> Flattened(const std::string& path) const;

  private:
    void Record(Call call);

    std::deque<int32_t> answers_;
    std::vector<Call> calls_;
    const FakeClock* clock_ = nullptr;
};

// Fails the test at the first call where actual differs from expected, or on a count apart.
void ExpectSameCalls(const std::vector<std::string>& expected,
                     const std::vector<std::string>& actual);

}  // namespace fixtures
