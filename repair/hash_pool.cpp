// The hashing pool: a queue of batches under one lock, workers that take them in order, and a
// repair thread that takes a batch back to hash it itself rather than wait idle for it.
#include "repair/hash_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "pack/format.h"
#include "platform/interrupt.h"
#include "storage/log.h"

namespace repair {

namespace {
std::atomic<uint64_t> threadsStarted{0};
}  // namespace

void HashRange(HashJob& job) { pack::FileContentHash(job.data, job.size, job.digest.data()); }

HashPool::HashPool(unsigned workers, HashFunction hash, uint32_t smallestJob)
    : hash_(hash), workers_(std::max(workers, 1u)), smallestJob_(smallestJob) {}

void HashPool::Start() {
    threads_.reserve(workers_);
    // A worker logs where the run that started it does, never through the process's sink.
    storage::LogSink* const runSink = storage::CurrentLogSink();
    for (unsigned i = 0; i < workers_; ++i) {
        try {
            threads_.emplace_back([this, runSink] {
                const storage::ScopedLogSink logSink(runSink);
                Work();
            });
        } catch (const std::system_error&) {
            // The system has no thread to spare: the pool works with the ones it has, and with
            // none at all every batch is hashed by the thread that waits for it.
            break;
        }
        threadsStarted.fetch_add(1, std::memory_order_relaxed);
    }
}

HashPool::~HashPool() {
    Shutdown();
    for (std::thread& thread : threads_) thread.join();
}

uint64_t HashPool::ThreadsStarted() { return threadsStarted.load(std::memory_order_relaxed); }

void HashPool::Submit(HashBatch& batch) {
    if (threads_.empty() && !started_) {
        started_ = true;
        Start();
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Once the pool is stopping no worker takes it, and Wait hashes it on the caller's
        // thread.
        batch.state_ = HashBatch::State::Queued;
        queue_.push_back(&batch);
    }
    workReady_.notify_one();
}

void HashPool::Run(HashBatch& batch) const {
    size_t done = 0;
    try {
        for (HashJob& job : batch.jobs) {
            hash_(job);
            ++done;
        }
    } catch (...) {
        batch.failure_ = std::current_exception();
    }
    batch.completed_ = done;
}

void HashPool::Wait(HashBatch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (batch.state_ == HashBatch::State::Queued || batch.state_ == HashBatch::State::Open) {
        // Not taken yet (or never handed over): hash it here. Out of the queue first, so that
        // no worker reaches it later.
        const auto queued = std::find(queue_.begin(), queue_.end(), &batch);
        if (queued != queue_.end()) queue_.erase(queued);
        batch.state_ = HashBatch::State::Running;
        lock.unlock();
        Run(batch);
        lock.lock();
        batch.state_ = HashBatch::State::Done;
        return;
    }
    batchDone_.wait(lock, [&batch] { return batch.state_ == HashBatch::State::Done; });
}

void HashPool::Withdraw(HashBatch& batch) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (batch.state_ == HashBatch::State::Queued) {
        const auto queued = std::find(queue_.begin(), queue_.end(), &batch);
        if (queued != queue_.end()) queue_.erase(queued);
        batch.state_ = HashBatch::State::Done;
        return;
    }
    if (batch.state_ == HashBatch::State::Running) {
        batchDone_.wait(lock, [&batch] { return batch.state_ == HashBatch::State::Done; });
    }
}

void HashPool::Shutdown() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    for (HashBatch* batch : queue_) batch->state_ = HashBatch::State::Done;
    queue_.clear();
    workReady_.notify_all();
    // A running batch ends by itself: its jobs are finite ranges.
    batchDone_.wait(lock, [this] { return running_ == 0; });
}

bool HashPool::ShuttingDown() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void HashPool::Work() {
    platform::KeepStopRequestsOffThisThread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        HashBatch& batch = *queue_.front();
        queue_.pop_front();
        batch.state_ = HashBatch::State::Running;
        ++running_;
        lock.unlock();
        Run(batch);
        lock.lock();
        --running_;
        batch.state_ = HashBatch::State::Done;
        batchDone_.notify_all();
    }
}

}  // namespace repair
