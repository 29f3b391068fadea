// The run driver: banner, the two advice texts written after the pack is closed, every other
// error passed on, and an unfinished status line ended before the advice.
#include "app/run_repair.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pack/pack_file.h"
#include "repair/repair_progress.h"
#include "storage/errors.h"
#include "tests/support/pack_builder.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"

namespace {

// Two tests compare the whole output with this text plus the advice, so the empty lines around the
// frame and the spaces that pad the title count too.
const std::string kBanner =
    "\n"
    "========================\n"
    "   Trovemend starting   \n"
    "========================\n"
    "\n";

// The advice carries the display name p.vrac, while the file on disk is pack.vrac. The two differ
// so that a driver printing the native path would fail the comparison.
const std::string kUnableToOpen =
    "Unable to open p.vrac\n"
    "Please make sure that Tarnhold is not currently running and try again.\n";

// Notes, when the advice arrives, whether the pack could be opened for writing again: only
// once the driver has closed it.
class AdviceWatcher : public RecordingConsole {
  public:
    explicit AdviceWatcher(std::string path) : path_(std::move(path)) {}

    // Tries the reopening before handing the text to the recorder, so the result tells the state
    // of the pack at the moment the advice is written, not after the driver has returned.
    void Write(platform::Stream stream, std::string_view utf8) override {
        // This asks whether the optional is still empty, not whether it holds false: the first
        // advice text decides, and a failed attempt is never tried again. The second text begins
        // with the pack's name, so it is searched for inside the write.
        if (!reopenedAtAdvice_ && (utf8.starts_with("Unable to open") ||
                                   utf8.find("is not a supported") != std::string_view::npos)) {
            try {
                pack::PackFileOptions options;
                options.nativePath = path_;
                // The native path in the options picks the file; the first argument is only a
                // name. The object lives until the end of the try block, so the probe is gone
                // before the text is recorded.
                pack::PackFile again(L"ignored", false, options);
                reopenedAtAdvice_ = true;
            } catch (const std::exception&) {
                // A failed opening is kept as a result instead of leaving Write as an exception,
                // which would upset the driver in the middle of its advice.
                reopenedAtAdvice_ = false;
            }
        }
        RecordingConsole::Write(stream, utf8);
    }

    // Empty means no advice was seen, so comparing with true fails both when the advice is missing
    // and when the pack was still held.
    std::optional<bool> reopenedAtAdvice_;

  private:
    std::string path_;
};

class RunRepairTest : public testing::Test {
  protected:
    void SetUp() override {
        fixtures::PackBuilder builder;
        builder.File(builder.Root(), u"f", "data");
        fixtures::WriteFile(path, builder.Build());
    }

    // Runs the driver without the full flag on the pack from SetUp, or on whatever a test has
    // since written to the same path.
    void RunWith(const app::RepairFunction& repair) {
        app::RunRepair(L"p.vrac", path, false, console, repair);
    }

    // The order of these three members matters: path is built from dir, and console from path.
    fixtures::TempDir dir;
    const std::string path = dir.File("pack.vrac");
    AdviceWatcher console{path};
};

TEST_F(RunRepairTest, BannerThenRepairWithTheFlagAndTheConsoleReporter) {
    bool called = false;
    app::RunRepair(L"p.vrac", path, true, console,
                   [&](pack::PackFile& pack, bool full, repair::RepairProgress& progress) {
                       // Without this flag, a driver that never called the repair would skip the
                       // expectations in here unnoticed.
                       called = true;
                       EXPECT_TRUE(full);
                       EXPECT_EQ(pack.RootOffset(), 28u);
                       EXPECT_EQ(progress.PendingRequest(), 0);
                       progress.WriteLine(
                           Messages::Problem(Messages::ProblemCode::FinishedRepairing),
                           repair::LineKind::Phase);
                   });
    EXPECT_TRUE(called);
    EXPECT_TRUE(console.Out().starts_with(kBanner + "\r \r"));
    EXPECT_TRUE(console.Out().ends_with(" Finished repairing pack file\n"));
    // Equal texts mean that nothing written was left unflushed when the driver returned.
    EXPECT_EQ(console.FlushedText(platform::Stream::Out), console.Out());
    EXPECT_EQ(console.Err(), "");
}

TEST_F(RunRepairTest, FileNotFoundDuringRepairIsAFatalErrorNotTheOpenAdvice) {
    try {
        RunWith([](pack::PackFile&, bool, repair::RepairProgress& progress) {
            progress.WriteStatus(Messages::ScanningContents);
            // The same type thrown while opening would mean a missing pack. From inside the repair
            // it must come out as another type, with its message kept.
            throw File::FileNotFound("loc:100", 0);
        });
        // Reached only if the driver returns normally.
        ADD_FAILURE() << "the error was swallowed";
    } catch (const File::FileNotFound&) {
        // This handler stands before the one for RuntimeError, so an error still of the specific
        // type is caught here even if it is also a RuntimeError.
        ADD_FAILURE() << "passed on as a pack that could not be opened";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "File not found: loc:100");
    }
    EXPECT_EQ(console.Out().find("Unable to open"), std::string::npos);
}

TEST_F(RunRepairTest, InvalidPackDuringRepairEndsTheStatusLineThenAdvises) {
    RunWith([](pack::PackFile&, bool, repair::RepairProgress& progress) {
        progress.WriteStatus(Messages::ScanningContents);
        // Progress leaves the line open after its percent sign, so the driver has to write the
        // line break that the expected text has between "%" and the advice.
        progress.SetProgress(0.5);
        throw File::InvalidPackFormat(3);
    });
    const std::string out = console.Out();
    EXPECT_TRUE(
        out.ends_with("%\np.vrac is not a supported pack file.\n"
                      "Please make sure your Trovemend and p.vrac are from the same "
                      "version of Tarnhold.\n"))
        << testing::PrintToString(out);
    EXPECT_EQ(console.FlushedText(platform::Stream::Out), out);
    EXPECT_EQ(console.reopenedAtAdvice_, true);
}

TEST_F(RunRepairTest, AdviceAfterAFinishedLineAddsNoEmptyLine) {
    RunWith([](pack::PackFile&, bool, repair::RepairProgress& progress) {
        // WriteLine ends its own line, so one more line break from the driver would put an empty
        // line between "done" and the advice.
        progress.WriteLine(Messages::Problem(Messages::ProblemCode::FreeChainDone),
                           repair::LineKind::Phase);
        throw File::InvalidPackFormat(7);
    });
    EXPECT_TRUE(console.Out().ends_with(
        " Checking free chain... done\n"
        "p.vrac is not a supported pack file.\n"
        "Please make sure your Trovemend and p.vrac are from the same version of Tarnhold.\n"));
    EXPECT_EQ(console.reopenedAtAdvice_, true);
}

TEST_F(RunRepairTest, UnsupportedPackIsAdvisedAfterTheBanner) {
    fixtures::PackBuilder builder;
    builder.HeaderTag("VRAX");
    // Replaces the sound pack from SetUp. The wrong tag makes the opening itself fail, so the
    // repair is not called and the advice follows the banner directly.
    fixtures::WriteFile(path, builder.Build());
    bool called = false;
    RunWith([&](pack::PackFile&, bool, repair::RepairProgress&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(console.Out(),
              kBanner +
                  "p.vrac is not a supported pack file.\n"
                  "Please make sure your Trovemend and p.vrac are from the same version of "
                  "Tarnhold.\n");
}

TEST_F(RunRepairTest, PackThatCannotBeOpenedIsAdvised) {
    // Calls the driver directly because RunWith is tied to the fixture's path. The parent
    // directory does not exist, so there is nothing to open.
    app::RunRepair(
        L"p.vrac", dir.File("missing dir/pack.vrac"), false, console,
        [](pack::PackFile&, bool, repair::RepairProgress&) { FAIL() << "no pack to repair"; });
    EXPECT_EQ(console.Out(), kBanner + kUnableToOpen);
    EXPECT_EQ(console.FlushedText(platform::Stream::Out), console.Out());
}

TEST_F(RunRepairTest, OtherErrorsPassThrough) {
    EXPECT_THROW(RunWith([](pack::PackFile&, bool, repair::RepairProgress&) {
                     throw File::CorruptPackFile();
                 }),
                 File::CorruptPackFile);
    EXPECT_THROW(RunWith([](pack::PackFile&, bool, repair::RepairProgress&) {
                     throw File::RunReclamation(5);
                 }),
                 File::RunReclamation);
    EXPECT_THROW(RunWith([](pack::PackFile&, bool, repair::RepairProgress&) {
                     throw Utility::CommandLineFormatIncorrect("x");
                 }),
                 Utility::CommandLineFormatIncorrect);
    // All three runs wrote to the same console, so this one search covers them all.
    EXPECT_EQ(console.Out().find("Unable to open"), std::string::npos);
}

}  // namespace

namespace {

// The result is the smaller of the hardware count and the setting, where a count of 0 is taken as
// 1 and a setting that is not entirely digits, or is zero, is ignored. So 15 with "4" gives 4, 4
// with "64" stays 4, and "0003" counts as 3.
TEST(HashThreadsForTest, OnePerHardwareThreadCappedByAWholeNumberSetting) {
    struct Case {
        unsigned hardware;
        const char* setting;
        unsigned threads;
    };
    const Case cases[] = {
        {15, nullptr, 15},  // not set: every hardware thread
        {15, "", 15},       // set empty: no cap
        {15, "4", 4},       // a cap below the machine's count
        {15, "1", 1},       // 1: no pool at all
        {4, "64", 4},       // a cap above it changes nothing
        {0, nullptr, 1},    // a machine that does not say counts as one thread
        {15, "0", 15},      // no whole number from 1 up: ignored
        {15, "-3", 15},
        {15, "4x", 15},
        {15, " 4", 15},
        {15, "99999999999999999999999", 15},  // far too many digits: no cap, no overflow
        {15, "0003", 3},
    };
    for (const Case& c : cases) {
        // A null setting needs its own text, since a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(std::to_string(c.hardware) + " / " +
                     (c.setting == nullptr ? std::string("(unset)") : std::string(c.setting)));
        EXPECT_EQ(app::HashThreadsFor(c.hardware, c.setting), c.threads);
    }
}

}  // namespace
