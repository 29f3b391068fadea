// The hashing pool: digests equal to the single-thread ones whatever the worker count, a
// worker's failure kept with its job and the jobs before it done, a batch taken back while
// queued or running, and a shutdown with work still queued that neither hangs nor leaves a
// worker reading.
#include "repair/hash_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pack/format.h"
#include "storage/sha256.h"

namespace {

using repair::HashBatch;
using repair::HashJob;
using repair::HashPool;

std::vector<uint8_t> Data(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
    return data;
}

pack::Digest Expected(const std::vector<uint8_t>& data) {
    pack::Digest digest;
    storage::Sha256Digest(data.data(), data.size(), digest.data());
    return digest;
}

TEST(HashPoolTest, DigestsAreThoseOfOneThreadForEveryWorkerCount) {
    // Sizes around the block and padding edges, and one of several blocks.
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 1000, 70000};
    for (const unsigned workers : {1u, 2u, 7u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        HashPool pool(workers);
        EXPECT_EQ(pool.Workers(), workers);
        std::vector<std::vector<uint8_t>> data;
        std::vector<std::unique_ptr<HashBatch>> batches;
        for (int b = 0; b < 20; ++b) {
            auto batch = std::make_unique<HashBatch>();
            for (const size_t size : sizes) {
                data.push_back(Data(size, static_cast<uint8_t>(b)));
                batch->jobs.push_back(HashJob{data.back().data(), static_cast<uint32_t>(size), {}});
            }
            batches.push_back(std::move(batch));
        }
        for (auto& batch : batches) pool.Submit(*batch);
        size_t next = 0;
        for (auto& batch : batches) {
            pool.Wait(*batch);
            for (size_t j = 0; j < batch->jobs.size(); ++j, ++next) {
                ASSERT_TRUE(batch->Done(j));
                EXPECT_EQ(batch->jobs[j].digest, Expected(data[next])) << "job " << next;
            }
        }
    }
}

TEST(HashPoolTest, ABatchNeverHandedOverIsHashedByTheWaiter) {
    HashPool pool(2);
    const std::vector<uint8_t> data = Data(300, 1);
    HashBatch batch;
    batch.jobs.push_back(HashJob{data.data(), 300, {}});
    pool.Wait(batch);
    ASSERT_TRUE(batch.Done(0));
    EXPECT_EQ(batch.jobs[0].digest, Expected(data));
}

// Fails on the job whose range is 13 bytes long.
void FailOnThirteen(HashJob& job) {
    if (job.size == 13) throw std::runtime_error("worker failed");
    repair::HashRange(job);
}

TEST(HashPoolTest, AWorkersFailureStaysWithItsJobAndThePoolGoesOn) {
    HashPool pool(3, FailOnThirteen);
    const std::vector<uint8_t> data = Data(100, 3);
    HashBatch failing;
    for (const uint32_t size : {5u, 20u, 13u, 40u}) failing.jobs.push_back({data.data(), size, {}});
    HashBatch after;
    after.jobs.push_back({data.data(), 100, {}});
    pool.Submit(failing);
    pool.Submit(after);

    pool.Wait(failing);
    EXPECT_TRUE(failing.Done(0));
    EXPECT_TRUE(failing.Done(1));
    EXPECT_FALSE(failing.Done(2)) << "the failed job";
    EXPECT_FALSE(failing.Done(3)) << "nothing after it in its batch";
    ASSERT_TRUE(failing.Failure());
    EXPECT_THROW(std::rethrow_exception(failing.Failure()), std::runtime_error);
    EXPECT_EQ(failing.jobs[1].digest,
              Expected(std::vector<uint8_t>(data.begin(), data.begin() + 20)));

    pool.Wait(after);
    ASSERT_TRUE(after.Done(0));
    EXPECT_FALSE(after.Failure());
    EXPECT_EQ(after.jobs[0].digest, Expected(data));
}

// Holds every job until released, and says when the first one has begun.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};
Gate* gate = nullptr;

void WaitAtGate(HashJob& job) {
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [] { return gate->open; });
    }
    repair::HashRange(job);
}

TEST(HashPoolTest, QueuedBatchesAreDroppedAndRunningOnesFinishedOnShutdown) {
    Gate local;
    gate = &local;
    const std::vector<uint8_t> data = Data(64, 9);
    HashBatch running, queued, withdrawn;
    for (HashBatch* batch : {&running, &queued, &withdrawn}) {
        batch->jobs.push_back({data.data(), 64, {}});
    }
    {
        HashPool pool(1, WaitAtGate);
        pool.Submit(running);
        {
            std::unique_lock<std::mutex> lock(local.mutex);
            local.changed.wait(lock, [&] { return local.entered; });
        }
        // The one worker is held in the first batch: the others stay queued.
        pool.Submit(queued);
        pool.Submit(withdrawn);
        pool.Withdraw(withdrawn);
        EXPECT_FALSE(withdrawn.Done(0));

        // Released only once Shutdown has dropped the queue: released earlier, the worker
        // could take the queued batch before the pool stops.
        std::thread opener([&] {
            while (!pool.ShuttingDown()) std::this_thread::yield();
            std::lock_guard<std::mutex> lock(local.mutex);
            local.open = true;
            local.changed.notify_all();
        });
        pool.Shutdown();  // waits for the running batch, which the opener lets finish
        opener.join();
        EXPECT_TRUE(running.Done(0));
        EXPECT_EQ(running.jobs[0].digest, Expected(data));
        EXPECT_FALSE(queued.Done(0)) << "a queued batch is dropped, not hashed";
        // A wait after the shutdown still answers, on the waiter's thread.
        HashBatch late;
        late.jobs.push_back({data.data(), 64, {}});
        pool.Submit(late);
        pool.Wait(late);
        EXPECT_TRUE(late.Done(0));
    }  // joins
    gate = nullptr;
}

TEST(HashPoolTest, StartsItsThreadsWithTheFirstBatchAndCountsThem) {
    const uint64_t before = HashPool::ThreadsStarted();
    {
        HashPool idle(3);
        const std::vector<uint8_t> data = Data(10, 0);
        HashBatch waitedFor;
        waitedFor.jobs.push_back({data.data(), 10, {}});
        idle.Wait(waitedFor);  // hashed by the waiter
        EXPECT_TRUE(waitedFor.Done(0));
    }
    EXPECT_EQ(HashPool::ThreadsStarted(), before) << "a pool never handed a batch starts none";
    {
        HashPool pool(3);
        const std::vector<uint8_t> data = Data(10, 0);
        HashBatch batch;
        batch.jobs.push_back({data.data(), 10, {}});
        pool.Submit(batch);
        EXPECT_EQ(HashPool::ThreadsStarted(), before + 3);
        pool.Wait(batch);
    }
}

}  // namespace
