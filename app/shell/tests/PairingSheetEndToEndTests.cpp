// The iPad pairing sheet of the running app on a computer without an mDNS daemon: opened from the
// gallery as a user does, it neither keeps asking the network for ever nor fills the log with
// painter warnings.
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

// The failed registrations come further apart, then stop until the sheet is opened again; the sheet
// paints every state of the missing network without a painter warning. The waits are shortened in
// the settings so the whole schedule plays within seconds.
TEST_F(RunningApp, ThePairingSheetWithoutAnMdnsDaemonBacksOffThenRestsAndPaintsQuietly) {
    // No system bus, so no daemon whatever this machine runs.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home->path() / "no-system-bus").string());
    launch("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n"
           "TabletLink.registrationLimitMs=300\nTabletLink.retryPauseMs=100\nTabletLink.retryPauseLimitMs=400\n");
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

    const std::string rest = "waiting to be started again";
    ASSERT_TRUE(waitForLog(rest, 60s)) << "the attempts did not stop";
    const std::string atRest = readText(log);
    const auto attempts = linesWith(atRest, "starting listener attempt").size();
    const auto pauses = announcedPauses(atRest);
    ASSERT_GE(pauses.size(), 3u) << atRest;
    EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end())) << "a pause shortened";
    EXPECT_GT(pauses.back(), pauses.front()) << "the pauses did not grow";

    // At rest, with the sheet still open: no further attempt in what would have been several.
    EXPECT_FALSE(qt::waitUntil([&] { return linesWith(readText(log), "starting listener attempt").size() > attempts; }, 4s, 100ms))
        << "the listener tried again while resting";
    EXPECT_TRUE(qt::processRunning(app));
    EXPECT_EQ(linesWith(readText(log), "QPainter").size(), 0u) << readText(log);
}
