// A console that keeps everything written to it, for tests of whatever prints. Out and Err
// are recorded apart; colour changes show in the text as markers such as "<red>" (only on a
// stream set up as a terminal, as the real console does), and flushes and reads are counted.
#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace fixtures {

class RecordingConsole : public platform::Console {
  public:
    explicit RecordingConsole(bool outIsTerminal = false, bool errIsTerminal = false);

    void Write(platform::Stream stream, std::string_view utf8) override;
    void Flush(platform::Stream stream) override;
    bool IsTerminal(platform::Stream stream) override;
    // 0 unless SetColumns gave the stream a width.
    unsigned Columns(platform::Stream stream) override;
    void SetColour(platform::Stream stream, platform::Colour colour) override;
    void ReadOneByte() override;

    // The marker a colour change leaves in the text: "<yellow>", "<red>", "<grey>", "<plain>".
    static std::string Marker(platform::Colour colour);

    // Everything written to the stream, colour markers included.
    const std::string& Text(platform::Stream stream) const;
    const std::string& Out() const { return out_.text; }
    const std::string& Err() const { return err_.text; }

    // The part of the stream's text that a flush has pushed out. Standard output counts as
    // flushed by Flush(Out) and by any write to Err; standard error is never held back.
    std::string FlushedText(platform::Stream stream) const;

    int FlushCount(platform::Stream stream) const;
    // SetColour calls, including those ignored because the stream is not a terminal.
    int SetColourCalls(platform::Stream stream) const;
    int ReadCount() const { return reads_; }

    void SetTerminal(platform::Stream stream, bool isTerminal);
    // A terminal of this many columns (0: width unknown).
    void SetColumns(platform::Stream stream, unsigned columns);
    void Clear();

  private:
    struct Recorded {
        bool terminal = false;
        unsigned columns = 0;
        std::string text;
        size_t flushed = 0;
        int flushes = 0;
        int colourCalls = 0;
    };
    Recorded& Of(platform::Stream stream);
    const Recorded& Of(platform::Stream stream) const;

    Recorded out_;
    Recorded err_;
    int reads_ = 0;
};

}  // namespace fixtures

// Also reachable unqualified, as most console tests name it.
using fixtures::RecordingConsole;
