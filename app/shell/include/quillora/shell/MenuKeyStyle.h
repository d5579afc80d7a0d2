#pragma once
// The application's style with menus' key columns in this desktop's words: Qt writes a shortcut
// with the Super key as "Meta+Ctrl+F", the rest of the app as "Ctrl+Super+F". Only the drawn text
// changes: an item's text, and so the name a screen reader reads, stays its title alone, and the
// column is widened by what the longer words need.
#include <QProxyStyle>

class QAction;

namespace quillora::shell {

class MenuKeyStyle final : public QProxyStyle {
public:
    // Over `base` (owned), or over the platform's default style.
    explicit MenuKeyStyle(QStyle* base = nullptr);
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;
};

// Qt's text of a key sequence ("Meta+Shift+1") as the app writes keys ("Shift+Super+1"):
// modifiers in the order Ctrl, Alt, Shift, Super, then the key as Qt names it.
QString desktopKeyText(const QString& qtText);

// What a menu draws in an item's key column: its text after a tab, else its shortcut, in the
// app's words. Empty for an item without keys.
QString menuKeyColumn(const QAction& item);

} // namespace quillora::shell
