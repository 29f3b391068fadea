/*
 * Tests the conversions between UTF-8, UTF-16, wide and narrow text, and the helpers for lower
 * case, paths and display. Most tests walk a table of labelled cases and compare UTF-16 units or
 * bytes, so the same expectations hold for 16-bit and 32-bit wchar_t. Malformed input is expected
 * to yield U+FFFD and not an error. The treatment of a zero unit differs by function: it ends the
 * text in the UTF-8 conversions, is kept by Utf16ToWide and is left out by WideToNarrow.
 */
#include "storage/text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Expected text is given as UTF-16 units, so the tables say the same on every platform
// whatever the width of wchar_t.
std::u16string Units(const std::wstring& wide) { return storage::WideToUtf16(wide); }

struct Utf8Case {
    const char* label;
    // A std::string, so that a case can carry a zero byte with text after it.
    std::string bytes;
    std::u16string expected;
};

TEST(Utf8ToWideTest, DecodesAndReplacesEachMaximalSubpartOfMalformedInput) {
    // A maximal subpart is the longest start of a valid sequence, and it becomes one U+FFFD. E2 82
    // is a valid start cut short, so it gives one. In E0 80 AF the 80 may not follow E0, so the
    // three bytes give one each. In the standard example F1 80 80, E1 80 and C2 give the three
    // before b.
    const std::vector<Utf8Case> cases = {
        {"empty", "", u""},
        {"ascii", "Content.vrac", u"Content.vrac"},
        {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
        {"three-byte", "\xE4\xB8\xAD", u"\u4E2D"},
        {"four-byte", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"largest scalar", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"lead without continuation", "\xC3\x28", u"\uFFFD("},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"overlong two-byte lead", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated four-byte is one subpart",
         "\xF0\x9F\x98"
         "A",
         u"\uFFFDA"},
        {"truncated at end", "x\xE2\x82", u"x\uFFFD"},
        {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"bytes never used", "\xFE\xFF", u"\uFFFD\uFFFD"},
        // The worked example of the Unicode standard for maximal subparts.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"stops at the first zero", std::string("ab\0cd", 5), u"ab"},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both overloads must agree. The string overload knows the full length, yet it too must
        // stop at the first zero, as the pointer overload does.
        EXPECT_EQ(Units(storage::Utf8ToWide(c.bytes)), c.expected);
        EXPECT_EQ(Units(storage::Utf8ToWide(c.bytes.c_str())), c.expected);
    }
}

TEST(Utf8ToWideTest, AbsentTextIsEmpty) { EXPECT_EQ(storage::Utf8ToWide(nullptr), L""); }

// Wide text unit by unit: going through Utf16ToWide would already repair the surrogates.
std::wstring WideOf(std::initializer_list<uint32_t> values) {
    std::wstring wide;
    // Each value becomes one wchar_t, surrogates included. Values above 0xFFFF would be cut where
    // wchar_t has 16 bits, so callers pass such characters through Utf16ToWide instead.
    for (uint32_t value : values) wide.push_back(static_cast<wchar_t>(value));
    return wide;
}

TEST(WideToUtf8Test, EncodesScalarsAndReplacesLoneSurrogates) {
    struct Case {
        const char* label;
        std::wstring wide;
        std::string expected;
    };
    // EF BF BD is U+FFFD in UTF-8. In the reversed pair neither half has its partner in the right
    // place, so it appears twice. The astral case is one or two wide units depending on the
    // platform, and must give the same four bytes either way.
    const std::vector<Case> cases = {
        {"empty", L"", ""},
        {"ascii", L"Trovemend", "Trovemend"},
        {"two-byte", WideOf({0xE9}), "\xC3\xA9"},
        {"three-byte", WideOf({0x4E2D, 0xFFFD}), "\xE4\xB8\xAD\xEF\xBF\xBD"},
        {"astral", storage::Utf16ToWide(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80"},
        {"lone high surrogate", WideOf({'a', 0xD800, 'z'}), "a\xEF\xBF\xBDz"},
        {"lone low surrogate", WideOf({0xDC00}), "\xEF\xBF\xBD"},
        {"reversed pair", WideOf({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"stops at the first zero", WideOf({'a', 0, 'b'}), "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(storage::WideToUtf8(c.wide), c.expected);
        EXPECT_EQ(storage::WideToUtf8(c.wide.c_str()), c.expected);
    }
    // Null counts as empty text, as it does in the other direction.
    EXPECT_EQ(storage::WideToUtf8(nullptr), "");
}

TEST(WideToUtf8Test, ValuesOutsideUnicodeBecomeReplacement) {
    if (sizeof(wchar_t) < 4) GTEST_SKIP() << "a 16-bit wchar_t cannot hold such values";
    std::wstring wide;
    // The first value past the last code point, U+10FFFF. In 16 bits it would be cut to 0, hence
    // the skip above.
    wide.push_back(static_cast<wchar_t>(0x110000));
    // All bits set: negative where wchar_t is signed, so an upper bound checked on the signed
    // value alone would let it through.
    wide.push_back(static_cast<wchar_t>(-1));
    EXPECT_EQ(storage::WideToUtf8(wide), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Units(wide), u"\uFFFD\uFFFD");
}

TEST(TextRoundTripTest, EveryScalarSurvivesUtf8AndUtf16) {
    // Starts at 1 because a zero would end the text in WideToUtf8. Below 0x3000 the step is 1,
    // which covers all one-byte and two-byte UTF-8 forms; from there it is 97, which keeps the
    // loop short.
    for (char32_t scalar = 1; scalar <= 0x10FFFF; scalar += (scalar < 0x3000 ? 1 : 97)) {
        // Surrogates are not scalars; they would come back as U+FFFD.
        if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
        std::u16string units;
        if (scalar > 0xFFFF) {
            // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give D83D and its low ten
            // bits, 0x200, give DE00.
            units = {static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10)),
                     static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF))};
        } else {
            units = {static_cast<char16_t>(scalar)};
        }
        const std::wstring wide = storage::Utf16ToWide(units);
        ASSERT_EQ(storage::WideToUtf16(wide), units) << static_cast<uint32_t>(scalar);
        ASSERT_EQ(storage::Utf8ToWide(storage::WideToUtf8(wide)), wide)
            << static_cast<uint32_t>(scalar);
        // Counts UTF-16 units, not wchar_t: 2 for a scalar above 0xFFFF even where the wide string
        // holds it as one.
        ASSERT_EQ(storage::Utf16Length(wide), units.size()) << static_cast<uint32_t>(scalar);
    }
}

TEST(Utf16ToWideTest, CombinesPairsAndReplacesLoneSurrogates) {
    struct Case {
        const char* label;
        std::u16string units;
        std::u16string expected;
    };
    // With two highs and a low, only the first high is alone; the second must still pair with the
    // low. The explicit length 3 keeps the zero and the b inside the string.
    const std::vector<Case> cases = {
        {"pair", u"x\xD83D\xDE00y", u"x\xD83D\xDE00y"},
        {"lone high at end", u"x\xD83D", u"x\uFFFD"},
        {"lone high before text", u"\xD83Dy", u"\uFFFDy"},
        {"lone low", u"\xDE00", u"\uFFFD"},
        {"two highs then low", u"\xD83D\xD83D\xDE00", u"\uFFFD\xD83D\xDE00"},
        {"embedded zero kept", std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::wstring wide = storage::Utf16ToWide(c.units);
        EXPECT_EQ(storage::WideToUtf16(wide), c.expected);
        // The length is that of the repaired text, with a replacement counting as one unit.
        EXPECT_EQ(storage::Utf16Length(wide), c.expected.size());
    }
    // Comparing units does not show how the wide string stores a pair. With 32-bit wchar_t it must
    // be one element.
    if (sizeof(wchar_t) == 4) {
        EXPECT_EQ(storage::Utf16ToWide(u"\xD83D\xDE00"),
                  std::wstring(1, static_cast<wchar_t>(0x1F600)));
    }
}

TEST(WideToNarrowTest, KeepsUnitsUpTo255AndDropsTheRest) {
    struct Case {
        const char* label;
        std::u16string units;
        std::string expected;
    };
    // A unit up to 255 becomes the byte of that value, not UTF-8: U+00E9 gives the single byte E9.
    // Both halves of a surrogate pair are above 255, so nothing of it remains. A zero is skipped
    // without ending the text.
    const std::vector<Case> cases = {
        {"ascii path", u"C:\\packs\\Content.vrac", "C:\\packs\\Content.vrac"},
        {"latin-1 kept as its byte", u"caf\u00E9.vrac", "caf\xE9.vrac"},
        {"unit 255 kept", u"\u00FF", "\xFF"},
        {"unit 256 dropped", u"a\u0100b", "ab"},
        {"cjk dropped", u"\u4E2D.vrac", ".vrac"},
        {"pair dropped whole", u"a\xD83D\xDE00z", "az"},
        {"zero contributes nothing", std::u16string(u"a\0b", 3), "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(storage::WideToNarrow(storage::Utf16ToWide(c.units)), c.expected);
    }
}

TEST(LowerCaseTest, OnlyAsciiCapitalsAreLowered) {
    EXPECT_EQ(Units(storage::ToLowerWide(storage::Utf16ToWide(u"ABC\u00C4"))), u"abc\u00C4");
    EXPECT_EQ(storage::ToLowerUtf16(u"ABC\u00C4"), u"abc\u00C4");
    EXPECT_EQ(storage::ToLowerWide(L"Data/Maps/Zone_01.MAP"), L"data/maps/zone_01.map");
    EXPECT_EQ(storage::ToLowerUtf16(u"\xD83D\xDE00Z"), u"\xD83D\xDE00z");
    // Every unit: the neighbours of the range and everything beyond ASCII stay put.
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const auto u16 = static_cast<char16_t>(unit);
        const bool capital = unit >= 'A' && unit <= 'Z';
        // Capitals move up by 32, so A (65) becomes a (97), while the neighbours @ (64) and [ (91)
        // must come back unchanged.
        ASSERT_EQ(storage::ToLowerUnit(u16), capital ? static_cast<char16_t>(unit + 32) : u16)
            << unit;
    }
}

TEST(ToBackslashPathTest, TurnsOnlySlashes) {
    EXPECT_EQ(storage::ToBackslashPath(L"packs/sub dir/Content.vrac"),
              L"packs\\sub dir\\Content.vrac");
    EXPECT_EQ(storage::ToBackslashPath(L"C:\\a\\b"), L"C:\\a\\b");
    // Slashes are turned one for one; a run of them is not collapsed.
    EXPECT_EQ(storage::ToBackslashPath(L"//"), L"\\\\");
    EXPECT_EQ(storage::ToBackslashPath(L""), L"");
}

TEST(ForDisplayTest, ControlCharactersBecomeReplacementAndNothingElseChanges) {
    const struct {
        const char* label;
        std::u16string text;
        std::u16string expected;
    } cases[] = {
        {"plain", u"/a/b.txt", u"/a/b.txt"},
        {"escape sequence setting the title", u"\x1b]0;owned\x07x", u"\uFFFD]0;owned\uFFFDx"},
        {"line controls", u"a\r\nb\tc\bd", u"a\uFFFD\uFFFDb\uFFFDc\uFFFDd"},
        {"NUL, unit separator and DEL", std::u16string(u"\0\x1f\x7f", 3), u"\uFFFD\uFFFD\uFFFD"},
        {"C1 controls", u"\u0080\u009b\u009f", u"\uFFFD\uFFFD\uFFFD"},
        {"neighbours stay", u" ~\u00a0\u00ff", u" ~\u00a0\u00ff"},
        {"non-ASCII and pairs stay", u"caf\u00e9\u4e2d\xD83D\xDE00",
         u"caf\u00e9\u4e2d\xD83D\xDE00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Units(storage::ForDisplay(storage::Utf16ToWide(c.text))), c.expected);
    }
    // Every unit up to U+00FF: exactly the 65 controls are replaced.
    for (uint32_t unit = 0; unit <= 0xFF; ++unit) {
        // 32 units below 0x20 and 33 from 0x7F through 0x9F make the 65.
        const bool control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
        // Built with a count of 1, so unit 0 is passed as a real character and not as an empty
        // string.
        const std::wstring shown = storage::ForDisplay(std::wstring(1, static_cast<wchar_t>(unit)));
        ASSERT_EQ(shown, std::wstring(1, control ? L'\uFFFD' : static_cast<wchar_t>(unit))) << unit;
    }
}

TEST(DisplayColumnsTest, WideCharactersTakeTwoColumnsAndFittingKeepsWholeCharacters) {
    const struct {
        const char* label;
        std::u16string text;
        size_t columns;
    } widths[] = {
        {"empty", u"", 0},
        {"ascii", u"Checking free chain...", 22},
        {"accented letters", u"caf\u00e9", 4},
        {"replacement character", u"\uFFFD", 1},
        {"CJK", u"\u4e2d\u6587", 4},
        {"hangul", u"\uac00", 2},
        {"fullwidth form", u"\uff21", 2},
        {"emoji outside the BMP", u"\xD83D\xDE00", 2},
    };
    for (const auto& c : widths) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(storage::DisplayColumns(storage::Utf16ToWide(c.text)), c.columns);
    }

    // Fitting keeps a prefix and stops at the first character that does not fit. With the widths
    // 1, 2, 1 and a limit of 2, the wide character would reach 3, so only a is kept, although b
    // alone would still fit. The split literals keep b from being read as part of the hex escape
    // before it.
    const struct {
        const char* label;
        std::u16string text;
        size_t columns;
        std::u16string expected;
    } fits[] = {
        {"fits whole", u"abc", 3, u"abc"},
        {"cut", u"abcdef", 4, u"abcd"},
        {"nothing", u"abc", 0, u""},
        {"wide character not split", u"a\u4e2db", 2, u"a"},
        {"wide character kept when it fits", u"a\u4e2db", 3, u"a\u4e2d"},
        {"pair not split",
         u"a\xD83D\xDE00"
         u"b",
         2, u"a"},
        {"pair kept",
         u"a\xD83D\xDE00"
         u"b",
         3, u"a\xD83D\xDE00"},
    };
    for (const auto& c : fits) {
        SCOPED_TRACE(c.label);
        const std::wstring fitted = storage::FitColumns(storage::Utf16ToWide(c.text), c.columns);
        EXPECT_EQ(Units(fitted), c.expected);
        // The result may be narrower than the limit, as when a wide character is left out, but not
        // wider.
        EXPECT_LE(storage::DisplayColumns(fitted), c.columns);
    }
}

}  // namespace
