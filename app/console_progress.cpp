// The console progress reporter.
#include "app/console_progress.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cmath>
#include <string>

#include "platform/clock.h"
#include "storage/log.h"
#include "storage/text.h"

namespace {

constexpr int kBarCells = 50;
// The bar's fixed width estimate: " [" + 50 cells + "] " + percentage + "%".
constexpr uint64_t kBarWidthEstimate = 60;

// The bar's cell count: fraction x 50 truncated toward zero. A fraction far outside 0..1 (or
// not a number) must not reach the integer conversion, where it would be undefined: it is
// held just outside the bar, which gives the same cells as any larger or smaller value.
int FilledCells(double fraction) {
    const double scaled = fraction * static_cast<double>(kBarCells);
    if (std::isnan(scaled)) return 0;
    if (scaled <= -1.0) return -1;
    if (scaled >= static_cast<double>(kBarCells + 1)) return kBarCells + 1;
    return static_cast<int>(scaled);
}

}  // namespace

ConsoleRepairProgress::ConsoleRepairProgress(platform::Console& console, TimeSource now)
    : console_(console), now_(now ? std::move(now) : TimeSource(&platform::WallClockSeconds)) {}

void ConsoleRepairProgress::WriteLine(const LocalisedMessage& message, bool /*perItem*/) {
    WriteStatus(message);
    console_.Write(platform::Stream::Out, "\n");
    console_.Flush(platform::Stream::Out);
    lineOpen_ = false;
}

void ConsoleRepairProgress::WriteStatus(const LocalisedMessage& message) {
    const std::wstring line = FormatLocalTime(now_()) + L' ' + message.DefaultText();
    std::wstring text = L"\r";
    text.append(static_cast<size_t>(lineLength) + 1, L' ');
    text += L'\r';
    text += line;
    console_.Write(platform::Stream::Out, WideToUtf8(text));
    lineLength = Utf16Length(line);
    lineOpen_ = true;
    FlushIfTerminal();
}

void ConsoleRepairProgress::SetProgress(double fraction) {
    const int filled = FilledCells(fraction);
    std::wstring bar = L" [";
    for (int i = 0; i < kBarCells; ++i) bar += i < filled ? L'=' : (i == filled ? L'>' : L' ');
    bar += L"] ";
    bar += fmt::format(L"{:>4.1f}", fraction * 100.0);
    bar += L'%';
    console_.Write(platform::Stream::Out, WideToUtf8(bar));
    lineLength += kBarWidthEstimate;
    lineOpen_ = true;
    FlushIfTerminal();
}

void ConsoleRepairProgress::FlushIfTerminal() {
    if (console_.IsTerminal(platform::Stream::Out)) console_.Flush(platform::Stream::Out);
}
