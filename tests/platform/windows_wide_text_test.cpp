// The system converters at the edges of the Windows calls, and the path the file services are
// given: both directions, strict and lenient, their failures, and the long-path form.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace {

using platform::windows::SystemPath;
using platform::windows::Utf16ToUtf8;
using platform::windows::Utf8ToUtf16;

TEST(WindowsWideTextTest, Utf8ToUtf16StrictRefusesWhatLenientReplaces) {
    struct Case {
        const char* label;
        std::string utf8;
        // Expected lenient result, and also the strict one where strict mode accepts the input.
        std::wstring lenient;
        bool strictRefuses;
    };
    // The four-byte case is U+1F600: less 0x10000 it leaves 0xF600, whose upper bits give 0xD83D
    // and whose lower ten bits give 0xDE00. In the bad continuation only 0xC3 is replaced, and the
    // parenthesis after it survives.
    const Case cases[] = {
        {"empty", "", L"", false},
        {"ascii", "Content.vrac", L"Content.vrac", false},
        {"two-byte and three-byte", "\xC3\xA9\xE4\xB8\xAD", L"\u00E9\u4E2D", false},
        {"four-byte becomes a pair", "\xF0\x9F\x98\x80", L"\xD83D\xDE00", false},
        {"bad continuation", "\xC3\x28", L"\uFFFD(", true},
        {"lone continuation", "a\x80z", L"a\uFFFDz", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Old content shows that the output is overwritten, even when the result is empty.
        std::wstring wide = L"stale";
        EXPECT_EQ(Utf8ToUtf16(c.utf8, false, &wide), 0u);
        EXPECT_EQ(wide, c.lenient);
        wide = L"stale";
        const uint32_t strict = Utf8ToUtf16(c.utf8, true, &wide);
        if (c.strictRefuses) {
            EXPECT_EQ(strict, static_cast<uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
            EXPECT_TRUE(wide.empty());
        } else {
            EXPECT_EQ(strict, 0u);
            EXPECT_EQ(wide, c.lenient);
        }
    }
}

TEST(WindowsWideTextTest, Utf16ToUtf8StrictRefusesALoneSurrogate) {
    std::string utf8;
    ASSERT_EQ(Utf16ToUtf8(L"\u00E9\xD83D\xDE00", true, &utf8), 0u);
    EXPECT_EQ(utf8, "\xC3\xA9\xF0\x9F\x98\x80");

    // 0xD800 is the first half of a pair, but a plain z follows instead of the second half.
    const std::wstring lone = L"a\xD800z";
    EXPECT_EQ(Utf16ToUtf8(lone, true, &utf8), static_cast<uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
    // The string held the result of the conversion above, so a refusal must clear it.
    EXPECT_TRUE(utf8.empty());
    ASSERT_EQ(Utf16ToUtf8(lone, false, &utf8), 0u);
    EXPECT_EQ(utf8, "a\xEF\xBF\xBDz");
}

TEST(WindowsWideTextTest, SystemPathTurnsSlashesAndRefusesWhatNamesNoFile) {
    std::wstring path;
    ASSERT_EQ(SystemPath("dir/sub dir/Caf\xC3\xA9.vrac", &path), 0u);
    EXPECT_EQ(path, L"dir\\sub dir\\Caf\u00E9.vrac");

    // The explicit length keeps the zero inside the string. Windows calls stop at a zero, so such
    // a path would otherwise name the file "a".
    EXPECT_EQ(SystemPath(std::string("a\0b", 3), &path), static_cast<uint32_t>(ERROR_INVALID_NAME));
    EXPECT_EQ(SystemPath("", &path), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
    // The conversion is strict here: a replaced byte could make the path name a different file.
    EXPECT_EQ(SystemPath("bad\xC3(", &path), static_cast<uint32_t>(ERROR_NO_UNICODE_TRANSLATION));

    // A path that already has the long form is the caller's exact choice: slashes stay.
    ASSERT_EQ(SystemPath("\\\\?\\C:\\a/b", &path), 0u);
    EXPECT_EQ(path, L"\\\\?\\C:\\a/b");
}

TEST(WindowsWideTextTest, ALongPathGetsTheLongFormAndStaysAbsolute) {
    std::string longName = "C:/pack";
    // Ten names of 11 characters and twenty of 12 add 350 to the 7 of the prefix. With the file
    // name the path has 370 characters, well over the 260 of MAX_PATH.
    for (int i = 0; i < 30; ++i) longName += "/directory" + std::to_string(i);
    longName += "/Content.vrac";
    ASSERT_GT(longName.size(), static_cast<size_t>(MAX_PATH));
    std::wstring path;
    ASSERT_EQ(SystemPath(longName, &path), 0u);
    ASSERT_TRUE(path.starts_with(L"\\\\?\\C:\\pack\\directory0\\"));
    EXPECT_TRUE(path.ends_with(L"\\directory29\\Content.vrac"));
    // Windows does not turn slashes into separators in a path of the long form, so none may
    // remain.
    EXPECT_EQ(path.find(L'/'), std::wstring::npos);

    std::string share = "//server/share";
    for (int i = 0; i < 30; ++i) share += "/directory" + std::to_string(i);
    ASSERT_EQ(SystemPath(share, &path), 0u);
    // For a network share, UNC and one backslash take the place of the two leading slashes.
    EXPECT_TRUE(path.starts_with(L"\\\\?\\UNC\\server\\share\\directory0")) << path.size();
}

}  // namespace
