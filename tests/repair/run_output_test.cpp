// A repair run writes to the process's standard streams only what its caller asked for: its
// diagnostic lines (the pack model's included) go to the options' sink, nowhere without one,
// and the line end before a fatal error to the options' console. Seen from outside a child
// process whose own log sink is the console's, and between two runs on two threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include "pack/chunk_views.h"
#include "pack/format.h"
#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "storage/bytes.h"
#include "storage/errors.h"
#include "storage/text.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_progress.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::PackBuilder;

Bytes SmallPack() {
    PackBuilder builder;
    const fixtures::ChunkId data = builder.Dir(builder.Root(), u"data");
    builder.Free(64);
    builder.File(data, u"a.txt", std::string(3000, 'a'));
    builder.File(builder.Root(), u"b.txt", "beta");
    return builder.Build();
}

// When the merge begins, the first chunk behind the header is shortened to 3 bytes through
// the run's own storage, as a file changed under the run: the merge's walk logs one line and
// ends the run as a corrupt pack, after the line end that closes an open status line. With a
// meeting, the run's first status waits there for another run's.
class ChangedUnderTheRun : public fixtures::RecordingProgress {
  public:
    explicit ChangedUnderTheRun(pack::PackFile& pack, std::latch* meeting = nullptr)
        : pack_(pack), meeting_(meeting) {}

    void WriteStatus(const Messages::LocalisedMessage& message) override {
        RecordingProgress::WriteStatus(message);
        if (meeting_ != nullptr) {
            meeting_->arrive_and_wait();
            meeting_ = nullptr;
        }
        if (message.DefaultText() != L"Merging free chunks...") return;
        const storage::ChunkViewRef prefix = pack::MapRegionAt(
            pack_.Storage(), pack::kFirstChunkOffset, pack::kPrefixSize, pack::Access::Write);
        bytes::Store32(prefix.data() + pack::prefix::kLength, 3);
    }

  private:
    pack::PackFile& pack_;
    std::latch* meeting_;
};

// Runs the logging repair of the pack at path; true when it ended as a corrupt pack.
bool RunLoggingRepair(const std::string& path, const repair::RepairOptions& options) {
    pack::PackFile pack(storage::Utf8ToWide(path), false);
    ChangedUnderTheRun progress(pack);
    try {
        repair::PackRepair(pack, progress, options);
    } catch (const File::CorruptPackFile&) {
        return true;
    }
    return false;
}

TEST(RunOutputTest, ALoggingRunTellsItsOwnSinkAndConsole) {
    fixtures::TempDir dir;
    const std::string path = dir.File("pack.vrac");
    fixtures::WriteFile(path, SmallPack());
    fixtures::LogCapture log;
    RecordingConsole console;
    repair::RepairOptions options;
    options.console = &console;
    options.logSink = &log;
    EXPECT_TRUE(RunLoggingRepair(path, options));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("has length 3"), std::string::npos) << log.lines[0];
    EXPECT_EQ(console.Out(), "\n");
    EXPECT_EQ(console.Err(), "");
}

TEST(RunOutputTest, NothingReachesTheProcessStreamsUnlessTheCallerAskedForIt) {
    fixtures::TempDir dir;
    const std::string path = dir.File("pack.vrac");
    struct Case {
        const char* what;
        bool logs;  // the run is made to log and fail
        unsigned hashThreads;
    };
    const Case cases[] = {
        {"a run that logs and fails", true, 0},
        {"a whole run with hash workers", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::WriteFile(path, SmallPack());
        // The child's own log sink is the process's console sink, which writes to its
        // standard output: the run must write through neither.
        const fixtures::ChildResult child = fixtures::RunInChild([&] {
            repair::RepairOptions options;
            options.hashThreads = c.hashThreads;
            options.smallestHashJob = 0;
            if (c.logs) {
                if (!RunLoggingRepair(path, options)) std::_Exit(2);
                return;
            }
            pack::PackFile pack(storage::Utf8ToWide(path), false);
            fixtures::RecordingProgress progress;
            repair::PackRepair(pack, progress, options);
        });
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, "");
    }
}

// Each run holds at its first status until the other has reached its own, so both are under
// way at once; each run's line reaches its own sink only.
class MeetingProgress : public fixtures::RecordingProgress {
  public:
    explicit MeetingProgress(std::latch& meeting) : meeting_(meeting) {}
    void WriteStatus(const Messages::LocalisedMessage& message) override {
        RecordingProgress::WriteStatus(message);
        if (!met_) meeting_.arrive_and_wait();
        met_ = true;
    }

  private:
    std::latch& meeting_;
    bool met_ = false;
};

TEST(RunOutputTest, TwoRunsOnTwoThreadsAtOnceKeepToTheirOwnSinks) {
    fixtures::TempDir dir;
    const std::string logging = dir.File("logging.vrac");
    const std::string quiet = dir.File("quiet.vrac");
    fixtures::WriteFile(logging, SmallPack());
    fixtures::WriteFile(quiet, SmallPack());
    fixtures::LogCapture loggingSink;
    fixtures::LogCapture quietSink;
    fixtures::LogCapture here;  // this thread's sink now: neither run may use it
    std::latch meeting(2);
    bool loggingFailed = false;
    bool quietFinished = false;
    std::thread first([&] {
        pack::PackFile pack(storage::Utf8ToWide(logging), false);
        ChangedUnderTheRun progress(pack, &meeting);
        repair::RepairOptions options;
        options.logSink = &loggingSink;
        try {
            repair::PackRepair(pack, progress, options);
        } catch (const File::CorruptPackFile&) {
            loggingFailed = true;
        }
    });
    std::thread second([&] {
        pack::PackFile pack(storage::Utf8ToWide(quiet), false);
        MeetingProgress progress(meeting);
        repair::RepairOptions options;
        options.logSink = &quietSink;
        options.hashThreads = 4;
        options.smallestHashJob = 0;
        repair::PackRepair(pack, progress, options);
        quietFinished = true;
    });
    first.join();
    second.join();
    EXPECT_TRUE(loggingFailed);
    EXPECT_TRUE(quietFinished);
    EXPECT_EQ(loggingSink.lines.size(), 1u);
    EXPECT_TRUE(quietSink.lines.empty());
    EXPECT_TRUE(here.lines.empty());
}

}  // namespace
