// The console side of RepairProgress: one status line rewritten in place behind a carriage
// return with a fresh time stamp, an optional 50-cell progress bar, and finished lines that
// stay. Text goes to standard output as UTF-8 through platform::Console. On a terminal of known
// width each status line is fitted to one row, so that the carriage return rewrites it in
// place; other output is written exactly as composed. No control character of a message (a
// name from the pack) is ever written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "repair/repair_progress.h"

namespace app {

class ConsoleRepairProgress : public repair::RepairProgress {
  public:
    // Seconds since the epoch; the time stamp of each status line. Tests pin it.
    using TimeSource = std::function<int64_t()>;

    explicit ConsoleRepairProgress(platform::Console& console = platform::DefaultConsole(),
                                   TimeSource now = {});

    void OnRepairStart() override {}
    void OnRepairEnd() override {}
    int32_t PendingRequest() override { return 0; }
    void AcknowledgeRequest() override {}
    // The problem's text as the table renders it (Messages::Text).
    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override;
    void WriteStatus(const Messages::LocalisedMessage& message) override;
    void SetStage(bool) override {}
    void SetProgress(double fraction) override;

    // Whether the last thing written was a status line that no line end has closed yet.
    bool LineOpen() const { return lineOpen_; }

    // Characters on the console's current line as last written here (UTF-16 units), plus 60
    // for each bar appended since. What is blanked before the next status line, except on a
    // terminal of known width, where exactly what the row holds is blanked.
    uint64_t lineLength = 0;

  private:
    // The status line with this text, as WriteStatus shows a message's default text.
    void ShowStatus(const std::wstring& message);

    // Standard output to a terminal may hold an unended line back until the next line end;
    // there the status line is flushed so that it is seen while it is current.
    void FlushIfTerminal();

    // Terminal of known width only: the current line (time stamp, text, bars) fitted to the
    // row, written over what the row holds.
    void ShowFitted(unsigned columns, bool blankFirst);

    platform::Console& console_;
    TimeSource now_;
    bool lineOpen_ = false;
    // Set while WriteLine has WriteStatus write its text: a finished line is never shortened.
    bool finishing_ = false;
    // The status line as composed (empty after a line end) and the bars appended to it.
    std::wstring stamp_;
    std::wstring text_;
    std::vector<double> bars_;
    // What the terminal's current row holds since its last carriage return.
    std::wstring shown_;
};

}  // namespace app
