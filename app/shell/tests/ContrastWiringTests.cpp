// Increased contrast in the running app comes from the desktop: a stand-in settings portal on a
// private session bus says what the appearance setting is, and the whiteboard's tool row, opened
// through the app's own action, draws the selected tool's white border when it is on, before and
// after the desktop switches it.
#include "PortalBusApp.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/editorcontrols/ControlStyles.h"
#include "quillora/platform/Settings.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/shell/AppDelegate.h"
#include "quillora/testing/FakeSettingsPortal.h"
#include "quillora/testing/PrivateSessionBus.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace quillora::shell {
namespace {

using namespace std::chrono_literals;

editorcontrols::AnnotationToolbar* shownToolRow() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (auto* row = top->findChild<editorcontrols::AnnotationToolbar*>()) return row;
    }
    return nullptr;
}

// The selected tool's button as drawn: whether the 2 pt white border shows at its left edge (the
// 15 % fill alone is far from white there).
bool selectedToolShowsBorder(editorcontrols::AnnotationToolbar& row) {
    for (QAbstractButton* button : row.toolButtons()) {
        if (!button->isChecked()) continue;
        const QImage picture = button->grab().toImage();
        const QColor edge = picture.pixelColor(int(picture.devicePixelRatio()), picture.height() / 2);
        return edge.lightness() > 200;
    }
    ADD_FAILURE() << "no tool is selected";
    return false;
}

TEST(ContrastWiring, TheToolRowFollowsTheDesktopsContrastSetting) {
    PortalBusApp desk;
    ASSERT_TRUE(desk.serve("contrastPortal")) << "no private session bus or portal";
    auto& portal = *desk.portal;
    const QString appearance = "org.freedesktop.appearance";
    portal.portal->set(appearance, "contrast", QVariant::fromValue(1u));

    desk.launch();
    auto& app = desk.app;
    app->openWhiteboard();
    ASSERT_TRUE(QTest::qWaitFor([] { return shownToolRow() != nullptr; }, 5000));

    // The desktop asks for higher contrast: the selected tool has its border.
    EXPECT_TRUE(QTest::qWaitFor([] { return selectedToolShowsBorder(*shownToolRow()); }, 5000));
    EXPECT_GE(portal.portal->questions.load(), 1);
    auto& preference = platform::desktop::ContrastPreference::shared();
    EXPECT_TRUE(preference.prefersIncreasedContrast());

    // The user switches it off and on again: the open tool row follows each time, without being
    // reopened and without the app asking the portal again.
    const int asked = portal.portal->questions.load();
    for (const unsigned contrast : {0u, 1u}) {
        SCOPED_TRACE(contrast);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (preference.prefersIncreasedContrast() != (contrast == 1) && std::chrono::steady_clock::now() < deadline) {
            portal.change(appearance, "contrast", QVariant::fromValue(contrast));
            QTest::qWait(100);
        }
        EXPECT_EQ(preference.prefersIncreasedContrast(), contrast == 1);
        EXPECT_EQ(editorcontrols::systemPrefersIncreasedContrast(), contrast == 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return selectedToolShowsBorder(*shownToolRow()) == (contrast == 1); }, 5000));
    }
    EXPECT_EQ(portal.portal->questions.load(), asked);
    app.reset();
}

} // namespace
} // namespace quillora::shell
