// The console side of RepairProgress: one status line rewritten in place behind a carriage
// return with a fresh time stamp, an optional 50-cell progress bar, and finished lines that
// stay. Text goes to standard output as UTF-8 through platform::Console.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/console.h"
#include "repair/repair_progress.h"

class ConsoleRepairProgress : public RepairProgress {
  public:
    // Seconds since the epoch; the time stamp of each status line. Tests pin it.
    using TimeSource = std::function<int64_t()>;

    explicit ConsoleRepairProgress(platform::Console& console = platform::DefaultConsole(),
                                   TimeSource now = {});

    void OnRepairStart() override {}
    void OnRepairEnd() override {}
    int32_t PendingRequest() override { return 0; }
    void AcknowledgeRequest() override {}
    void WriteLine(const LocalisedMessage& message, bool perItem) override;
    void WriteStatus(const LocalisedMessage& message) override;
    void SetStage(bool) override {}
    void SetProgress(double fraction) override;

    // Whether the last thing written was a status line that no line end has closed yet.
    bool LineOpen() const { return lineOpen_; }

    // Characters on the console's current line as last written here (UTF-16 units), plus 60
    // for each bar appended since.
    uint64_t lineLength = 0;

  private:
    // Standard output to a terminal may hold an unended line back until the next line end;
    // there the status line is flushed so that it is seen while it is current.
    void FlushIfTerminal();

    platform::Console& console_;
    TimeSource now_;
    bool lineOpen_ = false;
};
