// The run driver.
#include "app/run_repair.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/console_progress.h"
#include "messages/problems.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "repair/pack_repair.h"
#include "storage/errors.h"
#include "storage/log.h"
#include "storage/text.h"

namespace app {

namespace {

void WriteBanner(platform::Console& console) {
    WriteOutLine(console, L"");
    WriteOutLine(console, L"========================");
    WriteOutLine(console, L"   Trovemend starting   ");
    WriteOutLine(console, L"========================");
    WriteOutLine(console, L"");
}

// A cap larger than any machine's thread count is no cap; the digits stop being read there.
constexpr unsigned long kLargestSetting = 1u << 16;

}  // namespace

unsigned HashThreadsFor(unsigned hardwareThreads, const char* setting) {
    unsigned threads = hardwareThreads == 0 ? 1 : hardwareThreads;
    if (setting == nullptr || *setting == '\0') return threads;
    unsigned long cap = 0;
    for (const char* at = setting; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return threads;
        cap = std::min(cap * 10 + static_cast<unsigned long>(*at - '0'), kLargestSetting);
    }
    if (cap == 0) return threads;
    return static_cast<unsigned>(std::min<unsigned long>(threads, cap));
}

unsigned HashThreadsForThisMachine() {
    return HashThreadsFor(std::thread::hardware_concurrency(), std::getenv("TROVEMEND_THREADS"));
}

void WriteOutLine(platform::Console& console, const std::wstring& text) {
    console.Write(platform::Stream::Out, storage::WideToUtf8(text) + "\n");
    console.Flush(platform::Stream::Out);
}

void RunRepair(const std::wstring& packPath, bool fullCompaction) {
    RunRepair(packPath, std::string(), fullCompaction);
}

void RunRepair(const std::wstring& packPath, const std::string& nativePath, bool fullCompaction,
               platform::Console& console) {
    RunRepair(packPath, nativePath, fullCompaction, console,
              [&console](pack::PackFile& pack, bool full, repair::RepairProgress& progress) {
                  // The tool's diagnostic lines go to its console, between its other lines.
                  storage::ConsoleLogSink logSink(
                      console, storage::ProgramNameFrom(platform::ProgramInvocation()),
                      platform::ProcessId());
                  repair::RepairOptions options;
                  options.fullCompaction = full;
                  options.hashThreads = HashThreadsForThisMachine();
                  options.clock = &platform::DefaultClock();
                  options.console = &console;
                  options.logSink = &logSink;
                  repair::PackRepair(pack, progress, options);
              });
}

void RunRepair(const std::wstring& packPath, const std::string& nativePath, bool fullCompaction,
               platform::Console& console, const RepairFunction& repair) {
    WriteBanner(console);
    // An error can leave the pipeline while its status line is still open; the advice then
    // starts on a line of its own instead of being glued to the status text.
    bool statusLineOpen = false;
    auto endOpenLine = [&] {
        if (statusLineOpen) {
            platform::EndLine(console);
        }
    };
    try {
        pack::PackFileOptions options;
        options.nativePath = nativePath;
        pack::PackFile pack(packPath, false, options);
        ConsoleRepairProgress progress(console);
        try {
            repair(pack, fullCompaction, progress);
        } catch (const File::FileNotFound& error) {
            // The pack is open: whatever was not found is a fault of the run, not a pack the
            // user could not open, so it is no reason for the open advice and exit code 0.
            throw RuntimeError(error.what());
        } catch (...) {
            statusLineOpen = progress.LineOpen();
            throw;
        }
    } catch (const File::InvalidPackFormat&) {
        // The pack is closed by now: the advice may name a file the user can then replace.
        endOpenLine();
        WriteOutLine(console, Messages::Text(Messages::AdviceNotSupported(packPath)));
    } catch (const File::FileNotFound&) {
        endOpenLine();
        WriteOutLine(console, Messages::Text(Messages::AdviceCannotOpen(packPath)));
    }
}

void WaitForEnter(platform::Console& console) { console.ReadOneByte(); }

}  // namespace app
