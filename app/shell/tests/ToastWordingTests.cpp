/*
 * Checks how a toast's title, subtitle and copied note, with the flags for a recording and for
 * leaving out the hint, turn into the words on the card. Named rows run through one parameterised
 * test that compares the whole result at once, so a single wrong field fails the row. The last
 * test checks that comparison itself: a missing hint must differ from a present one, or the rows
 * that expect none would prove little.
 */
#include "quillora/shell/ToastWording.h"

#include <gtest/gtest.h>

using quillora::shell::ToastWording;
using Words = ToastWording::Words;
using std::nullopt;

struct WordingCase {
    const char* name;
    std::optional<std::string> title, subtitle, copied;
    bool recording, withoutHint;
    Words expected;
};

// A failing row names itself in the log.
void PrintTo(const WordingCase& c, std::ostream* os) { *os << c.name; }

class WordingTable : public ::testing::TestWithParam<WordingCase> {};

TEST_P(WordingTable, Words) {
    const auto& c = GetParam();
    EXPECT_EQ(ToastWording::words(c.title, c.subtitle, c.copied, c.recording, c.withoutHint), c.expected) << c.name;
}

// Titles match by exact text and by kind: "Screenshot saved" with "Copied to clipboard" becomes
// "Copied" for a screenshot but stays as given on a recording, and one trailing space is enough to
// keep a subtitle. Row names contain spaces, which test names may not, so no name generator is
// passed here.
INSTANTIATE_TEST_SUITE_P(
    Rows, WordingTable,
    ::testing::Values(
        WordingCase{"saved and copied", "Screenshot saved", "Copied to clipboard", nullopt, false, false,
                    {"Copied", "", true, "Click to mark up"}},
        WordingCase{"no title no subtitle with notes", nullopt, nullopt, "Stopped at the size limit", false, false,
                    {"Copied", "Stopped at the size limit", true, "Click to mark up"}},
        WordingCase{"download keeps its words", "Downloaded", "Click to reveal in file manager", nullopt, false, false,
                    {"Downloaded", "Click to reveal in file manager", false, "Click to mark up"}},
        WordingCase{"recording copied for AI", "Copied for AI", nullopt, nullopt, true, false, {"Copied", "", true, "Click to watch"}},
        WordingCase{"title outside the set", "Saved", nullopt, nullopt, false, true, {"Saved", "", false, nullopt}},
        WordingCase{"trailing space is not the copied subtitle", "Captured", "Copied to clipboard ", nullopt, false, false,
                    {"Captured", "Copied to clipboard ", false, "Click to mark up"}},
        WordingCase{"recording without title", nullopt, "x", nullopt, true, false, {"Captured", "x", false, "Click to watch"}},
        WordingCase{"screenshot title on a recording", "Screenshot saved", "Copied to clipboard", nullopt, true, false,
                    {"Screenshot saved", "Copied to clipboard", false, "Click to watch"}},
        WordingCase{"recording title ignores its subtitle", "Recording saved", "anything", "c", true, true,
                    {"Copied", "c", true, nullopt}}));

TEST(ToastWordingWords, AbsentAndPresentHintsDiffer) {
    EXPECT_NE((Words{"a", "", false, nullopt}), (Words{"a", "", false, std::string("h")}));
    EXPECT_EQ((Words{"a", "", false, nullopt}), (Words{"a", "", false, nullopt}));
}
