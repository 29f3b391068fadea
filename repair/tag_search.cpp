// Every recognised tag begins with 'F' or 'P', so the search compares 64 first bytes at a time
// against those two letters and tests the whole tag only where one of them stands: a stretch
// of zeros, the common damage after a crash, passes at the speed memory is read.
#include "repair/tag_search.h"

#include <bit>

#include "pack/format.h"
#include "storage/bytes.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TROVEMEND_TAG_SEARCH_SSE2 1
#endif

namespace repair {

bool IsRecognisedTagAt(const uint8_t* tag) {
    const uint32_t value = bytes::Load32(tag);
    return value == pack::kTagPdir || value == pack::kTagFile || value == pack::kTagFree;
}

namespace {

#ifdef TROVEMEND_TAG_SEARCH_SSE2

// Bit i is set when byte i of the 16 at bytes is 'F' or 'P'.
inline __m128i FirstLetters(const uint8_t* bytes, __m128i f, __m128i p) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    return _mm_or_si128(_mm_cmpeq_epi8(block, f), _mm_cmpeq_epi8(block, p));
}

inline uint32_t MaskOf(__m128i letters) {
    return static_cast<uint32_t>(_mm_movemask_epi8(letters));
}

// The first position of the 16 at tags + base whose letter bit is set in mask and whose whole
// tag is recognised, or 16.
inline uint32_t FirstTagIn(const uint8_t* tags, size_t base, uint32_t mask) {
    while (mask != 0) {
        const auto bit = static_cast<uint32_t>(std::countr_zero(mask));
        if (IsRecognisedTagAt(tags + base + bit)) return bit;
        mask &= mask - 1;
    }
    return 16;
}

#endif

}  // namespace

size_t FindRecognisedTag(const uint8_t* tags, size_t count) {
    size_t i = 0;
#ifdef TROVEMEND_TAG_SEARCH_SSE2
    const __m128i f = _mm_set1_epi8('F');
    const __m128i p = _mm_set1_epi8('P');
    // The vector loads read only first letters, tags[i, i + 64), all inside tags[0, count).
    while (i + 64 <= count) {
        const __m128i a = FirstLetters(tags + i, f, p);
        const __m128i b = FirstLetters(tags + i + 16, f, p);
        const __m128i c = FirstLetters(tags + i + 32, f, p);
        const __m128i d = FirstLetters(tags + i + 48, f, p);
        if (MaskOf(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            const __m128i blocks[4] = {a, b, c, d};
            for (size_t k = 0; k < 4; ++k) {
                const size_t base = i + 16 * k;
                const uint32_t found = FirstTagIn(tags, base, MaskOf(blocks[k]));
                if (found != 16) return base + found;
            }
        }
        i += 64;
    }
    while (i + 16 <= count) {
        const uint32_t found = FirstTagIn(tags, i, MaskOf(FirstLetters(tags + i, f, p)));
        if (found != 16) return i + found;
        i += 16;
    }
#endif
    for (; i < count; ++i) {
        if ((tags[i] == 'F' || tags[i] == 'P') && IsRecognisedTagAt(tags + i)) return i;
    }
    return count;
}

}  // namespace repair
