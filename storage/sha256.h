// SHA-256 as FIPS 180-4 defines it, incremental. The compression function has a portable
// back end and one on the x86-64 SHA extensions, chosen once at run time; every back end
// gives the same digest for every split of the same message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace storage {

class Sha256 {
  public:
    // Compresses blockCount consecutive 64-byte blocks into state. blocks may sit at any
    // address.
    using Compressor = void (*)(uint32_t state[8], const uint8_t* blocks, size_t blockCount);

    Sha256() { Init(); }
    // A null compressor (a back end the processor lacks) falls back to Best().
    explicit Sha256(Compressor compressor) : compressor_(compressor ? compressor : Best()) {
        Init();
    }

    void Init();
    // Adds length bytes to the message; any length, including 0, any number of times.
    // REQUIRES: bytes points at length readable bytes (it may be null when length is 0).
    void Update(const void* bytes, uint32_t length);
    // Pads and compresses the last block(s), then writes the 32-byte digest to out; a null
    // out skips the writing. The context must be Init()ed again before it hashes another
    // message.
    void Final(uint8_t* out);

    // Back ends, for tests and benchmarks. ShaExtensions is null on a processor without them.
    // Portable is the plain code built for this processor; PortableBaseline is the same code
    // built for the oldest processor of the architecture (what Portable falls back to).
    static Compressor Portable();
    static Compressor PortableBaseline();
    static Compressor ShaExtensions();
    static Compressor Best();

  private:
    // The SHA-extensions compression, in its own unit built for those instructions. Call it
    // only through ShaExtensions(), which checks that the processor has them.
    static void CompressWithShaExtensions(uint32_t state[8], const uint8_t* blocks,
                                          size_t blockCount);

    uint32_t hash_[8];
    uint32_t lengthHigh_;
    uint32_t lengthLow_;
    uint8_t buffer_[64];
    uint32_t buffered_;
    Compressor compressor_ = Best();
};

// Digest of a whole buffer at once, with the best back end.
void Sha256Digest(const void* bytes, size_t length, uint8_t out[32]);

}  // namespace storage
