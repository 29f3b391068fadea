// A file system for tests that wraps the machine's own and injects faults: a full disk at the
// k-th growth or beyond a size limit, no room for the blocks of a hole when a range is
// reserved, a failing k-th mapping, failing flushes, hooks after flushes and around growths,
// a shadow image of each file that only flushed bytes reach, and the image a power loss
// would leave, drawn from that shadow; after a failed wait, what it covered and every call
// that could still change the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace fixtures {

// Power loss works sector by sector: the disk writes back whole sectors, in any order.
constexpr size_t kSectorSize = 512;

// How a power-loss image is drawn. Every sector whose bytes were written but not all flushed
// comes back, by a choice the seed makes, as kept (its new contents reached the disk) or
// dropped (its flushed contents stay); with garbage, also as garbage (seeded bytes that are
// neither: a write torn by the loss). Sectors that hold no unflushed byte always read as
// flushed. The same seed and model always draw the same image.
struct PowerLoss {
    uint64_t seed = 0;
    bool garbage = false;
};

// The image a power loss leaves of a file whose flushed bytes are shadow and whose bytes as
// the process left them are written; it has written's length (a growth reaches the disk as
// zeros until it is flushed).
std::vector<uint8_t> PowerLossImage(const std::vector<uint8_t>& shadow,
                                    const std::vector<uint8_t>& written, const PowerLoss& loss);

// The unit a failed wait loses: the system drops whole pages it could not write back.
constexpr size_t kDroppedPageSize = 4096;

// A byte range of a file.
struct FileRange {
    size_t offset = 0;
    size_t length = 0;
};

// written with every page that one of ranges touches read as in shadow (zeros past its end):
// what a file shows of a wait that failed and kept none of its pages.
std::vector<uint8_t> WithoutPagesOf(const std::vector<FileRange>& ranges,
                                    const std::vector<uint8_t>& shadow,
                                    const std::vector<uint8_t>& written);

class FaultFileSystem : public platform::FileSystem {
  public:
    // Calls are counted from 1 across every file opened through this object.
    struct Counters {
        uint64_t opens = 0;
        uint64_t grows = 0;
        uint64_t truncates = 0;
        uint64_t reserves = 0;
        uint64_t maps = 0;
        uint64_t unmaps = 0;
        uint64_t flushes = 0;  // waits: whole flushes and finishes of started ones
        uint64_t startedFlushes = 0;
        uint64_t failedWaits = 0;
        // Calls that could change a file, made after the first failed wait: flushes, starts
        // and waits, growths, truncations, reservations and writable maps (attempted, failed
        // or not).
        uint64_t writesAfterFailedWait = 0;
        uint64_t reads = 0;
        size_t lastMapLength = 0;  // bytes asked for by the latest map call
    };

    explicit FaultFileSystem(platform::FileSystem& inner = platform::DefaultFileSystem());

    uint32_t Open(const std::string& nativePath, bool writable,
                  std::unique_ptr<platform::OsFile>* file) override;
    uint32_t PageSize() override { return inner_.PageSize(); }

    // The grow call with number k (and only it) fails with code, leaving the file as it was.
    void FailGrow(uint64_t k, uint32_t code);
    // Every grow to more than bytes fails with the system's full-disk code (DiskFullCode()).
    void SetDiskLimit(int64_t bytes) { diskLimit_ = bytes; }
    // The reservation with number k (and only it) fails with code, leaving the file as it was.
    void FailReserve(uint64_t k, uint32_t code);
    // From now on every reservation fails with code (0 lets them succeed again): a disk with
    // no room left for the blocks of a hole.
    void FailReservations(uint32_t code) { reserveError_ = code; }
    // The map call with number k fails with code.
    void FailMap(uint64_t k, uint32_t code);
    // The positioned read with number k fails with code.
    void FailRead(uint64_t k, uint32_t code);
    // From now on every flush fails with code (0 lets them succeed again). A failed flush does
    // not reach the shadow image. Called from a flush hook, it fails the flush that ran the
    // hook too: how a sweep stops a run at a flush inside the process.
    void FailFlushes(uint32_t code) { flushError_ = code; }
    // The wait with number k (counted as flushes are, from 1) fails with code, without reaching
    // the file's shadow image; later ones succeed again, as a disk that recovered would let
    // them.
    void FailWait(uint64_t k, uint32_t code);
    // Flushes are numbered by their waits: a whole flush is one, and so is the finish of
    // started flushes, which brings every range started since the last finish to the shadow
    // image at once; a start alone is no flush and reaches the shadow image only then.
    // Runs hook after the successful flush with number k has reached the file (a crash-point
    // test forks and ends the child there). Replaces an earlier hook.
    void CallAfterFlush(uint64_t k, std::function<void()> hook);
    // Runs hook with flush k's ranges written but not yet flushed: the flush is counted, and
    // neither the file nor the shadow image has seen it (a power loss in the middle of a write
    // back). Replaces an earlier hook.
    void CallBeforeFlush(uint64_t k, std::function<void()> hook);
    // Runs hook just before the started flush with number k (counted from 1, like the
    // starts): inside a flush group, with that start's range written and neither started nor
    // waited for. Replaces an earlier hook.
    void CallBeforeStartFlush(uint64_t k, std::function<void()> hook);
    // Runs hook after every successful flush with its number.
    void CallAfterEachFlush(std::function<void(uint64_t)> hook) { eachFlush_ = std::move(hook); }
    // Run hook with the grow call's number just before it reaches the file, and just after it
    // has grown the file: the two points at which a growth can be interrupted.
    void CallBeforeEachGrow(std::function<void(uint64_t)> hook) { beforeGrow_ = std::move(hook); }
    void CallAfterEachGrow(std::function<void(uint64_t)> hook) { afterGrow_ = std::move(hook); }

    // Keep, for every file opened from now on, an image that starts as the file's bytes at
    // open and that only flushes change (growth and truncation resize it): what a power loss
    // would leave behind.
    void KeepShadowImages(bool keep) { keepShadows_ = keep; }
    // The shadow image of the file opened under nativePath; empty if none was kept.
    const std::vector<uint8_t>& ShadowImage(const std::string& nativePath) const;
    // The power-loss image of the file opened under nativePath, drawn from its shadow image
    // and written (the file's bytes now, read by the caller).
    std::vector<uint8_t> PowerLossImage(const std::string& nativePath,
                                        const std::vector<uint8_t>& written,
                                        const PowerLoss& loss) const;

    // The file ranges the first failed wait covered (a whole flush's range, or every range
    // started since the last finish), and the bytes of its file when it failed.
    const std::vector<FileRange>& FailedWaitRanges() const { return failedRanges_; }
    const std::vector<uint8_t>& BytesAtFailedWait() const { return bytesAtFailure_; }

    const Counters& counters() const { return counters_; }

  private:
    class FaultFile;
    friend class FaultFile;

    platform::FileSystem& inner_;
    Counters counters_;
    uint64_t failGrowAt_ = 0;
    uint32_t failGrowCode_ = 0;
    int64_t diskLimit_ = -1;
    uint64_t failReserveAt_ = 0;
    uint32_t failReserveCode_ = 0;
    uint32_t reserveError_ = 0;
    uint64_t failMapAt_ = 0;
    uint32_t failMapCode_ = 0;
    uint64_t failReadAt_ = 0;
    uint32_t failReadCode_ = 0;
    uint32_t flushError_ = 0;
    uint64_t failWaitAt_ = 0;
    uint32_t failWaitCode_ = 0;
    std::vector<FileRange> failedRanges_;
    std::vector<uint8_t> bytesAtFailure_;
    uint64_t hookFlushAt_ = 0;
    std::function<void()> flushHook_;
    uint64_t hookBeforeFlushAt_ = 0;
    std::function<void()> beforeFlushHook_;
    uint64_t hookBeforeStartAt_ = 0;
    std::function<void()> beforeStartHook_;
    std::function<void(uint64_t)> eachFlush_;
    std::function<void(uint64_t)> beforeGrow_;
    std::function<void(uint64_t)> afterGrow_;
    bool keepShadows_ = false;
    std::map<std::string, std::vector<uint8_t>> shadows_;
};

}  // namespace fixtures
