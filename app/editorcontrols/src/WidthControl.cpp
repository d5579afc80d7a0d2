#include "quillora/editorcontrols/WidthControl.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quillora::editorcontrols {

using editor::CalloutFontTier;
using editor::ToolType;

namespace {

double baseDotDiameter(double width) {
    if (width == 3) return 4;
    if (width == 6) return 7;
    if (width == 12) return 11;
    if (width == 20) return 16;
    return std::clamp(width, 4.0, 16.0);
}

constexpr CalloutFontTier tiers[] = {CalloutFontTier::small, CalloutFontTier::medium, CalloutFontTier::large};

QString tierLetter(CalloutFontTier tier) {
    switch (tier) {
    case CalloutFontTier::small: return QStringLiteral("S");
    case CalloutFontTier::medium: return QStringLiteral("M");
    case CalloutFontTier::large: return QStringLiteral("L");
    }
    return {};
}

QString tierName(CalloutFontTier tier) {
    const auto name = editor::toString(tier);
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

} // namespace

QString widthPresetName(double width) {
    if (width == 3) return QStringLiteral("Thin");
    if (width == 6) return QStringLiteral("Medium");
    if (width == 12) return QStringLiteral("Thick");
    if (width == 20) return QStringLiteral("Extra Thick");
    return QStringLiteral("Width");
}

double widthDotDiameter(double width, double contentScale) {
    return std::clamp(baseDotDiameter(width) * std::sqrt(std::max(contentScale, 0.01)), 3.0, 20.0);
}

WidthCell::WidthCell(std::shared_ptr<editor::AnnotationState> state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
    widthRow_ = new QWidget(this);
    widthRow_->setAccessibleName(QStringLiteral("Thickness"));
    sizeRow_ = new QWidget(this);
    for (double w : widthPresets) {
        auto* b = new StyledButton(
            StyledButton::Style::annotation, QSize(36, 36),
            [this, w](QPainter& p, const QRectF& frame, const StyledButton& button) {
                const bool selected = button.isChecked();
                paintSelectionBackground(p, frame, selected, increasedContrast_);
                const double d = widthDotDiameter(w, state_->contentScale());
                p.setPen(Qt::NoPen);
                p.setBrush(withAlpha(Qt::white, selected || increasedContrast_ ? 1.0 : 0.5));
                p.drawEllipse(frame.center(), d / 2, d / 2);
            },
            widthRow_);
        b->setCheckable(true);
        b->setToolTip(widthPresetName(w));
        b->setAccessibleName(QStringLiteral("Stroke width: ") + widthPresetName(w));
        connect(b, &QAbstractButton::clicked, this, [this, w] {
            // The setter stores the per-mode defaults as well, even when the value is the same.
            state_->setCurrentWidth(w);
            refresh();
        });
        widthButtons_.push_back(b);
    }
    for (CalloutFontTier tier : tiers) {
        auto* b = new StyledButton(
            StyledButton::Style::annotation, QSize(36, 36),
            [this, tier](QPainter& p, const QRectF& frame, const StyledButton& button) {
                paintSelectionBackground(p, frame, button.isChecked(), increasedContrast_);
                p.setFont(controlFont(13, QFont::Medium));
                p.setPen(Qt::white);
                p.drawText(frame, Qt::AlignCenter, tierLetter(tier));
            },
            sizeRow_);
        b->setCheckable(true);
        b->setToolTip(QStringLiteral("Text size: ") + tierName(tier));
        b->setAccessibleName(b->toolTip());
        connect(b, &QAbstractButton::clicked, this, [this, tier] {
            state_->setCalloutFontTier(tier);
            refresh();
        });
        sizeButtons_.push_back(b);
    }
    title_ = new QLabel(this);
    title_->setFont(controlFont(10, QFont::Medium));
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette palette = title_->palette();
    palette.setColor(QPalette::WindowText, withAlpha(Qt::white, 0.65));
    title_->setPalette(palette);
    title_->hide();
    subscription_ = state_->objectWillChange.subscribe([this] { refresh(); });
    layoutButtons();
    refresh();
}

void WidthCell::setTouchSized(bool touch) {
    if (touch_ == touch) return;
    touch_ = touch;
    layoutButtons();
    refresh();
    updateGeometry();
}

void WidthCell::setIncreasedContrast(bool on) {
    increasedContrast_ = on;
    for (auto* b : widthButtons_ + sizeButtons_) b->setIncreasedContrast(on);
    refresh();
}

bool WidthCell::showsTextSizes() const {
    return state_->currentToolType() == ToolType::text && !state_->hasSelection();
}

bool WidthCell::widthApplies() const {
    if (state_->hasSelection()) return state_->selectionSupportsWidth();
    switch (state_->currentToolType()) {
    case ToolType::pen:
    case ToolType::rect:
    case ToolType::ellipse:
    case ToolType::arrow:
    case ToolType::highlight: return true;
    default: return false;
    }
}

QString WidthCell::shownTitle() const {
    if (showsTextSizes() || !widthApplies()) return {};
    const QString title = QString::fromStdString(state_->widthControlTitle());
    return title == QStringLiteral("Thickness") ? QString() : title;
}

QSize WidthCell::sizeHint() const { return {touch_ ? 176 : 144, touch_ ? 44 : 36}; }

void WidthCell::layoutButtons() {
    const int side = touch_ ? 44 : 36;
    setFixedSize(sizeHint());
    widthRow_->setGeometry(0, 0, side * int(widthButtons_.size()), side);
    sizeRow_->setGeometry(0, 0, side * int(sizeButtons_.size()), side);
    for (int i = 0; i < widthButtons_.size(); ++i) {
        widthButtons_[i]->setFixedSize(side, side);
        widthButtons_[i]->move(i * side, 0);
    }
    for (int i = 0; i < sizeButtons_.size(); ++i) {
        sizeButtons_[i]->setFixedSize(side, side);
        sizeButtons_[i]->move(i * side, 0);
    }
    placeTitle();
}

void WidthCell::refresh() {
    const bool textSizes = showsTextSizes();
    widthRow_->setVisible(!textSizes);
    sizeRow_->setVisible(textSizes);
    const auto uniform = state_->uniformSelectedWidth();
    for (int i = 0; i < widthButtons_.size(); ++i) {
        widthButtons_[i]->setChecked(uniform && *uniform == widthPresets[size_t(i)]);
        widthButtons_[i]->update();
    }
    for (int i = 0; i < sizeButtons_.size(); ++i) sizeButtons_[i]->setChecked(tiers[i] == state_->calloutFontTier());

    const bool applies = widthApplies();
    widthRow_->setEnabled(applies);
    widthRow_->setAttribute(Qt::WA_TransparentForMouseEvents, !applies);
    if (applies) {
        widthRow_->setGraphicsEffect(nullptr);
    } else if (!widthRow_->graphicsEffect()) {
        auto* dim = new QGraphicsOpacityEffect(widthRow_);
        dim->setOpacity(0.3);
        widthRow_->setGraphicsEffect(dim);
    }
    widthRow_->setAccessibleName(QString::fromStdString(state_->widthControlTitle()));

    const QString title = shownTitle();
    if (title_) {
        title_->setText(title);
        title_->adjustSize();
    }
    placeTitle();
}

WidthCell::~WidthCell() { delete title_.data(); }

void WidthCell::setTitleHost(QWidget* host) {
    titleHost_ = host;
    placeTitle();
}

void WidthCell::placeTitle() {
    if (!title_) return;
    QWidget* host = titleHost_ ? titleHost_.data() : parentWidget();
    if (host && title_->parentWidget() != host) {
        title_->setParent(host);
        title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Top edge on the row's top, centred over the dots, then 11 pt up.
    const bool inHost = host && host->isAncestorOf(this);
    const QPoint rowTop = inHost ? mapTo(host, QPoint(0, 0)) : QPoint(0, 0);
    const int x = rowTop.x() + (widthRow_->width() - title_->width()) / 2;
    title_->move(x, rowTop.y() - 11);
    title_->raise();
    const bool show = !title_->text().isEmpty() && (inHost ? isVisibleTo(host) : !isHidden());
    title_->setVisible(show);
}

bool WidthCell::event(QEvent* e) {
    const bool handled = QWidget::event(e);
    switch (e->type()) {
    case QEvent::ParentChange:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ShowToParent:
    case QEvent::HideToParent: placeTitle(); break;
    default: break;
    }
    return handled;
}

} // namespace quillora::editorcontrols
