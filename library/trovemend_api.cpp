// The C functions of the launcher's interface: argument checks, the size-first structs read
// and written only as far as the caller's size says, and a barrier that no exception crosses.
#include <algorithm>
#include <cstring>
#include <new>

#include "library/library_run.h"
#include "platform/clock.h"
#include "trovemend/trovemend.h"

namespace {

// A struct of the caller's: its size field first, then as many bytes as that size says. What
// lies past it (a field of a later version) is left zero.
template <typename Struct>
bool ReadSized(const Struct* given, Struct* into) {
    *into = Struct{};
    // A null struct is valid and means all zeros; its size field stays 0 too.
    if (given == nullptr) return true;
    // A size below 4 cannot even cover the size field itself, so the struct is refused. A size of
    // exactly 4 passes and leaves every other field zero.
    if (given->size < sizeof(uint32_t)) return false;
    // The smaller of the two sizes bounds the copy, so neither the caller's struct is read past
    // its stated end nor ours written past its own.
    std::memcpy(into, given, std::min<size_t>(given->size, sizeof(Struct)));
    // The copy brought the caller's size along; from here on the struct is whole, with zeros for
    // what was not given.
    into->size = sizeof(Struct);
    return true;
}

// Copies as much of the full struct as the caller's has room for. A null out means the caller
// wants no result.
template <typename Struct>
void WriteSized(const Struct& full, Struct* out) {
    if (out == nullptr) return;
    // The copy overwrites the size field with that of the full struct, so the caller's value is
    // kept aside and put back afterwards.
    const uint32_t room = out->size;
    std::memcpy(out, &full, std::min<size_t>(room, sizeof(Struct)));
    out->size = room;
}

// A result may be left out, but one that is given needs room for two 32-bit values: a size of 8
// passes, 4 does not.
template <typename Struct>
bool ResultUsable(const Struct* out) {
    return out == nullptr || out->size >= 2 * sizeof(uint32_t);
}

// Claims the handle for one run; false when another is under way on it.
class Claim {
  public:
    // The exchange tests and sets the flag in one atomic step, so of two threads starting at once
    // only one sees false and holds the claim.
    explicit Claim(trovemend_run& run) : run_(run), held_(!run.busy.exchange(true)) {}
    ~Claim() {
        // Only the holder clears the flag; a refused claim that did so would free the handle under
        // the run still using it.
        if (held_) run_.busy.store(false);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool Held() const { return held_; }

  private:
    trovemend_run& run_;
    bool held_;
};

// Reports a refusal in the caller's struct and as the return value. The message is a literal, not
// the handle's own string, because on TROVEMEND_BUSY that string belongs to the other run.
template <typename Result>
int32_t Refuse(int32_t code, Result* out) {
    if (out != nullptr && out->size >= 2 * sizeof(uint32_t)) {
        Result refused{};
        refused.size = sizeof(Result);
        refused.outcome = code;
        refused.message = "";
        WriteSized(refused, out);
    }
    return code;
}

// Options and callbacks may be null, the path may not. Copying the path can throw, so callers keep
// this inside their try block.
bool MakeRequest(const char* packPath, const trovemend_options* options,
                 const trovemend_callbacks* callbacks, library::RunRequest* request) {
    if (packPath == nullptr) return false;
    if (!ReadSized(options, &request->options) || !ReadSized(callbacks, &request->callbacks)) {
        return false;
    }
    request->packPath = packPath;
    return true;
}

}  // namespace

extern "C" {

TROVEMEND_API const char* TROVEMEND_CALL trovemend_version(void) { return "1.0.0"; }

// The texts are literals: never null, valid for good and not to be freed.
TROVEMEND_API const char* TROVEMEND_CALL trovemend_code_text(int32_t code) {
    switch (code) {
        case TROVEMEND_OK:
            return "ok";
        case TROVEMEND_CANCELLED:
            return "cancelled";
        case TROVEMEND_NOT_A_PACK:
            return "not a pack";
        case TROVEMEND_CANNOT_OPEN:
            return "cannot open";
        case TROVEMEND_FAILED:
            return "failed";
        case TROVEMEND_INVALID_ARGUMENT:
            return "invalid argument";
        case TROVEMEND_OUT_OF_MEMORY:
            return "out of memory";
        case TROVEMEND_BUSY:
            return "busy";
        default:
            return "unknown code";
    }
}

// The nothrow form turns a failed allocation into a null handle, as there is no try block here to
// stop an exception at the C boundary.
TROVEMEND_API int32_t TROVEMEND_CALL trovemend_run_create(trovemend_run** run) {
    if (run == nullptr) return TROVEMEND_INVALID_ARGUMENT;
    *run = new (std::nothrow) trovemend_run();
    return *run == nullptr ? TROVEMEND_OUT_OF_MEMORY : TROVEMEND_OK;
}

// A null handle is fine. The message and problem arrays a result points into go with the handle,
// so they must be read before this.
TROVEMEND_API void TROVEMEND_CALL trovemend_run_destroy(trovemend_run* run) { delete run; }

// Takes no claim, since it has to work while a run holds the handle; it only sets the token.
TROVEMEND_API void TROVEMEND_CALL trovemend_cancel(trovemend_run* run) {
    if (run != nullptr) run->cancel.Cancel();
}

TROVEMEND_API int32_t TROVEMEND_CALL trovemend_repair(trovemend_run* run, const char* pack_path,
                                                      const trovemend_options* options,
                                                      const trovemend_callbacks* callbacks,
                                                      trovemend_result* result) {
    if (run == nullptr || !ResultUsable(result)) return TROVEMEND_INVALID_ARGUMENT;
    // Declared outside the try block, so the handle stays claimed until the result is written, on
    // the catch path as well.
    const Claim claim(*run);
    if (!claim.Held()) return Refuse(TROVEMEND_BUSY, result);
    try {
        library::RunRequest request;
        if (!MakeRequest(pack_path, options, callbacks, &request)) {
            return Refuse(TROVEMEND_INVALID_ARGUMENT, result);
        }
        // The run fills a struct of full size, and only WriteSized deals with how much the
        // caller's holds.
        trovemend_result full{};
        const int32_t outcome = library::RepairPack(*run, request, platform::DefaultClock(), full);
        WriteSized(full, result);
        return outcome;
    } catch (...) {
        // Only the copy of the path can fail here, and only for want of memory.
        return Refuse(TROVEMEND_OUT_OF_MEMORY, result);
    }
}

TROVEMEND_API int32_t TROVEMEND_CALL trovemend_check(trovemend_run* run, const char* pack_path,
                                                     const trovemend_options* options,
                                                     const trovemend_callbacks* callbacks,
                                                     trovemend_check_result* result) {
    // Follows the same steps as trovemend_repair, and shares the busy flag with it: a check and a
    // repair cannot run on one handle together.
    if (run == nullptr || !ResultUsable(result)) return TROVEMEND_INVALID_ARGUMENT;
    const Claim claim(*run);
    if (!claim.Held()) return Refuse(TROVEMEND_BUSY, result);
    try {
        library::RunRequest request;
        if (!MakeRequest(pack_path, options, callbacks, &request)) {
            return Refuse(TROVEMEND_INVALID_ARGUMENT, result);
        }
        trovemend_check_result full{};
        const int32_t outcome = library::CheckPack(*run, request, full);
        WriteSized(full, result);
        return outcome;
    } catch (...) {
        return Refuse(TROVEMEND_OUT_OF_MEMORY, result);
    }
}

}  // extern "C"
