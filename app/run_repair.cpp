// The run driver.
#include "app/run_repair.h"

#include "app/console_progress.h"
#include "pack/pack_file.h"
#include "platform/clock.h"
#include "repair/pack_repair.h"
#include "storage/errors.h"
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

}  // namespace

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
                  repair::PackRepair(pack, full, progress, platform::DefaultClock(), console);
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
        WriteOutLine(console, packPath + L" is not a supported pack file.");
        WriteOutLine(console, L"Please make sure your Trovemend and " + packPath +
                                  L" are from the same version of Tarnhold.");
    } catch (const File::FileNotFound&) {
        endOpenLine();
        WriteOutLine(console, L"Unable to open " + packPath);
        WriteOutLine(console,
                     L"Please make sure that Tarnhold is not currently running and try again.");
    }
}

void WaitForEnter(platform::Console& console) { console.ReadOneByte(); }

}  // namespace app
