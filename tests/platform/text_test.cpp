/*
 * Checks conversion between UTF-8 and UTF-16 both ways, including malformed input, which is
 * replaced rather than rejected.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

using namespace platform;

TEST(Text, RoundTripsAcrossPlanes) {
    const std::string samples[] = {"", "Living Room", "K\xC3\xBC" "che", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5 music"};
    for (const auto& s : samples) {
        EXPECT_EQ(Narrow(Widen(s)), s);
    }
    // U+1F3B5 lies above U+FFFF, so it takes a surrogate pair.
    EXPECT_EQ(Widen("\xF0\x9F\x8E\xB5").size(), 2u);
}

TEST(Text, InvalidInputBecomesReplacementCharacter) {
    EXPECT_EQ(Widen("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(Widen("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form
    EXPECT_EQ(Widen("\xE2\x82"), u"\uFFFD\uFFFD");  // cut short
    EXPECT_EQ(Narrow(u"\xD800x"), "\xEF\xBF\xBDx");
}
