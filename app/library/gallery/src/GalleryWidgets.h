#pragma once
// Small widgets the gallery's main column and its stand-in top panels are built from.
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>

namespace quillora::library::gallerywidgets {

// A flat rounded text button, light on the panel's dark fill.
inline QPushButton* textButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::ArrowCursor);
    b->setStyleSheet(QStringLiteral("QPushButton{color:rgba(255,255,255,215);padding:4px 10px;border-radius:12px;"
                                    "background:rgba(255,255,255,20);}QPushButton:hover{background:rgba(255,255,255,40);}"));
    return b;
}

// A label of the given pixel size in white at the given alpha (0-255), on a transparent ground.
inline QLabel* label(const QString& text, int pixelSize, int alpha, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color:rgba(255,255,255,%1);background:transparent;").arg(alpha));
    return l;
}

} // namespace quillora::library::gallerywidgets
