// The views are kept in a fixed table guarded by a spin flag, so that the handler, which runs
// on the faulting thread in the middle of whatever it was doing, neither allocates nor waits
// for a lock that thread may hold.
#include "platform/windows/mapping_faults.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/file_system.h"
#include "platform/windows/console_end.h"

namespace platform::windows {

const char kMappingFailedMessage[] =
    "Fatal error: The system could not read or write a part of the pack file (the disk may be "
    "full or failing). The file is left as after a crash: free some space and run the repair "
    "again.\n";

namespace {

// Read by the handler: set once, before the first view, by a program that wants other words.
// Nobody can shorten a mapped file here, so only the failed page has a line.
std::atomic<UINT> faultExitCode{1};
std::atomic<const char*> failedLine{kMappingFailedMessage};

struct View {
    uintptr_t base = 0;
    size_t length = 0;
};

// Far more views than the storage ever keeps at once; a view that finds the table full is
// simply not covered (its fault then ends the process the system's way).
constexpr size_t kTableSize = 4096;
View views[kTableSize];
size_t viewsUsed = 0;  // no entry at or past this index was ever filled
std::atomic_flag tableBusy = ATOMIC_FLAG_INIT;
std::atomic<bool> handlerInstalled{false};

class TableLock {
  public:
    TableLock() {
        while (tableBusy.test_and_set(std::memory_order_acquire)) YieldProcessor();
    }
    ~TableLock() { tableBusy.clear(std::memory_order_release); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

bool InRecordedView(uintptr_t address) {
    // Never waits in the handler: a table held by the faulting thread itself counts as a hit,
    // since only mapped views of the pack are ever touched while it is held.
    if (tableBusy.test_and_set(std::memory_order_acquire)) return true;
    bool found = false;
    for (size_t i = 0; i < viewsUsed; ++i) {
        const View& view = views[i];
        if (view.length != 0 && address >= view.base && address - view.base < view.length) {
            found = true;
            break;
        }
    }
    tableBusy.clear(std::memory_order_release);
    return found;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (!InRecordedView(static_cast<uintptr_t>(record->ExceptionInformation[1]))) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    EndConsoleForFault();
    const char* message = failedLine.load();
    WriteErrorForFault(message, std::strlen(message));
    TerminateProcess(GetCurrentProcess(), faultExitCode.load());
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void RecordMapping(void* base, size_t length) {
    if (!handlerInstalled.exchange(true)) AddVectoredExceptionHandler(1, &OnException);
    const TableLock hold;
    for (size_t i = 0; i < kTableSize; ++i) {
        if (views[i].length == 0) {
            views[i] = View{reinterpret_cast<uintptr_t>(base), length};
            if (i >= viewsUsed) viewsUsed = i + 1;
            return;
        }
    }
}

void ForgetMapping(void* base) {
    const TableLock hold;
    for (size_t i = 0; i < viewsUsed; ++i) {
        if (views[i].length != 0 && views[i].base == reinterpret_cast<uintptr_t>(base)) {
            views[i] = View{};
            while (viewsUsed > 0 && views[viewsUsed - 1].length == 0) --viewsUsed;
            return;
        }
    }
}

}  // namespace platform::windows

namespace platform {

void SetViewFaultEnding(int exitCode, const char*, const char* failedText) {
    windows::faultExitCode.store(static_cast<UINT>(exitCode));
    windows::failedLine.store(failedText);
}

}  // namespace platform
