// SHA-256 compression on the x86-64 SHA extensions. This unit is built for SHA, SSE4.1 and
// SSSE3; nothing in it runs unless Sha256::ShaExtensions() found them on the processor.
#include "storage/sha256.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "storage/sha256_constants.h"

namespace storage {

namespace {

inline __m128i RoundConstants(int first) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_detail::kRoundConstants + first));
}

// Four rounds on message words w (word t in the lowest lane). Each sha256rnds2 does two
// rounds with the two low lanes of its third operand.
#define SHANI_FOUR_ROUNDS(w, first)                                            \
    do {                                                                       \
        __m128i wk = _mm_add_epi32(w, RoundConstants(first));                  \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                          \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E)); \
    } while (0)

// w0..w3 hold words t-16..t-1 in groups of four; w0 becomes words t..t+3.
#define SHANI_EXPAND(w0, w1, w2, w3) \
    (w0 = _mm_sha256msg2_epu32(      \
         _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3))

#define SHANI_SIXTEEN_ROUNDS(first)   \
    SHANI_EXPAND(w0, w1, w2, w3);     \
    SHANI_FOUR_ROUNDS(w0, first);     \
    SHANI_EXPAND(w1, w2, w3, w0);     \
    SHANI_FOUR_ROUNDS(w1, first + 4); \
    SHANI_EXPAND(w2, w3, w0, w1);     \
    SHANI_FOUR_ROUNDS(w2, first + 8); \
    SHANI_EXPAND(w3, w0, w1, w2);     \
    SHANI_FOUR_ROUNDS(w3, first + 12)

}  // namespace

void Sha256::CompressWithShaExtensions(uint32_t state[8], const uint8_t* blocks,
                                       size_t blockCount) {
    // The instructions keep the working variables as {a, b, e, f} and {c, d, g, h}, the
    // first letter in the highest lane.
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);  // b a d c
    efgh = _mm_shuffle_epi32(efgh, 0x1B);  // h g f e
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);

    const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (; blockCount != 0; --blockCount, blocks += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        const auto* in = reinterpret_cast<const __m128i*>(blocks);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap);
        SHANI_FOUR_ROUNDS(w0, 0);
        SHANI_FOUR_ROUNDS(w1, 4);
        SHANI_FOUR_ROUNDS(w2, 8);
        SHANI_FOUR_ROUNDS(w3, 12);
        SHANI_SIXTEEN_ROUNDS(16);
        SHANI_SIXTEEN_ROUNDS(32);
        SHANI_SIXTEEN_ROUNDS(48);
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    abcd = _mm_shuffle_epi32(abef, 0x1B);  // a b e f
    efgh = _mm_shuffle_epi32(cdgh, 0xB1);  // g h c d
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abcd, efgh, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(efgh, abcd, 8));
}

#undef SHANI_SIXTEEN_ROUNDS
#undef SHANI_EXPAND
#undef SHANI_FOUR_ROUNDS

#endif  // defined(__x86_64__)

}  // namespace storage
