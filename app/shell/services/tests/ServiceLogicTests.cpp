// The bits of neighbour logic that are already real: session freshness, the welcome card's
// states, the check-in header, release-note selection, the privacy stores, the brand font's
// fallback and the private folder and image-size helpers.
#include "shell/services/Neighbours.h"
#include "TestSettings.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <sys/stat.h>

namespace quillora::shell {
namespace {

using namespace std::chrono_literals;
using servicetest::TestSettings;
using Clock = std::chrono::system_clock;

TEST(PairingManager, ConnectedDeviceNameOnlyWhileTheSessionIsFresh) {
    const Clock::time_point now = Clock::time_point(1'700'000'000s);
    struct Case {
        const char* name;
        std::optional<Clock::duration> age;  // none: no session
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"no session", std::nullopt, std::nullopt},
        {"just seen", 0s, QString("Studio iPad")},
        {"seen 299 s ago", 299s, QString("Studio iPad")},
        {"seen 300 s ago", 300s, std::nullopt},
        {"seen an hour ago", 3600s, std::nullopt},
        {"stamped in the future", -5s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ipad::PairingManager::ActiveSession> session;
        if (c.age) session = ipad::PairingManager::ActiveSession{"secret-token", "device-1", "Studio iPad", now - *c.age};
        EXPECT_EQ(ipad::PairingManager::connectedDeviceName(session, now), c.expected);
    }
}

TEST(WelcomeCoordinator, MovesThroughItsStates) {
    using State = onboarding::WelcomeCoordinator::State;
    enum class Step { presentIfNeededAllowed, presentIfNeededRefused, present, dismissWithPopover };
    struct Case {
        const char* name;
        bool completedBefore;
        std::vector<Step> steps;
        State expectedState;
        int expectedPresents;
        int expectedPopovers;
        bool expectedCompleted;
    };
    const Case cases[] = {
        {"fresh", false, {}, State::notShown, 0, 0, false},
        {"allowed shows once", false, {Step::presentIfNeededAllowed, Step::presentIfNeededAllowed}, State::visible, 1, 0,
         false},
        {"not allowed", false, {Step::presentIfNeededRefused}, State::notShown, 0, 0, false},
        {"completed earlier", true, {Step::presentIfNeededAllowed}, State::notShown, 0, 0, true},
        {"present ignores completion", true, {Step::present}, State::visible, 1, 0, true},
        {"dismiss before shown", false, {Step::dismissWithPopover}, State::notShown, 0, 0, false},
        {"dismiss to popover", false, {Step::presentIfNeededAllowed, Step::dismissWithPopover},
         State::dismissedWithPopover, 1, 1, true},
        {"no second dismiss", false, {Step::present, Step::dismissWithPopover, Step::dismissWithPopover},
         State::dismissedWithPopover, 1, 1, true},
        {"shown again after dismissal", false,
         {Step::present, Step::dismissWithPopover, Step::presentIfNeededAllowed, Step::present}, State::visible, 2, 1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSettings settings;
        if (c.completedBefore) settings->setValue("hasCompletedWelcome", true);
        int presents = 0, captures = 0, popovers = 0;
        onboarding::WelcomeCoordinator welcome(
            *settings, [&] { ++presents; }, [&] { ++captures; }, [&] { ++popovers; });
        for (Step step : c.steps) {
            switch (step) {
            case Step::presentIfNeededAllowed: welcome.presentIfNeeded(true); break;
            case Step::presentIfNeededRefused: welcome.presentIfNeeded(false); break;
            case Step::present: welcome.present(); break;
            case Step::dismissWithPopover: welcome.dismissWithPopover(); break;
            }
        }
        EXPECT_EQ(welcome.state(), c.expectedState);
        EXPECT_EQ(presents, c.expectedPresents);
        EXPECT_EQ(popovers, c.expectedPopovers);
        EXPECT_EQ(captures, 0);
        EXPECT_EQ(settings->boolValue("hasCompletedWelcome"), c.expectedCompleted);
    }
}

TEST(CheckInHeaders, SetClearOrOptOutTheInstallHeader) {
    using updates::CheckInHeaders;
    using updates::HeaderDictionary;
    const HeaderDictionary base{{"Accept", "application/rss+xml"}};
    HeaderDictionary stale = base;
    stale.insert("x-quillora-install", "old-id");

    struct Case {
        const char* name;
        HeaderDictionary result;
        HeaderDictionary expected;
    };
    const Case cases[] = {
        {"with id, lower-cased", CheckInHeaders::withInstallID(base, "8F14E45F-CEEA-467F"),
         {{"Accept", "application/rss+xml"}, {"X-Quillora-Install", "8f14e45f-ceea-467f"}}},
        {"with id replaces any spelling", CheckInHeaders::withInstallID(stale, "ABC"),
         {{"Accept", "application/rss+xml"}, {"X-Quillora-Install", "abc"}}},
        {"without id", CheckInHeaders::withoutInstallID(stale), base},
        {"without id, nothing to remove", CheckInHeaders::withoutInstallID(base), base},
        {"opted out", CheckInHeaders::optedOut(stale),
         {{"Accept", "application/rss+xml"}, {"X-Quillora-Install", "opted-out"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
}

TEST(ReleaseNotes, NotesNewerThan) {
    using updates::ReleaseNotes;
    using updates::ReleaseNotesEntry;
    const std::vector<ReleaseNotesEntry> notes{
        {"1.6", {"not out yet"}}, {"1.5.0", {"e"}}, {"1.4.2", {"d"}}, {"1.4", {"c"}}, {"1.3", {"b"}}, {"1.2", {"a"}},
    };
    auto versions = [](const std::vector<ReleaseNotesEntry>& entries) {
        QStringList list;
        for (const auto& e : entries) list << e.version;
        return list;
    };
    struct Case {
        const char* name;
        std::optional<QString> since;
        QString running;
        int limit;
        QStringList expected;
    };
    const Case cases[] = {
        {"first launch: newest released, limited", std::nullopt, "1.5.0", 3, {"1.5.0", "1.4.2", "1.4"}},
        {"since a version: all newer, no limit", QString("1.2"), "1.5.0", 3, {"1.5.0", "1.4.2", "1.4", "1.3"}},
        {"a longer version is the newer one", std::nullopt, "1.5", 3, {"1.4.2", "1.4", "1.3"}},
        {"since the running version: nothing", QString("1.5"), "1.5", 3, {}},
        {"since a longer version", QString("1.4.0"), "1.4.2", 3, {"1.4.2"}},
        {"limit larger than the notes", std::nullopt, "1.3", 10, {"1.3", "1.2"}},
        {"limit zero", std::nullopt, "1.5", 0, {}},
        {"numbers compare as numbers", QString("1.4.2"), "1.10", 3, {"1.6", "1.5.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(versions(ReleaseNotes::notesNewerThan(c.since, c.running, notes, c.limit)), c.expected);
    }
}

TEST(PrivacyStores, CheckInIsOnUntilTurnedOffAndAValueThatIsNoBooleanCountsAsOn) {
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        bool expected;
    };
    const Case cases[] = {
        {"never set", std::nullopt, true},
        {"turned off", QVariant(false), false},
        {"turned on", QVariant(true), true},
        {"not a Boolean", QVariant(QString("maybe")), true},
        {"the word no", QVariant(QString("no")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSettings settings;
        if (c.stored) settings->setValue("com.quillora.privacy.checkInEnabled", *c.stored);
        EXPECT_EQ(updates::UserDefaultsCheckInEnabledStore(*settings).isEnabled(), c.expected);
    }
}

TEST(PrivacyStores, InstallIDIsMadeOnceAndKept) {
    TestSettings settings;
    const QString first = updates::UserDefaultsInstallIDStore(*settings).installID();
    EXPECT_FALSE(QUuid::fromString(first).isNull());
    EXPECT_EQ(updates::UserDefaultsInstallIDStore(*settings).installID(), first);
    EXPECT_EQ(settings->stringValue("com.quillora.privacy.installID"), first);
    EXPECT_EQ(first, first.toUpper()) << "kept as upper-case text";

    // A damaged identifier is replaced rather than sent.
    settings->setValue("com.quillora.privacy.installID", "not-a-uuid");
    const QString replaced = updates::UserDefaultsInstallIDStore(*settings).installID();
    EXPECT_FALSE(QUuid::fromString(replaced).isNull());
    EXPECT_NE(replaced, first);
}

TEST(BrandFont, BrandTypefaceWithAxesElseSystemFontByWeight) {
    struct Case {
        double size, weight, width;
        bool available;
        int expectedWeight;
        int expectedStretch;  // 0: not checked
    };
    const Case cases[] = {
        {14.5, 650, 100, true, 650, 100},
        {19, 800, 94, true, 800, 94},
        {12.5, 400, 100, true, 400, 100},
        {19, 800, 94, false, QFont::ExtraBold, 0},
        {13.5, 700, 100, false, QFont::ExtraBold, 0},
        {13.5, 650, 100, false, QFont::Normal, 0},
        {13, 400, 100, false, QFont::Normal, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << "/" << c.weight << "/" << c.width << " available=" << c.available);
        const QFont font = onboarding::brandFont(c.size, c.weight, c.width, c.available);
        // Sizes are device-independent pixels, like every size on the brand screens.
        EXPECT_EQ(font.pixelSize(), std::lround(c.size));
        EXPECT_EQ(static_cast<int>(font.weight()), c.expectedWeight);
        EXPECT_EQ(font.families().contains(QString::fromLatin1(onboarding::brandTypefaceName)), c.available);
        if (c.expectedStretch) {
            EXPECT_EQ(font.stretch(), c.expectedStretch);
        }
    }
}

TEST(LaserTrigger, RawValuesRoundTrip) {
    using recording::LaserTrigger;
    const std::pair<LaserTrigger, const char*> cases[] = {
        {LaserTrigger::fn, "fn"}, {LaserTrigger::leftControl, "leftControl"}, {LaserTrigger::off, "off"}};
    for (const auto& [trigger, raw] : cases) {
        EXPECT_EQ(recording::laserTriggerRawValue(trigger), raw);
        EXPECT_EQ(recording::laserTriggerFromRawValue(raw), trigger);
    }
    EXPECT_EQ(recording::laserTriggerFromRawValue("Fn"), std::nullopt);
}

TEST(PrivateFiles, CreatePrivateDirectoryIsOwnerOnlyAndNeverThrows) {
    TestSettings scratch;
    const auto folder = scratch.folder() / "pairing" / "keys";
    ipad::createPrivateDirectory(folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Under a plain file the folder cannot be made; the failure is swallowed.
    const auto blocker = scratch.folder() / "file";
    platform::writeFileAtomically(blocker, std::string_view("x"));
    EXPECT_NO_THROW(ipad::createPrivateDirectory(blocker / "inside"));
    EXPECT_FALSE(std::filesystem::exists(blocker / "inside"));
}

TEST(ImagePixelSize, ReadsTheHeaderOrAnswersNone) {
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage(640, 1200, QImage::Format_RGB32).save(&buffer, "png");
    }
    EXPECT_EQ(ipad::imagePixelSize(png), QSize(640, 1200));
    EXPECT_EQ(ipad::imagePixelSize(QByteArray("definitely not an image")), std::nullopt);
    EXPECT_EQ(ipad::imagePixelSize(QByteArray()), std::nullopt);
}

TEST(ChangeSignal, AHandleThatOutlivesItsSignalIsHarmless) {
    std::optional<services::ChangeSignal::Connection> connection;
    {
        auto state = std::make_unique<ipad::ConnectionState>();
        int calls = 0;
        connection = state->changed.connect([&] { ++calls; });
        state->setIPadConnected(true);
        state->setIPadConnected(true);  // unchanged: no notice
        state->setConnectedIPadName(QString("Studio iPad"));
        EXPECT_EQ(calls, 2);
    }
    connection.reset();  // disconnects from a signal that no longer exists
}

TEST(FixedValues, StageCoverAndBrandColours) {
    EXPECT_EQ(scrolling::stageCoverColorInit().rgb() & 0xFFFFFF, 0u);
    EXPECT_NEAR(scrolling::stageCoverColorInit().alphaF(), 0.28, 1e-3);
    EXPECT_EQ(onboarding::brandInkColor(), QColor(13, 13, 15));
    EXPECT_EQ(onboarding::brandRedColor(), QColor(255, 59, 48));
    EXPECT_EQ(exporting::RecordingFolder::root().filename(), "recordings");
    EXPECT_EQ(exporting::RecordingFolder::root().parent_path(), platform::homeFolder() / ".quillora");
}

} // namespace
} // namespace quillora::shell
