// The many-at-a-time tag search against the byte-step search it replaces: over planted,
// random and adversarial windows, at every alignment and length, both must name the same
// position, and neither may read or report a tag that begins past its last position.
#include "repair/tag_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The search as the chunk scan made it before: every position in turn.
size_t ByteStepSearch(const uint8_t* tags, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (repair::IsRecognisedTagAt(tags + i)) return i;
    }
    return count;
}

// A window of count positions (count + 3 bytes of tag fields) at an offset from a 64-byte
// boundary, so that every alignment of the vector loads is met.
class Window {
  public:
    Window(size_t count, size_t alignment)
        : storage_(count + 3 + 128, 0), begin_(Aligned() + alignment), count_(count) {}
    uint8_t* tags() { return begin_; }
    size_t count() const { return count_; }
    void Put(size_t at, const char* text) { std::memcpy(begin_ + at, text, std::strlen(text)); }

  private:
    uint8_t* Aligned() {
        auto address = reinterpret_cast<uintptr_t>(storage_.data());
        return storage_.data() + (64 - address % 64) % 64;
    }
    std::vector<uint8_t> storage_;
    uint8_t* begin_;
    size_t count_;
};

void ExpectSameAsByteStep(Window& window) {
    EXPECT_EQ(repair::FindRecognisedTag(window.tags(), window.count()),
              ByteStepSearch(window.tags(), window.count()));
}

TEST(TagSearchTest, RecognisesTheThreeChunkTagsAndNothingElse) {
    struct Case {
        const char* tag;
        bool recognised;
    };
    const Case cases[] = {{"PDIR", true},  {"FILE", true},   {"FREE", true},  {"VRAC", false},
                          {"FREe", false}, {"FIL\0", false}, {"PDIX", false}, {"EERF", false},
                          {"FFFF", false}, {"PPPP", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        uint8_t bytes[4];
        std::memcpy(bytes, c.tag, 4);
        EXPECT_EQ(repair::IsRecognisedTagAt(bytes), c.recognised);
    }
}

// One tag planted at every position of windows of many lengths, around each vector block's
// edges and the window's own end: the search finds it where it stands.
TEST(TagSearchTest, FindsAPlantedTagAtEveryPositionAndAlignment) {
    for (const char* tag : {"PDIR", "FILE", "FREE"}) {
        for (size_t count : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 130u, 200u}) {
            for (size_t alignment = 0; alignment < 16; alignment += 5) {
                for (size_t at = 0; at < count; ++at) {
                    SCOPED_TRACE(std::string(tag) + " at " + std::to_string(at) + " of " +
                                 std::to_string(count) + ", alignment " +
                                 std::to_string(alignment));
                    Window window(count, alignment);
                    window.Put(at, tag);
                    EXPECT_EQ(repair::FindRecognisedTag(window.tags(), count), at);
                    ExpectSameAsByteStep(window);
                }
            }
        }
    }
}

// A tag that begins past the last position is not the search's to find, even when its bytes
// lie inside what the search may read: the next window examines it.
TEST(TagSearchTest, ATagStraddlingTheLastPositionIsLeftToTheNextWindow) {
    for (size_t count : {1u, 16u, 64u, 100u}) {
        for (size_t past = 0; past < 3; ++past) {
            SCOPED_TRACE(std::to_string(count) + " positions, tag " + std::to_string(past + 1) +
                         " past the last");
            std::vector<uint8_t> bytes(count + 3 + 8, 0);
            std::memcpy(bytes.data() + count + past, "FREE", 4);
            EXPECT_EQ(repair::FindRecognisedTag(bytes.data(), count), count);
            EXPECT_EQ(ByteStepSearch(bytes.data(), count), count);
        }
    }
}

// Random windows drawn from alphabets that make near-misses likely ("FREx", "PDI", runs of F
// and P), and from plain random bytes; several tags may stand in one window, and the first
// must win.
TEST(TagSearchTest, AgreesWithTheByteStepSearchOverRandomWindows) {
    struct Alphabet {
        const char* name;
        std::string letters;  // empty: any byte
        int tagsPlanted;
    };
    const Alphabet alphabets[] = {
        {"any byte", "", 0},
        {"any byte with tags", "", 3},
        {"tag letters", std::string("FREPDILA\0", 9), 0},
        {"tag letters with tags", std::string("FREPDILA\0", 9), 2},
        {"first letters only", "FP", 0},
        {"zeros with a few letters", std::string(60, '\0') + "FPIRE", 1},
    };
    std::mt19937_64 random(20261221);
    for (const Alphabet& alphabet : alphabets) {
        SCOPED_TRACE(alphabet.name);
        for (int round = 0; round < 400; ++round) {
            const size_t count = static_cast<size_t>(random() % 600);
            Window window(count, static_cast<size_t>(random() % 64));
            for (size_t i = 0; i < count + 3; ++i) {
                window.tags()[i] = alphabet.letters.empty()
                                       ? static_cast<uint8_t>(random())
                                       : static_cast<uint8_t>(
                                             alphabet.letters[random() % alphabet.letters.size()]);
            }
            static const char* const kTags[] = {"PDIR", "FILE", "FREE"};
            for (int t = 0; t < alphabet.tagsPlanted && count > 0; ++t) {
                window.Put(static_cast<size_t>(random() % count), kTags[random() % 3]);
            }
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(count) +
                         " positions");
            ExpectSameAsByteStep(window);
        }
    }
}

// The shape the scan meets most: a long stretch of zeros with one chunk behind it, at every
// distance from the end of a vector block.
TEST(TagSearchTest, CrossesLongZeroRunsToTheOneTagBehindThem) {
    constexpr size_t kCount = 1u << 16;
    for (size_t at : {kCount - 1, kCount - 2, kCount - 63, kCount - 64, kCount - 65, kCount / 2}) {
        SCOPED_TRACE(at);
        Window window(kCount, 0);
        window.Put(at, "FILE");
        EXPECT_EQ(repair::FindRecognisedTag(window.tags(), kCount), at);
    }
    Window empty(kCount, 3);
    EXPECT_EQ(repair::FindRecognisedTag(empty.tags(), kCount), kCount);
}

}  // namespace
