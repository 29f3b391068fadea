// Stopping a repair from outside it: a caller's token, read by the run at its safe points, and
// the error the run ends with when it stops there.
#pragma once

#include <atomic>

#include "storage/errors.h"

namespace repair {

// A request to stop a run, made from any thread. The run stops at its next safe point: every
// write so far has reached the file and no group of writes is half made, so the pack is left
// as an interrupt there would leave it, and the next run finishes the repair.
class CancelToken {
  public:
    void Cancel() noexcept { requested_.store(true, std::memory_order_release); }
    bool Requested() const noexcept { return requested_.load(std::memory_order_acquire); }
    // Withdraws a request, so that the token can serve another run.
    void Reset() noexcept { requested_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> requested_{false};
};

// How a cancelled run ends: the only error a run throws on its caller's request, so a caller
// tells it from a failure by its type.
class RepairCancelled : public RuntimeError {
  public:
    RepairCancelled() : RuntimeError("The repair was cancelled.") {}
};

}  // namespace repair
