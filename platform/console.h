// The program's standard streams as UTF-8 text. Wide text is encoded before it reaches the
// system; no C stream is ever put into wide orientation. Tests record output through a fake.
#pragma once

#include <string_view>

namespace platform {

enum class Stream { Out, Err };

// The four console colours the tool uses.
enum class Colour { Plain, BrightYellow, BrightRed, DarkGrey };

class Console {
  public:
    virtual ~Console() = default;

    // Writes UTF-8 bytes. Writing to Err first flushes Out, so that the two never interleave.
    virtual void Write(Stream stream, std::string_view utf8) = 0;
    virtual void Flush(Stream stream) = 0;

    // Whether the stream is a terminal (and so takes colours).
    virtual bool IsTerminal(Stream stream) = 0;

    // The terminal's width in columns as it is now (it may change between calls), or 0 when
    // the stream is no terminal or its width is unknown.
    virtual unsigned Columns(Stream /*stream*/) { return 0; }

    // Switches the colour of later text; does nothing unless the stream is a terminal.
    virtual void SetColour(Stream stream, Colour colour) = 0;

    // Reads and discards one byte of standard input; returns at once at end of input.
    virtual void ReadOneByte() = 0;
};

// The process's own console.
Console& DefaultConsole();

// Ends the line on standard output and flushes it: what closes an open status line before
// anything else is written.
inline void EndLine(Console& console) {
    console.Write(Stream::Out, "\n");
    console.Flush(Stream::Out);
}

}  // namespace platform
