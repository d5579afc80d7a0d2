// The shared pieces on their own: a change signal's connections end with their handles, and the
// call log describes payloads by size only.
#include "quillora/common/FailureSentences.h"
#include "quillora/common/PopupPlacement.h"
#include "quillora/common/ServiceSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quillora::services {
namespace {

TEST(ChangeSignal, ObserversAreCalledUntilTheirHandleGoes) {
    ChangeSignal signal;
    int first = 0, second = 0;
    auto a = signal.connect([&] { ++first; });
    std::optional<ChangeSignal::Connection> b = signal.connect([&] { ++second; });
    signal.notify();
    b.reset();
    signal.notify();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(signal.observerCount(), 1u);
}

TEST(CallLog, WritesCallsWithPayloadsBySizeOnly) {
    CallLog log;
    log.record("save", QByteArray("secret"), QImage(4, 3, QImage::Format_RGB32), std::optional<int>(), true);
    EXPECT_EQ(log.calls(), std::vector<std::string>{"save(6 bytes, image 4x3, none, true)"});
}

TEST(FailureSentences, AreTheThreeSentencesPeopleSee) {
    EXPECT_STREQ(common::diskFullSentence, "Your disk is full. Free up some space and try again.");
    EXPECT_STREQ(common::noPermissionSentence, "Quillora isn't allowed to save there.");
    EXPECT_STREQ(common::tryAgainSentence, "Please try again.");
}

} // namespace
} // namespace quillora::services

namespace quillora::common {
namespace {

// The application areas sit below the shell: none of them includes anything of it.
TEST(Layering, NoAreaBelowTheShellIncludesTheShell) {
    namespace fs = std::filesystem;
    const fs::path app = fs::path(QUILLORA_SOURCE_DIR) / "app";
    ASSERT_TRUE(fs::is_directory(app));
    const std::regex upward(R"(#\s*include\s*[<"](shell/|quillora/shell/))");
    std::vector<std::string> found;
    int scanned = 0;
    for (const auto& entry : fs::recursive_directory_iterator(app)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), app);
        if (*relative.begin() == "shell") continue;
        const auto ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp") continue;
        ++scanned;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(line, upward)) found.push_back(relative.string() + ":" + std::to_string(number) + ": " + line);
    }
    EXPECT_GT(scanned, 100);
    std::string report;
    for (const auto& f : found) report += f + "\n";
    EXPECT_TRUE(found.empty()) << report;
}

} // namespace
} // namespace quillora::common

namespace quillora::common {
namespace {

// A 340×400 pop-up beside a 60×20 control on a 1280×800 screen whose top 24 rows hold a panel.
TEST(PopupPosition, OpensOnItsSideWhenThereIsRoomAndStaysWhollyOnTheScreen) {
    const QRect screen(0, 24, 1280, 776);
    const QSize popup(340, 400);
    struct Case {
        const char* name;
        QRect anchor;
        PopupSide side;
        QPoint expected;
    } cases[] = {
        {"room below", QRect(600, 100, 60, 20), PopupSide::below, QPoint(460, 124)},
        {"no room below: above", QRect(815, 570, 60, 20), PopupSide::below, QPoint(675, 166)},
        {"room above", QRect(600, 700, 60, 20), PopupSide::above, QPoint(460, 296)},
        {"no room above: below", QRect(600, 100, 60, 20), PopupSide::above, QPoint(460, 124)},
        {"at the right edge: pushed left", QRect(1250, 100, 30, 20), PopupSide::below, QPoint(940, 124)},
        {"at the left edge: pushed right", QRect(0, 100, 30, 20), PopupSide::below, QPoint(0, 124)},
        {"no room either side: inside, bottom", QRect(600, 390, 60, 20), PopupSide::below, QPoint(460, 400)},
    };
    for (const Case& c : cases) {
        const QPoint at = popupPosition(c.anchor, popup, screen, c.side, 4);
        EXPECT_EQ(at, c.expected) << c.name;
        EXPECT_TRUE(screen.contains(QRect(at, popup))) << c.name;
        if (std::string(c.name).rfind("no room either", 0) != 0) {
            EXPECT_FALSE(QRect(at, popup).intersects(c.anchor)) << c.name << ": covers its control";
        }
    }
    // Taller than the screen: its top shows.
    EXPECT_EQ(popupPosition(QRect(600, 100, 60, 20), QSize(340, 900), screen, PopupSide::below, 4).y(), 24);
}

} // namespace
} // namespace quillora::common
