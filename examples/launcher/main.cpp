// A launcher that drives the repair with a progress of its own: one line per finished step
// with the phase number, a bar of '#' for the long steps, full compaction asked for through
// the pending request when the player ticked "compact fully", and at the end the files the
// repair had to free, told by the problems' codes, for the player to download again.
//
//   example_launcher PACK [--compact-fully]
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "messages/problems.h"
#include "pack/pack_file.h"
#include "repair/pack_repair.h"
#include "repair/repair_progress.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace {

class LauncherProgress final : public repair::RepairProgress {
  public:
    explicit LauncherProgress(bool compactFully) : compactFully_(compactFully) {}

    void OnRepairStart() override { std::printf("[launcher] repair started\n"); }
    void OnRepairEnd() override { std::printf("[launcher] repair ended\n"); }

    // Asked before compaction: the answer after the wait selects full compaction.
    int32_t PendingRequest() override {
        return compactFully_ && !acknowledged_ ? repair::kRequestFullCompaction : 0;
    }
    void AcknowledgeRequest() override {
        acknowledged_ = true;
        std::printf("[launcher] full compaction requested\n");
    }

    void WriteLine(const Messages::Problem& problem, repair::LineKind kind) override {
        EndBar();
        if (kind == repair::LineKind::PerItem) ++items_;
        std::printf("[launcher] step %d: %s\n", ++steps_, Messages::TextUtf8(problem).c_str());
        if (problem.code == Messages::ProblemCode::OrphanedFileFreed && problem.path) {
            lost_.push_back(*problem.path);
        }
    }
    void WriteStatus(const Messages::LocalisedMessage& /*message*/) override {}
    void SetStage(bool active) override {
        if (!active) EndBar();
    }
    void SetProgress(double fraction) override {
        const int marks = static_cast<int>(fraction * 20.0);
        for (; shown_ < marks && shown_ < 20; ++shown_) std::fputc('#', stdout);
    }

    int items() const { return items_; }
    const std::vector<std::string>& lost() const { return lost_; }

  private:
    void EndBar() {
        if (shown_ > 0) std::fputc('\n', stdout);
        shown_ = 0;
    }

    bool compactFully_;
    bool acknowledged_ = false;
    int steps_ = 0;
    int items_ = 0;
    int shown_ = 0;
    std::vector<std::string> lost_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: example_launcher PACK [--compact-fully]\n");
        return 2;
    }
    const bool compactFully = argc > 2 && std::string(argv[2]) == "--compact-fully";
    try {
        pack::PackFile pack(storage::Utf8ToWide(argv[1]), false);
        LauncherProgress progress(compactFully);
        repair::PackRepair(pack, progress);
        std::printf("[launcher] done, %d hash line(s)\n", progress.items());
        for (const std::string& name : progress.lost()) {
            std::printf("[launcher] to download again: %s\n", name.c_str());
        }
        return 0;
    } catch (const File::InvalidPackFormat&) {
        std::fprintf(stderr, "[launcher] not a pack: download it again\n");
    } catch (const File::FileNotFound&) {
        std::fprintf(stderr, "[launcher] the pack is in use: close the game\n");
    } catch (const std::exception& error) {
        const Messages::Problem problem = Messages::ProblemOfError(error);
        std::fprintf(stderr, "[launcher] repair failed (problem %u): %s\n",
                     static_cast<unsigned>(problem.code), Messages::TextUtf8(problem).c_str());
    }
    return 1;
}
