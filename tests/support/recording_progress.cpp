/*
 * Turns each call a repair makes on its progress interface into one Call appended to a single
 * list. The overrides only build the Call; Record adds the time and stores it. The query methods
 * filter or format that list without changing it, while PendingRequest also uses up a separate
 * queue of answers. ExpectSameCalls compares two lists of strings such as Flattened returns.
 */
#include "tests/support/recording_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "storage/text.h"
#include "tests/support/fake_clock.h"

namespace fixtures {

RecordingProgress::RecordingProgress(std::vector<int32_t> pendingAnswers)
    : answers_(pendingAnswers.begin(), pendingAnswers.end()) {}

void RecordingProgress::Record(Call call) {
    // With no clock attached the tick stays 0.
    if (clock_ != nullptr) call.tick = clock_->Now();
    calls_.push_back(std::move(call));
}

void RecordingProgress::OnRepairStart() { Record({Kind::OnRepairStart, {}}); }
void RecordingProgress::OnRepairEnd() { Record({Kind::OnRepairEnd, {}}); }

int32_t RecordingProgress::PendingRequest() {
    int32_t answer = 0;
    // Each answer is used once: a script of 1, 2 yields 1, 2, 0, 0 and so on. Clear drops the
    // recorded calls but leaves this queue where it stands.
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    Call call{Kind::PendingRequest, {}};
    call.answer = answer;
    Record(std::move(call));
    return answer;
}

void RecordingProgress::AcknowledgeRequest() { Record({Kind::AcknowledgeRequest, {}}); }

void RecordingProgress::WriteLine(const Messages::Problem& problem, repair::LineKind kind) {
    Call call{Kind::WriteLine, Messages::Text(problem)};
    call.flag = kind == repair::LineKind::PerItem;
    // Must be set for every WriteLine call, because Problems dereferences it without a check.
    call.problem = problem;
    Record(std::move(call));
}

void RecordingProgress::WriteStatus(const Messages::LocalisedMessage& message) {
    Record({Kind::WriteStatus, message.DefaultText()});
}

void RecordingProgress::SetStage(bool active) {
    Call call{Kind::SetStage, {}};
    call.flag = active;
    Record(std::move(call));
}

void RecordingProgress::SetProgress(double fraction) {
    Call call{Kind::SetProgress, {}};
    call.fraction = fraction;
    Record(std::move(call));
}

// Returns copies, so the result stays valid after further calls or Clear.
std::vector<RecordingProgress::Call> RecordingProgress::CallsOf(Kind kind) const {
    std::vector<Call> result;
    for (const Call& call : calls_) {
        if (call.kind == kind) result.push_back(call);
    }
    return result;
}

std::vector<std::wstring> RecordingProgress::Lines() const {
    std::vector<std::wstring> result;
    for (const Call& call : CallsOf(Kind::WriteLine)) result.push_back(call.text);
    return result;
}

std::vector<Messages::Problem> RecordingProgress::Problems() const {
    std::vector<Messages::Problem> result;
    for (const Call& call : CallsOf(Kind::WriteLine)) result.push_back(*call.problem);
    return result;
}

std::vector<std::wstring> RecordingProgress::Statuses() const {
    std::vector<std::wstring> result;
    for (const Call& call : CallsOf(Kind::WriteStatus)) result.push_back(call.text);
    return result;
}

size_t RecordingProgress::Count(Kind kind) const { return CallsOf(kind).size(); }

const char* RecordingProgress::Name(Kind kind) {
    switch (kind) {
        case Kind::OnRepairStart:
            return "OnRepairStart";
        case Kind::OnRepairEnd:
            return "OnRepairEnd";
        case Kind::PendingRequest:
            return "PendingRequest";
        case Kind::AcknowledgeRequest:
            return "AcknowledgeRequest";
        case Kind::WriteLine:
            return "WriteLine";
        case Kind::WriteStatus:
            return "WriteStatus";
        case Kind::SetStage:
            return "SetStage";
        case Kind::SetProgress:
            return "SetProgress";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets compilers
    // warn when a new Kind has no name.
    return "?";
}

std::string RecordingProgress::Describe() const {
    std::string result;
    for (const Call& call : calls_) {
        result += Name(call.kind);
        // Calls without text get no trailing space, so a stage change reads "SetStage true".
        if (!call.text.empty()) result += " " + storage::WideToUtf8(call.text);
        if (call.kind == Kind::SetStage) result += call.flag ? " true" : " false";
        if (call.kind == Kind::PendingRequest) result += " -> " + std::to_string(call.answer);
        result += "\n";
    }
    return result;
}

std::vector<std::string> RecordingProgress::Flattened(const std::string& path) const {
    std::vector<std::string> calls;
    for (const Call& call : calls_) {
        std::string text = storage::WideToUtf8(call.text);
        // Only the first occurrence of the path is replaced in each call's text.
        const size_t at = text.find(path);
        if (at != std::string::npos) text.replace(at, path.size(), "PACK");
        // std::to_string keeps six decimals, so fractions that differ only beyond them compare
        // equal. SetProgress(0.5) ends in "[0] 0.500000".
        calls.push_back(std::string(Name(call.kind)) + " " + text +
                        (call.flag ? " [1] " : " [0] ") + std::to_string(call.fraction));
    }
    return calls;
}

void ExpectSameCalls(const std::vector<std::string>& expected,
                     const std::vector<std::string>& actual) {
    // EXPECT rather than ASSERT, so a differing count still goes on to show where the lists part.
    EXPECT_EQ(expected.size(), actual.size());
    const size_t common = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            ADD_FAILURE() << "call " << i << " differs:\n  expected: " << expected[i]
                          << "\n  actual:   " << actual[i];
            // One missing call shifts all that follow, so later differences would only be noise.
            return;
        }
    }
}

}  // namespace fixtures
