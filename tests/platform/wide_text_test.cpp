// Windows only: the runtime's UTF-8 paths as the system's wide calls take
// them, at any length.
#if defined(_WIN32)
#  include "platform/wide_text.h"

#  include <gtest/gtest.h>

#  include <string>

namespace pbxrt {
namespace {

// Checks the conversions between UTF-8 and UTF-16 and the rewriting of long paths. Text has to
// survive the way there and back, and malformed input, such as a byte from another code page or
// half a surrogate pair, makes a conversion return false. LongPathForm gets paths on both sides of
// the old limit.
TEST(WideText, Utf8AndUtf16BothWays) {
    std::wstring wide;
    ASSERT_TRUE(WideFromUtf8("C:\\kućni čšž 電話", wide));
    EXPECT_EQ(wide, L"C:\\ku\u0107ni \u010d\u0161\u017e \u96fb\u8a71");
    std::string text;
    ASSERT_TRUE(Utf8FromWide(wide, text));
    EXPECT_EQ(text, "C:\\kućni čšž 電話");
    EXPECT_FALSE(WideFromUtf8("\x9a", wide)) << "Windows-1250 bytes are no UTF-8";
    EXPECT_FALSE(Utf8FromWide(std::wstring(1, static_cast<wchar_t>(0xD800)), text)) << "a lone surrogate";
}

TEST(WideText, LongPathsTakeTheLongForm) {
    const std::wstring directory(300, L'd');
    struct Case {
        const char* name;
        std::wstring path;
        std::wstring expected;
    };
    // For a UNC path the prefix takes the place of the two leading backslashes; a path with
    // neither drive nor server comes back unchanged.
    const Case cases[] = {
        {"short drive path", L"C:\\pbx\\20250310-comm.trace", L"C:\\pbx\\20250310-comm.trace"},
        {"long drive path", L"C:\\" + directory, L"\\\\?\\C:\\" + directory},
        {"long UNC path", L"\\\\server\\share\\" + directory, L"\\\\?\\UNC\\server\\share\\" + directory},
        {"already in the long form", L"\\\\?\\C:\\" + directory, L"\\\\?\\C:\\" + directory},
        {"long relative path, left to the system", L"\\" + directory, L"\\" + directory},
    };
    for (const Case& c : cases) EXPECT_EQ(LongPathForm(c.path), c.expected) << c.name;
}

}  // namespace
}  // namespace pbxrt
#endif
