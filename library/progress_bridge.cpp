// The mapping from the repair's calls and the inspection's findings to the C structs.
#include "library/progress_bridge.h"

#include "platform/process.h"
#include "repair/inspection/pack_inspection.h"
#include "storage/text.h"

namespace library {

namespace {

void Deliver(const trovemend_callbacks& callbacks, const Problem& problem) {
    if (callbacks.problem == nullptr) return;
    const trovemend_problem view = ToC(problem);
    callbacks.problem(callbacks.user, &view);
}

// A finished line of the repair as a problem.
// wired to typed problems after merge: the code, the kind, the phase and the fields come from
// the problem table; until then every line is delivered as it reads, with code 0.
Problem ProblemFromLine(const std::string& text) {
    Problem problem;
    problem.text = text;
    return problem;
}

// A problem the inspection lists, in the phase it lists it under.
// wired to typed problems after merge: as above, the code, the kind and the fields.
Problem ProblemFromFinding(const std::wstring& line, uint32_t phase) {
    Problem problem;
    problem.kind = TROVEMEND_KIND_MEND;
    problem.phase = phase;
    problem.text = storage::WideToUtf8(line);
    return problem;
}

}  // namespace

trovemend_problem ToC(const Problem& problem) {
    trovemend_problem view{};
    view.size = sizeof(view);
    view.code = problem.code;
    view.kind = problem.kind;
    view.phase = problem.phase;
    view.offset = problem.offset;
    view.length = problem.length;
    view.count = problem.count;
    view.path = problem.path ? problem.path->c_str() : nullptr;
    view.text = problem.text.c_str();
    return view;
}

void ProblemCounts::Add(uint32_t code) {
    if (code >= byCode_.size()) byCode_.resize(size_t{code} + 1, 0);
    ++byCode_[code];
    ++total_;
}

ProgressBridge::ProgressBridge(const trovemend_callbacks& callbacks,
                               const std::atomic<bool>& cancel, ProblemCounts& counts)
    : callbacks_(callbacks), cancel_(cancel), counts_(counts) {}

void ProgressBridge::StopIfCancelled() const {
    // wired to the cancel token after merge: the run then stops between two flush groups.
    if (cancel_.load(std::memory_order_relaxed)) throw RunCancelled();
}

int32_t ProgressBridge::PendingRequest() {
    return callbacks_.pending_request == nullptr ? 0 : callbacks_.pending_request(callbacks_.user);
}

void ProgressBridge::AcknowledgeRequest() {
    if (callbacks_.request_acknowledged != nullptr)
        callbacks_.request_acknowledged(callbacks_.user);
}

void ProgressBridge::WriteLine(const Messages::LocalisedMessage& message, bool perItem) {
    StopIfCancelled();
    const std::string text = storage::WideToUtf8(message.DefaultText());
    if (callbacks_.line != nullptr) callbacks_.line(callbacks_.user, text.c_str(), perItem ? 1 : 0);
    const Problem problem = ProblemFromLine(text);
    counts_.Add(problem.code);
    Deliver(callbacks_, problem);
}

void ProgressBridge::WriteStatus(const Messages::LocalisedMessage& message) {
    StopIfCancelled();
    if (callbacks_.status == nullptr) return;
    const std::string text = storage::WideToUtf8(message.DefaultText());
    callbacks_.status(callbacks_.user, text.c_str());
}

void ProgressBridge::SetStage(bool active) {
    if (callbacks_.stage != nullptr) callbacks_.stage(callbacks_.user, active ? 1 : 0);
}

void ProgressBridge::SetProgress(double fraction) {
    StopIfCancelled();
    if (callbacks_.progress != nullptr) callbacks_.progress(callbacks_.user, fraction);
}

CallbackLogSink::CallbackLogSink(const trovemend_callbacks& callbacks)
    : storage::LogSink("trovemend", platform::ProcessId()),
      callbacks_(callbacks),
      previous_(storage::CurrentLogSink()) {
    storage::CurrentLogSink() = this;
}

CallbackLogSink::~CallbackLogSink() { storage::CurrentLogSink() = previous_; }

void CallbackLogSink::Write(int64_t, uint32_t, storage::LogLevel level, const std::string&,
                            uint32_t, const std::wstring& message) {
    if (callbacks_.log == nullptr) return;
    const std::string text = storage::WideToUtf8(message);
    callbacks_.log(callbacks_.user, static_cast<int32_t>(level), text.c_str());
}

std::vector<Problem> ProblemsOf(const repair::inspection::InspectionReport& report) {
    std::vector<Problem> problems;
    for (const repair::inspection::PhaseFindings& findings : report.phases) {
        const auto phase = static_cast<uint32_t>(findings.phase);
        for (const std::wstring& line : findings.problems) {
            problems.push_back(ProblemFromFinding(line, phase));
        }
    }
    if (!report.failure.empty()) {
        Problem fatal;
        fatal.kind = TROVEMEND_KIND_FATAL;
        fatal.phase = report.phasesFinished < report.phases.size()
                          ? static_cast<uint32_t>(report.phases[report.phasesFinished].phase)
                          : TROVEMEND_PHASE_UNKNOWN;
        fatal.text = storage::WideToUtf8(report.failure);
        problems.push_back(std::move(fatal));
    }
    return problems;
}

int32_t VerdictOf(const repair::inspection::InspectionReport& report) {
    if (!report.failure.empty()) return TROVEMEND_VERDICT_CANNOT_FINISH;
    return report.WouldMend() ? TROVEMEND_VERDICT_WOULD_MEND : TROVEMEND_VERDICT_NOTHING_TO_MEND;
}

}  // namespace library
