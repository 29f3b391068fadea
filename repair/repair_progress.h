// The one channel from the repair pipeline to whoever shows its progress. The pipeline never
// writes to the console; a launcher implements this interface to drive the same repair.
//
// Contract for an implementation: every slot but OnRepairEnd may throw, and an error thrown
// there ends the run as the pipeline's own errors do (the pack is left as after a crash,
// which the next run repairs); OnRepairEnd must not throw. Calls come from the thread that
// called PackRepair, never two at once.
#pragma once

#include <cstdint>

#include "messages/messages.h"
#include "messages/problems.h"

namespace repair {

// The answer of PendingRequest, asked again after the wait, that selects full compaction.
inline constexpr int32_t kRequestFullCompaction = 2;

// What a finished line reports: one of a phase's own lines, or a line that names one chunk
// (a repaired hash, a freed file or directory).
enum class LineKind { Phase, PerItem };

class RepairProgress {
  public:
    virtual ~RepairProgress() = default;
    // First call of every run.
    virtual void OnRepairStart() = 0;
    // Last call of every run, also when an error leaves the pipeline. Must not throw.
    virtual void OnRepairEnd() = 0;
    // 0: nothing pending. Otherwise asked again after the wait; kRequestFullCompaction then
    // selects full compaction.
    virtual int32_t PendingRequest() = 0;
    virtual void AcknowledgeRequest() = 0;
    // A finished line, typed: its code, kind and fields, from which Messages::Describe renders
    // the text, and whether it is a phase's own line or one naming a chunk.
    virtual void WriteLine(const Messages::Problem& problem, LineKind kind) = 0;
    // A transient status line that replaces the previous one.
    virtual void WriteStatus(const Messages::LocalisedMessage& message) = 0;
    virtual void SetStage(bool active) = 0;
    virtual void SetProgress(double fraction) = 0;
};

}  // namespace repair
