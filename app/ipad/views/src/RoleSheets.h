#pragma once
// The tablet pages name their colours in style sheets by palette role ("palette(text)"). Qt looks a
// role up once, when the sheet is set, so a palette given to the page afterwards (the gallery's
// dark glass) would never reach those texts. Each sheet is kept with its roles and set again, with
// the page's colours, whenever the page's palette changes.
#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <utility>

namespace quillora::ipad::views {

inline QString resolveRoles(QString sheet, const QPalette& palette) {
    static const std::pair<const char*, QPalette::ColorRole> roles[] = {
        {"palette(text)", QPalette::Text},           {"palette(window-text)", QPalette::WindowText},
        {"palette(highlight)", QPalette::Highlight}, {"palette(mid)", QPalette::Mid},
        {"palette(button-text)", QPalette::ButtonText}, {"palette(placeholder-text)", QPalette::PlaceholderText},
    };
    for (const auto& [name, role] : roles) {
        const QColor c = palette.color(role);
        sheet.replace(QLatin1String(name),
                      QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()));
    }
    return sheet;
}

inline void setRoleSheet(QWidget* widget, const QString& sheet) {
    widget->setProperty("quillora.roleSheet", sheet);
    widget->setStyleSheet(resolveRoles(sheet, widget->palette()));
}

// Sets every kept sheet below `page` again with the page's colours.
inline void restyleRoles(QWidget* page) {
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        const QVariant sheet = widget->property("quillora.roleSheet");
        if (sheet.isValid()) widget->setStyleSheet(resolveRoles(sheet.toString(), page->palette()));
    }
}

} // namespace quillora::ipad::views
