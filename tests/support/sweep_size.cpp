/*
 * Decides once per process, on first use, whether sweeps are cut down, from a compile-time
 * sanitizer check and a run-time look at the environment and Wine, then thins case indexes by that
 * answer.
 */
#include "tests/support/sweep_size.h"

#include <cstdlib>
#include <cstring>

#include "tests/support/system_codes.h"

namespace fixtures {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool Decide() {
    const char* whole = std::getenv("TROVEMEND_WHOLE_SWEEPS");
    if (whole != nullptr && std::strcmp(whole, "1") == 0) return false;
    return kSanitized || RunningUnderWine();
}

}  // namespace

bool ReducedSweeps() {
    static const bool reduced = Decide();
    return reduced;
}

bool SweepTakes(size_t index, size_t nth) {
    // With nth 3 a reduced sweep runs cases 0, 3, 6; nth <= 1 is tested first, so the modulo never
    // divides by zero.
    return !ReducedSweeps() || nth <= 1 || index % nth == 0;
}

}  // namespace fixtures
