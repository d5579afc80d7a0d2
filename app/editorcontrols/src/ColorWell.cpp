#include "quillora/editorcontrols/ColorWell.h"

#include <QColorDialog>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quillora::editorcontrols {

using editor::Color;

editor::Color toEditorColor(const QColor& color) {
    const QColor rgb = color.toRgb();
    float r = 0, g = 0, b = 0, a = 1;
    rgb.getRgbF(&r, &g, &b, &a);
    return Color::srgb(r, g, b, a);
}

QColor toQColor(const editor::Color& color) {
    auto unit = [](double v) { return static_cast<float>(std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0); };
    return QColor::fromRgbF(unit(color.red), unit(color.green), unit(color.blue), unit(color.alpha));
}

bool colorsMatchForSlot(const editor::Color& a, const editor::Color& b) {
    return std::abs(a.red - b.red) < 0.01 && std::abs(a.green - b.green) < 0.01 && std::abs(a.blue - b.blue) < 0.01;
}

namespace {

constexpr double discDiameter = 22;

// A 1 × 24 pt line of white at 12 % with 4 pt on each side.
class WellDivider final : public QWidget {
public:
    explicit WellDivider(QWidget* parent) : QWidget(parent) { setFixedSize(9, 24); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRectF(4, 0, 1, 24), withAlpha(Qt::white, 0.12));
    }
};

} // namespace

// --- SlotButton --------------------------------------------------------------------------------

SlotButton::SlotButton(std::shared_ptr<editor::AnnotationState> state, int index, QWidget* parent)
    : StyledButton(
          Style::annotation, QSize(36, 36),
          [this](QPainter& p, const QRectF& frame, const StyledButton&) {
              auto s = state_.lock();
              if (!s || index_ >= int(s->pinnedSlots().size())) return;
              p.setRenderHint(QPainter::Antialiasing);
              p.setPen(Qt::NoPen);
              p.setBrush(toQColor(s->pinnedSlots()[size_t(index_)]));
              p.drawEllipse(frame.center(), discDiameter / 2, discDiameter / 2);
              if (isSlotSelected()) {
                  p.setBrush(Qt::NoBrush);
                  p.setPen(QPen(Qt::white, 2));
                  p.drawEllipse(frame.center(), 14, 14);
              }
          },
          parent),
      state_(state), index_(index) {
    setCheckable(true);
    const QString name = QStringLiteral("Color slot %1").arg(static_cast<long long>(index) + 1);
    setToolTip(name);
    setAccessibleName(name);
    // Toggled, not clicked: a screen reader's action on a checkable button only toggles it. The
    // well's own refresh sets the checked state to match the colour, which is no choice.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        if (on == isSlotSelected()) return;
        selectSlotColor();
        setChecked(isSlotSelected());
    });
}

bool SlotButton::isSlotSelected() const {
    auto s = state_.lock();
    if (!s || index_ >= int(s->pinnedSlots().size())) return false;
    return colorsMatchForSlot(s->pinnedSlots()[size_t(index_)], s->currentColor());
}

void SlotButton::setMetrics(FooterMetrics metrics) {
    const int side = qRound(metrics.option);
    setFixedSize(side, side);
}

void SlotButton::selectSlotColor() {
    auto s = state_.lock();
    if (!s || index_ >= int(s->pinnedSlots().size())) return;
    s->setCurrentColor(s->pinnedSlots()[size_t(index_)]); // also stores the per-mode defaults
}

void SlotButton::replaceWithCurrentColor() {
    if (auto s = state_.lock()) s->pinColor(index_, s->currentColor());
}

void SlotButton::resetToDefault() {
    if (auto s = state_.lock()) s->resetPinnedSlot(index_);
}

QMenu* SlotButton::makeContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    connect(menu->addAction(QStringLiteral("Replace with Current Color")), &QAction::triggered, this,
            &SlotButton::replaceWithCurrentColor);
    connect(menu->addAction(QStringLiteral("Reset to Default")), &QAction::triggered, this,
            &SlotButton::resetToDefault);
    return menu;
}

void SlotButton::contextMenuEvent(QContextMenuEvent* e) {
    QMenu* menu = makeContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
    e->accept();
}

// --- ColorWellView -----------------------------------------------------------------------------

ColorWellView::ColorWellView(std::shared_ptr<editor::AnnotationState> state, Part part, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), part_(part) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    if (part_ != Part::custom) {
        auto* slotsRow = new QWidget(this);
        slotsRow->setObjectName(QStringLiteral("slots"));
        auto* slotsLayout = new QHBoxLayout(slotsRow);
        slotsLayout->setContentsMargins(0, 0, 0, 0);
        slotsLayout->setSpacing(0);
        row->addWidget(slotsRow, 0, Qt::AlignVCenter);
    }
    if (part_ == Part::all) {
        divider_ = new WellDivider(this);
        row->addWidget(divider_, 0, Qt::AlignVCenter);
    }
    if (part_ != Part::pinnedSlots) {
        custom_ = new StyledButton(
            StyledButton::Style::annotation, QSize(36, 36),
            [](QPainter& p, const QRectF& frame, const StyledButton&) {
                p.setRenderHint(QPainter::Antialiasing);
                QConicalGradient wheel(frame.center(), 0);
                const QColor stops[] = {Qt::red, Qt::yellow, Qt::green, Qt::cyan, Qt::blue, QColor(175, 82, 222)};
                for (int i = 0; i < 6; ++i) wheel.setColorAt(i / 6.0, stops[i]);
                wheel.setColorAt(1.0, Qt::red);
                p.setPen(Qt::NoPen);
                p.setBrush(wheel);
                p.drawEllipse(frame.center(), discDiameter / 2, discDiameter / 2);
                p.setBrush(toolbarBackgroundColor());
                p.drawEllipse(frame.center(), 4, 4);
            },
            this);
        custom_->setCheckable(true);
        custom_->setToolTip(QStringLiteral("Custom Color"));
        custom_->setAccessibleName(QStringLiteral("Custom color"));
        // As the slots: toggled by a click or a screen reader, checked while the colour is unpinned.
        connect(custom_, &QAbstractButton::toggled, this, [this](bool on) {
            if (on == state_->currentColorIsUnpinned()) return;
            openCustomColorPanel();
            custom_->setChecked(state_->currentColorIsUnpinned());
        });
        row->addWidget(custom_, 0, Qt::AlignVCenter);

        eyedropper_ = new StyledButton(
            StyledButton::Style::annotation, QSize(36, 36),
            [](QPainter& p, const QRectF& frame, const StyledButton&) {
                paintSymbol(p, QStringLiteral("eyedropper"), frame, 16, withAlpha(Qt::white, 0.85));
            },
            this);
        eyedropper_->setToolTip(QStringLiteral("Eyedropper: sample any pixel on screen (I)"));
        eyedropper_->setAccessibleName(QStringLiteral("Eyedropper"));
        connect(eyedropper_, &QAbstractButton::clicked, this, &ColorWellView::sampleScreenColor);
        row->addWidget(eyedropper_, 0, Qt::AlignVCenter);
    }
    subscription_ = state_->objectWillChange.subscribe([this] { refresh(); });
    refresh();
}

void ColorWellView::setMetrics(FooterMetrics metrics) {
    if (metrics_ == metrics) return;
    metrics_ = metrics;
    for (auto* s : slots_) s->setMetrics(metrics_);
    const int side = qRound(metrics_.option);
    if (custom_) custom_->setFixedSize(side, side);
    if (eyedropper_) eyedropper_->setFixedSize(side, side);
    adjustSize();
    updateGeometry();
}

void ColorWellView::refresh() {
    if (part_ != Part::custom) {
        auto* slotsRow = findChild<QWidget*>(QStringLiteral("slots"), Qt::FindDirectChildrenOnly);
        const int count = int(state_->pinnedSlots().size());
        if (slotsRow && count != slots_.size()) {
            // Removed buttons are deleted later: a click handler of one of them may be running.
            for (auto* s : slots_) {
                s->hide();
                s->deleteLater();
            }
            slots_.clear();
            for (int i = 0; i < count; ++i) {
                auto* b = new SlotButton(state_, i, slotsRow);
                b->setMetrics(metrics_);
                slotsRow->layout()->addWidget(b);
                slots_.push_back(b);
            }
            adjustSize();
        }
        for (auto* s : slots_) {
            s->setChecked(s->isSlotSelected());
            const auto& colors = state_->pinnedSlots();
            if (s->index() < int(colors.size())) s->setAccessibleDescription(toQColor(colors[size_t(s->index())]).name());
            s->update();
        }
    }
    if (custom_) custom_->setChecked(state_->currentColorIsUnpinned());
}

void ColorWellView::openCustomColorPanel() {
    if (const auto last = state_->lastCustomColor()) state_->setCurrentColor(*last);
    AnnotationColorPanel& panel = AnnotationColorPanel::shared();
    panel.setState(state_);
    QColorDialog* dialog = panel.dialog();
    {
        // Setting the dialog's colour must not feed it back as a choice.
        const QSignalBlocker quiet(dialog);
        dialog->setCurrentColor(toQColor(state_->currentColor()));
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void ColorWellView::sampleScreenColor() { state_->sampleScreenColor(); }

// --- AnnotationColorPanel ----------------------------------------------------------------------

namespace {
AnnotationColorPanel* sharedPanel = nullptr;
}

AnnotationColorPanel& AnnotationColorPanel::shared() {
    if (!sharedPanel) sharedPanel = new AnnotationColorPanel();
    return *sharedPanel;
}

bool AnnotationColorPanel::exists() { return sharedPanel != nullptr; }

QColorDialog* AnnotationColorPanel::dialog() {
    if (!dialog_) {
        dialog_ = new QColorDialog();
        dialog_->setWindowTitle(QStringLiteral("Colors"));
        dialog_->setOption(QColorDialog::ShowAlphaChannel, false);
        dialog_->setOption(QColorDialog::NoButtons, true);
        dialog_->setOption(QColorDialog::DontUseNativeDialog, true);
        dialog_->setAttribute(Qt::WA_DeleteOnClose, false);
        // Every change while the user drags is reported.
        connect(dialog_, &QColorDialog::currentColorChanged, this, [this](const QColor& c) { colorChanged(c); });
    }
    return dialog_;
}

void AnnotationColorPanel::colorChanged(const QColor& color) {
    auto state = state_.lock();
    if (!state || !color.isValid()) return;
    const Color chosen = toEditorColor(color);
    state->setCurrentColor(chosen); // also stores the per-mode defaults
    state->set(state->lastCustomColor, std::optional<Color>(chosen));
}

} // namespace quillora::editorcontrols
