// How much of a heavy sweep a test program runs. The plain build runs every sweep whole; built
// with the sanitizers (several times slower) or run under Wine (where every system call is a
// round trip) the same sweeps take a share of their cases, since the plain build checks the
// whole of the same code. TROVEMEND_WHOLE_SWEEPS=1 in the environment runs them whole anywhere.
#pragma once

#include <cstddef>

namespace fixtures {

// True where sweeps are cut down (see above).
bool ReducedSweeps();

// Whether case `index` of a sweep runs: every case of a whole sweep; in a reduced one every
// `nth` case, the first always.
bool SweepTakes(size_t index, size_t nth);

// `whole` in a whole sweep, `reduced` in a reduced one.
template <typename T>
T SweepSize(T whole, T reduced) {
    return ReducedSweeps() ? reduced : whole;
}

}  // namespace fixtures
