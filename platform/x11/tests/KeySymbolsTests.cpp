#include "quillora/platform/x11/KeySymbols.h"

#include <gtest/gtest.h>

using namespace quillora::platform::x11;

struct KeyCase {
    const char* name;
    std::uint32_t keysym;
    const char* shown;
};

// A failing row names itself in the log.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyNames : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyNames, RoundTrip) {
    auto c = GetParam();
    auto sym = keysymForName(c.name);
    ASSERT_TRUE(sym);
    EXPECT_EQ(*sym, c.keysym);
    EXPECT_EQ(nameForKeysym(*sym), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyNames,
                         ::testing::Values(KeyCase{"1", 0x31, "1"}, KeyCase{"0", 0x30, "0"}, KeyCase{"D", 0x64, "D"},
                                           KeyCase{"d", 0x64, "D"}, KeyCase{"F5", 0xffc2, "F5"},
                                           KeyCase{"Space", 0x20, "Space"}, KeyCase{"Return", 0xff0d, "Return"}));

TEST(KeyNames, UnknownNamesHaveNoSymbol) {
    EXPECT_FALSE(keysymForName("").has_value());
    EXPECT_FALSE(keysymForName("F0").has_value());
    EXPECT_FALSE(keysymForName("Hyper").has_value());
    EXPECT_EQ(nameForKeysym(0x12345), "");
}
