// What the inspection commands share: lines to the console as UTF-8, and progress in the
// repair's console style, shown only on a terminal (output to a file or a pipe stays plain
// lines, fit for scripts) and cleared before the next line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/console_progress.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "storage/errors.h"

namespace app::inspect {

void WriteLine(platform::Console& console, const std::wstring& text);
// "Unable to open PACK: ..." for a failed open: missing, or the system's code.
std::wstring OpenFailure(const std::wstring& shown, const File::FileNotFound& error);
void WriteError(platform::Console& console, const std::wstring& text);
// The one line for a pack whose tree cannot be read at all ("PACK <why>: ..."), pointing at
// the salvage, which reads any bytes.
std::wstring SalvageAdvice(const std::wstring& shown, const std::wstring& why);

// A scratch path of the command's own (a partial file, the check's copy and its directory),
// removed if an interrupt ends the process while the guard lives; the command removes it
// itself on every other way out.
class RemovedIfInterrupted {
  public:
    explicit RemovedIfInterrupted(const std::string& utf8Path)
        : slot_(platform::RemoveOnInterrupt(utf8Path)) {}
    ~RemovedIfInterrupted() { platform::KeepOnInterrupt(slot_); }
    RemovedIfInterrupted(const RemovedIfInterrupted&) = delete;
    RemovedIfInterrupted& operator=(const RemovedIfInterrupted&) = delete;

  private:
    int slot_;
};

class InspectProgress {
  public:
    explicit InspectProgress(platform::Console& console);
    ~InspectProgress() { Clear(); }
    InspectProgress(const InspectProgress&) = delete;
    InspectProgress& operator=(const InspectProgress&) = delete;

    // A status line with a bar, at most once per 500 ms (the first at once).
    void Show(const std::wstring& text, double fraction);
    // The reporter the repair may drive directly; null when progress is not shown.
    repair::RepairProgress* Reporter() { return reporter_ ? &*reporter_ : nullptr; }
    // Blanks the status line, so that the next line starts on an empty row.
    void Clear();

  private:
    platform::Console& console_;
    std::optional<ConsoleRepairProgress> reporter_;
    std::optional<uint32_t> lastTick_;
};

}  // namespace app::inspect
