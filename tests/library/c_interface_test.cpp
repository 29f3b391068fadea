// The launcher's library as a launcher sees it: libtrovemend through its C header alone. The
// golden packs repaired through it match the tool byte for byte and line for line; two
// repairs run on two threads at once; a run writes nothing to the process's own output; a
// cancel from another thread stops a run, whose pack the next run finishes; the check's
// verdicts are the inspection tool's; and the size-first structs are read and written only
// as far as the caller's size says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/problems.h"
#include "tests/e2e/golden_cases.h"
#include "tests/support/files.h"
#include "tests/support/pack_builder.h"
#include "tests/support/pack_checker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"
#include "trovemend/trovemend.h"

namespace fixtures {
namespace {

// One problem as the callback saw it, with its texts copied.
struct SeenProblem {
    uint32_t code = 0, kind = 0, phase = 0;
    uint64_t offset = 0, length = 0, count = 0;
    bool hasPath = false;
    std::string path, text;
    bool operator==(const SeenProblem&) const = default;
};

// Everything a run told its callbacks.
struct Seen {
    std::vector<std::string> lines, statuses, logs;
    std::vector<SeenProblem> problems;
    std::vector<double> fractions;
    int calls = 0;
    // Called at each status, with the text; a test's own step in the middle of a run.
    std::function<void(const std::string&)> onStatus;
};

void OnStatus(void* user, const char* text) {
    auto* seen = static_cast<Seen*>(user);
    seen->statuses.emplace_back(text);
    ++seen->calls;
    if (seen->onStatus) seen->onStatus(text);
}
void OnProgress(void* user, double fraction) {
    auto* seen = static_cast<Seen*>(user);
    seen->fractions.push_back(fraction);
    ++seen->calls;
}
void OnLine(void* user, const char* text, int32_t) {
    auto* seen = static_cast<Seen*>(user);
    seen->lines.emplace_back(text);
    ++seen->calls;
}
void OnProblem(void* user, const trovemend_problem* problem) {
    SeenProblem copy;
    copy.code = problem->code;
    copy.kind = problem->kind;
    copy.phase = problem->phase;
    copy.offset = problem->offset;
    copy.length = problem->length;
    copy.count = problem->count;
    copy.hasPath = problem->path != nullptr;
    if (copy.hasPath) copy.path = problem->path;
    copy.text = problem->text;
    static_cast<Seen*>(user)->problems.push_back(copy);
}
void OnLog(void* user, int32_t, const char* text) {
    static_cast<Seen*>(user)->logs.emplace_back(text);
}

trovemend_callbacks CallbacksFor(Seen& seen) {
    trovemend_callbacks callbacks{};
    callbacks.size = sizeof(callbacks);
    callbacks.user = &seen;
    callbacks.status = OnStatus;
    callbacks.progress = OnProgress;
    callbacks.line = OnLine;
    callbacks.problem = OnProblem;
    callbacks.log = OnLog;
    return callbacks;
}

class RunHandle {
  public:
    RunHandle() { EXPECT_EQ(trovemend_run_create(&run_), TROVEMEND_OK); }
    ~RunHandle() { trovemend_run_destroy(run_); }
    RunHandle(const RunHandle&) = delete;
    RunHandle& operator=(const RunHandle&) = delete;
    trovemend_run* get() const { return run_; }

  private:
    trovemend_run* run_ = nullptr;
};

struct Repaired {
    int32_t outcome = -1;
    uint64_t packSize = 0, problemTotal = 0;
    std::vector<uint64_t> counts;
    std::string message;
    Seen seen;
};

Repaired RepairThrough(trovemend_run* run, const std::string& path, bool full,
                       uint32_t hashThreads = 1,
                       std::function<void(const std::string&)> step = {}) {
    Repaired repaired;
    repaired.seen.onStatus = std::move(step);
    trovemend_options options{};
    options.size = sizeof(options);
    options.full_compaction = full ? 1 : 0;
    options.hash_threads = hashThreads;
    const trovemend_callbacks callbacks = CallbacksFor(repaired.seen);
    trovemend_result result{};
    result.size = sizeof(result);
    repaired.outcome = trovemend_repair(run, path.c_str(), &options, &callbacks, &result);
    EXPECT_EQ(result.outcome, repaired.outcome);
    repaired.packSize = result.pack_size;
    repaired.problemTotal = result.problem_total;
    repaired.counts.assign(result.problem_counts,
                           result.problem_counts + result.problem_code_count);
    repaired.message = result.message;
    return repaired;
}

Repaired RepairThrough(const std::string& path, bool full) {
    const RunHandle run;
    return RepairThrough(run.get(), path, full);
}

uint64_t Sum(const std::vector<uint64_t>& counts) {
    uint64_t sum = 0;
    for (uint64_t count : counts) sum += count;
    return sum;
}

std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

uint32_t CKindOf(Messages::ProblemKind kind) {
    switch (kind) {
        case Messages::ProblemKind::Mend:
            return TROVEMEND_KIND_MEND;
        case Messages::ProblemKind::Fatal:
            return TROVEMEND_KIND_FATAL;
        case Messages::ProblemKind::Information:
            break;
    }
    return TROVEMEND_KIND_INFORMATION;
}

// A problem of a run is its row of the table: the row's kind, every field the row shows that
// the C struct carries, and a text that the row renders from those fields again.
void ExpectTheTablesProblem(const SeenProblem& seen) {
    const Messages::ProblemRow* row = Messages::FindProblemRow(seen.code);
    ASSERT_NE(row, nullptr) << "code " << seen.code;
    EXPECT_EQ(seen.kind, CKindOf(row->kind));
    Messages::Problem rebuilt(row->code);
    bool whole = true;  // every field of the row crosses the C interface
    for (const Messages::ProblemField field : row->fields) {
        switch (field) {
            case Messages::ProblemField::None:
                break;
            case Messages::ProblemField::Offset:
                ASSERT_NE(seen.offset, TROVEMEND_ABSENT);
                rebuilt.WithOffset(seen.offset);
                break;
            case Messages::ProblemField::Length:
                ASSERT_NE(seen.length, TROVEMEND_ABSENT);
                rebuilt.WithLength(seen.length);
                break;
            case Messages::ProblemField::Count:
                ASSERT_NE(seen.count, TROVEMEND_ABSENT);
                rebuilt.WithCount(seen.count);
                break;
            case Messages::ProblemField::Path:
                ASSERT_TRUE(seen.hasPath);
                rebuilt.path = seen.path;
                break;
            default:
                whole = false;
        }
    }
    if (whole) {
        EXPECT_EQ(Messages::TextUtf8(rebuilt), seen.text);
    }
}

TEST(CInterface, VersionAndCodeTexts) {
    EXPECT_STREQ(trovemend_version(), "1.0.0");
    EXPECT_STREQ(trovemend_code_text(TROVEMEND_CANCELLED), "cancelled");
    EXPECT_STREQ(trovemend_code_text(12345), "unknown code");
}

// Every golden row, through the tool and through the library on the same path, one after the
// other: the same bytes, the same finished lines, and each of them one problem in order.
TEST(CInterface, GoldenPacksRepairAsTheToolRepairsThem) {
    for (const auto& [name, make] : GoldenCases()) {
        SCOPED_TRACE(name);
        const Golden g = make();
        TempDir dir;
        const std::string path = dir.File(g.noArguments ? "Content.vrac" : "x.vrac");
        auto lay = [&] {
            std::filesystem::remove_all(path);
            if (g.asDirectory) {
                std::filesystem::create_directory(path);
            } else if (g.createFile) {
                WriteFile(path, g.image);
            }
        };
        lay();
        std::vector<std::string> args;
        if (g.full) args.push_back("--full");
        args.push_back(path);
        const ToolResult tool = RunTrovemend(args, dir.path());
        ASSERT_FALSE(tool.timedOut) << tool.Describe();
        const bool toolMadeFile = std::filesystem::is_regular_file(path);
        const Bytes toolBytes = toolMadeFile ? ReadFile(path) : Bytes();
        std::vector<std::string> toolLines = VisibleLines(tool.out, true);
        // The banner is the tool's own.
        toolLines.erase(toolLines.begin(), toolLines.begin() + 3);

        lay();
        const Repaired library = RepairThrough(path, g.full);
        if (toolMadeFile) {
            EXPECT_EQ(ReadFile(path), toolBytes) << "the library left other bytes than the tool";
        }
        if (library.outcome == TROVEMEND_OK) {
            EXPECT_EQ(library.packSize, toolBytes.size());
        }
        std::vector<std::string> expected = toolLines;
        if (tool.exitCode != 0) {
            // A status line the fatal error left open on the console is no finished line.
            if (expected.size() > library.seen.lines.size() && !library.seen.statuses.empty() &&
                expected.back().rfind(library.seen.statuses.back(), 0) == 0) {
                expected.pop_back();
            }
            EXPECT_EQ(library.outcome, TROVEMEND_FAILED);
            EXPECT_EQ("Fatal error: " + library.message, WithoutLineEnd(tool.err));
        } else if (library.outcome == TROVEMEND_NOT_A_PACK ||
                   library.outcome == TROVEMEND_CANNOT_OPEN) {
            // The advice is the tool's last two lines; the library gives it as its message.
            ASSERT_GE(expected.size(), 2u);
            EXPECT_EQ(library.message, expected[expected.size() - 2] + "\n" + expected.back());
            expected.resize(expected.size() - 2);
        } else {
            EXPECT_EQ(library.outcome, TROVEMEND_OK) << library.message;
            EXPECT_EQ(library.message, "");
        }
        EXPECT_EQ(library.seen.lines, expected);
        // Every finished line is one problem, in order, and a run that does not complete
        // ends with one fatal problem more: its error's or its advice's.
        const std::vector<SeenProblem>& problems = library.seen.problems;
        const bool endsFatal = library.outcome != TROVEMEND_OK;
        ASSERT_EQ(problems.size(), library.seen.lines.size() + (endsFatal ? 1 : 0));
        for (size_t i = 0; i < library.seen.lines.size(); ++i) {
            SCOPED_TRACE(library.seen.lines[i]);
            EXPECT_EQ(problems[i].text, library.seen.lines[i]);
            ExpectTheTablesProblem(problems[i]);
        }
        if (endsFatal) {
            const SeenProblem& fatal = problems.back();
            EXPECT_EQ(fatal.kind, TROVEMEND_KIND_FATAL);
            if (library.outcome == TROVEMEND_NOT_A_PACK) {
                EXPECT_EQ(fatal.code, TROVEMEND_PROBLEM_PACK_NOT_SUPPORTED);
                EXPECT_EQ(fatal.text, library.message);
            } else if (library.outcome == TROVEMEND_CANNOT_OPEN) {
                EXPECT_EQ(fatal.code, TROVEMEND_PROBLEM_PACK_CANNOT_BE_OPENED);
                EXPECT_EQ(fatal.text, library.message);
            } else {
                // The error family's own codes.
                EXPECT_GE(fatal.code, TROVEMEND_PROBLEM_CORRUPT_PACK_FILE);
                EXPECT_LE(fatal.code, TROVEMEND_PROBLEM_OTHER_ERROR);
                EXPECT_EQ(fatal.text, library.message);
            }
        }
        EXPECT_EQ(library.problemTotal, problems.size());
        EXPECT_EQ(Sum(library.counts), library.problemTotal);
        std::vector<uint64_t> byCode(library.counts.size(), 0);
        for (const SeenProblem& problem : problems) {
            ASSERT_LT(problem.code, byCode.size());
            ++byCode[problem.code];
        }
        EXPECT_EQ(byCode, library.counts);
    }
}

// A damaged pack with enough files that the content-hash check takes many steps.
Bytes DamagedPack(int files, const std::string& salt) {
    PackBuilder b;
    const ChunkId dir = b.Dir(b.Root(), u"levels");
    for (int i = 0; i < files; ++i) {
        const ChunkId file = b.File(dir,
                                    u"file" + std::u16string(1, char16_t(u'a' + i % 26)) +
                                        std::u16string(1, char16_t(u'a' + i / 26)),
                                    salt + std::string(size_t(200 + i), char('a' + i % 26)));
        if (i % 7 == 0) b.WrongHash(file);
        if (i % 11 == 0) b.Free(64);
    }
    b.File(PackBuilder::kNoParent, u"lost", "nobody points here");
    b.Raw("damaged bytes of no chunk at all");
    return b.Build();
}

// Two runs, each waiting at its first status until the other has reached its own, so they
// are under way at the same time; each must give what it gives alone.
TEST(CInterface, TwoRepairsOfTwoPacksRunOnTwoThreadsAtOnce) {
    TempDir dir;
    const Bytes packs[2] = {DamagedPack(120, "one"), DamagedPack(90, "two")};
    Repaired alone[2];
    Bytes aloneBytes[2];
    for (int i = 0; i < 2; ++i) {
        const std::string path = dir.File("alone" + std::to_string(i) + ".vrac");
        WriteFile(path, packs[i]);
        alone[i] = RepairThrough(path, i == 1);
        aloneBytes[i] = ReadFile(path);
        ASSERT_EQ(alone[i].outcome, TROVEMEND_OK) << alone[i].message;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    Repaired together[2];
    std::string paths[2];
    for (int i = 0; i < 2; ++i) {
        paths[i] = dir.File("together" + std::to_string(i) + ".vrac");
        WriteFile(paths[i], packs[i]);
    }
    auto repair = [&](int i) {
        const RunHandle run;
        bool waited = false;
        together[i] = RepairThrough(run.get(), paths[i], i == 1, 2, [&](const std::string&) {
            if (waited) return;
            waited = true;
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            changed.notify_all();
            changed.wait(lock, [&] { return arrived == 2; });
        });
    };
    std::thread first(repair, 0);
    std::thread second(repair, 1);
    first.join();
    second.join();
    EXPECT_EQ(arrived, 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(together[i].outcome, TROVEMEND_OK) << together[i].message;
        EXPECT_EQ(ReadFile(paths[i]), aloneBytes[i]);
        // The first problem names the pack; every other is the same, code and fields, and each
        // run's log callback heard its own run's lines alone.
        ASSERT_EQ(together[i].seen.problems.size(), alone[i].seen.problems.size());
        ASSERT_FALSE(alone[i].seen.problems.empty());
        EXPECT_EQ(together[i].seen.problems[0].code, TROVEMEND_PROBLEM_REPAIRING_PACK_FILE);
        EXPECT_EQ(together[i].seen.problems[0].path, paths[i]);
        for (size_t at = 1; at < alone[i].seen.problems.size(); ++at) {
            EXPECT_EQ(together[i].seen.problems[at], alone[i].seen.problems[at]);
        }
        EXPECT_EQ(together[i].seen.logs, alone[i].seen.logs);
        // The first line names the pack; every other is the same.
        ASSERT_EQ(together[i].seen.lines.size(), alone[i].seen.lines.size());
        for (size_t line = 1; line < alone[i].seen.lines.size(); ++line) {
            EXPECT_EQ(together[i].seen.lines[line], alone[i].seen.lines[line]);
        }
    }
}

// Standard output and error sent to a file while the object lives.
class CapturedOutput {
  public:
    explicit CapturedOutput(const std::string& path) : path_(path) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedOutput() { Restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string Restore() {
        if (savedOut_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOut_, 1);
            ::dup2(savedErr_, 2);
            ::close(savedOut_);
            ::close(savedErr_);
            savedOut_ = savedErr_ = -1;
        }
        const Bytes bytes = ReadFile(path_);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    std::string path_;
    int savedOut_ = -1, savedErr_ = -1;
};

// A run that logs: a chunk is cut to a length no walk can step over while the run is on its
// way to merging the free chunks (as another program writing the pack would), so the merge
// logs the place and the run fails. The tool writes both to the console; the library only to
// its callbacks.
TEST(CInterface, ARunThatLogsWritesNothingToTheProcessOutput) {
    TempDir dir;
    PackBuilder b;
    b.File(b.Root(), u"a", "alpha");
    const ChunkId second = b.File(b.Root(), u"b", "beta");
    b.Free(64);
    const Bytes image = b.Build();
    const std::string path = dir.File("x.vrac");
    WriteFile(path, image);
    const uint64_t lengthAt = b.OffsetOf(second);

    Repaired repaired;
    std::string output;
    {
        CapturedOutput captured(dir.File("output.txt"));
        const RunHandle run;
        repaired = RepairThrough(run.get(), path, false, 1, [&](const std::string& status) {
            if (status.rfind("Merging free chunks", 0) != 0) return;
            const int fd = ::open(path.c_str(), O_WRONLY);
            const uint8_t tooShort[4] = {4, 0, 0, 0};
            ASSERT_EQ(::pwrite(fd, tooShort, 4, static_cast<off_t>(lengthAt)), 4);
            ::close(fd);
        });
        output = captured.Restore();
    }
    EXPECT_EQ(output, "");
    EXPECT_EQ(repaired.outcome, TROVEMEND_FAILED);
    EXPECT_NE(repaired.message.find("corrupted"), std::string::npos) << repaired.message;
    ASSERT_EQ(repaired.seen.logs.size(), 1u);
    EXPECT_NE(repaired.seen.logs[0].find("Chunk at location " + std::to_string(lengthAt)),
              std::string::npos)
        << repaired.seen.logs[0];
}

// Cancelled from another thread while the run waits in its callback (the content scan's entry
// step), the run stops at the safe point in front of that phase; the pack is still a chunk
// sequence, and the next run finishes it.
TEST(CInterface, ACancelFromAnotherThreadStopsTheRunAndTheNextRunFinishes) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "fast");
        TempDir dir;
        const std::string path = dir.File("x.vrac");
        WriteFile(path, DamagedPack(60, "cancel"));
        const RunHandle run;
        std::mutex mutex;
        std::condition_variable changed;
        bool inCallback = false, cancelled = false;
        std::thread canceller([&] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return inCallback; });
            trovemend_cancel(run.get());
            cancelled = true;
            changed.notify_all();
        });
        const Repaired stopped =
            RepairThrough(run.get(), path, full, 1, [&](const std::string& status) {
                if (status.rfind("Scanning pack contents", 0) != 0) return;
                std::unique_lock<std::mutex> lock(mutex);
                inCallback = true;
                changed.notify_all();
                changed.wait(lock, [&] { return cancelled; });
            });
        canceller.join();
        EXPECT_EQ(stopped.outcome, TROVEMEND_CANCELLED);
        EXPECT_EQ(stopped.message, "");
        // Stopped before the content scan: nothing of it or after it was said.
        EXPECT_NE(stopped.seen.lines.back().find("Checking free chain"), std::string::npos);
        std::string problem;
        EXPECT_TRUE(ParsesAsChunkSequence(ReadFile(path), &problem)) << problem;

        const Repaired next = RepairThrough(run.get(), path, full);
        EXPECT_EQ(next.outcome, TROVEMEND_OK) << next.message;
        const PackCheck check = CheckPackFile(path);
        EXPECT_TRUE(check.sound) << check.Describe();
    }
}

// A cancel asked for before the run stops it before the pack is opened (a missing pack is
// not even made), and the request goes with that run.
TEST(CInterface, ACancelBeforeTheRunStopsItBeforeThePackIsOpened) {
    TempDir dir;
    const std::string path = dir.File("Content.vrac");
    const RunHandle run;
    trovemend_cancel(run.get());
    const Repaired stopped = RepairThrough(run.get(), path, false);
    EXPECT_EQ(stopped.outcome, TROVEMEND_CANCELLED);
    EXPECT_TRUE(stopped.seen.lines.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    const Repaired next = RepairThrough(run.get(), path, false);
    EXPECT_EQ(next.outcome, TROVEMEND_OK) << next.message;
    EXPECT_EQ(next.packSize, 78u);
}

void RepairAgainFromCallback(void* user, const char*) {
    auto* run = static_cast<trovemend_run*>(user);
    trovemend_result result{};
    result.size = sizeof(result);
    EXPECT_EQ(trovemend_repair(run, "/nonexistent/x.vrac", nullptr, nullptr, &result),
              TROVEMEND_BUSY);
    EXPECT_EQ(result.outcome, TROVEMEND_BUSY);
}

TEST(CInterface, ArgumentsAreCheckedAndStructsReadOnlyAsFarAsTheirSize) {
    TempDir dir;
    const std::string path = dir.File("x.vrac");
    const RunHandle run;
    trovemend_result result{};
    result.size = sizeof(result);
    EXPECT_EQ(trovemend_repair(nullptr, path.c_str(), nullptr, nullptr, &result),
              TROVEMEND_INVALID_ARGUMENT);
    EXPECT_EQ(trovemend_repair(run.get(), nullptr, nullptr, nullptr, &result),
              TROVEMEND_INVALID_ARGUMENT);
    EXPECT_EQ(result.outcome, TROVEMEND_INVALID_ARGUMENT);
    EXPECT_STREQ(result.message, "");
    trovemend_options zeroSize{};
    EXPECT_EQ(trovemend_repair(run.get(), path.c_str(), &zeroSize, nullptr, &result),
              TROVEMEND_INVALID_ARGUMENT);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(trovemend_run_create(nullptr), TROVEMEND_INVALID_ARGUMENT);

    // An older caller's structs: options that end after full_compaction, a result that ends
    // after pack_size. What lies behind them is neither read nor written.
    WriteFile(path, DamagedPack(10, "sizes"));
    struct OldOptions {
        uint32_t size;
        int32_t full_compaction;
        uint32_t poison;
    } oldOptions{8, 1, 0xFFFFFFFFu};
    struct OldResult {
        trovemend_result head;
        uint8_t behind[16];
    } oldResult;
    std::memset(&oldResult, 0xAB, sizeof(oldResult));
    oldResult.head.size = offsetof(trovemend_result, problem_total);
    EXPECT_EQ(trovemend_repair(run.get(), path.c_str(),
                               reinterpret_cast<const trovemend_options*>(&oldOptions), nullptr,
                               &oldResult.head),
              TROVEMEND_OK);
    EXPECT_EQ(oldResult.head.size, offsetof(trovemend_result, problem_total));
    EXPECT_EQ(oldResult.head.outcome, TROVEMEND_OK);
    EXPECT_EQ(oldResult.head.pack_size, ReadFile(path).size());
    const auto* raw = reinterpret_cast<const uint8_t*>(&oldResult.head);
    for (size_t at = offsetof(trovemend_result, problem_total); at < sizeof(oldResult); ++at) {
        ASSERT_EQ(raw[at], 0xAB) << "written at " << at;
    }
    EXPECT_TRUE(CheckPackFile(path).sound);

    // One run at a time on a handle.
    WriteFile(path, DamagedPack(10, "busy"));
    trovemend_callbacks callbacks{};
    callbacks.size = sizeof(callbacks);
    callbacks.user = run.get();
    callbacks.status = RepairAgainFromCallback;
    EXPECT_EQ(trovemend_repair(run.get(), path.c_str(), nullptr, &callbacks, &result),
              TROVEMEND_OK);
}

TEST(CInterface, PacksThatCannotBeRepairedGiveTheirOutcome) {
    TempDir dir;
    const RunHandle run;
    const std::string notAPack = dir.File("other.vrac");
    PackBuilder b;
    b.File(b.Root(), u"a", "alpha");
    b.HeaderVersion(3);
    const Bytes otherVersion = b.Build();
    WriteFile(notAPack, otherVersion);
    const Repaired refused = RepairThrough(run.get(), notAPack, false);
    EXPECT_EQ(refused.outcome, TROVEMEND_NOT_A_PACK);
    EXPECT_EQ(refused.message,
              notAPack + " is not a supported pack file.\nPlease make sure your Trovemend and " +
                  notAPack + " are from the same version of Tarnhold.");
    EXPECT_EQ(ReadFile(notAPack), otherVersion);
    const Repaired unopened = RepairThrough(run.get(), dir.path(), false);
    EXPECT_EQ(unopened.outcome, TROVEMEND_CANNOT_OPEN);
    EXPECT_EQ(unopened.message, "Unable to open " + dir.path() +
                                    "\nPlease make sure that Tarnhold is not currently "
                                    "running and try again.");
}

struct Checked {
    int32_t outcome = -1, verdict = -1;
    std::vector<SeenProblem> problems;
    uint64_t packSize = 0, sizeAfter = 0;
    std::string message;
};

Checked CheckThrough(const std::string& path, bool full) {
    const RunHandle run;
    trovemend_options options{};
    options.size = sizeof(options);
    options.full_compaction = full ? 1 : 0;
    trovemend_check_result result{};
    result.size = sizeof(result);
    Checked checked;
    checked.outcome = trovemend_check(run.get(), path.c_str(), &options, nullptr, &result);
    checked.verdict = result.verdict;
    for (uint32_t i = 0; i < result.problem_count; ++i) {
        SeenProblem problem;
        const trovemend_problem& found = result.problems[i];
        problem.code = found.code;
        problem.kind = found.kind;
        problem.phase = found.phase;
        problem.offset = found.offset;
        problem.length = found.length;
        problem.count = found.count;
        problem.hasPath = found.path != nullptr;
        if (problem.hasPath) problem.path = found.path;
        problem.text = found.text;
        checked.problems.push_back(problem);
    }
    checked.packSize = result.pack_size;
    checked.sizeAfter = result.size_after_compaction;
    checked.message = result.message;
    return checked;
}

// The check's verdict is the inspection tool's exit code, its problems the tool's summary
// count, each typed as the table's row of the repair's line for it (or as a change the repair
// makes without a line), and the pack is left as it was.
TEST(CInterface, CheckGivesTheInspectionToolsVerdicts) {
    for (const auto& [name, make] : GoldenCases()) {
        SCOPED_TRACE(name);
        const Golden g = make();
        if (!g.createFile || g.asDirectory) continue;
        TempDir dir;
        const std::string path = dir.File("x.vrac");
        WriteFile(path, g.image);
        ToolRun inspect;
        inspect.program = TROVEMEND_INSPECT_BINARY;
        inspect.args = {"check", path};
        if (g.full) inspect.args.push_back("--full");
        const ToolResult tool = RunTool(inspect);
        const Checked checked = CheckThrough(path, g.full);
        EXPECT_EQ(ReadFile(path), g.image);
        if (tool.exitCode == 2) {
            EXPECT_NE(checked.outcome, TROVEMEND_OK);
            continue;
        }
        ASSERT_EQ(checked.outcome, TROVEMEND_OK) << checked.message;
        EXPECT_EQ(checked.verdict == TROVEMEND_VERDICT_NOTHING_TO_MEND ? 0 : 1, tool.exitCode);
        EXPECT_EQ(checked.verdict == TROVEMEND_VERDICT_CANNOT_FINISH,
                  tool.out.find("a repair cannot finish") != std::string::npos);
        size_t mends = 0;
        for (const SeenProblem& problem : checked.problems) {
            SCOPED_TRACE(problem.text);
            if (problem.kind != TROVEMEND_KIND_FATAL) ++mends;
            EXPECT_NE(tool.out.find(problem.text), std::string::npos);
            EXPECT_NE(problem.phase, TROVEMEND_PHASE_UNKNOWN);
            if (problem.code == TROVEMEND_PROBLEM_UNLINED_CHANGE) {
                EXPECT_EQ(problem.kind, TROVEMEND_KIND_MEND);
                continue;
            }
            const Messages::ProblemRow* row = Messages::FindProblemRow(problem.code);
            ASSERT_NE(row, nullptr) << problem.code;
            EXPECT_EQ(problem.kind, CKindOf(row->kind));
            // Only a mend is a problem of the check, and only a failure ends it.
            EXPECT_EQ(problem.kind == TROVEMEND_KIND_FATAL,
                      &problem == &checked.problems.back() &&
                          checked.verdict == TROVEMEND_VERDICT_CANNOT_FINISH);
        }
        if (name == "orphan file is freed") {
            // The orphan by its own name and place, as the repair's line will name it.
            const auto orphan = std::find_if(
                checked.problems.begin(), checked.problems.end(), [](const SeenProblem& p) {
                    return p.code == TROVEMEND_PROBLEM_ORPHANED_FILE_FREED;
                });
            ASSERT_NE(orphan, checked.problems.end());
            EXPECT_EQ(orphan->path, "o");
            EXPECT_EQ(orphan->phase, TROVEMEND_PHASE_ORPHANS);
            EXPECT_NE(orphan->offset, TROVEMEND_ABSENT);
            EXPECT_NE(orphan->length, TROVEMEND_ABSENT);
        }
        const std::string summary = "Summary: " + std::to_string(mends) + " problem";
        EXPECT_NE(tool.out.find(summary), std::string::npos) << tool.out;
        EXPECT_EQ(checked.packSize, g.image.size());
    }
}

// A cancel asked for while the check copies the pack, or while it repairs the copy, stops the
// check (at the copy's next step or the repair's next safe point). The pack is untouched and
// a check afterwards on the same handle reaches its verdict.
TEST(CInterface, ACancelAskedWhileACheckCopiesOrRepairsTheCopyStopsIt) {
    TempDir dir;
    const std::string path = dir.File("x.vrac");
    const Bytes image = DamagedPack(40, "check");
    WriteFile(path, image);
    struct Canceller {
        trovemend_run* run;
        std::string when;  // the status that asks for the cancel
        bool asked = false;
    };
    for (const std::string when : {"Reading the pack", "Scanning pack contents"}) {
        SCOPED_TRACE(when);
        const RunHandle run;
        Canceller canceller{run.get(), when};
        trovemend_callbacks callbacks{};
        callbacks.size = sizeof(callbacks);
        callbacks.user = &canceller;
        callbacks.status = [](void* user, const char* text) {
            auto& c = *static_cast<Canceller*>(user);
            if (std::string(text).rfind(c.when, 0) == 0 && !c.asked) {
                c.asked = true;
                trovemend_cancel(c.run);
            }
        };
        trovemend_check_result result{};
        result.size = sizeof(result);
        EXPECT_EQ(trovemend_check(run.get(), path.c_str(), nullptr, &callbacks, &result),
                  TROVEMEND_CANCELLED);
        EXPECT_TRUE(canceller.asked);
        EXPECT_EQ(result.problem_count, 0u);
        EXPECT_EQ(ReadFile(path), image);
        EXPECT_EQ(trovemend_check(run.get(), path.c_str(), nullptr, nullptr, &result),
                  TROVEMEND_OK);
        EXPECT_EQ(result.verdict, TROVEMEND_VERDICT_WOULD_MEND);
    }
}

}  // namespace
}  // namespace fixtures
