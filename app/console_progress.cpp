// The console progress reporter.
#include "app/console_progress.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/clock.h"
#include "storage/log.h"
#include "storage/text.h"

namespace app {

namespace {

constexpr int kBarCells = 50;
// The bar's fixed width estimate: " [" + 50 cells + "] " + percentage + "%".
constexpr uint64_t kBarWidthEstimate = 60;
// A shortened text ends in this, so that a cut is never taken for the whole message.
constexpr wchar_t kCutMark[] = L"...";
constexpr size_t kCutMarkColumns = 3;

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

std::wstring Percentage(double fraction) {
    return fmt::format(L"{:>4.1f}", fraction * 100.0) + L'%';
}

std::wstring Bar(double fraction) {
    const int filled = FilledCells(fraction);
    std::wstring bar = L" [";
    for (int i = 0; i < kBarCells; ++i) bar += i < filled ? L'=' : (i == filled ? L'>' : L' ');
    bar += L"] ";
    bar += Percentage(fraction);
    return bar;
}

// The columns a status line may fill. The last column stays empty: a terminal that wraps as
// soon as it is written would put the cursor on the next row, and the carriage return of
// the next update would then leave this row behind.
size_t UsableColumns(unsigned columns) { return columns > 1 ? columns - 1 : 1; }

// The line fitted to the row, in this order of precedence: the time stamp; the bars and their
// percentages whole; where the bars do not fit, the percentages alone; then as much of the
// text as the rest of the row holds, cut with "..." (or left out when not even one character
// and the mark fit). A row too narrow for the time stamp gets its first columns.
std::wstring FitLine(const std::wstring& stamp, const std::wstring& text,
                     const std::vector<double>& bars, size_t usable) {
    std::wstring whole;
    std::wstring percentages;
    for (const double fraction : bars) {
        whole += Bar(fraction);
        percentages += L' ' + Percentage(fraction);
    }
    const size_t stampColumns = storage::DisplayColumns(stamp);
    std::wstring tail;
    if (stampColumns + storage::DisplayColumns(whole) <= usable) {
        tail = whole;
    } else if (stampColumns + storage::DisplayColumns(percentages) <= usable) {
        tail = percentages;
    }
    const size_t used = stampColumns + storage::DisplayColumns(tail);
    const size_t room = used < usable ? usable - used : 0;

    std::wstring body;
    if (!stamp.empty()) {
        body = L' ' + text;
        if (storage::DisplayColumns(body) > room) {
            body = room >= 1 + 1 + kCutMarkColumns
                       ? L' ' + storage::FitColumns(text, room - 1 - kCutMarkColumns) + kCutMark
                       : std::wstring();
        }
    }
    const std::wstring line = stamp + body + tail;
    return storage::DisplayColumns(line) <= usable ? line : storage::FitColumns(line, usable);
}

}  // namespace

ConsoleRepairProgress::ConsoleRepairProgress(platform::Console& console, TimeSource now)
    : console_(console), now_(now ? std::move(now) : TimeSource(&platform::WallClockSeconds)) {}

void ConsoleRepairProgress::WriteLine(const Messages::Problem& problem, repair::LineKind /*kind*/) {
    const std::wstring text = Messages::Text(problem);
    finishing_ = true;
    try {
        ShowStatus(text);
    } catch (...) {
        finishing_ = false;
        throw;
    }
    finishing_ = false;
    platform::EndLine(console_);
    lineOpen_ = false;
    stamp_.clear();
    text_.clear();
    bars_.clear();
    shown_.clear();
}

void ConsoleRepairProgress::WriteStatus(const Messages::LocalisedMessage& message) {
    ShowStatus(message.DefaultText());
}

void ConsoleRepairProgress::ShowStatus(const std::wstring& message) {
    stamp_ = storage::FormatLocalTime(now_());
    text_ = storage::ForDisplay(message);
    bars_.clear();
    const std::wstring line = stamp_ + L' ' + text_;
    const unsigned columns = console_.Columns(platform::Stream::Out);
    if (columns != 0 && !finishing_) {
        ShowFitted(columns, true);
    } else {
        // Blanks what was written last: by its estimate, or on a terminal exactly what the
        // row holds (a finished line is written whole and may wrap: it is never rewritten).
        const size_t blanks =
            columns != 0 ? std::min(storage::DisplayColumns(shown_) + 1, UsableColumns(columns))
                         : static_cast<size_t>(lineLength) + 1;
        std::wstring text = L"\r";
        text.append(blanks, L' ');
        text += L'\r';
        text += line;
        console_.Write(platform::Stream::Out, storage::WideToUtf8(text));
        shown_ = line;
    }
    lineLength = storage::Utf16Length(line);
    lineOpen_ = true;
    FlushIfTerminal();
}

void ConsoleRepairProgress::SetProgress(double fraction) {
    bars_.push_back(fraction);
    const unsigned columns = console_.Columns(platform::Stream::Out);
    if (columns != 0) {
        ShowFitted(columns, false);
    } else {
        console_.Write(platform::Stream::Out, storage::WideToUtf8(Bar(fraction)));
    }
    lineLength += kBarWidthEstimate;
    lineOpen_ = true;
    FlushIfTerminal();
}

void ConsoleRepairProgress::ShowFitted(unsigned columns, bool blankFirst) {
    const size_t usable = UsableColumns(columns);
    const std::wstring line = FitLine(stamp_, text_, bars_, usable);
    // A bar that fits behind what the row holds is just appended, as on any other output.
    if (!blankFirst && line.starts_with(shown_)) {
        console_.Write(platform::Stream::Out, storage::WideToUtf8(line.substr(shown_.size())));
        shown_ = line;
        return;
    }
    std::wstring text = L"\r";
    text.append(std::min(storage::DisplayColumns(shown_) + 1, usable), L' ');
    text += L'\r';
    text += line;
    console_.Write(platform::Stream::Out, storage::WideToUtf8(text));
    shown_ = line;
}

void ConsoleRepairProgress::FlushIfTerminal() {
    if (console_.IsTerminal(platform::Stream::Out)) console_.Flush(platform::Stream::Out);
}

}  // namespace app
