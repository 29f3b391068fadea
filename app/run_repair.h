// The run driver: prints the banner, opens the pack, runs the repair with the console
// reporter and turns the two pack errors a user can act on into advice. Every other error
// goes on to the caller.
#pragma once

#include <functional>
#include <string>

#include "platform/console.h"

namespace pack {
class PackFile;
}
namespace repair {
class RepairProgress;
}

namespace app {

// What runs on the open pack; PackRepair unless a test puts something else in its place.
using RepairFunction =
    std::function<void(pack::PackFile&, bool fullCompaction, repair::RepairProgress&)>;

// Repairs the pack at packPath (opened by its UTF-8 bytes).
void RunRepair(const std::wstring& packPath, bool fullCompaction);

// The same, opening the file by nativePath (the exact bytes the user gave; empty: the UTF-8
// of packPath). packPath is what the advice texts show.
void RunRepair(const std::wstring& packPath, const std::string& nativePath, bool fullCompaction,
               platform::Console& console = platform::DefaultConsole());
void RunRepair(const std::wstring& packPath, const std::string& nativePath, bool fullCompaction,
               platform::Console& console, const RepairFunction& repair);

// The hashing workers the console tool asks the repair for: one per hardware thread (a machine
// that does not say counts as one), at most setting when that is a whole number from 1 up (the
// value of TROVEMEND_THREADS; null when it is not set, and any other text is ignored). 1 means
// no workers at all.
unsigned HashThreadsFor(unsigned hardwareThreads, const char* setting);
// The same for this machine and this process's environment.
unsigned HashThreadsForThisMachine();

// Reads and discards one byte of standard input; returns at once at end of input.
void WaitForEnter(platform::Console& console = platform::DefaultConsole());

// Writes the text to standard output as UTF-8, with a line end, and flushes.
void WriteOutLine(platform::Console& console, const std::wstring& text);

}  // namespace app
