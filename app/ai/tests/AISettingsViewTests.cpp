// The AI settings page on the display: the list, Codex through its states against a `codex`
// double, manual setup and its copies, Other apps, and a screenshot read back by tesseract.
#include "quillora/ai/AISettingsView.h"
#include "quillora/settings/SettingsRowKit.h"
#include "quillora/testing/Process.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::ai;

namespace {

void ensureApp() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
        static int argc = 1;
        static char name[] = "ai_settings_view_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

bool waitFor(const std::function<bool()>& condition, int ms = 420000) {
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

QStringList texts(QWidget& root) {
    QStringList out;
    for (auto* l : root.findChildren<QLabel*>()) out << l->text();
    return out;
}

bool showsText(QWidget& root, const QString& text) {
    for (const QString& t : texts(root))
        if (t.contains(text)) return true;
    return false;
}

QPushButton* button(QWidget& root, const QString& text) {
    for (auto* b : root.findChildren<QPushButton*>())
        if (b->text() == text && !b->isHidden()) return b;
    return nullptr;
}

class AIPage : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        home_ = fs::path(dir_.path().toStdString());
        qputenv("HOME", dir_.path().toUtf8());
        qputenv("PATH", (dir_.path() + "/.local/bin:/usr/bin:/bin").toUtf8());
        fs::create_directories(home_ / ".local/bin");
        fs::copy_file(fs::path(QUILLORA_AI_TEST_DATA) / "codex", home_ / ".local/bin/codex");
        // One helper copy (about 125 MB) for the suite, removed when the test program ends.
        static QTemporaryDir support;
        connection_ = std::make_unique<AIConnection>(fs::path(support.path().toStdString()) / "AI", fs::path(QUILLORA_AI_HELPER));
        view_ = std::make_unique<AISettingsView>(*connection_);
        view_->writeClipboard = [this](const QString& t) {
            clipboard_ = t;
            return true;
        };
        view_->resize(520, 900);
        view_->show();
    }
    void TearDown() override {
        view_.reset();
        connection_.reset();
        qputenv("PATH", savedPath_);
    }

    QByteArray savedPath_ = qgetenv("PATH");
    QTemporaryDir dir_;
    fs::path home_;
    std::unique_ptr<AIConnection> connection_;
    std::unique_ptr<AISettingsView> view_;
    QString clipboard_;
};

TEST_F(AIPage, TheListShowsFiveAppsInOrderWithTheirDescriptions) {
    QStringList rows;
    for (auto* b : view_->findChildren<QPushButton*>())
        if (b->objectName().startsWith("row-")) rows << b->accessibleName() + " / " + b->accessibleDescription();
    EXPECT_EQ(rows, QStringList({"Corvel Code / Available across your projects", "Corvel Desktop / Install a local extension",
                                 "Codex / Connect on this computer", "Cursor / Approve in Cursor",
                                 "Other apps / Manual setup for local MCP"}));
    int dividers = 0;
    for (auto* w : view_->findChildren<QWidget*>())
        if (w->objectName() == "divider") ++dividers;
    EXPECT_EQ(dividers, 4);
    EXPECT_TRUE(showsText(*view_, "Your screenshots, in your AI app"));
    EXPECT_TRUE(showsText(*view_, "Optional. Capture, annotate and copy work without connecting an AI app."));

    // A screenshot of the page, read back.
    const QString shot = dir_.filePath("page.png");
    ASSERT_TRUE(view_->grab().toImage().scaled(1040, 1800).save(shot));
    auto ocr = quillora::testing::runProcess({"tesseract", shot.toStdString(), "stdout"}, std::chrono::seconds(120),
                                             {"OMP_THREAD_LIMIT=1"});
    EXPECT_NE(ocr.output.find("Corvel Desktop"), std::string::npos) << ocr.output;
    EXPECT_NE(ocr.output.find("Codex"), std::string::npos) << ocr.output;
}

// The sessions are read every 3 s and each read reports a change; a page that shows the same
// keeps its rows, so the focused row keeps the focus and a press on it is not lost.
TEST_F(AIPage, KeepsItsRowsAndFocusWhileTheSessionsAreReadAgain) {
    QPointer<QPushButton> row = view_->findChild<QPushButton*>("row-codex");
    ASSERT_TRUE(row);
    view_->activateWindow();
    row->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return view_->focusWidget() == row.data(); }, 5000));
    const int built = view_->renderCount();
    int reads = 0;
    QObject::connect(connection_.get(), &AIConnection::changed, view_.get(), [&] { ++reads; });
    // Over 10 s of the page's own polling.
    ASSERT_TRUE(waitFor([&] { return reads >= 4; }, 30000)) << reads;
    ASSERT_TRUE(row) << "the row was built again";
    EXPECT_EQ(view_->focusWidget(), row.data());
    EXPECT_EQ(view_->renderCount(), built);
    // What the page shows changes: it is built again.
    row->click();
    ASSERT_TRUE(waitFor([&] { return view_->renderCount() > built; }, 5000));
    EXPECT_EQ(view_->selected(), AIClient::codex);
}

TEST_F(AIPage, CodexMovesFromCheckingToConnectToNextStep) {
    auto* row = view_->findChild<QPushButton*>("row-codex");
    ASSERT_TRUE(row);
    row->click();
    ASSERT_EQ(view_->selected(), AIClient::codex);
    ASSERT_TRUE(waitFor([&] { return showsText(*view_, "Checking your saved setup"); }));
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Connect Codex") != nullptr; }));
    EXPECT_TRUE(showsText(*view_, "Not connected"));
    EXPECT_TRUE(showsText(*view_, "Connect Codex to your saved captures and annotations."));
    button(*view_, "Connect Codex")->click();
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Setting up\u2026") != nullptr || showsText(*view_, "NEXT STEP"); }));
    ASSERT_TRUE(waitFor([&] { return showsText(*view_, "NEXT STEP"); }));
    EXPECT_TRUE(showsText(*view_, "Reopen Codex to load Quillora. Then paste this into your chat:"));
    EXPECT_TRUE(showsText(*view_, "Setup complete"));
    button(*view_, "Copy prompt")->click();
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Prompt copied") != nullptr; }));
    EXPECT_EQ(clipboard_, "Review my latest two Quillora screenshots.");

    // Switched off in Codex.
    const fs::path store = home_ / "codex-servers.json";
    auto servers = nlohmann::json::parse(std::ifstream(store));
    servers[0]["enabled"] = false;
    std::ofstream(store) << servers.dump();
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Check connection") != nullptr; }));
    button(*view_, "Check connection")->click();
    ASSERT_TRUE(waitFor([&] { return showsText(*view_, "Quillora is saved but turned off in Codex. Enable it there, then check again."); }));
    EXPECT_TRUE(waitFor([&] { return button(*view_, "Check again") != nullptr; }));
    EXPECT_TRUE(showsText(*view_, "Turned off in your AI app"));
}

TEST_F(AIPage, ManualSetupCopiesTheCommandAndTheConfiguration) {
    view_->setSelected(AIClient::codex);
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Manual setup") != nullptr; }, 20000)) << [&] { QStringList l; for (auto* b : view_->findChildren<QPushButton*>()) l << b->text(); return l.join("|").toStdString(); }();
    button(*view_, "Manual setup")->click();
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Copy setup command") != nullptr; }));
    EXPECT_TRUE(showsText(*view_, "Run this in a terminal once, then start a new AI session."));
    const auto config = connection_->helperConfiguration(AIClient::codex);
    button(*view_, "Copy setup command")->click();
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Command copied") != nullptr; }));
    EXPECT_EQ(clipboard_.toStdString(), recordingcore::aiCommandText(config));
    button(*view_, "Copy configuration")->click();
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Configuration copied") != nullptr; }));
    EXPECT_EQ(clipboard_.toStdString(), recordingcore::aiConfigText(config));
    EXPECT_TRUE(button(*view_, "Copy setup command"));
    for (auto* b : view_->findChildren<QPushButton*>())
        if (b->accessibleName() == "Command copy") b->click();
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Copied") != nullptr; }));
    EXPECT_EQ(clipboard_.toStdString(), config.node().string());
}

// Manual setup, opened by a click on its header, turns open through the group's animation; the
// prepared setup arriving midway builds the page again, and the new group goes on from where the
// old one had got to instead of jumping, then rests open with the copy buttons. Clicked again, it
// closes; with reduce motion it opens at once.
TEST_F(AIPage, ManualSetupTurnsOpenAndGoesOnTurningWhenThePreparedSetupArrives) {
    view_->setSelected(AIClient::codex);
    const auto group = [&]() -> settings::SettingsDisclosure* {
        for (auto* g : view_->findChildren<settings::SettingsDisclosure*>())
            if (g->header()->accessibleName() == "Manual setup" && g->isVisibleTo(view_.get())) return g;
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return group() != nullptr; }, 20000));
    EXPECT_EQ(group()->header()->accessibleDescription(), "Collapsed");
    auto* header = group()->header();
    QTest::mouseClick(header, Qt::LeftButton, {}, header->rect().center());
    QPointer<settings::SettingsDisclosure> first = group();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header()->accessibleDescription(), "Expanded");
    ASSERT_EQ(first->animation()->state(), QAbstractAnimation::Running);
    first->animation()->pause();
    first->animation()->setCurrentTime(75);
    const double midway = first->openness();
    EXPECT_GT(midway, 0.5);
    EXPECT_LT(midway, 1.0);
    EXPECT_GT(first->chevronAngle(), 0);
    EXPECT_LT(first->chevronAngle(), 90);

    // The prepared setup arrives: the page is built again, with a group that turns on. The page may
    // be built more than once on the way (each session read that changes it): every group built
    // meanwhile is held where it took over, so the last one must go on from there.
    QPointer<settings::SettingsDisclosure> held = first;
    double heldAt = midway;
    ASSERT_TRUE(waitFor([&] {
        auto* now = group();
        // The new page is shown a turn after it is built: its group is looked at once it shows.
        if (button(*view_, "Copy setup command")) return now != nullptr && now != held.data();
        if (now && now != held.data() && now->animation()->state() == QAbstractAnimation::Running) {
            EXPECT_DOUBLE_EQ(now->animation()->startValue().toDouble(), heldAt) << "from where the old group was";
            now->animation()->pause();
            held = now;
            heldAt = now->openness();
        }
        return false;
    }));
    auto* second = group();
    ASSERT_TRUE(second);
    EXPECT_NE(second, held.data());
    EXPECT_TRUE(second->isExpanded());
    EXPECT_DOUBLE_EQ(second->animation()->startValue().toDouble(), heldAt) << "from where the old group was";
    ASSERT_TRUE(waitFor([&] { return second->animation()->state() == QAbstractAnimation::Stopped; }, 10000));
    EXPECT_EQ(second->openness(), 1);
    EXPECT_EQ(second->chevronAngle(), 90);
    EXPECT_TRUE(second->content()->isVisibleTo(view_.get()));

    // Closed again, then opened with reduce motion: at once.
    QTest::mouseClick(second->header(), Qt::LeftButton, {}, second->header()->rect().center());
    ASSERT_TRUE(waitFor([&] { return group() && group()->openness() == 0 && !group()->content()->isVisibleTo(view_.get()); }, 10000));
    EXPECT_EQ(group()->header()->accessibleDescription(), "Collapsed");
    view_->setReduceMotion([] { return true; });
    QTest::mouseClick(group()->header(), Qt::LeftButton, {}, group()->header()->rect().center());
    EXPECT_NE(group()->animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(group()->openness(), 1);
    EXPECT_EQ(group()->chevronAngle(), 90);
    EXPECT_TRUE(group()->content()->isVisibleTo(view_.get()));
}

// The page draws its symbols instead of writing characters for them: each app's row ends in a
// drawn chevron, the detail's status has its status symbol beside it, and the settings header's
// back button draws its left chevron before the destination, the whole button taking clicks.
TEST_F(AIPage, DrawsItsSymbolsInsteadOfCharacters) {
    const auto noCharacters = [&] {
        for (auto* l : view_->findChildren<QLabel*>())
            for (const QString& c : {QStringLiteral("\u2714"), QStringLiteral("\u2713"), QStringLiteral("\u25CB"),
                                     QStringLiteral("\u26A0"), QStringLiteral("\u203A"), QStringLiteral("\u2304")})
                EXPECT_FALSE(l->text().contains(c)) << l->text().toStdString();
    };
    for (const char* raw : {"row-corvelCode", "row-codex", "row-other"}) {
        auto* row = view_->findChild<QPushButton*>(raw);
        ASSERT_TRUE(row) << raw;
        EXPECT_TRUE(row->findChild<QWidget*>("chevron.right")) << raw;
    }
    noCharacters();
    view_->setSelected(AIClient::codex);
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Connect Codex") != nullptr; }));
    auto* status = view_->findChild<QLabel*>("detailStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "Not connected");
    EXPECT_TRUE(status->parentWidget()->findChild<QWidget*>("circle")) << "the status symbol beside the words";
    noCharacters();

    int backs = 0;
    SettingsNavigationHeader header(QStringLiteral("Gallery"), [&] { ++backs; });
    header.resize(400, 60);
    header.show();
    auto* back = header.backButton();
    EXPECT_EQ(back->text(), "Gallery");
    header.setDestination(QStringLiteral("AI apps"));
    EXPECT_EQ(back->text(), "AI apps");
    EXPECT_EQ(header.destination(), "AI apps");
    EXPECT_GE(back->height(), 44);
    QPalette marked = back->palette();
    marked.setColor(QPalette::ButtonText, QColor(255, 0, 0));
    back->setPalette(marked);
    const QImage shot = back->grab().toImage();
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 8; x < 20; ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 100 && c.blue() < 100) ++red;
        }
    EXPECT_GT(red, 6) << "a drawn chevron before the destination";
    QTest::mouseClick(back, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseClick(back, Qt::LeftButton, {}, QPoint(back->width() - 3, back->height() / 2));
    EXPECT_EQ(backs, 2);
}

TEST_F(AIPage, OtherAppsOpensWithManualSetupPrepared) {
    view_->setSelected(AIClient::other);
    ASSERT_TRUE(waitFor([&] { return button(*view_, "Copy configuration") != nullptr; }));
    EXPECT_FALSE(button(*view_, "Copy setup command"));
    ASSERT_TRUE(waitFor([&] { return showsText(*view_, "Not connected"); }));
    button(*view_, "Copy configuration")->click();
    ASSERT_TRUE(waitFor([&] { return clipboard_.contains("\"QUILLORA_CLIENT\": \"other\""); }));
    view_->setSelected(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return view_->findChild<QPushButton*>("row-other") != nullptr; }));
}

} // namespace
