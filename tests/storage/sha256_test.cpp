/*
 * Checks SHA-256 by comparing hex digests with known ones and with the digests of the same message
 * fed differently or through another back end. The parameterized suite runs its tests once per
 * back end: SetUp fetches the compressor, and helpers build a fresh context around it, feed it and
 * return the digest. The standalone tests compare back ends on random input, drive the bit count
 * past 32 bits and check which back end is the default. A context takes its Update calls, then one
 * Final, and needs Init before it hashes another message.
 */
#include "storage/sha256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Hex(const uint8_t* digest) {
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char pair[3];
    for (int i = 0; i < 32; ++i) {
        // The padding keeps leading zeros: byte 0x0A gives 0a, so the result has 64 characters and
        // can be compared with the tables.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// A null compressor is accepted here; the default back end test relies on that. The size is
// narrowed to 32 bits, so message must stay below 2^32 bytes.
std::string DigestInOnePiece(storage::Sha256::Compressor compressor, const std::string& message) {
    storage::Sha256 context(compressor);
    context.Update(message.data(), static_cast<uint32_t>(message.size()));
    uint8_t digest[32];
    context.Final(digest);
    return Hex(digest);
}

// Feeds message in the given piece sizes; the last piece takes whatever is left.
std::string DigestInPieces(storage::Sha256::Compressor compressor, const uint8_t* message,
                           size_t length, const std::vector<size_t>& pieces) {
    storage::Sha256 context(compressor);
    size_t at = 0;
    for (size_t piece : pieces) {
        // Clamping keeps at from passing length, so the unsigned subtraction cannot wrap. With
        // length 150 and pieces 100 and 99, the second is cut to 50.
        if (piece > length - at) piece = length - at;
        context.Update(message + at, static_cast<uint32_t>(piece));
        at += piece;
    }
    // Runs even when nothing is left. An empty list therefore hashes the message in one call, and
    // a list that covers the message ends with an Update of zero bytes.
    context.Update(message + at, static_cast<uint32_t>(length - at));
    uint8_t digest[32];
    context.Final(digest);
    return Hex(digest);
}

// FIPS 180-4 test vectors and reference digests of messages whose padding falls at each
// boundary of the block: 55 bytes leave room for the length, 56 and 63 do not, 64 fill it.
struct KnownDigest {
    std::string message;
    const char* digest;
};

// Built on the first call and shared after that. The order matters: the test of reuse takes entry
// 0 as the empty message and entry 1 as abc.
const std::vector<KnownDigest>& KnownDigests() {
    // Padding adds one marker byte and an 8-byte length. 55 + 9 = 64 just fills a block, while 56
    // + 9 = 65 spills into a second. One block later the same edge lies between 119 (128 bytes
    // padded) and 120 (129 bytes).
    static const std::vector<KnownDigest> table = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
    };
    return table;
}

const char kMillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

struct BackEnd {
    const char* name;
    // Stored as a getter and called in SetUp, so that a null result can become a skip when the
    // test runs.
    storage::Sha256::Compressor (*get)();
};

// A skip in SetUp keeps the test body from running, so the bodies use compressor_ unchecked.
// Without the skip, a null would select the default back end and the tests would pass without
// trying the one they name.
class Sha256BackEndTest : public ::testing::TestWithParam<BackEnd> {
  protected:
    void SetUp() override {
        compressor_ = GetParam().get();
        if (compressor_ == nullptr) GTEST_SKIP() << "the processor lacks " << GetParam().name;
    }
    storage::Sha256::Compressor compressor_ = nullptr;
};

TEST_P(Sha256BackEndTest, KnownDigestsInOnePieceAndByteByByte) {
    for (const KnownDigest& known : KnownDigests()) {
        SCOPED_TRACE("message of " + std::to_string(known.message.size()) + " bytes");
        EXPECT_EQ(DigestInOnePiece(compressor_, known.message), known.digest);
        const auto* bytes = reinterpret_cast<const uint8_t*>(known.message.data());
        // One piece of size 1 per byte; for the empty message the list is empty too.
        EXPECT_EQ(DigestInPieces(compressor_, bytes, known.message.size(),
                                 std::vector<size_t>(known.message.size(), 1)),
                  known.digest);
    }
}

TEST_P(Sha256BackEndTest, MillionAs) {
    const std::string message(1000000, 'a');
    EXPECT_EQ(DigestInOnePiece(compressor_, message), kMillionA);
    // 10000 pieces of 99 bytes cover 990000 bytes, and the helper's closing Update takes the other
    // 10000 at once.
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    // Pieces that are not multiples of the block keep the buffer partly full at each call.
    EXPECT_EQ(DigestInPieces(compressor_, bytes, message.size(), std::vector<size_t>(10000, 99)),
              kMillionA);
}

TEST_P(Sha256BackEndTest, EverySplitInTwoAndThreeGivesTheSameDigest) {
    // 150 bytes make two full blocks and 22 bytes more, so the cuts fall before, on and after the
    // block edges at 64 and 128.
    std::vector<uint8_t> message(150);
    // 37 is odd, so the 150 values are all different modulo 256, and a byte lost, repeated or
    // moved changes the message.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string whole = DigestInPieces(compressor_, message.data(), message.size(), {});
    for (size_t first = 0; first <= message.size(); ++first) {
        // Zero-length pieces are included, and the helper feeds the remainder as the third piece.
        for (size_t second = 0; first + second <= message.size(); ++second) {
            SCOPED_TRACE("pieces of " + std::to_string(first) + " and " + std::to_string(second));
            ASSERT_EQ(DigestInPieces(compressor_, message.data(), message.size(), {first, second}),
                      whole);
        }
    }
}

TEST_P(Sha256BackEndTest, FinalWithoutOutputWritesNothingAndInitStartsAfresh) {
    storage::Sha256 context(compressor_);
    context.Update("abc", 3);
    // Ends the message without asking for its digest. The Init that follows must clear what this
    // message left behind.
    context.Final(nullptr);

    // The same context, Init()ed, hashes the next message as if it were new.
    context.Init();
    context.Update("ab", 2);
    context.Update("c", 1);
    // Eight bytes longer than a digest: the filler in bytes 32 to 39 must survive Final.
    std::array<uint8_t, 40> out;
    out.fill(0xEE);
    context.Final(out.data());
    EXPECT_EQ(Hex(out.data()), KnownDigests()[1].digest);
    for (size_t i = 32; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;

    // Reuse after a Final that did write a digest. A null pointer is accepted with length 0 and
    // gives the digest of the empty message.
    context.Init();
    context.Update(nullptr, 0);
    context.Final(out.data());
    EXPECT_EQ(Hex(out.data()), KnownDigests()[0].digest);
}

// The last argument turns each name into a test name suffix, so names must be unique and hold only
// characters that GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(
    BackEnds, Sha256BackEndTest,
    ::testing::Values(BackEnd{"Portable", &storage::Sha256::Portable},
                      BackEnd{"PortableBaseline", &storage::Sha256::PortableBaseline},
                      BackEnd{"ShaExtensions", &storage::Sha256::ShaExtensions}),
    [](const ::testing::TestParamInfo<BackEnd>& info) { return std::string(info.param.name); });

TEST(Sha256, BackEndsAgreeOnRandomMessagesInRandomPieces) {
    if (storage::Sha256::ShaExtensions() == nullptr)
        GTEST_SKIP() << "the processor lacks SHA extensions";
    // The fixed seed repeats the same messages and pieces on each run, so the iteration number in
    // a failure is enough to reproduce it.
    std::mt19937 random(20240611);
    std::vector<uint8_t> message;
    for (int iteration = 0; iteration < 2000; ++iteration) {
        // Mostly short messages, where the block boundaries are, and some long ones.
        const size_t length = iteration % 10 == 0 ? random() % 20000 : random() % 300;
        message.resize(length);
        for (uint8_t& byte : message) byte = static_cast<uint8_t>(random());
        std::vector<size_t> pieces;
        // The last piece may overshoot; the helper cuts it. For length 100, pieces 0, 7 and 120
        // end the loop at 127, and the 120 is fed as 93. Zero pieces add nothing to total, so the
        // loop simply draws again.
        for (size_t total = 0; total < length;) {
            size_t piece;
            switch (random() % 4) {
                case 0:
                    piece = 0;
                    break;
                case 1:
                    piece = random() % 8;
                    break;
                case 2:
                    piece = random() % 130;
                    break;
                default:
                    piece = random() % 5000;
                    break;
            }
            pieces.push_back(piece);
            total += piece;
        }
        SCOPED_TRACE("iteration " + std::to_string(iteration) + ", " + std::to_string(length) +
                     " bytes in " + std::to_string(pieces.size()) + " pieces");
        const std::string portable =
            DigestInPieces(storage::Sha256::Portable(), message.data(), length, pieces);
        ASSERT_EQ(DigestInPieces(storage::Sha256::ShaExtensions(), message.data(), length, pieces),
                  portable);
        ASSERT_EQ(DigestInPieces(storage::Sha256::ShaExtensions(), message.data(), length, {}),
                  portable);
        ASSERT_EQ(
            DigestInPieces(storage::Sha256::PortableBaseline(), message.data(), length, pieces),
            portable);
    }
}

// 2^29 bytes are 2^32 bits: the bit count must carry into its high word. The count is kept
// by Update, not by the back ends, so the fastest one serves.
TEST(Sha256, BitCountCarriesPastThirtyTwoBits) {
    // One mebibyte fed 512 times gives 2^29 bytes without holding them all in memory.
    std::vector<uint8_t> piece(size_t{1} << 20);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7 + 1);
    storage::Sha256 context;
    for (int i = 0; i < 512; ++i) context.Update(piece.data(), static_cast<uint32_t>(piece.size()));
    // Brings the total to 2^32 + 800 bits: high word 1, low word 800. A count that lost the carry
    // would pad with 800 alone and give another digest.
    context.Update(piece.data(), 100);
    uint8_t digest[32];
    context.Final(digest);
    EXPECT_EQ(Hex(digest), "398076d7aa54c5cb706b8856f9872038793e02d177219cc552788128aee5e211");
}

TEST(Sha256, DefaultContextAndWholeBufferDigestUseTheBestBackEnd) {
    // The SHA extensions win where the processor has them; otherwise the choice is Portable, not
    // PortableBaseline.
    EXPECT_NE(storage::Sha256::Best(), nullptr);
    if (storage::Sha256::ShaExtensions() != nullptr) {
        EXPECT_EQ(storage::Sha256::Best(), storage::Sha256::ShaExtensions());
    } else {
        EXPECT_EQ(storage::Sha256::Best(), storage::Sha256::Portable());
    }
    for (const KnownDigest& known : KnownDigests()) {
        SCOPED_TRACE("message of " + std::to_string(known.message.size()) + " bytes");
        uint8_t digest[32];
        // Three routes must agree on the digest: the whole-buffer function, a context given a null
        // compressor and a default-constructed context.
        storage::Sha256Digest(known.message.data(), known.message.size(), digest);
        EXPECT_EQ(Hex(digest), known.digest);
        EXPECT_EQ(DigestInOnePiece(nullptr, known.message), known.digest);
        storage::Sha256 context;
        context.Update(known.message.data(), static_cast<uint32_t>(known.message.size()));
        context.Final(digest);
        EXPECT_EQ(Hex(digest), known.digest);
    }
}

}  // namespace
