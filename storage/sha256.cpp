// The SHA-256 context and its portable compression function.
#include "storage/sha256.h"

#include <bit>
#include <cstring>

#include "storage/sha256_constants.h"

#if defined(__x86_64__)
#include <cpuid.h>

namespace storage {
#endif

namespace {

constexpr uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline void StoreBigEndian32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Where a rotate overwrites its operand (baseline x86-64), each rotation needs its own copy
// of the input, so the nested forms, which need one copy, run faster. Where a rotate writes
// a third register (BMI2), the flat forms win: their rotations run side by side, and Sigma1
// lies on the critical path of every round.
template <bool kFlat>
inline uint32_t BigSigma0(uint32_t x) {
    if constexpr (kFlat) return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
    return std::rotr(std::rotr(std::rotr(x, 9) ^ x, 11) ^ x, 2);
}
template <bool kFlat>
inline uint32_t BigSigma1(uint32_t x) {
    if constexpr (kFlat) return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
    return std::rotr(std::rotr(std::rotr(x, 14) ^ x, 5) ^ x, 6);
}
// One round; wk is the message word plus the round constant. The eight working variables
// never move: each round names them one place further along. The sums are ordered so that the new e
// waits only for Sigma1(e): h, the constant, the word and Ch are added first. Maj(a, b, c) is ((a ^
// b) & (b ^ c)) ^ b, and this round's b ^ c is the previous round's a ^ b, so each round computes
// one xor for it and hands it on.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, wk)    \
    do {                                            \
        h += wk;                                    \
        h += ((f ^ g) & e) ^ g;                     \
        h += BigSigma1<kFlat>(e);                   \
        d += h;                                     \
        uint32_t ab = a ^ b;                        \
        h += BigSigma0<kFlat>(a) + ((ab & bc) ^ b); \
        bc = ab;                                    \
    } while (0)

// The message schedule, four words at a time in a ring of four vectors of four words; word t
// replaces word t - 16. The vectors are the compiler's generic ones: on x86-64 they run on
// the vector units beside the rounds on the integer units; elsewhere the compiler picks.
typedef uint32_t Words4 __attribute__((vector_size(16)));

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word loads swap from little-endian");

inline Words4 LoadBigEndian4(const uint8_t* at) {
    Words4 x;
    std::memcpy(&x, at, sizeof x);
    return (x << 24) | (x >> 24) | ((x << 8) & 0x00ff0000u) | ((x >> 8) & 0x0000ff00u);
}
inline Words4 SmallSigma0x4(Words4 x) {
    return (x >> 3) ^ (x >> 7) ^ (x << 25) ^ (x >> 18) ^ (x << 14);
}
inline Words4 SmallSigma1x4(Words4 x) {
    return (x >> 10) ^ (x >> 17) ^ (x << 15) ^ (x >> 19) ^ (x << 13);
}
inline void StoreWithConstants(uint32_t* wk, Words4 x, int t) {
    Words4 k;
    std::memcpy(&k, sha256_detail::kRoundConstants + t, sizeof k);
    k += x;
    std::memcpy(wk + t, &k, sizeof k);
}

// x0..x3 hold words t-16..t-1; x0 becomes words t..t+3. Words t+2 and t+3 need
// SmallSigma1 of words t and t+1, so the second half waits for the first.
#define SHA256_EXPAND4(x0, x1, x2, x3, t)                                                \
    do {                                                                                 \
        Words4 s = x0 + __builtin_shufflevector(x2, x3, 1, 2, 3, 4) +                    \
                   SmallSigma0x4(__builtin_shufflevector(x0, x1, 1, 2, 3, 4));           \
        Words4 lowSigma = SmallSigma1x4(__builtin_shufflevector(x3, x3, 2, 3, 2, 3));    \
        Words4 low = s + lowSigma;                                                       \
        Words4 highSigma = SmallSigma1x4(__builtin_shufflevector(low, low, 0, 1, 0, 1)); \
        x0 = s + __builtin_shufflevector(lowSigma, highSigma, 0, 1, 4, 5);               \
        StoreWithConstants(wk, x0, t);                                                   \
    } while (0)

// Four rounds starting with the variables named a..h; after four, e..h hold what a..d held.
#define SHA256_FOUR_ROUNDS(i, a, b, c, d, e, f, g, h) \
    SHA256_ROUND(a, b, c, d, e, f, g, h, wk[i + 0]);  \
    SHA256_ROUND(h, a, b, c, d, e, f, g, wk[i + 1]);  \
    SHA256_ROUND(g, h, a, b, c, d, e, f, wk[i + 2]);  \
    SHA256_ROUND(f, g, h, a, b, c, d, e, wk[i + 3])
#define SHA256_SIXTEEN_ROUNDS(i, EXPAND)                \
    SHA256_FOUR_ROUNDS(i, a, b, c, d, e, f, g, h);      \
    EXPAND(x0, x1, x2, x3, i + 16);                     \
    SHA256_FOUR_ROUNDS(i + 4, e, f, g, h, a, b, c, d);  \
    EXPAND(x1, x2, x3, x0, i + 20);                     \
    SHA256_FOUR_ROUNDS(i + 8, a, b, c, d, e, f, g, h);  \
    EXPAND(x2, x3, x0, x1, i + 24);                     \
    SHA256_FOUR_ROUNDS(i + 12, e, f, g, h, a, b, c, d); \
    EXPAND(x3, x0, x1, x2, i + 28)
#define SHA256_NO_EXPAND(x0, x1, x2, x3, t) (void)0

// Each expansion runs twelve rounds ahead of the rounds that consume its words.
template <bool kFlat>
[[gnu::always_inline]] inline void CompressBlocks(uint32_t state[8], const uint8_t* block,
                                                  size_t blockCount) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    alignas(16) uint32_t wk[64];
    for (; blockCount != 0; --blockCount, block += 64) {
        Words4 x0 = LoadBigEndian4(block), x1 = LoadBigEndian4(block + 16);
        Words4 x2 = LoadBigEndian4(block + 32), x3 = LoadBigEndian4(block + 48);
        StoreWithConstants(wk, x0, 0);
        StoreWithConstants(wk, x1, 4);
        StoreWithConstants(wk, x2, 8);
        StoreWithConstants(wk, x3, 12);
        uint32_t bc = b ^ c;
        SHA256_SIXTEEN_ROUNDS(0, SHA256_EXPAND4);
        SHA256_SIXTEEN_ROUNDS(16, SHA256_EXPAND4);
        SHA256_SIXTEEN_ROUNDS(32, SHA256_EXPAND4);
        SHA256_SIXTEEN_ROUNDS(48, SHA256_NO_EXPAND);
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;
    }
}

#undef SHA256_NO_EXPAND
#undef SHA256_SIXTEEN_ROUNDS
#undef SHA256_FOUR_ROUNDS
#undef SHA256_EXPAND4
#undef SHA256_ROUND

void CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t blockCount) {
    CompressBlocks<false>(state, blocks, blockCount);
}

#if defined(__x86_64__)
// The same code built for processors with three-operand rotates.
[[gnu::target("bmi,bmi2")]] void CompressPortableBmi(uint32_t state[8], const uint8_t* blocks,
                                                     size_t blockCount) {
    CompressBlocks<true>(state, blocks, blockCount);
}

struct ProcessorFeatures {
    bool ssse3 = false, sse41 = false, bmi1 = false, bmi2 = false, sha = false;
};

// Read here, in code built for the baseline processor.
const ProcessorFeatures& Features() {
    static const ProcessorFeatures features = [] {
        ProcessorFeatures found;
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
            found.ssse3 = (ecx & (1u << 9)) != 0;
            found.sse41 = (ecx & (1u << 19)) != 0;
        }
        if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
            found.bmi1 = (ebx & (1u << 3)) != 0;
            found.bmi2 = (ebx & (1u << 8)) != 0;
            found.sha = (ebx & (1u << 29)) != 0;
        }
        return found;
    }();
    return features;
}
#endif

}  // namespace

// The portable code, built for the processor's rotates where it has BMI2.
Sha256::Compressor Sha256::Portable() {
#if defined(__x86_64__)
    if (Features().bmi1 && Features().bmi2) return CompressPortableBmi;
#endif
    return CompressPortable;
}

Sha256::Compressor Sha256::PortableBaseline() { return CompressPortable; }

Sha256::Compressor Sha256::ShaExtensions() {
#if defined(__x86_64__)
    const ProcessorFeatures& features = Features();
    if (features.sha && features.ssse3 && features.sse41) return CompressWithShaExtensions;
#endif
    return nullptr;
}

Sha256::Compressor Sha256::Best() {
    static const Compressor best = [] {
        Compressor extensions = ShaExtensions();
        return extensions ? extensions : Portable();
    }();
    return best;
}

void Sha256::Init() {
    std::memcpy(hash_, kInitialHash, sizeof hash_);
    lengthHigh_ = 0;
    lengthLow_ = 0;
    buffered_ = 0;
}

void Sha256::Update(const void* bytes, uint32_t length) {
    if (length == 0) return;
    const auto* in = static_cast<const uint8_t*>(bytes);
    // The bit count is 64 bits wide: length * 8 can carry into the high word.
    uint32_t bitsLow = length << 3;
    lengthLow_ += bitsLow;
    lengthHigh_ += (length >> 29) + (lengthLow_ < bitsLow ? 1u : 0u);

    if (buffered_ != 0) {
        uint32_t take = 64 - buffered_;
        if (take > length) take = length;
        std::memcpy(buffer_ + buffered_, in, take);
        buffered_ += take;
        in += take;
        length -= take;
        if (buffered_ < 64) return;
        compressor_(hash_, buffer_, 1);
        buffered_ = 0;
    }
    // Whole blocks go to the compressor straight from the caller's memory.
    if (length >= 64) {
        size_t blocks = length / 64;
        compressor_(hash_, in, blocks);
        in += blocks * 64;
        length %= 64;
    }
    if (length != 0) {
        std::memcpy(buffer_, in, length);
        buffered_ = length;
    }
}

void Sha256::Final(uint8_t* out) {
    uint32_t at = buffered_;
    buffer_[at++] = 0x80;
    if (at > 56) {
        std::memset(buffer_ + at, 0, 64 - at);
        compressor_(hash_, buffer_, 1);
        at = 0;
    }
    std::memset(buffer_ + at, 0, 56 - at);
    StoreBigEndian32(buffer_ + 56, lengthHigh_);
    StoreBigEndian32(buffer_ + 60, lengthLow_);
    compressor_(hash_, buffer_, 1);
    buffered_ = 0;
    if (out == nullptr) return;
    for (int i = 0; i < 8; ++i) StoreBigEndian32(out + 4 * i, hash_[i]);
}

void Sha256Digest(const void* bytes, size_t length, uint8_t out[32]) {
    Sha256 context;
    const auto* in = static_cast<const uint8_t*>(bytes);
    // Update takes 32-bit lengths; pieces that are whole blocks keep the direct path.
    constexpr size_t kPiece = size_t{1} << 30;
    while (length > kPiece) {
        context.Update(in, static_cast<uint32_t>(kPiece));
        in += kPiece;
        length -= kPiece;
    }
    context.Update(in, static_cast<uint32_t>(length));
    context.Final(out);
}

}  // namespace storage
