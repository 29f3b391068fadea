// Starting the tool on Windows: CreateProcessW with a command line that CommandLineToArgvW
// splits back into exactly the given arguments, both pipes read by threads, and the child
// terminated when it outlives its time limit. No signal can be sent at the marker here.
#include <atomic>
#include <stdexcept>

#include "tests/support/tool_runner.h"
#include "tests/support/windows_child.h"

namespace fixtures {

ToolResult RunTool(const ToolRun& run) {
    if (run.program.empty()) throw std::invalid_argument("RunTool needs a program");
    if (run.signalAtMarker != 0) {
        throw std::invalid_argument("signalAtMarker has no Windows counterpart");
    }
    // The program may be given with forward slashes (the build's own path behind Z:).
    std::wstring program = windows::Wide(run.program);
    for (wchar_t& c : program) {
        if (c == L'/') c = L'\\';
    }
    // The program's own name is split without escapes: up to the next quote.
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::string& arg : run.args)
        commandLine += L" " + windows::QuoteArgument(windows::Wide(arg));

    const bool watchOut = !run.outMarker.empty();
    windows::Child child = windows::StartChild(
        program, commandLine, windows::Wide(run.workingDirectory), run.input, watchOut ? 4096 : 0);
    ToolResult result;
    std::atomic<bool> markerSeen{false};
    {
        windows::PipeReader out(child.outRead, &result.out, [&](const std::string& text) {
            if (!watchOut || markerSeen.load() || text.find(run.outMarker) == std::string::npos) {
                return false;
            }
            markerSeen.store(true);
            return run.closeOutAtMarker;
        });
        windows::PipeReader err(child.errRead, &result.err);
        const DWORD limit =
            run.timeoutSeconds <= 0 ? 0 : static_cast<DWORD>(run.timeoutSeconds) * 1000u;
        DWORD exitCode = 0;
        result.timedOut = !windows::WaitForChild(child.process, limit, &exitCode);
        result.exitCode = result.timedOut ? -1 : static_cast<int>(exitCode);
        out.Join();
        err.Join();
    }
    CloseHandle(child.process);
    result.markerSeen = markerSeen.load();
    return result;
}

}  // namespace fixtures
