// The mapping from the repair's calls and the inspection's findings to the C structs.
#include "library/progress_bridge.h"

#include "platform/process.h"
#include "repair/inspection/pack_inspection.h"
#include "repair/phases.h"
#include "storage/text.h"

namespace library {

namespace {

// The view and the strings it points to last only for this call, so a callback that wants to keep
// a problem has to copy it.
void Deliver(const trovemend_callbacks& callbacks, const Problem& problem) {
    if (callbacks.problem == nullptr) return;
    const trovemend_problem view = ToC(problem);
    callbacks.problem(callbacks.user, &view);
}

// The phase of the inspection's findings a problem was listed under, as the C interface
// numbers them.
uint32_t PhaseNumber(repair::Phase phase) {
    // With no default label, a phase value outside the listed ones falls out of the switch and is
    // reported as unknown.
    switch (phase) {
        case repair::Phase::ChunkScan:
            return TROVEMEND_PHASE_CHUNK_SCAN;
        case repair::Phase::FreeChainCheck:
            return TROVEMEND_PHASE_FREE_CHAIN;
        case repair::Phase::ContentScan:
            return TROVEMEND_PHASE_CONTENT_SCAN;
        case repair::Phase::FreeOrphans:
            return TROVEMEND_PHASE_ORPHANS;
        case repair::Phase::MergeFreeChunks:
            return TROVEMEND_PHASE_MERGE;
        case repair::Phase::Compaction:
            return TROVEMEND_PHASE_COMPACTION;
        case repair::Phase::ContentHashes:
            return TROVEMEND_PHASE_CONTENT_HASHES;
    }
    return TROVEMEND_PHASE_UNKNOWN;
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
    // A null path means the problem has none, which keeps it apart from an empty path; text is
    // never null.
    view.path = problem.path ? problem.path->c_str() : nullptr;
    view.text = problem.text.c_str();
    return view;
}

// Information leaves the switch by break and shares the last return with values not listed, so an
// unlisted kind is reported as information.
uint32_t KindOf(Messages::ProblemKind kind) {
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

Problem ProblemFromTyped(const Messages::Problem& typed, std::string text, uint32_t phase) {
    Problem problem;
    problem.code = static_cast<uint32_t>(typed.code);
    problem.kind = KindOf(typed.kind);
    problem.phase = phase;
    // An absent field becomes TROVEMEND_ABSENT rather than 0, because 0 is a real value: an offset
    // of 0 is passed on as 0.
    problem.offset = typed.offset.value_or(TROVEMEND_ABSENT);
    problem.length = typed.length.value_or(TROVEMEND_ABSENT);
    problem.count = typed.count.value_or(TROVEMEND_ABSENT);
    problem.path = typed.path;
    problem.text = std::move(text);
    return problem;
}

void ProblemCounts::Add(uint32_t code) {
    // The vector is indexed by code and grows on demand: code 5 on an empty vector makes six
    // slots, with 0 to 4 at zero. Its size is therefore the highest code met plus one, and a
    // reader has to check it before indexing. Widening to size_t before adding 1 keeps the sum
    // from wrapping in 32 bits.
    if (code >= byCode_.size()) byCode_.resize(size_t{code} + 1, 0);
    ++byCode_[code];
    ++total_;
}

// Both arguments are held by reference, so the callbacks struct and the counts must outlive the
// bridge.
ProgressBridge::ProgressBridge(const trovemend_callbacks& callbacks, ProblemCounts& counts)
    : callbacks_(callbacks), counts_(counts) {}

// The launcher's answer is passed through as it is: the C value and the pipeline's must agree.
static_assert(TROVEMEND_REQUEST_FULL_COMPACTION == repair::kRequestFullCompaction);

// Nothing is remembered between calls: the callback is asked each time, and 0 stands in when the
// caller gave none.
int32_t ProgressBridge::PendingRequest() {
    return callbacks_.pending_request == nullptr ? 0 : callbacks_.pending_request(callbacks_.user);
}

void ProgressBridge::AcknowledgeRequest() {
    if (callbacks_.request_acknowledged != nullptr)
        callbacks_.request_acknowledged(callbacks_.user);
}

// One problem goes out twice, first as a console line and then as a struct with the same text. It
// is counted even when neither callback is set.
void ProgressBridge::WriteLine(const Messages::Problem& typed, repair::LineKind kind) {
    std::string text = Messages::TextUtf8(typed);
    if (callbacks_.line != nullptr)
        callbacks_.line(callbacks_.user, text.c_str(), kind == repair::LineKind::PerItem ? 1 : 0);
    // The text is moved from here, so the line callback has to run before this; after it the
    // string's content can no longer be relied on. No phase is given, so a problem reported during
    // a run carries TROVEMEND_PHASE_UNKNOWN.
    const Problem problem = ProblemFromTyped(typed, std::move(text));
    counts_.Add(problem.code);
    Deliver(callbacks_, problem);
}

// Unlike WriteLine, this does not call the line callback; the text reaches the caller only through
// the problem struct.
void ProgressBridge::WriteFatal(const Messages::Problem& typed) {
    const Problem problem = ProblemFromTyped(typed, Messages::TextUtf8(typed));
    counts_.Add(problem.code);
    Deliver(callbacks_, problem);
}

void ProgressBridge::WriteStatus(const Messages::LocalisedMessage& message) {
    // Leaving early saves the conversion to UTF-8 when nobody listens. The converted string is a
    // local, so the pointer is good only during the callback.
    if (callbacks_.status == nullptr) return;
    const std::string text = storage::WideToUtf8(message.DefaultText());
    callbacks_.status(callbacks_.user, text.c_str());
}

void ProgressBridge::SetStage(bool active) {
    if (callbacks_.stage != nullptr) callbacks_.stage(callbacks_.user, active ? 1 : 0);
}

void ProgressBridge::SetProgress(double fraction) {
    if (callbacks_.progress != nullptr) callbacks_.progress(callbacks_.user, fraction);
}

// The callbacks are held by reference and must outlive the sink.
CallbackLogSink::CallbackLogSink(const trovemend_callbacks& callbacks)
    : storage::LogSink("trovemend", platform::ProcessId()), callbacks_(callbacks) {}

// Time, tick count, logger name and process id are dropped. The level goes out as the enum's own
// number, so renumbering storage::LogLevel would change what callers receive.
void CallbackLogSink::Write(int64_t, uint32_t, storage::LogLevel level, const std::string&,
                            uint32_t, const std::wstring& message) {
    if (callbacks_.log == nullptr) return;
    const std::string text = storage::WideToUtf8(message);
    callbacks_.log(callbacks_.user, static_cast<int32_t>(level), text.c_str());
}

std::vector<Problem> ProblemsOf(const repair::inspection::InspectionReport& report) {
    std::vector<Problem> problems;
    for (const repair::inspection::PhaseFindings& findings : report.phases) {
        const uint32_t phase = PhaseNumber(findings.phase);
        for (size_t i = 0; i < findings.problems.size(); ++i) {
            std::string text = storage::WideToUtf8(findings.problems[i]);
            // typedProblems runs parallel to problems, index for index, with an empty optional
            // where a finding has no typed form. The at() call throws if it is the shorter of the
            // two.
            const std::optional<Messages::Problem>& typed = findings.typedProblems.at(i);
            if (typed) {
                problems.push_back(ProblemFromTyped(*typed, std::move(text), phase));
                continue;
            }
            // A change the repair makes without a line of its own.
            Problem problem;
            // Offset, length, count and path keep their absent defaults, since such a finding has
            // only its text.
            problem.code = TROVEMEND_PROBLEM_UNLINED_CHANGE;
            problem.kind = TROVEMEND_KIND_MEND;
            problem.phase = phase;
            problem.text = std::move(text);
            problems.push_back(std::move(problem));
        }
    }
    // The failure goes last, after the findings of all phases, with its wording taken from
    // report.failure.
    if (report.failureProblem) {
        // The number of finished phases doubles as the index of the one that was under way: with 3
        // finished, the failure belongs to phases[3]. When it equals the size there is no such
        // entry, and the phase is unknown.
        const uint32_t phase = report.phasesFinished < report.phases.size()
                                   ? PhaseNumber(report.phases[report.phasesFinished].phase)
                                   : TROVEMEND_PHASE_UNKNOWN;
        problems.push_back(
            ProblemFromTyped(*report.failureProblem, storage::WideToUtf8(report.failure), phase));
    }
    return problems;
}

// A failure outranks mends: a report that has both gets TROVEMEND_VERDICT_CANNOT_FINISH.
int32_t VerdictOf(const repair::inspection::InspectionReport& report) {
    // The inspection tool's own verdict: its problems are the repair's mends, told by kind.
    if (report.failureProblem) return TROVEMEND_VERDICT_CANNOT_FINISH;
    return report.WouldMend() ? TROVEMEND_VERDICT_WOULD_MEND : TROVEMEND_VERDICT_NOTHING_TO_MEND;
}

}  // namespace library
