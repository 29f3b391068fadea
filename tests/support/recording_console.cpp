/*
 * Stands in for a real console by keeping one record per stream, picked by Of. Writes append to
 * the record's text, and a flush only moves a mark to the end of that text, so FlushedText is the
 * part before the mark. Terminal state and width are plain settings that decide whether colour
 * markers are recorded and what Columns answers.
 */
#include "tests/support/recording_console.h"

using platform::Colour;
using platform::Stream;

namespace fixtures {

RecordingConsole::RecordingConsole(bool outIsTerminal, bool errIsTerminal) {
    out_.terminal = outIsTerminal;
    err_.terminal = errIsTerminal;
}

RecordingConsole::Recorded& RecordingConsole::Of(Stream stream) {
    return stream == Stream::Out ? out_ : err_;
}

const RecordingConsole::Recorded& RecordingConsole::Of(Stream stream) const {
    return stream == Stream::Out ? out_ : err_;
}

void RecordingConsole::Write(Stream stream, std::string_view utf8) {
    Recorded& recorded = Of(stream);
    recorded.text.append(utf8);
    // A write to Err moves both marks without counting as a Flush: after "abc" to Out and "x" to
    // Err, they stand at 3 and 1 and both flush counts are unchanged.
    if (stream == Stream::Err) {
        out_.flushed = out_.text.size();
        err_.flushed = err_.text.size();
    }
}

void RecordingConsole::Flush(Stream stream) {
    Recorded& recorded = Of(stream);
    recorded.flushed = recorded.text.size();
    ++recorded.flushes;
}

bool RecordingConsole::IsTerminal(Stream stream) { return Of(stream).terminal; }

unsigned RecordingConsole::Columns(Stream stream) {
    const Recorded& recorded = Of(stream);
    return recorded.terminal ? recorded.columns : 0;
}

void RecordingConsole::SetColour(Stream stream, Colour colour) {
    Recorded& recorded = Of(stream);
    // Counted before the terminal test, so ignored calls show up too.
    ++recorded.colourCalls;
    if (recorded.terminal) recorded.text += Marker(colour);
}

void RecordingConsole::ReadOneByte() { ++reads_; }

std::string RecordingConsole::Marker(Colour colour) {
    switch (colour) {
        case Colour::BrightYellow:
            return "<yellow>";
        case Colour::BrightRed:
            return "<red>";
        case Colour::DarkGrey:
            return "<grey>";
        case Colour::Plain:
            // Plain shares the final return with any value not listed above.
            break;
    }
    return "<plain>";
}

const std::string& RecordingConsole::Text(Stream stream) const { return Of(stream).text; }

std::string RecordingConsole::FlushedText(Stream stream) const {
    const Recorded& recorded = Of(stream);
    return recorded.text.substr(0, recorded.flushed);
}

int RecordingConsole::FlushCount(Stream stream) const { return Of(stream).flushes; }

int RecordingConsole::SetColourCalls(Stream stream) const { return Of(stream).colourCalls; }

void RecordingConsole::SetTerminal(Stream stream, bool isTerminal) {
    Of(stream).terminal = isTerminal;
}

void RecordingConsole::SetColumns(Stream stream, unsigned columns) {
    Of(stream).terminal = true;
    Of(stream).columns = columns;
}

// Drops text, marks and counts but keeps terminal state and width, so a test can go on with the
// same setup.
void RecordingConsole::Clear() {
    const Recorded out = out_;
    const Recorded err = err_;
    out_ = Recorded{};
    err_ = Recorded{};
    out_.terminal = out.terminal;
    out_.columns = out.columns;
    err_.terminal = err.terminal;
    err_.columns = err.columns;
    reads_ = 0;
}

}  // namespace fixtures
