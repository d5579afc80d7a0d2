// The iPad pairing sheet of the running app on a computer without an mDNS daemon: opened from the
// gallery as a user does, the tablet service keeps trying at its short pause (so it comes back
// whenever the daemon does) and the sheet paints without painter warnings.
#include "RunningAppFixture.h"

using namespace keystest;

namespace {

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// The pauses the reconnect listener announced ("retrying in 0.4 seconds"), in seconds.
std::vector<double> announcedPauses(const std::string& log) {
    std::vector<double> out;
    static const std::regex pause("retrying in ([0-9.]+) seconds");
    for (const auto& line : linesWith(log, "retrying in")) {
        std::smatch m;
        if (std::regex_search(line, m, pause)) out.push_back(std::stod(m[1]));
    }
    return out;
}

} // namespace

// Every failed registration is followed by another after the same pause, without limit, with the
// sheet open all along; the sheet paints every state of the missing network without a painter
// warning. The waits are shortened in the settings so many attempts play within seconds.
TEST_F(RunningApp, ThePairingSheetWithoutAnMdnsDaemonKeepsTryingAtItsPauseAndPaintsQuietly) {
    // No system bus, so no daemon whatever this machine runs.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home->path() / "no-system-bus").string());
    launch("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n"
           "TabletLink.registrationLimitMs=300\nTabletLink.retryPauseMs=100\n");
    const std::optional<QPoint> icon = trayIcon();
    ASSERT_TRUE(icon.has_value());
    clickAt(*icon);
    std::optional<QPoint> add, pair;
    ASSERT_TRUE(qt::waitUntil([&] { return (add = accessibleCentre("Add iPad", ATSPI_ROLE_PUSH_BUTTON)).has_value(); }, 30s, 200ms))
        << "the gallery did not show its Add iPad button";
    clickAt(*add);
    ASSERT_TRUE(qt::waitUntil([&] { return (pair = accessibleCentre("Pair iPad", ATSPI_ROLE_PUSH_BUTTON)).has_value(); }, 30s, 200ms))
        << "the Add iPad page did not show";
    clickAt(*pair);
    ASSERT_TRUE(waitForLog("starting listener attempt 1", 30s)) << "the sheet did not start the listener";

    // Well past the point where a backing-off listener would have stopped, it still tries.
    ASSERT_TRUE(waitForLog("starting listener attempt 12", 90s)) << readText(log);
    const std::string later = readText(log);
    const auto pauses = announcedPauses(later);
    ASSERT_GE(pauses.size(), 10u) << later;
    for (const double pause : pauses) EXPECT_DOUBLE_EQ(pause, pauses.front()) << "a pause changed";
    EXPECT_DOUBLE_EQ(pauses.front(), 0.1);
    EXPECT_EQ(linesWith(later, "waiting to be started again").size(), 0u);
    const auto attempts = linesWith(later, "starting listener attempt").size();
    EXPECT_TRUE(qt::waitUntil([&] { return linesWith(readText(log), "starting listener attempt").size() >= attempts + 3; }, 60s, 100ms))
        << "the listener stopped trying";
    EXPECT_TRUE(qt::processRunning(app));
    EXPECT_EQ(linesWith(readText(log), "QPainter").size(), 0u) << readText(log);
}
