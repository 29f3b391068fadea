// SHA-256 as FIPS 180-4 defines it, incremental. The compression function has a portable
// back end and one on the x86-64 SHA extensions, chosen once at run time.
#pragma once

#include <cstddef>
#include <cstdint>

class Sha256 {
public:
    using Compressor = void (*)(uint32_t state[8], const uint8_t* blocks, size_t blockCount);

    Sha256() { Init(); }
    explicit Sha256(Compressor compressor) : compressor_(compressor) { Init(); }

    void Init();
    void Update(const void* bytes, uint32_t length);
    // Writes the 32-byte digest to out; a null out skips the writing.
    void Final(uint8_t* out);

    // Back ends, for tests and benchmarks. ShaExtensions is null on a processor without them.
    static Compressor Portable();
    static Compressor ShaExtensions();
    static Compressor Best();

private:
    uint32_t hash_[8];
    uint32_t lengthHigh_;
    uint32_t lengthLow_;
    uint8_t buffer_[64];
    uint32_t buffered_;
    Compressor compressor_ = Best();
};

// Digest of a whole buffer at once.
void Sha256Digest(const void* bytes, size_t length, uint8_t out[32]);
