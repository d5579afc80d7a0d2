// Menus draw their key columns in the app's words: the same pixels as a menu whose items were
// written with those words after a tab, while the items' texts keep only their titles.
#include "QtTestApp.h"
#include "quillora/shell/MenuKeyStyle.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QStyleFactory>
#include <gtest/gtest.h>

#include <memory>

namespace quillora::shell {
namespace {

TEST(MenuKeyStyle, WritesQtsKeyTextInTheAppsWords) {
    const struct {
        const char* qt;
        const char* shown;
    } cases[] = {
        {"Meta+Ctrl+F", "Ctrl+Super+F"},
        {"Meta+Shift+1", "Shift+Super+1"},
        {"Meta+Ctrl+Alt+Shift+F5", "Ctrl+Alt+Shift+Super+F5"},
        {"Ctrl+,", "Ctrl+,"},
        {"Ctrl++", "Ctrl++"},          // the plus key, not a modifier
        {"Meta", "Meta"},              // a key on its own stays Qt's name for it
        {"Ctrl+K, Meta+X", "Ctrl+K, Super+X"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopKeyText(QString::fromUtf8(c.qt)), QString::fromUtf8(c.shown)) << c.qt;
}

QImage drawn(QMenu& menu) {
    menu.resize(menu.sizeHint());
    return menu.grab().toImage();
}

TEST(MenuKeyStyle, DrawsTheColumnAsTheAppWritesItWithTheTitleAlone) {
    testing::qtApp();
    MenuKeyStyle style(QStyleFactory::create(QStringLiteral("Fusion")));
    std::unique_ptr<QStyle> plain(QStyleFactory::create(QStringLiteral("Fusion")));

    QMenu withShortcuts;
    withShortcuts.setStyle(&style);
    QAction* fullScreen = withShortcuts.addAction(QStringLiteral("Enter Full Screen"));
    fullScreen->setShortcut(QKeySequence(Qt::META | Qt::CTRL | Qt::Key_F));
    withShortcuts.addSeparator();
    withShortcuts.addAction(QStringLiteral("Settings"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    withShortcuts.addAction(QStringLiteral("Quit Quillora"));

    // What the user should see, written out by hand for the platform's own style.
    QMenu written;
    written.setStyle(plain.get());
    written.addAction(QStringLiteral("Enter Full Screen\tCtrl+Super+F"));
    written.addSeparator();
    written.addAction(QStringLiteral("Settings\tCtrl+,"));
    written.addAction(QStringLiteral("Quit Quillora"));

    EXPECT_EQ(withShortcuts.sizeHint(), written.sizeHint()) << "the column is as wide as the longer words need";
    const QImage ours = drawn(withShortcuts);
    EXPECT_FALSE(ours.isNull());
    EXPECT_TRUE(ours == drawn(written)) << "the menu draws the app's words where Qt would draw \"Meta+Ctrl+F\"";
    EXPECT_EQ(fullScreen->text(), "Enter Full Screen");
    EXPECT_EQ(menuKeyColumn(*fullScreen), "Ctrl+Super+F");

    // A control: the same menu under the plain style does differ, so the comparison can fail.
    withShortcuts.setStyle(plain.get());
    EXPECT_FALSE(drawn(withShortcuts) == drawn(written));
    withShortcuts.setStyle(&style);
}

} // namespace
} // namespace quillora::shell
