// Worker threads that compute SHA-256 digests of byte ranges for the content-hash check. The
// thread that runs the repair maps the bytes, hands them over in batches and keeps them mapped
// until the batch is done; a worker touches nothing but those bytes and its batch: no storage,
// no progress, no log. A failure in a worker is kept with its batch and thrown on the
// repair thread when that thread comes to the job it belongs to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "pack/chunk_views.h"
#include "repair/pack_repair.h"

namespace repair {

// One range to hash, and where its digest goes.
struct HashJob {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    pack::Digest digest{};
};

// What a worker does with one job; the default computes the SHA-256 of the range. Tests put a
// failing one in its place.
using HashFunction = void (*)(HashJob& job);
void HashRange(HashJob& job);

// Jobs handed over together, so that many small files share the cost of one hand-over.
// REQUIRES: a batch is neither changed nor destroyed between Submit and the end of Wait (or
// the pool's Shutdown).
class HashBatch {
  public:
    std::vector<HashJob> jobs;
    uint64_t bytes = 0;

    // After Wait: whether jobs[index] has its digest; when not, Failure() says why.
    bool Done(size_t index) const { return index < completed_; }
    std::exception_ptr Failure() const { return failure_; }

  private:
    friend class HashPool;
    enum class State { Open, Queued, Running, Done };
    State state_ = State::Open;
    size_t completed_ = 0;
    std::exception_ptr failure_;
};

class HashPool {
  public:
    // A pool of workers threads (at least one), started when the first batch is submitted: a
    // run that never hands one over starts none, and its unmappings need not interrupt the
    // cores idle threads last ran on.
    // Batches of less data than smallestJob are not worth handing over (see SmallestJob).
    explicit HashPool(unsigned workers, HashFunction hash = HashRange,
                      uint32_t smallestJob = kSmallestJob);

    // A batch of less data than this is hashed by the thread that has it rather than handed
    // over: the hand-over costs more than the hashing. Many small files read in one window
    // make one batch, so they are handed over together.
    static constexpr uint32_t kSmallestJob = RepairOptions().smallestHashJob;
    uint32_t SmallestJob() const { return smallestJob_; }
    // Shutdown, then the threads are joined.
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    unsigned Workers() const { return workers_; }

    // Queues the batch for the next free worker.
    void Submit(HashBatch& batch);
    // Returns once the batch is done. A batch no worker has taken yet is hashed on the calling
    // thread instead of waiting for one. Never throws a job's failure: see HashBatch::Done.
    void Wait(HashBatch& batch);
    // Takes the batch back: queued, it is dropped (left not done); running, it is waited for.
    // Afterwards no worker reads its ranges, so they may be unmapped. Done or never submitted:
    // nothing to do.
    void Withdraw(HashBatch& batch) noexcept;
    // Drops every queued batch (left not done) and waits for the running ones, so that no
    // worker reads a range after this returns. Safe to call more than once.
    void Shutdown() noexcept;
    // Whether Shutdown has begun: from then on no queued batch is taken by a worker.
    bool ShuttingDown() const;

    // Threads started by every pool of the process so far.
    static uint64_t ThreadsStarted();

  private:
    void Start();
    void Work();
    // Runs the batch's jobs on this thread; the pool's lock is not held.
    void Run(HashBatch& batch) const;

    const HashFunction hash_;
    const unsigned workers_;
    const uint32_t smallestJob_;
    mutable std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable batchDone_;
    std::deque<HashBatch*> queue_;
    unsigned running_ = 0;
    bool stopping_ = false;
    bool started_ = false;  // only the submitting thread reads and writes it
    std::vector<std::thread> threads_;
};

}  // namespace repair
