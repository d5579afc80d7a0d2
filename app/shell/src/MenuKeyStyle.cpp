#include "quillora/shell/MenuKeyStyle.h"

#include "quillora/platform/Shortcut.h"

#include <QAction>
#include <QMenu>
#include <QStyleOptionMenuItem>

#include <algorithm>
#include <array>

namespace quillora::shell {
namespace {

// The column as Qt writes it for this item.
QString qtKeyColumn(const QAction& item) {
    const QString text = item.text();
    if (const auto tab = text.indexOf(QLatin1Char('\t')); tab >= 0) return text.mid(tab + 1);
    return item.shortcut().toString(QKeySequence::NativeText);
}

QString oneChord(QString chord) {
    // Qt's word for each modifier, in the order of the app's names for the same keys, read from Qt
    // itself ("Ctrl+A" less its key), so a translated Qt is read in its own words.
    static const std::array<QString, 4> qtWords = [] {
        const std::array<Qt::KeyboardModifier, 4> order = {Qt::ControlModifier, Qt::AltModifier, Qt::ShiftModifier,
                                                           Qt::MetaModifier};
        std::array<QString, 4> words;
        for (std::size_t i = 0; i < order.size(); ++i)
            words[i] = QKeySequence(QKeyCombination(order[i], Qt::Key_A)).toString(QKeySequence::NativeText).chopped(2);
        return words;
    }();
    std::array<bool, 4> held{};
    for (bool found = true; found;) {
        found = false;
        for (std::size_t i = 0; i < qtWords.size(); ++i) {
            const QString prefix = qtWords[i] + QLatin1Char('+');
            // "Ctrl++" names the plus key: a prefix is a modifier only when a key follows it.
            if (chord.startsWith(prefix) && chord.size() > prefix.size()) {
                held[i] = true;
                chord.remove(0, prefix.size());
                found = true;
            }
        }
    }
    QString out;
    for (std::size_t i = 0; i < held.size(); ++i)
        if (held[i]) out += QLatin1String(platform::kModifierNames[i]) + QLatin1Char('+');
    return out + chord;
}

// How much wider the menu's key column must be for the app's words than for Qt's, which the
// menu measured when it laid its items out.
int extraColumnWidth(const QWidget* widget) {
    const auto* menu = qobject_cast<const QMenu*>(widget);
    if (!menu) return 0;
    const QFontMetrics metrics = menu->fontMetrics();
    int qtWidest = 0, oursWidest = 0;
    for (const QAction* item : menu->actions()) {
        if (item->isSeparator() || !item->isVisible()) continue;
        const QString column = qtKeyColumn(*item);
        if (column.isEmpty()) continue;
        qtWidest = std::max(qtWidest, metrics.horizontalAdvance(column));
        oursWidest = std::max(oursWidest, metrics.horizontalAdvance(desktopKeyText(column)));
    }
    return std::max(0, oursWidest - qtWidest);
}

} // namespace

MenuKeyStyle::MenuKeyStyle(QStyle* base) : QProxyStyle(base) {}

void MenuKeyStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || !item) return QProxyStyle::drawControl(element, option, painter, widget);
    const auto tab = item->text.indexOf(QLatin1Char('\t'));
    if (tab < 0) return QProxyStyle::drawControl(element, option, painter, widget);
    QStyleOptionMenuItem shown(*item);
    shown.text = item->text.left(tab + 1) + desktopKeyText(item->text.mid(tab + 1));
    shown.reservedShortcutWidth += extraColumnWidth(widget);
    QProxyStyle::drawControl(element, &shown, painter, widget);
}

QSize MenuKeyStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                     const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (type != CT_MenuItem || !item) return QProxyStyle::sizeFromContents(type, option, size, widget);
    // The style sizes an item with the room its menu keeps for keys; the items are sized with
    // the room the app's words need, as they are drawn.
    QStyleOptionMenuItem sized(*item);
    const int extra = extraColumnWidth(widget);
    sized.reservedShortcutWidth += extra;
    QSize result = QProxyStyle::sizeFromContents(type, &sized, size, widget);
    // The menu adds the room it measured for Qt's words to its widest item; every item grows by
    // the difference, so the menu grows by it too.
    if (item->menuItemType != QStyleOptionMenuItem::Separator) result.rwidth() += extra;
    return result;
}

QString desktopKeyText(const QString& qtText) {
    QStringList chords = qtText.split(QStringLiteral(", "));
    for (QString& chord : chords) chord = oneChord(chord);
    return chords.join(QStringLiteral(", "));
}

QString menuKeyColumn(const QAction& item) {
    const QString column = qtKeyColumn(item);
    return column.isEmpty() ? QString() : desktopKeyText(column);
}

} // namespace quillora::shell
