// What both platforms' tool runners share: the status text and the reading of console output.
#include "tests/support/tool_runner.h"

#include <string>
#include <vector>

namespace fixtures {

std::string ToolResult::Describe() const {
    // The timeout is asked first because a child killed for it can also carry a signal number.
    std::string text = timedOut      ? "timed out (killed)"
                       : signal != 0 ? "killed by signal " + std::to_string(signal)
                                     : "exit code " + std::to_string(exitCode);
    return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

namespace {

// Length of the time stamp "YYYY/MM/DD hh:mm:ss " at text[at], or 0 when there is none.
size_t TimestampAt(const std::string& text, size_t at) {
    static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
    constexpr size_t kLength = sizeof kShape - 1;
    // Callers keep at within the text, so the unsigned subtraction cannot wrap. A stamp takes 20
    // characters, its trailing space included.
    if (text.size() - at < kLength) return 0;
    for (size_t i = 0; i < kLength; ++i) {
        char c = text[at + i];
        // Only the shape is checked, not the ranges: month 99 passes as well.
        bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
        if (!ok) return 0;
    }
    return kLength;
}

}  // namespace

std::vector<std::string> VisibleLines(const std::string& out, bool dropEmpty) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        size_t cr = line.rfind('\r');
        // Progress text that overwrites itself keeps its last state: "10%\r20%" becomes "20%". The
        // stamp is removed after this, since each rewrite may bring its own.
        if (cr != std::string::npos) line = line.substr(cr + 1);
        line.erase(0, TimestampAt(line, 0));
        if (!(dropEmpty && line.empty())) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string StripTimestamps(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        // Looks at the input rather than at what was kept, so a second stamp directly behind a
        // removed one stays: the character before it is a space.
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') {
            size_t skip = TimestampAt(text, at);
            if (skip != 0) {
                at += skip;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

}  // namespace fixtures
