/*
 * Checks shortcut text in both directions: each row is parsed, its key and modifier bits are
 * compared, and the result is turned back into text.
 */
#include "quillora/platform/Shortcut.h"

#include <gtest/gtest.h>

using quillora::platform::Shortcut;

struct ParseCase {
    const char* text;
    bool valid;
    std::uint32_t keysym;
    std::uint32_t modifiers;
    const char* shown;
};

// A failing row names itself in the log.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ShortcutText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ShortcutText, ParsesAndShows) {
    auto c = GetParam();
    auto s = Shortcut::parse(c.text);
    ASSERT_EQ(s.has_value(), c.valid) << c.text;
    // Rows expected to fail end here, so their zero and empty columns are never compared.
    if (!s) return;
    EXPECT_EQ(s->keysym, c.keysym);
    EXPECT_EQ(s->modifiers, c.modifiers);
    EXPECT_EQ(s->displayText(), c.shown);
}

// Modifiers combine as bits, so typing order is lost: "Super+Shift+D" gives the same 0x120000 as
// "Shift+Super+1". The letter is stored as its lower-case keysym, 0x64, yet shown as "D".
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutText,
    ::testing::Values(ParseCase{"Shift+Super+1", true, 0x31, 0x120000, "Shift+Super+1"},
                      // Modifiers always show in the order Ctrl, Alt, Shift, Super.
                      ParseCase{"Super+Shift+D", true, 0x64, 0x120000, "Shift+Super+D"},
                      ParseCase{"Ctrl+Alt+F5", true, 0xffc2, 0xC0000, "Ctrl+Alt+F5"},
                      ParseCase{"7", true, 0x37, 0, "7"}, ParseCase{"", false, 0, 0, ""},
                      ParseCase{"Shift+", false, 0, 0, ""}, ParseCase{"Hyper+1", false, 0, 0, ""},
                      ParseCase{"Shift+Super+Banana", false, 0, 0, ""}));
