#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace tessera {
namespace {

// Restores UTF-8 after a test that selects a legacy code page.
struct CodePageGuard {
    // The destructor also runs when the ASSERT_TRUE in the legacy test returns early, so the
    // process-wide ANSI setting is restored on every exit path.
    ~CodePageGuard() { SetAnsiCodePage(""); }
};

// Each case is checked in both directions, so a conversion that is correct one way but loses data
// the other way still fails.
TEST(CodePage, Utf8AndUtf16RoundTrip) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"OK (&O)", u"OK (&O)"},
        {"\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87", u"\u7B80\u4F53\u4E2D\u6587"},  // 简体中文
        {"\xC3\xA9\xD7\x90", u"\u00E9\u05D0"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // outside the BMP: a surrogate pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
        // The wide round trip is compared through UTF-8 only, so the check does not depend on the
        // width of wchar_t.
        EXPECT_EQ(WideToUtf8(Utf8ToWide(c.utf8)), c.utf8);
    }
}

TEST(CodePage, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Every byte that cannot start or finish a valid sequence gets its own U+FFFD; for example, a
    // three-byte lead followed by one continuation and then the end of input gives two.
    const Case cases[] = {
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},          // overlong NUL
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xE4\xBD", u"\uFFFD\uFFFD"},          // cut at the end
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    // A lone high surrogate in UTF-16 becomes the UTF-8 form of the replacement character, and its
    // neighbours are kept.
    EXPECT_EQ(Utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");  // lone surrogate
}

TEST(CodePage, Utf8IsTheDefaultAndPassesBytesThrough) {
    // With UTF-8 as the ANSI code page, the ANSI conversions are identities on UTF-8 bytes, and
    // the wide-to-ANSI conversions match the wide-to-UTF-8 ones.
    EXPECT_TRUE(AnsiCodePageIsUtf8());
    EXPECT_EQ(AnsiCodePage(), "UTF-8");
    const std::string text = "\xE5\xAF\x86\xE7\xA0\x81 pw";
    EXPECT_EQ(Utf8ToAnsi(text), text);
    EXPECT_EQ(AnsiToUtf8(text), text);
    EXPECT_EQ(WideToAnsi(L"\x5BC6\x7801 pw"), text);
    EXPECT_EQ(AnsiToWide(text), L"\x5BC6\x7801 pw");
}

TEST(CodePage, LegacyCodePageThroughIconv) {
    // This is declared before any ASSERT so that it outlives an early return.
    CodePageGuard guard;
    // An unknown charset name is refused and leaves the setting on UTF-8.
    EXPECT_FALSE(SetAnsiCodePage("NO-SUCH-CHARSET"));
    EXPECT_TRUE(AnsiCodePageIsUtf8());
    ASSERT_TRUE(SetAnsiCodePage("GBK"));
    EXPECT_EQ(AnsiCodePage(), "GBK");
    struct Case {
        std::wstring wide;
        std::string gbk;
    };
    const Case cases[] = {
        {L"\x5F15\x5BFC\x76D8", "\xD2\xFD\xB5\xBC\xC5\xCC"},  // 引导盘
        {L"ab12", "ab12"},
        {L"x\x1F600y", "x?y"},  // not in GBK
    };
    for (const Case& c : cases) EXPECT_EQ(WideToAnsi(c.wide), c.gbk);
    EXPECT_EQ(AnsiToWide("\xD2\xFD\xB5\xBC\xC5\xCC"), L"\x5F15\x5BFC\x76D8");
    EXPECT_EQ(AnsiToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");  // 0xFF is no GBK lead byte
    // Selecting UTF-8 by this spelling is accepted and brings back the UTF-8 state.
    EXPECT_TRUE(SetAnsiCodePage("utf8"));
    EXPECT_TRUE(AnsiCodePageIsUtf8());
}

}  // namespace
}  // namespace tessera
