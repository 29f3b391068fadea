// Ctrl-C, Ctrl-Break and the console being closed end the process with STATUS_CONTROL_C_EXIT,
// the code the command interpreter shows for a program stopped by Ctrl-C. The system runs the
// handler on a thread of its own while the repair goes on: the notice is prepared beforehand
// and the handler neither allocates nor waits for the repair's locks.
#include "platform/interrupt.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/windows/console_end.h"
#include "platform/windows/control_events.h"

namespace platform {
namespace {

constexpr size_t kNoticeCapacity = 1024;

// Two buffers: the handler reads the one published, a setter fills the other, so the handler
// never sees half a notice.
char notices[2][kNoticeCapacity + 1];
size_t noticeLengths[2] = {0, 0};
std::atomic<int> published{0};
std::atomic<bool> ending{false};

// Paths to remove, as UTF-16; a slot is published by its order (0: free) once its text is in.
constexpr size_t kPathCapacity = 4096;
wchar_t removals[kInterruptRemovals][kPathCapacity];
std::atomic<unsigned long> removalOrder[kInterruptRemovals] = {};
std::atomic<unsigned long> lastOrder{0};

// Removes a registered file or directory. A file this process holds open is deleted only when
// it was opened sharing deletion (a scratch file of the program's own): it is then marked, and
// goes with its last handle and view, at the latest as the process ends. Where the system keeps
// a marked file's name until then, its directory is not empty yet and stays, empty, after the
// end: no order of closing handles helps, as a mapped view outlives them all.
void RemovePath(const wchar_t* path) {
    if (!DeleteFileW(path)) RemoveDirectoryW(path);
}

// Newest first. A file another thread of the process holds open without sharing deletion
// cannot be deleted here; it stays, as after a crash.
void RemoveRegisteredPaths() {
    for (;;) {
        int newest = -1;
        unsigned long newestOrder = 0;
        for (int i = 0; i < kInterruptRemovals; ++i) {
            const unsigned long order = removalOrder[i].load();
            if (order != 0 && order > newestOrder) {
                newest = i;
                newestOrder = order;
            }
        }
        if (newest < 0) return;
        RemovePath(removals[newest]);
        removalOrder[newest].store(0);
    }
}

BOOL WINAPI OnControl(DWORD event) { return windows::OnControlEvent(event) ? TRUE : FALSE; }

}  // namespace

namespace windows {

bool OnControlEvent(uint32_t event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            break;
        default:
            return false;  // logoff and shutdown go to the next handler
    }
    // One end, with one notice, however many requests come.
    if (!ending.exchange(true)) {
        windows::EndConsoleForFault();
        const int which = published.load();
        windows::WriteErrorForFault(notices[which], noticeLengths[which]);
        RemoveRegisteredPaths();
        TerminateProcess(GetCurrentProcess(), kInterruptedExitCode);
    }
    // A second event while the first ends the process waits for that end.
    Sleep(INFINITE);
    return true;
}

}  // namespace windows

void InstallInterruptHandling() {
    // A process started with Ctrl-C ignored (a background job of a console) keeps ignoring it.
    SetConsoleCtrlHandler(&OnControl, TRUE);
}

// The system runs every control handler on a thread of its own, never on a worker, and
// TerminateProcess stops every thread at once: a worker needs nothing done.
void KeepStopRequestsOffThisThread() {}

void SetInterruptNotice(std::string_view utf8) {
    const int next = 1 - published.load();
    noticeLengths[next] = 0;
    if (!utf8.empty()) {
        const size_t length = std::min(utf8.size(), kNoticeCapacity);
        std::memcpy(notices[next], utf8.data(), length);
        notices[next][length] = '\n';
        noticeLengths[next] = length + 1;
    }
    published.store(next);
}

int RemoveOnInterrupt(std::string_view utf8Path) {
    if (utf8Path.empty() || utf8Path.size() >= kPathCapacity / 2) return -1;
    int slot = -1;
    for (int i = 0; i < kInterruptRemovals && slot < 0; ++i) {
        if (removalOrder[i].load() == 0) slot = i;
    }
    if (slot < 0) return -1;
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), static_cast<int>(utf8Path.size()),
                            removals[slot], static_cast<int>(kPathCapacity - 1));
    if (units <= 0) return -1;
    removals[slot][units] = L'\0';
    for (int i = 0; i < units; ++i) {
        if (removals[slot][i] == L'/') removals[slot][i] = L'\\';
    }
    removalOrder[slot].store(++lastOrder);
    return slot;
}

void KeepOnInterrupt(int slot) {
    if (slot < 0 || slot >= kInterruptRemovals) return;
    removalOrder[slot].store(0);
}

}  // namespace platform
