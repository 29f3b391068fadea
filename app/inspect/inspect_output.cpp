/*
 * Writes the inspection's lines as UTF-8, words its failure messages and keeps a status line on a
 * terminal. The constructor asks once whether standard output is a terminal; if not, reporter_
 * stays empty and Show and Clear do nothing. Show draws the line that Clear blanks, so Clear, or
 * the destructor that calls it, must run before other text goes to that row.
 */
#include "app/inspect/inspect_output.h"

#include <algorithm>

#include "app/inspect/inspect_commands.h"
#include "messages/messages.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "repair/repair_state.h"
#include "storage/storage_factory.h"
#include "storage/text.h"

namespace app::inspect {

void EndViewFaultsAsUnusable() {
    platform::SetViewFaultEnding(
        kExitUnusable,
        "Fatal error: The pack file was shortened by another program while it was being read. "
        "Nothing was written to it: run the inspection again once that program is done.\n",
        "Fatal error: The system could not read a part of the pack file (the disk may be "
        "failing). Nothing was written to it.\n");
}

void WriteLine(platform::Console& console, const std::wstring& text) {
    console.Write(platform::Stream::Out, storage::WideToUtf8(text) + "\n");
    console.Flush(platform::Stream::Out);
}

std::wstring OpenFailure(const std::wstring& shown, const File::FileNotFound& error) {
    if (storage::IsMissingFile(error)) return L"Unable to open " + shown + L": no such file";
    return L"Unable to open " + shown + L" (system error " + std::to_wstring(error.errorCode) +
           L"; a directory, a device or a file this user may not read?)";
}

void WriteError(platform::Console& console, const std::wstring& text) {
    console.Write(platform::Stream::Err, storage::WideToUtf8(text) + "\n");
    console.Flush(platform::Stream::Err);
}

std::wstring SalvageAdvice(const std::wstring& shown, const std::wstring& why) {
    return shown + L" " + why + L"; 'trovemend-inspect extract " + shown +
           L" DEST --salvage' copies out every intact file it still holds.";
}

InspectProgress::InspectProgress(platform::Console& console) : console_(console) {
    if (console.IsTerminal(platform::Stream::Out)) reporter_.emplace(console);
}

void InspectProgress::Show(const std::wstring& text, double fraction) {
    if (!reporter_) return;
    const uint32_t now = platform::DefaultClock().TickCount();
    // The first call has no lastTick_ and passes; a fraction of 1.0 passes too, so the finished
    // bar is never held back. After a draw at tick 1000, a call at 1300 with 0.4 is dropped and
    // one at 1500 is drawn.
    if (lastTick_ && repair::ElapsedTicks(now, *lastTick_) < 500 && fraction < 1.0) return;
    lastTick_ = now;
    reporter_->WriteStatus(Messages::LocalisedMessage(text, {}));
    reporter_->SetProgress(std::clamp(fraction, 0.0, 1.0));
}

void InspectProgress::Clear() {
    if (!reporter_ || !reporter_->LineOpen()) return;
    // The reporter fits its line to the row when it knows the width; blanking one column less
    // than the row never wraps.
    uint64_t blanks = reporter_->lineLength + 1;
    const unsigned columns = console_.Columns(platform::Stream::Out);
    // Zero columns is skipped because the unsigned columns - 1 would wrap to a huge value. A
    // lineLength of 99 gives 100 blanks, cut to 79 on an 80-column row.
    if (columns != 0) blanks = std::min<uint64_t>(blanks, columns - 1);
    console_.Write(platform::Stream::Out, "\r" + std::string(blanks, ' ') + "\r");
    console_.Flush(platform::Stream::Out);
    // A new reporter carries nothing over from the blanked line; lastTick_ stays, so the 500 ms
    // limit holds across a Clear.
    reporter_.emplace(console_);
}

}  // namespace app::inspect
