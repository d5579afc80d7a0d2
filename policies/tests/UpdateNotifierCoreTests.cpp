/*
 * Checks the rules around app updates: when to look for, install and announce one, how versions
 * compare, and what text is shown afterwards. The policies depend only on the idle times, dates
 * and flags passed in, so a table can probe their limits from both sides. Later tests take release
 * notes through parsing, version filtering and the short subtitle, and read bold phrases out of
 * HTML for a summary. Only the update state and the toasted version keep anything between calls.
 */
#include "quillora/policies/UpdateNotifierCore.h"

#include <gtest/gtest.h>

using namespace quillora::policies;
using std::chrono::duration_cast;
using Seconds = std::chrono::duration<double>;

namespace {

Date at(double seconds) {
    // The offset keeps test times well away from the clock's epoch. It cancels out between two
    // such dates, so at(14400) is four hours after at(0).
    return Date{} + duration_cast<std::chrono::system_clock::duration>(Seconds(seconds + 1.0e9));
}

// The policy has already been called when the table is built. The test body only compares two
// bools, so the case name is what identifies a broken rule.
struct BoolCase {
    const char* name;
    bool actual;
    bool expected;
};
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.name; }

class Boundaries : public ::testing::TestWithParam<BoolCase> {};
TEST_P(Boundaries, Hold) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// The limits differ in which side they include: 600 s idle is enough to install and 14400 s is
// due, but 3.0 s idle no longer counts as returned and 300 s is too long to announce. A locked
// screen waives the idle wait for an install, yet being busy blocks it even then.
INSTANTIATE_TEST_SUITE_P(
    Policies, Boundaries,
    ::testing::Values(
        BoolCase{"quietIdle600", QuietInstallPolicy::shouldInstall(600.0, false, false), true},
        BoolCase{"quietIdle599_9", QuietInstallPolicy::shouldInstall(599.9, false, false), false},
        BoolCase{"quietLockedIdle0", QuietInstallPolicy::shouldInstall(0, true, false), true},
        BoolCase{"quietBusyLocked", QuietInstallPolicy::shouldInstall(10000, true, true), false},
        BoolCase{"checkNoLast", UpdateCheckPolicy::isDue(std::nullopt, at(0), 1e12), true},
        BoolCase{"check14400", UpdateCheckPolicy::isDue(at(0), at(14400), UpdateCheckPolicy::eventInterval), true},
        BoolCase{"check14399", UpdateCheckPolicy::isDue(at(0), at(14399), UpdateCheckPolicy::eventInterval), false},
        BoolCase{"readyExactly3Days", ReadyUpdatePolicy::isOverdue(at(0), at(259200)), true},
        BoolCase{"readyJustUnder", ReadyUpdatePolicy::isOverdue(at(0), at(259199)), false},
        BoolCase{"returned2_9", ReturnPolicy::hasReturned(2.9, false, false), true},
        BoolCase{"returned3_0", ReturnPolicy::hasReturned(3.0, false, false), false},
        BoolCase{"returnedLocked", ReturnPolicy::hasReturned(0, true, false), false},
        BoolCase{"returnedBusy", ReturnPolicy::hasReturned(0, false, true), false},
        BoolCase{"installTranslocated", InstallLocation::canInstall("/private/var/folders/x/AppTranslocation/Q.app", false), false},
        BoolCase{"installReadOnly", InstallLocation::canInstall("/Volumes/Quillora/Q.app", true), false},
        BoolCase{"installWritable", InstallLocation::canInstall("/opt/quillora", false), true},
        BoolCase{"installCaseSensitive", InstallLocation::canInstall("/x/apptranslocation/Q", false), true},
        BoolCase{"announceSameVersion", UpdateAnnouncementPolicy::shouldAnnounce("1.2", "1.2", false, 0, 300), false},
        BoolCase{"announceIdle299", UpdateAnnouncementPolicy::shouldAnnounce("1.3", "1.2", false, 299, 300), true},
        BoolCase{"announceIdle300", UpdateAnnouncementPolicy::shouldAnnounce("1.3", "1.2", false, 300, 300), false},
        BoolCase{"announceSuppressed", UpdateAnnouncementPolicy::shouldAnnounce("1.3", std::nullopt, true, 0, 300), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    const char* a;
    const char* b;
    int order;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Versions : public ::testing::TestWithParam<VersionCase> {};
TEST_P(Versions, CompareAsNumbers) {
    EXPECT_EQ(compareVersions(GetParam().a, GetParam().b), GetParam().order);
    EXPECT_EQ(compareVersions(GetParam().b, GetParam().a), -GetParam().order);
}

// Both second parts in hugeNumbers are too large for a 64-bit integer, so converting them to one
// would overflow. As numbers, 10 is above 9 and 02 equals 2.
INSTANTIATE_TEST_SUITE_P(Table, Versions,
                         ::testing::Values(VersionCase{"tenAfterNine", "1.10", "1.9", 1},
                                           VersionCase{"equal", "1.4.2", "1.4.2", 0},
                                           VersionCase{"longerIsNewer", "1.4.2", "1.4", 1},
                                           VersionCase{"leadingZeros", "1.02", "1.2", 0},
                                           VersionCase{"hugeNumbers", "1.99999999999999999999", "1.100000000000000000000", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(State, VisibleUpdateAndChangeNotifications) {
    UpdateState s;
    int changes = 0;
    s.onChange = [&] { ++changes; };
    s.setReadyUpdate(PendingUpdate{"1.2", std::nullopt});
    EXPECT_FALSE(s.visibleUpdate());
    s.setReadyIsOverdue(true);
    EXPECT_EQ(s.visibleUpdate()->version, "1.2");
    // A pending update takes precedence over an overdue ready one, so 1.3 replaces 1.2.
    s.setPendingUpdate(PendingUpdate{"1.3", "Faster"});
    EXPECT_EQ(s.visibleUpdate()->version, "1.3");
    // Setting a value equal to the present one must not call onChange, so the count has to stand
    // still from here.
    const int before = changes;
    s.setPendingUpdate(PendingUpdate{"1.3", "Faster"});
    s.setReadyIsOverdue(true);
    EXPECT_EQ(changes, before);
}

TEST(ToastedVersion, ReadsOnlyText) {
    MemoryKeyValueStore store;
    ToastedVersionStore t(store, "UpdateNotifier.lastToastedVersion");
    EXPECT_FALSE(t.lastToastedVersion());
    store.setRaw("UpdateNotifier.lastToastedVersion", true);
    EXPECT_FALSE(t.lastToastedVersion());
    t.setLastToastedVersion("2.0");
    EXPECT_EQ(t.lastToastedVersion(), "2.0");
}

TEST(Notes, ParseKeepsNumberedSectionsAndLabels) {
    // Notes before the first heading have no version to belong to and are dropped. Unreleased goes
    // because it is no number, and 1.3 because a paragraph gives it no notes. The heading 1.1
    // (old) is cut to 1.1. Bold text becomes a label only when it is closed, so the open one stays
    // in the note, asterisks included.
    const auto notes = ReleaseNotes::parse("- before any heading\n## 1.2.0\n- **Faster** capture\n- Fixed a crash\n"
                                           "## Unreleased\n- Something\n## 1.3\nA paragraph only\r\n"
                                           "## 1.1 (old)\n- **Bold without end\n- **Label**   text  \n");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].version, "1.2.0");
    EXPECT_EQ(notes[0].notes, (std::vector<ReleaseNote>{{"Faster", "capture"}, {std::nullopt, "Fixed a crash"}}));
    EXPECT_EQ(notes[1].version, "1.1");
    EXPECT_EQ(notes[1].notes, (std::vector<ReleaseNote>{{std::nullopt, "**Bold without end"}, {"Label", "text"}}));
}

TEST(Notes, NewerThanFiltersByRunningAndEarlierVersion) {
    const std::vector<VersionNotes> all = {{"1.10", {{std::nullopt, "a"}}}, {"1.9", {{std::nullopt, "b"}}}, {"1.8", {{std::nullopt, "c"}}}};
    // The running version is the upper bound, so 1.10, being numerically above 1.9, is left out.
    auto shown = ReleaseNotes::notesNewerThan(all, std::nullopt, "1.9", 3);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].version, "1.9");
    EXPECT_EQ(shown[1].version, "1.8");
    // With an earlier version given, the range runs from above 1.8 up to and including 1.9. The 0
    // does not cut it, whereas without an earlier version the same 0 gives an empty list.
    shown = ReleaseNotes::notesNewerThan(all, std::string("1.8"), "1.9", 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].version, "1.9");
    EXPECT_TRUE(ReleaseNotes::notesNewerThan(all, std::nullopt, "1.9", 0).empty());
}

TEST(Notes, SubtitleSummaryAndLaunchRule) {
    // At most two labels are joined, each without its closing full stop or comma. A second label
    // starts in lower case, as in "better laser" below, but PDF keeps its capitals.
    EXPECT_EQ(UpdatedNotice::subtitle({{"Scrolling capture.", "x"}, {"PDF export,", "y"}, {"Third", "z"}}, 2),
              "Scrolling capture, PDF export");
    EXPECT_EQ(UpdatedNotice::subtitle({{"Faster saves", ""}, {"Better laser", ""}}, 2), "Faster saves, better laser");
    EXPECT_FALSE(UpdatedNotice::subtitle({{std::nullopt, "plain"}}, 2));
    EXPECT_EQ(UpdatedNotice::summary(std::string("<p><strong>New &amp; <em>faster</em> stitching</strong></p>"), 2),
              "New & faster stitching");
    EXPECT_EQ(UpdatedNotice::summary(std::string("<strong>One\nline</strong> and <strong>Two</strong>"), 2), "One\nline, two");
    EXPECT_FALSE(UpdatedNotice::summary(std::string("<p>no bold</p>"), 2));
    EXPECT_FALSE(UpdatedNotice::summary(std::nullopt, 2));
    // The notice needs an earlier version to compare with: a missing one gives no notice, and
    // neither does an equal one.
    EXPECT_TRUE(UpdatedNotice::isDue(std::string("1.9"), "1.10"));
    EXPECT_FALSE(UpdatedNotice::isDue(std::string("1.10"), "1.10"));
    EXPECT_FALSE(UpdatedNotice::isDue(std::nullopt, "1.10"));
}

TEST(Notes, SummaryReadsNotesOfAnyLengthAndKeepsStrayAngleBrackets) {
    // A long note in bold: a backtracking matcher recursed once per character and ran out of stack.
    const std::string longPhrase(4'000'000, 'a');
    EXPECT_EQ(UpdatedNotice::summary("<p><strong>" + longPhrase + "</strong></p>", 2), longPhrase);
    // Without a closing tag there is no phrase, however long the text that follows.
    const std::string unclosed = "<strong>" + std::string(4'000'000, 'b');
    EXPECT_FALSE(UpdatedNotice::summary(unclosed, 2));
    // A bracket that belongs to no tag is text: the one between x and y stays, while the tags
    // around z go.
    EXPECT_EQ(UpdatedNotice::summary(std::string("<strong>x > y <i>z</i></strong>"), 2), "x > y z");
    EXPECT_EQ(UpdatedNotice::summary(std::string("<strong>1 < 2</strong>"), 2), "1 < 2");
    EXPECT_EQ(UpdatedNotice::summary(std::string("<strong>One</strong><strong>Two</strong><strong>Three</strong>"), 2),
              "One, two");
}

} // namespace
