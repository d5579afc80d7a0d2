/*
 * Builds the floating toolbar shown while cropping, its pop-up list of crop shapes, a round unlock
 * badge, and a container that stretches a view over its own area. The state object's changed
 * signal drives the bar: it recreates its buttons from that state, then opens or closes the pop-up
 * to match the flag held there. Clicks go out through optional callbacks. Picking a shape or
 * dismissing the pop-up first clears that flag, so the pop-up is torn down along the same signal
 * path that opened it.
 */
#include "quillora/editorcontrols/CropBar.h"
#include "quillora/common/PopupPlacement.h"

#include <QScreen>
#include <QCursor>
#include <QEnterEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace quillora::editorcontrols {

using editor::CropAspect;

// The setters emit changed even when the value is the same, so each call costs a connected bar a
// full rebuild. The field is stored before the signal, because slots read it back straight away.
void CropBarState::setAspect(CropAspect v) { aspect_ = v; Q_EMIT changed(); }
void CropBarState::setShowingAspectPicker(bool v) { showingAspectPicker_ = v; Q_EMIT changed(); }
void CropBarState::setPixelSize(QSizeF v) { pixelSize_ = v; Q_EMIT changed(); }
void CropBarState::setCanReset(bool v) { canReset_ = v; Q_EMIT changed(); }

namespace {
// Truncates toward zero, so 799.9 shows as 799. NaN and infinity become 0, since converting them
// to an integer is undefined in C++.
long long wholePart(double v) { return std::isfinite(v) ? static_cast<long long>(v) : 0; }
QString aspectLabel(CropAspect a) { return QString::fromUtf8(editor::title(a).data(), qsizetype(editor::title(a).size())); }
QString aspectRaw(CropAspect a) { return QString::fromUtf8(editor::toString(a).data(), qsizetype(editor::toString(a).size())); }
double textWidth(const QFont& f, const QString& s) { return QFontMetricsF(f).horizontalAdvance(s); }
} // namespace

QString cropPixelSizeText(QSizeF s) {
    return QStringLiteral("%1 \u00D7 %2").arg(wholePart(s.width())).arg(wholePart(s.height()));
}
QString cropPixelSizeAccessibleText(QSizeF s) {
    return QStringLiteral("%1 by %2 pixels").arg(wholePart(s.width())).arg(wholePart(s.height()));
}

// The state is not owned. It must be non-null here, because the constructor already reads it, and
// must last as long as the view uses it for painting and rebuilding.
CropBarView::CropBarView(CropBarState* state, CropBarCallbacks callbacks, QWidget* parent)
    : QWidget(parent), state_(state), callbacks_(std::move(callbacks)) {
    setAttribute(Qt::WA_TranslucentBackground);
    connect(state_, &CropBarState::changed, this, [this] {
        // Rebuilding comes first so that the picker is anchored to the current shape button, not
        // to one about to be deleted.
        rebuild();
        syncPicker();
    });
    rebuild();
}

// Returns null for an id not in the current build, such as "crop.reset" while reset is
// unavailable. The pointer is good only until the next rebuild(), which deletes every button.
StyledButton* CropBarView::button(const QString& id) const {
    for (auto* b : buttons_)
        if (b->objectName() == id) return b;
    return nullptr;
}

QString CropBarView::pixelSizeText() const { return cropPixelSizeText(state_->pixelSize()); }

// Lays the bar out from left to right with x as a running cursor. It starts after the shadow
// margin, and each piece moves it on by its own width, so the order of the blocks is the order on
// screen.
void CropBarView::rebuild() {
    qDeleteAll(buttons_);
    buttons_.clear();
    const double m = floatingBarShadowMargin;
    double x = m;
    auto add = [&](const QString& id, double width, StyledButton::LabelPainter label, std::function<void()> action,
                   bool selected, HorizontalEdges edges, const QString& tip, const QString& name) {
        auto* b = new StyledButton(StyledButton::Style::inspector, QSize(qRound(width), 44), std::move(label), this);
        b->setObjectName(id);
        b->setSelectedLook(selected);
        b->setEdges(edges);
        b->setToolTip(tip);
        b->setAccessibleName(name);
        b->move(qRound(x), qRound(m));
        connect(b, &QAbstractButton::clicked, this, [action] {
            if (action) action();
        });
        // Children created after their parent is already visible stay hidden until shown
        // explicitly, which is the case on later rebuilds.
        b->show();
        buttons_.push_back(b);
        x += b->width();
        return b;
    };
    // Shape button: symbol, label, chevron.
    const QString label = aspectLabel(state_->aspect());
    const QFont labelFont = controlFont(12, QFont::Medium);
    // Padding 10, symbol 11, gap 5, label, gap 5, chevron 9, padding 10. A label measuring 40.2
    // rounds up to 41 and gives 91. The painter below walks the same offsets (26 to the label, 72
    // to the chevron, 81 at its end), so change both together.
    const double shapeWidth = 10 + 11 + 5 + std::ceil(textWidth(labelFont, label)) + 5 + 9 + 10;
    auto* shape = add(
        QStringLiteral("crop.aspect"), shapeWidth,
        [label, labelFont](QPainter& p, const QRectF& f, const StyledButton&) {
            double cx = f.left() + 10;
            paintSymbol(p, QStringLiteral("aspectratio"), QRectF(cx, f.top(), 11, f.height()), 11, primaryTextColor());
            cx += 16;
            p.setFont(labelFont);
            p.setPen(primaryTextColor());
            double w = std::ceil(textWidth(labelFont, label));
            p.drawText(QRectF(cx, f.top(), w + 1, f.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
            cx += w + 5;
            paintSymbol(p, QStringLiteral("chevron.down"), QRectF(cx, f.top(), 9, f.height()), 9, withAlpha(primaryTextColor(), 0.6));
        },
        [this] {
            // Callbacks may be left unset; calling an empty std::function would throw, so the
            // click then does nothing.
            if (callbacks_.onShapeMenu) callbacks_.onShapeMenu();
        },
        false, int(HorizontalEdge::leading), QStringLiteral("Crop shape"), QStringLiteral("Shape"));
    shape->setAccessibleDescription(label);
    // Pixel size.
    const QFont sizeFont = controlFont(11, QFont::Normal, true);
    const QString sizeText = pixelSizeText();
    const double sizeWidth = 6 + std::ceil(textWidth(sizeFont, sizeText)) + 6;
    // The size text is not a widget: only its rectangle is kept, and paintEvent() draws into it.
    // The font there must match the one measured here, or the text may not fit.
    sizeTextRect_ = QRectF(x, m, sizeWidth, 44);
    x += sizeWidth;
    if (state_->canReset()) {
        const QFont resetFont = controlFont(12, QFont::Medium);
        add(QStringLiteral("crop.reset"), 8 + std::ceil(textWidth(resetFont, QStringLiteral("Reset"))) + 8,
            [resetFont](QPainter& p, const QRectF& f, const StyledButton&) {
                p.setFont(resetFont);
                p.setPen(primaryTextColor());
                p.drawText(f, Qt::AlignCenter, QStringLiteral("Reset"));
            },
            [this] {
                if (callbacks_.onReset) callbacks_.onReset();
            },
            false, 0, QStringLiteral("Back to the whole image"), QStringLiteral("Reset"));
    }
    // 13 above, 18 tall and 13 below fill the bar height of 44, which centres the line.
    separatorRect_ = QRectF(x, m + 13, 1, 18);
    x += 1;
    add(QStringLiteral("crop.cancel"), 44,
        [](QPainter& p, const QRectF& f, const StyledButton&) {
            paintSymbol(p, QStringLiteral("xmark"), f, 12, primaryTextColor());
        },
        [this] {
            if (callbacks_.onCancel) callbacks_.onCancel();
        },
        false, 0, QStringLiteral("Cancel (Esc)"), QStringLiteral("Cancel"));
    add(QStringLiteral("crop.apply"), 44,
        [](QPainter& p, const QRectF& f, const StyledButton&) { paintSymbol(p, QStringLiteral("checkmark"), f, 12, Qt::white); },
        [this] {
            if (callbacks_.onApply) callbacks_.onApply();
        },
        true, int(HorizontalEdge::trailing), QStringLiteral("Crop (Return)"), QStringLiteral("Crop"));
    // x now stands at the right edge of the last button, so the chrome spans exactly the laid-out
    // pieces and the widget adds the shadow margin on every side.
    barRect_ = QRectF(m, m, x - m, 44);
    setFixedSize(qRound(x + m), qRound(44 + 2 * m));
    setAccessibleDescription(cropPixelSizeAccessibleText(state_->pixelSize()));
    update();
}

// The hint is simply the current size, which rebuild() fixes; resizing the view from outside
// changes the hint too.
QSize CropBarView::sizeHint() const { return size(); }

void CropBarView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintFloatingBarChrome(p, barRect_);
    p.setFont(controlFont(11, QFont::Normal, true));
    p.setPen(withAlpha(primaryTextColor(), 0.6));
    p.drawText(sizeTextRect_, Qt::AlignCenter, pixelSizeText());
    p.fillRect(separatorRect_, withAlpha(primaryTextColor(), 0.10));
}

// Brings the pop-up in line with the state flag. Further changes while it is open leave the
// existing picker alone, so its checkmark stays on the shape that was selected when it opened.
void CropBarView::syncPicker() {
    if (state_->showingAspectPicker()) {
        if (!picker_) {
            picker_ = new CropAspectPicker(state_->aspect(),
                                           [this](CropAspect a) {
                                               // Clearing the flag re-enters syncPicker() through
                                               // the changed signal, so the picker is already
                                               // hidden when the selection callback runs.
                                               state_->setShowingAspectPicker(false);
                                               if (callbacks_.onSelectAspect) callbacks_.onSelectAspect(a);
                                           },
                                           this);
            picker_->onDismiss = [this] {
                if (state_->showingAspectPicker()) state_->setShowingAspectPicker(false);
            };
            auto* anchor = button(QStringLiteral("crop.aspect"));
            // The picker's size feeds the placement below, so it has to be settled first.
            picker_->adjustSize();
            // Left-aligned under its button: a span as wide as the picker from the button's left edge.
            QWidget* under = anchor ? static_cast<QWidget*>(anchor) : this;
            picker_->move(common::popupPosition(QRect(under->mapToGlobal(QPoint(0, 0)), QSize(picker_->width(), under->height())),
                                                picker_->size(), under->screen() ? under->screen()->availableGeometry() : QRect(),
                                                common::PopupSide::below, 0));
            picker_->show();
        }
    } else if (picker_) {
        auto* old = picker_;
        picker_ = nullptr;
        // hide() triggers hideEvent(), which would call onDismiss again; clearing it and picker_
        // beforehand stops that loop.
        old->onDismiss = nullptr;
        old->hide();
        // Deletion is deferred because this can run inside a row's click handler or the picker's
        // own hideEvent(), with those objects still on the call stack.
        old->deleteLater();
    }
}

CropAspectRow::CropAspectRow(CropAspect aspect, bool selected, QWidget* parent)
    : QAbstractButton(parent), aspect_(aspect), selected_(selected) {
    setAttribute(Qt::WA_Hover);
    setObjectName(QStringLiteral("crop.aspect.") + aspectRaw(aspect));
    setAccessibleName(aspectLabel(aspect));
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(44);
}

void CropAspectRow::setHovering(bool h) {
    hovering_ = h;
    update();
}
// Left padding 12, checkmark 14, gap 10, so labels start at 36. The checkmark column is reserved
// in unselected rows too, which keeps the labels aligned.
double CropAspectRow::labelX() const { return 12 + 14 + 10; }
QSize CropAspectRow::sizeHint() const {
    return {qRound(labelX() + textWidth(controlFont(13), aspectLabel(aspect_)) + 12), 44};
}
void CropAspectRow::enterEvent(QEnterEvent* e) {
    setHovering(true);
    QAbstractButton::enterEvent(e);
}
void CropAspectRow::leaveEvent(QEvent* e) {
    setHovering(false);
    QAbstractButton::leaveEvent(e);
}

void CropAspectRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hovering_) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(accentColor(), 0.18));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    if (selected_) paintSymbol(p, QStringLiteral("checkmark"), QRectF(12, 0, 14, height()), 12, primaryTextColor());
    p.setFont(controlFont(13));
    p.setPen(primaryTextColor());
    p.drawText(QRectF(labelX(), 0, width() - labelX() - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, aspectLabel(aspect_));
}

CropAspectPicker::CropAspectPicker(CropAspect selected, std::function<void(CropAspect)> onSelect, QWidget* parent)
    : QFrame(parent, Qt::Popup) {
    setAccessibleName(QStringLiteral("Crop shape"));
    setFixedWidth(220);
    setStyleSheet(QStringLiteral("CropAspectPicker, QFrame { background: rgb(44,44,48); }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(0);
    for (CropAspect a : editor::allCropAspects) {
        auto* row = new CropAspectRow(a, a == selected, this);
        connect(row, &QAbstractButton::clicked, this, [onSelect, a] {
            if (onSelect) onSelect(a);
        });
        column->addWidget(row);
        rows_.push_back(row);
    }
    // Must follow the loop, since the hint depends on the rows added. Three rows, for example,
    // would give 8 + 3 × 44 + 8 = 148.
    setFixedHeight(sizeHint().height());
}

// Runs however the pop-up closes, including Qt closing it on an outside click, which is how the
// owner learns of a dismissal it did not start.
void CropAspectPicker::hideEvent(QHideEvent* e) {
    QFrame::hideEvent(e);
    if (onDismiss) onDismiss();
}

CropLockBadge::CropLockBadge(std::function<void()> onUnlock, QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(44, 44);
    setObjectName(QStringLiteral("crop.unlock"));
    setToolTip(QStringLiteral("Shape locked. Click to crop freely."));
    setAccessibleName(QStringLiteral("Unlock shape"));
    // Clicking the badge leaves keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QAbstractButton::clicked, this, [onUnlock] {
        if (onUnlock) onUnlock();
    });
}

// Limits clicks to a circle of radius 22 around the centre (22, 22). The corner (0, 0) is about
// 31.1 away and misses. The circle is twice as wide as the painted disc, giving a larger target.
bool CropLockBadge::hitButton(const QPoint& pos) const {
    QPointF d = QPointF(pos) - QRectF(rect()).center();
    return std::hypot(d.x(), d.y()) <= 22;
}

void CropLockBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF disc(11, 11, 22, 22);
    p.setPen(Qt::NoPen);
    // Fakes a soft shadow with three translucent circles of alpha 17, shifted down by 1. They
    // overlap most near the disc, so the shadow is darkest there and fades outward.
    for (int i = 3; i >= 1; --i) {
        p.setBrush(QColor(0, 0, 0, qRound(0.2 * 255 / 3)));
        p.drawEllipse(disc.translated(0, 1).adjusted(-i, -i, i, i));
    }
    p.setBrush(accentColor());
    p.drawEllipse(disc);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 1.5));
    // Insetting by half the 1.5 pen width keeps the white ring inside the disc.
    p.drawEllipse(disc.adjusted(0.75, 0.75, -0.75, -0.75));
    paintSymbol(p, QStringLiteral("lock.fill"), disc, 10, Qt::white);
}

CropBarContainer::CropBarContainer(QWidget* rootView, QWidget* parent) : QWidget(parent), hosting_(rootView) {
    // Reparenting hands ownership of the view to this container, which deletes it along with
    // itself.
    hosting_->setParent(this);
    hosting_->move(0, 0);
    setCursor(Qt::ArrowCursor);
    resize(0, 0);
}

QSize CropBarContainer::fittingSize() const {
    QSize s = hosting_->sizeHint();
    // An empty hint makes the view adjust its size once before it is asked again.
    if (s.width() <= 0 || s.height() <= 0) {
        hosting_->adjustSize();
        s = hosting_->sizeHint();
    }
    return s;
}

void CropBarContainer::setFrame(const QRect& frame) {
    setGeometry(frame);
    // Qt sends no resize event when the size is unchanged and delays it while the widget is
    // hidden, so the view is synced directly as well.
    syncHostingView();
}

void CropBarContainer::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    syncHostingView();
}

void CropBarContainer::syncHostingView() {
    if (hosting_->geometry() != rect()) {
        // A view with a fixed size, such as CropBarView after rebuild(), would clamp setGeometry()
        // to that size, so its limits are lifted first.
        hosting_->setMinimumSize(0, 0);
        hosting_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        hosting_->setGeometry(rect());
    }
}

} // namespace quillora::editorcontrols
