#include "quillora/editor/CapturePhase.h"

#include "quillora/annotation/BundledFont.h"
#include "quillora/capture/OutOfCaptures.h"
#include "quillora/platform/x11/CaptureStream.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace quillora::editor {

CapturePhasePanel::CapturePhasePanel() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
    setObjectName("capturePhasePanel");
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Hidden while the app takes a still capture; marked before it is first mapped, so a recording
    // never sees it either.
    capture::OutOfCaptures::shared().registerWindow(this);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->connection()) {
            markedWindow_ = static_cast<unsigned>(winId());
            platform::x11::markLeftOutOfCaptures(x11->connection(), markedWindow_, true);
        }
}

CapturePhasePanel::~CapturePhasePanel() {
    if (markedWindow_) platform::x11::forgetLeftOutWindow(markedWindow_);
}

void CapturePhasePanel::setView(CapturePhaseView* view) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
}

CapturePhaseView::CapturePhaseView(const QImage& screenshot, QWidget* parent) : QWidget(parent), screenshot_(screenshot) {
    setObjectName("capturePhaseView");
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
}

namespace {
double digitCellWidth(const QFontMetricsF& m) {
    double widest = 0;
    for (char c = '0'; c <= '9'; ++c) widest = std::max(widest, m.horizontalAdvance(QChar(c)));
    return widest;
}
} // namespace

QFont CapturePhaseView::sizeLabelFont() {
    QFont font(annotation::bundledFontFamily());
    font.setPointSizeF(11);
    font.setWeight(QFont::Medium);
    return font;
}

double CapturePhaseView::sizeLabelAdvance(const QString& label) {
    const QFontMetricsF m(sizeLabelFont());
    const double digit = digitCellWidth(m);
    double width = 0;
    for (const QChar c : label) width += c.isDigit() ? digit : m.horizontalAdvance(c);
    return width;
}

QString CapturePhaseView::sizeLabel(const QSize& points, double scale) {
    return QString("%1 × %2").arg(int(scale * points.width())).arg(int(scale * points.height()));
}

void CapturePhaseView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    mouseLocation_ = p;
    if (isSelecting_ && selectionStart_) {
        selectionRect_ = QRect(std::min(p.x(), selectionStart_->x()), std::min(p.y(), selectionStart_->y()),
                               std::abs(p.x() - selectionStart_->x()), std::abs(p.y() - selectionStart_->y()));
    }
    update();
}

void CapturePhaseView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint p = event->position().toPoint();
    selectionStart_ = p;
    selectionRect_ = QRect(p, QSize(0, 0));
    isSelecting_ = true;
    update();
}

void CapturePhaseView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isSelecting_ || !selectionRect_) return;
    isSelecting_ = false;
    const QRect r = *selectionRect_;
    update();
    // A click or a drag of 10 points or less takes the whole screen.
    const QRect chosen = r.width() > 10 && r.height() > 10 ? r : rect();
    if (onRegionSelected) onRegionSelected(chosen);
}

void CapturePhaseView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (onCancel) onCancel();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (onRegionSelected) onRegionSelected(rect());
        return;
    }
    QWidget::keyPressEvent(event);
}

void CapturePhaseView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(rect(), screenshot_);
    p.fillRect(rect(), QColor(0, 0, 0, int(0.45 * 255)));
    if (selectionRect_ && selectionRect_->width() > 1 && selectionRect_->height() > 1) {
        const QRect r = *selectionRect_;
        p.save();
        p.setClipRect(r);
        p.drawImage(rect(), screenshot_);
        p.restore();
        p.setPen(QPen(QColor(255, 255, 255, int(0.8 * 255)), 1));
        p.drawRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5));
        QPen dashed(QColor(0, 122, 255, int(0.6 * 255)), 1);
        dashed.setDashPattern({4, 4});
        p.setPen(dashed);
        p.drawRect(QRectF(r).adjusted(1.5, 1.5, -1.5, -1.5));
        const double scale = windowHandle() ? windowHandle()->devicePixelRatio() : 2;
        const QString label = sizeLabel(r.size(), scale);
        const QFont font = sizeLabelFont();
        p.setFont(font);
        const QFontMetricsF m(font);
        const double w = std::ceil(sizeLabelAdvance(label)), h = m.height();
        // The selection's middle and lower edge as lengths: QRect's center() and bottom() stop one
        // pixel short of them.
        const QRectF edges(r);
        const int x = int(std::lround(edges.center().x() - w / 2.0)), y = int(std::lround(edges.bottom())) + 8;
        QPainterPath back;
        back.addRoundedRect(QRectF(x - 8, y - 3, w + 16, h + 6), 4, 4);
        p.fillPath(back, QColor(0, 0, 0, int(0.6 * 255)));
        p.setPen(QColor(255, 255, 255, int(0.9 * 255)));
        // Each digit in a cell as wide as the widest digit, so the label keeps its width and its
        // digits stay put while a drag changes the numbers.
        const double digit = digitCellWidth(m);
        double at = x;
        for (const QChar c : label) {
            const double advance = c.isDigit() ? digit : m.horizontalAdvance(c);
            const double inset = c.isDigit() ? (digit - m.horizontalAdvance(c)) / 2 : 0;
            p.drawText(QPointF(at + inset, y + m.ascent()), QString(c));
            at += advance;
        }
    }
    if (!isSelecting_ && mouseLocation_) {
        p.setPen(QPen(QColor(255, 255, 255, int(0.2 * 255)), 0.5));
        p.drawLine(QPointF(0, mouseLocation_->y()), QPointF(width(), mouseLocation_->y()));
        p.drawLine(QPointF(mouseLocation_->x(), 0), QPointF(mouseLocation_->x(), height()));
    }
    if (!isSelecting_) {
        const QString hint = QString::fromUtf8("Drag to select  ·  Esc to cancel");
        QFont font = p.font();
        font.setPointSizeF(14);
        font.setWeight(QFont::Medium);
        p.setFont(font);
        const QFontMetrics m(font);
        const int w = m.horizontalAdvance(hint), h = m.height();
        const int x = int(std::lround((width() - w) / 2.0)), y = height() - 60;
        QPainterPath back;
        back.addRoundedRect(QRectF(x - 16, y - 6, w + 32, h + 12), 8, 8);
        p.fillPath(back, QColor(0, 0, 0, int(0.5 * 255)));
        p.setPen(QColor(255, 255, 255, int(0.8 * 255)));
        p.drawText(QRect(x, y, w, h), Qt::AlignCenter, hint);
    }
}

} // namespace quillora::editor
