#include "quillora/editorcontrols/ZoomControl.h"
#include "quillora/common/PopupPlacement.h"

#include "quillora/editorcontrols/ControlStyles.h"

#include <QScreen>
#include <QAbstractButton>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace quillora::editorcontrols {

using editor::ZoomAction;

int displayedPercent(double magnification) { return static_cast<int>(std::lround(magnification * 100)); }

ZoomBinding::ZoomBinding(Dispatch dispatch, QObject* parent) : QObject(parent), dispatch_(std::move(dispatch)) {}

void ZoomBinding::setMagnification(double v) {
    if (v == magnification_) return;
    magnification_ = v;
    Q_EMIT changed();
}
void ZoomBinding::setMinMagnification(double v) {
    if (v == minMagnification_) return;
    minMagnification_ = v;
    Q_EMIT changed();
}
void ZoomBinding::setMaxMagnification(double v) {
    if (v == maxMagnification_) return;
    maxMagnification_ = v;
    Q_EMIT changed();
}

void ZoomBinding::dispatch(const ZoomAction& action) const {
    if (dispatch_) dispatch_(action);
}

double ZoomBinding::clampToLimits(double v) const { return std::max(minMagnification_, std::min(v, maxMagnification_)); }

void ZoomBinding::zoomIn() {
    dispatch({ZoomAction::ToMagnification{editor::steppedMagnification(editor::ZoomDirection::zoomIn, magnification_,
                                                                      minMagnification_, maxMagnification_)}});
}
void ZoomBinding::zoomOut() {
    dispatch({ZoomAction::ToMagnification{editor::steppedMagnification(editor::ZoomDirection::zoomOut, magnification_,
                                                                      minMagnification_, maxMagnification_)}});
}
void ZoomBinding::zoomToPercent(double percent) { dispatch({ZoomAction::ToMagnification{clampToLimits(percent / 100)}}); }
void ZoomBinding::action(Action a) {
    switch (a) {
    case Action::fit: dispatch({ZoomAction::Fit{}}); break;
    }
}

QString ZoomBinding::percentText() const { return QString::number(displayedPercent(magnification_)) + QLatin1Char('%'); }

namespace {
// Digit by key position: X11 key codes of the main row (10 = "1" ... 19 = "0") and of the keypad.
std::optional<int> digitOf(const ZoomKeyPress& k, bool& keypad) {
    keypad = k.modifiers.testFlag(Qt::KeypadModifier);
    switch (k.nativeScanCode) {
    case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 18: return int(k.nativeScanCode) - 9;
    case 19: return 0;
    case 90: keypad = true; return 0;
    case 87: keypad = true; return 1;
    case 88: keypad = true; return 2;
    case 89: keypad = true; return 3;
    case 83: keypad = true; return 4;
    case 84: keypad = true; return 5;
    case 85: keypad = true; return 6;
    case 79: keypad = true; return 7;
    case 80: keypad = true; return 8;
    case 81: keypad = true; return 9;
    default: break;
    }
    if (k.qtKey >= Qt::Key_0 && k.qtKey <= Qt::Key_9) return k.qtKey - Qt::Key_0;
    return std::nullopt;
}
} // namespace

std::optional<ZoomShortcut> zoomShortcutAction(const ZoomKeyPress& k) {
    const auto counted = k.modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    bool keypad = false;
    if (auto digit = digitOf(k, keypad)) {
        const bool shiftOrCtrlAlone = counted == Qt::ShiftModifier || counted == Qt::ControlModifier;
        if (*digit == 0 && shiftOrCtrlAlone) return ZoomShortcut::command(ZoomKeyCommand::actualSize);
        if (*digit == 1 && shiftOrCtrlAlone) return ZoomShortcut::command(ZoomKeyCommand::fit);
        if (*digit >= 1 && *digit <= 6 && counted == Qt::NoModifier) return ZoomShortcut::slotDigit(*digit);
        return std::nullopt;
    }
    if (!k.characters) return std::nullopt;
    const bool command = counted.testFlag(Qt::ControlModifier) && !counted.testFlag(Qt::MetaModifier) &&
                         !counted.testFlag(Qt::AltModifier);
    if (!command) return std::nullopt;
    if (*k.characters == QLatin1String("=") || *k.characters == QLatin1String("+"))
        return ZoomShortcut::command(ZoomKeyCommand::zoomIn);
    if (*k.characters == QLatin1String("-")) return ZoomShortcut::command(ZoomKeyCommand::zoomOut);
    return std::nullopt;
}

void performZoomShortcut(const ZoomShortcut& s, ZoomBinding* binding) {
    if (!binding) return;
    auto* command = std::get_if<ZoomKeyCommand>(&s.value);
    if (!command) return;
    switch (*command) {
    case ZoomKeyCommand::fit: binding->action(ZoomControlBinding::Action::fit); break;
    case ZoomKeyCommand::actualSize: binding->zoomToPercent(100); break;
    case ZoomKeyCommand::zoomIn: binding->zoomIn(); break;
    case ZoomKeyCommand::zoomOut: binding->zoomOut(); break;
    }
}

namespace {

class ZoomMenuRow final : public QAbstractButton {
public:
    ZoomMenuRow(QString label, QString shortcut, QWidget* parent) : QAbstractButton(parent), shortcut_(std::move(shortcut)) {
        setText(label);
        setAccessibleName(label);
        setAttribute(Qt::WA_Hover);
        setMinimumHeight(32);
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override { return {220, 32}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A row that would change nothing shows disabled: dimmed, and no highlight under the pointer.
        const bool on = isEnabled();
        if (on && underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(accentColor(), 0.18));
            p.drawRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 4, 4);
        }
        p.setFont(controlFont(13));
        QRectF text = QRectF(rect()).adjusted(12, 5, -12, -5);
        p.setPen(on ? primaryTextColor() : withAlpha(primaryTextColor(), 0.4));
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, this->text());
        if (!shortcut_.isEmpty()) {
            p.setPen(withAlpha(primaryTextColor(), on ? 0.55 : 0.25));
            p.drawText(text, Qt::AlignRight | Qt::AlignVCenter, shortcut_);
        }
    }

private:
    QString shortcut_;
};

} // namespace

ZoomControlPopover::ZoomControlPopover(ZoomBinding* binding, std::function<void()> dismiss, QWidget* parent)
    : QFrame(parent, Qt::Popup), binding_(binding), dismiss_(std::move(dismiss)) {
    setFixedWidth(220);
    setStyleSheet(QStringLiteral("QFrame { background: rgb(44,44,48); }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 4);
    column->setSpacing(0);
    field_ = new QLineEdit(this);
    field_->setFixedWidth(196);
    field_->setAccessibleName(QStringLiteral("Zoom percentage"));
    auto* fieldBox = new QVBoxLayout;
    fieldBox->setContentsMargins(8, 8, 8, 8);
    fieldBox->addWidget(field_);
    column->addLayout(fieldBox);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    column->addSpacing(4);
    connect(field_, &QLineEdit::returnPressed, this, &ZoomControlPopover::submit);
    struct RowSpec {
        const char* label;
        QString shortcut;
        std::function<void(ZoomBinding&)> action;
    };
    // Every row stays enabled and dispatches even when its target is the zoom already shown: the
    // window decides what a request that changes nothing does, and the press always closes the popover.
    const RowSpec rows[] = {
        {"Zoom in", QStringLiteral("Ctrl++"), [](ZoomBinding& b) { b.zoomIn(); }},
        {"Zoom out", QStringLiteral("Ctrl+\u2212"), [](ZoomBinding& b) { b.zoomOut(); }},
        {"Zoom to fit", QStringLiteral("Ctrl+1"), [](ZoomBinding& b) { b.action(ZoomControlBinding::Action::fit); }},
        {"Zoom to 50%", QString(), [](ZoomBinding& b) { b.zoomToPercent(50); }},
        {"Zoom to 100%", QStringLiteral("Ctrl+0"), [](ZoomBinding& b) { b.zoomToPercent(100); }},
        {"Zoom to 200%", QString(), [](ZoomBinding& b) { b.zoomToPercent(200); }},
    };
    for (const auto& item : rows) {
        auto* row = new ZoomMenuRow(QString::fromUtf8(item.label), item.shortcut, this);
        auto action = item.action;
        connect(row, &QAbstractButton::clicked, this, [this, action] {
            if (binding_) action(*binding_);
            if (dismiss_) dismiss_();
        });
        column->addWidget(row);
        rows_.push_back(row);
    }
}

QList<QAbstractButton*> ZoomControlPopover::rows() const { return rows_; }

void ZoomControlPopover::prepareToOpen() {
    if (binding_) field_->setText(binding_->percentText());
    field_->setFocus();
    field_->selectAll();
}

void ZoomControlPopover::submit() {
    if (!binding_) return;
    auto value = ZoomAction::parse(field_->text().toStdString(), binding_->minMagnification(), binding_->maxMagnification());
    if (!value) {
        field_->setText(binding_->percentText());
        return;
    }
    binding_->dispatch({ZoomAction::ToMagnification{*value}});
    if (dismiss_) dismiss_();
}

ZoomControlPill::ZoomControlPill(ZoomBinding* binding, QWidget* parent) : QWidget(parent), binding_(binding) {
    setAccessibleName(QStringLiteral("Zoom"));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
    if (binding_) {
        connect(binding_, &ZoomBinding::changed, this, [this] {
            setAccessibleDescription(QString::number(displayedPercent(binding_->magnification())) + QStringLiteral(" percent"));
            update();
        });
        setAccessibleDescription(QString::number(displayedPercent(binding_->magnification())) + QStringLiteral(" percent"));
    }
    popover_ = new ZoomControlPopover(binding, [this] { setShowingPopover(false); }, this);
    popover_->hide();
}

ZoomControlPill* ZoomControlPill::makeToolbarItem(const QString& identifier, ZoomBinding* binding) {
    auto* pill = new ZoomControlPill(binding);
    pill->setObjectName(identifier);
    pill->setToolTip(QStringLiteral("Zoom level"));
    pill->setMinimumWidth(70);
    pill->setMaximumWidth(120);
    pill->setFixedHeight(28);
    return pill;
}

bool ZoomControlPill::showingPopover() const { return popover_->isVisible(); }

void ZoomControlPill::setShowingPopover(bool show) {
    if (show == showingPopover()) return;
    if (!show) {
        popover_->hide();
        return;
    }
    popover_->adjustSize();
    popover_->move(common::popupPosition(QRect(mapToGlobal(QPoint(0, 0)), size()), popover_->size(),
                                         screen() ? screen()->availableGeometry() : QRect(), common::PopupSide::below, 4));
    popover_->show();
    popover_->prepareToOpen();
}

QSize ZoomControlPill::sizeHint() const { return {10 + 36 + 4 + 9 + 10, 28}; }

void ZoomControlPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(controlFont(12, QFont::Medium, true));
    p.setPen(primaryTextColor());
    QRectF text(10, 4, 36, height() - 8);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, binding_ ? binding_->percentText() : QStringLiteral("100%"));
    paintSymbol(p, QStringLiteral("chevron.down"), QRectF(text.right() + 4, 4, 9, height() - 8), 9,
                withAlpha(primaryTextColor(), 0.6));
}

void ZoomControlPill::mousePressEvent(QMouseEvent*) { setShowingPopover(!showingPopover()); }

void ZoomControlPill::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) setShowingPopover(!showingPopover());
    else QWidget::keyPressEvent(e);
}

} // namespace quillora::editorcontrols
