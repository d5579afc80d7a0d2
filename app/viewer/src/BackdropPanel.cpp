#include "quillora/viewer/BackdropPanel.h"
#include "quillora/common/PopupPlacement.h"

#include "quillora/platform/Settings.h"

#include <QScreen>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QFontMetricsF>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quillora::viewer {

using recordingcore::VideoBackdrop;

namespace {
platform::Settings* memorySettings = nullptr;

struct Swatch {
    const char* label;
    std::optional<VideoBackdrop::Fill> fill;
    bool custom = false;
};
const Swatch swatchRow[] = {{"None", std::nullopt},
                            {"Mark", VideoBackdrop::Fill::mark},
                            {"Dusk", VideoBackdrop::Fill::dusk},
                            {"Ink", VideoBackdrop::Fill::ink},
                            {"Paper", VideoBackdrop::Fill::paper},
                            {"Custom Color", VideoBackdrop::Fill::custom, true}};

// A swatch of the row: a 22 pt circle of its fill on a 44 x 36 button, a faint rounded plate behind
// it while selected. The name is the button's tooltip and accessible name, never drawn: the row
// is pictures, as wide as six circles.
class SwatchButton final : public QToolButton {
public:
    SwatchButton(std::size_t index, const VideoBackdrop* draft, QWidget* parent)
        : QToolButton(parent), index_(index), draft_(draft) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, 38));
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        const QRectF circle(width() / 2.0 - 11, height() / 2.0 - 11, 22, 22);
        const auto rgb = [](int r, int g, int b) { return QColor(r, g, b); };
        auto diagonal = [&](std::initializer_list<QColor> stops) {
            QLinearGradient g(circle.topLeft(), circle.bottomRight());
            int i = 0;
            const int n = int(stops.size());
            for (const QColor& c : stops) g.setColorAt(n == 1 ? 0 : double(i++) / (n - 1), c);
            return QBrush(g);
        };
        auto filled = [&](const QBrush& brush) {
            p.setPen(Qt::NoPen);
            p.setBrush(brush);
            p.drawEllipse(circle);
            p.setPen(QPen(QColor(255, 255, 255, 64), 0.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(circle.adjusted(0.25, 0.25, -0.25, -0.25));
        };
        switch (index_) {
        case 0: {
            const QColor ring(255, 255, 255, 140);
            p.setPen(QPen(ring, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(circle.adjusted(0.6, 0.6, -0.6, -0.6));
            p.translate(circle.center());
            p.rotate(45);
            p.drawLine(QPointF(0, -11), QPointF(0, 11));
            break;
        }
        case 1: filled(diagonal({rgb(0, 229, 255), rgb(153, 0, 179), rgb(255, 96, 226)})); break;
        case 2: filled(diagonal({rgb(13, 13, 15), rgb(153, 0, 179)})); break;
        case 3: filled(rgb(13, 13, 15)); break;
        case 4: filled(rgb(246, 245, 240)); break;
        default:
            if (draft_ && draft_->fill == VideoBackdrop::Fill::custom) {
                const auto& c = draft_->color;
                const QColor light = QColor::fromRgbF(float(c.red + (1 - c.red) * 0.22), float(c.green + (1 - c.green) * 0.22),
                                                      float(c.blue + (1 - c.blue) * 0.22));
                const QColor dark = QColor::fromRgbF(float(c.red * 0.72), float(c.green * 0.72), float(c.blue * 0.72));
                filled(diagonal({light, dark}));
            } else {
                QConicalGradient wheel(circle.center(), 90);
                const QColor hues[] = {Qt::red, Qt::yellow, Qt::green, Qt::cyan, Qt::blue, QColor(128, 0, 128), Qt::red};
                for (int i = 0; i < 7; ++i) wheel.setColorAt(i / 6.0, hues[i]);
                p.setPen(Qt::NoPen);
                p.setBrush(wheel);
                p.drawEllipse(circle);
                p.setBrush(rgb(30, 30, 32));
                p.drawEllipse(QRectF(circle.center().x() - 4, circle.center().y() - 4, 8, 8));
            }
        }
    }

private:
    std::size_t index_;
    const VideoBackdrop* draft_;
};

QString percent(double v) { return QString::number(int(std::lround(v * 100))) + "%"; }

// The starting layout: shape, padding, corners and shadow of a fresh backdrop.
VideoBackdrop starting() { return VideoBackdrop{}; }
} // namespace

void BackdropPanel::setMemorySettings(platform::Settings* settings) { memorySettings = settings; }

// ---- colour picker ----------------------------------------------------------------------------------

BackdropColorPicker::BackdropColorPicker(QObject* parent) : QObject(parent) {
    pendingSave_.setSingleShot(true);
    pendingSave_.setInterval(400);
    connect(&pendingSave_, &QTimer::timeout, this, [this] {
        if (picked_ && onChange) onChange(picked_, true);
    });
}

BackdropColorPicker::~BackdropColorPicker() {
    // Whoever owns the picker is going away: nothing more is reported to it.
    pendingSave_.stop();
    if (dialog_) {
        dialog_->disconnect(this);
        dialog_->close();
    }
}

void BackdropColorPicker::follow(QObject* owner, std::function<void(const VideoBackdrop&)> onPicked) {
    follower_ = owner;
    onPicked_ = std::move(onPicked);
}

void BackdropColorPicker::unfollow(QObject* owner) {
    if (follower_ != owner) return;
    follower_ = nullptr;
    onPicked_ = nullptr;
}

void BackdropColorPicker::commitPending() {
    if (!pendingSave_.isActive()) return;
    pendingSave_.stop();
    if (picked_ && onChange) onChange(picked_, true);
}

void BackdropColorPicker::open(const VideoBackdrop& backdrop) {
    current = backdrop;
    if (!dialog_) {
        dialog_ = new QColorDialog();
        dialog_->setObjectName("backdropColorDialog");
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
        dialog_->setOption(QColorDialog::NoButtons);
        dialog_->setOption(QColorDialog::DontUseNativeDialog);
    }
    dialog_->disconnect(this);
    dialog_->setCurrentColor(QColor::fromRgbF(float(backdrop.color.red), float(backdrop.color.green), float(backdrop.color.blue)));
    connect(dialog_, &QColorDialog::currentColorChanged, this, [this](const QColor& c) { applyPanelColor(c); });
    // Closing the colour dialog saves the colour at once.
    connect(dialog_, &QObject::destroyed, this, [this] { commitPending(); });
    dialog_->show(); // non-modal
    dialog_->raise();
    applyPanelColor(dialog_->currentColor());
}

void BackdropColorPicker::applyPanelColor(const QColor& color) {
    const QColor srgb = color.toRgb();
    if (!srgb.isValid()) return;
    VideoBackdrop b = current ? *current : starting();
    b.fill = VideoBackdrop::Fill::custom;
    b.color = {srgb.redF(), srgb.greenF(), srgb.blueF()};
    picked_ = b;
    if (onPicked_) onPicked_(b);
    if (onChange) onChange(b, false);
    pendingSave_.start();
}

// ---- panel --------------------------------------------------------------------------------------------

BackdropPanel::BackdropPanel(std::optional<VideoBackdrop> backdrop, Change onChange, BackdropColorPicker* picker,
                             recordingcore::BackdropMemory* memory)
    : QWidget(nullptr, Qt::Popup), onChange_(std::move(onChange)), memory_(memory), picker_(picker) {
    setObjectName("backdropPanel");
    setAttribute(Qt::WA_DeleteOnClose);
    if (!memory_ && memorySettings) {
        ownMemory_ = std::make_unique<recordingcore::BackdropMemory>(*memorySettings);
        memory_ = ownMemory_.get();
    }
    on_ = backdrop.has_value();
    if (backdrop) draft_ = *backdrop;
    else if (auto last = memory_ ? memory_->lastBackdrop() : std::nullopt) draft_ = *last;
    else draft_ = starting(), draft_.fill = VideoBackdrop::Fill::mark;

    setFixedWidth(316);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(14);
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    swatches_ = new QButtonGroup(this);
    swatches_->setExclusive(true);
    int id = 0;
    for (const auto& s : swatchRow) {
        auto* b = new SwatchButton(std::size_t(id), &draft_, this);
        b->setObjectName(QString("swatch-%1").arg(s.label).replace(' ', ""));
        b->setToolTip(s.label);
        b->setAccessibleName(s.label);
        b->setCheckable(true);
        b->setFixedSize(44, 36);
        swatches_->addButton(b, id++);
        row->addWidget(b);
    }
    v->addLayout(row);
    controls_ = new QWidget(this);
    auto* c = new QVBoxLayout(controls_);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(10);
    // The shape as a segmented control: five segments side by side, the chosen one lit; its name
    // "Shape" is its help, not a label.
    auto* segments = new QWidget(controls_);
    segments->setObjectName("backdropShape");
    segments->setToolTip("Shape");
    segments->setAccessibleName("Shape");
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    shape_ = new QButtonGroup(segments);
    shape_->setExclusive(true);
    const std::pair<const char*, VideoBackdrop::Aspect> aspects[] = {
        {"Auto", VideoBackdrop::Aspect::source}, {"16:9", VideoBackdrop::Aspect::wide}, {"4:3", VideoBackdrop::Aspect::standard},
        {"1:1", VideoBackdrop::Aspect::square}, {"9:16", VideoBackdrop::Aspect::vertical}};
    for (std::size_t i = 0; i < std::size(aspects); ++i) {
        auto* segment = new QToolButton(segments);
        segment->setObjectName(QString("shape-%1").arg(aspects[i].first));
        segment->setText(aspects[i].first);
        segment->setToolTip("Shape");
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::TabFocus);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        segment->setFixedHeight(22);
        const char* corners = i == 0 ? "border-top-left-radius: 6px; border-bottom-left-radius: 6px;"
                              : i + 1 == std::size(aspects) ? "border-top-right-radius: 6px; border-bottom-right-radius: 6px;"
                                                            : "";
        segment->setStyleSheet(QString("QToolButton { color: palette(button-text); background: palette(button); border: none; %1"
                                       " font-size: 12px; margin-left: %2px; }"
                                       "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }")
                                   .arg(corners)
                                   .arg(i == 0 ? 0 : 1));
        shape_->addButton(segment, int(aspects[i].second));
        segmentRow->addWidget(segment);
    }
    c->addWidget(segments);
    // The names share one column, 58 wide unless the desktop's font needs more for the longest.
    int nameWidth = 58;
    // Names in the 12 point font, the percentages in 11 point with digits of one width, both in
    // the secondary colour.
    QFont nameFont = controls_->font();
    nameFont.setPointSizeF(12);
    QFont valueFont("monospace");
    valueFont.setStyleHint(QFont::Monospace);
    valueFont.setPointSizeF(11);
    // The secondary style: the panel's text colour, faded.
    QPalette secondary = controls_->palette();
    QColor faded = secondary.color(QPalette::WindowText);
    faded.setAlphaF(0.55f);
    secondary.setColor(QPalette::WindowText, faded);
    for (const char* name : {"Padding", "Corners", "Shadow"})
        nameWidth = std::max(nameWidth, int(std::ceil(QFontMetricsF(nameFont).horizontalAdvance(QString::fromLatin1(name)))) + 1);
    auto slider = [&](const QString& label, double maximum, QSlider*& out, QLabel*& value) {
        auto* h = new QHBoxLayout();
        h->setSpacing(12);
        auto* name = new QLabel(label, controls_);
        name->setFont(nameFont);
        name->setPalette(secondary);
        name->setFixedWidth(nameWidth);
        h->addWidget(name);
        out = new QSlider(Qt::Horizontal, controls_);
        out->setObjectName("backdrop" + label);
        out->setRange(0, int(std::lround(maximum * 1000)));
        h->addWidget(out, 1);
        value = new QLabel(controls_);
        value->setFont(valueFont);
        value->setPalette(secondary);
        value->setFixedWidth(34);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        h->addWidget(value);
        c->addLayout(h);
    };
    slider("Padding", VideoBackdrop::maximumPadding, padding_, paddingValue_);
    slider("Corners", 1, corners_, cornersValue_);
    slider("Shadow", 1, shadow_, shadowValue_);
    auto* last = new QHBoxLayout();
    QFont twelve = controls_->font();
    twelve.setPointSizeF(12);
    forNew_ = new QCheckBox("Use for new recordings", controls_);
    forNew_->setFont(twelve);
    forNew_->setToolTip("New recordings start with this background");
    forNew_->setChecked(memory_ && memory_->useForNewRecordings());
    last->addWidget(forNew_);
    last->addStretch(1);
    reset_ = new QPushButton("Reset", controls_);
    reset_->setFont(twelve);
    reset_->setFlat(true);
    // A link: the accent's colour, no frame.
    reset_->setStyleSheet("QPushButton { border: none; background: transparent; color: palette(link); }"
                          "QPushButton:disabled { color: palette(mid); }");
    reset_->setToolTip("Shape, padding, corners and shadow back to where they start");
    last->addWidget(reset_);
    c->addLayout(last);
    v->addWidget(controls_);
    // While the backdrop is off the controls are drawn at 0.4 and take nothing.
    dimmed_ = new QGraphicsOpacityEffect(controls_);
    controls_->setGraphicsEffect(dimmed_);

    connect(swatches_, &QButtonGroup::idClicked, this, [this](int index) {
        const Swatch& s = swatchRow[index];
        if (s.custom) {
            draft_.fill = VideoBackdrop::Fill::custom;
            on_ = true;
            sync();
            // No commit here: the picker reports the dialog's colours itself.
            if (picker_) picker_->open(draft_);
            return;
        }
        pickFill(s.fill);
    });
    connect(shape_, &QButtonGroup::idClicked, this, [this](int aspect) { setShape(VideoBackdrop::Aspect(aspect)); });
    for (auto [s, field] : {std::pair{padding_, &VideoBackdrop::padding}, std::pair{corners_, &VideoBackdrop::corners},
                            std::pair{shadow_, &VideoBackdrop::shadow}}) {
        connect(s, &QSlider::valueChanged, this, [this, s = s, field = field](int value) {
            if (syncing_) return;
            draft_.*field = value / 1000.0;
            sync();
            onChange_(on_ ? std::optional<VideoBackdrop>(draft_) : std::nullopt, false);
            // A drag is chosen when the button is let go; a move by key or wheel has no such end,
            // so it is chosen once the slider has stayed still a moment.
            if (!s->isSliderDown()) settle_.start();
        });
        connect(s, &QSlider::sliderPressed, this, [this] { settle_.stop(); });
        connect(s, &QSlider::sliderReleased, this, [this] { commitDraft(true); });
    }
    settle_.setSingleShot(true);
    settle_.setInterval(keyboardSettleMs);
    connect(&settle_, &QTimer::timeout, this, [this] { commitDraft(true); });
    connect(forNew_, &QCheckBox::toggled, this, [this](bool on) {
        if (syncing_ || !memory_) return;
        memory_->setUseForNewRecordings(on);
        if (on) memory_->setLastBackdrop(draft_);
    });
    connect(reset_, &QPushButton::clicked, this, [this] { reset(); });
    // The panel shows the colour picked in the dialog without reporting it again.
    if (picker_)
        picker_->follow(this, [this](const VideoBackdrop& picked) {
            draft_.fill = VideoBackdrop::Fill::custom;
            draft_.color = picked.color;
            on_ = true;
            sync();
        });
    sync();
}

BackdropPanel::~BackdropPanel() {
    if (picker_) picker_->unfollow(this);
}

void BackdropPanel::popUp(QWidget* anchor) {
    adjustSize();
    if (anchor) {
        move(common::popupPosition(QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size()), size(),
                                   anchor->screen() ? anchor->screen()->availableGeometry() : QRect(), common::PopupSide::above, 6));
    }
    show();
}

void BackdropPanel::hideEvent(QHideEvent* event) {
    // Closing the pop-up right after a key press still chooses what it shows.
    if (settle_.isActive()) commitDraft(true);
    QWidget::hideEvent(event);
}

void BackdropPanel::commitDraft(bool commit) {
    if (commit) settle_.stop();
    if (commit && on_ && memory_) memory_->setLastBackdrop(draft_);
    onChange_(on_ ? std::optional<VideoBackdrop>(draft_) : std::nullopt, commit);
}

void BackdropPanel::pickFill(std::optional<VideoBackdrop::Fill> fill) {
    if (!fill) {
        on_ = false;
    } else {
        draft_.fill = *fill;
        on_ = true;
    }
    sync();
    commitDraft(true);
}

void BackdropPanel::setShape(VideoBackdrop::Aspect aspect) {
    draft_.aspect = aspect;
    sync();
    commitDraft(true);
}

void BackdropPanel::reset() {
    draft_.padding = 0.07;
    draft_.corners = 0.5;
    draft_.shadow = 0.6;
    draft_.aspect = VideoBackdrop::Aspect::source;
    sync();
    commitDraft(true);
}

bool BackdropPanel::isDefaultLayout() const {
    return draft_.aspect == VideoBackdrop::Aspect::source && draft_.padding == 0.07 && draft_.corners == 0.5 &&
           draft_.shadow == 0.6;
}

void BackdropPanel::sync() {
    syncing_ = true;
    int selected = 0;
    if (on_)
        for (int i = 1; i < 6; ++i)
            if (swatchRow[i].fill == draft_.fill) selected = i;
    if (auto* b = swatches_->button(selected)) b->setChecked(true);
    // The custom swatch shows the custom colour once there is one.
    if (auto* b = swatches_->button(5)) b->update();
    if (auto* segment = shape_->button(int(draft_.aspect))) segment->setChecked(true);
    padding_->setValue(int(std::lround(draft_.padding * 1000)));
    corners_->setValue(int(std::lround(draft_.corners * 1000)));
    shadow_->setValue(int(std::lround(draft_.shadow * 1000)));
    paddingValue_->setText(percent(draft_.padding));
    cornersValue_->setText(percent(draft_.corners));
    shadowValue_->setText(percent(draft_.shadow));
    controls_->setEnabled(on_);
    dimmed_->setOpacity(on_ ? 1.0 : 0.4);
    reset_->setEnabled(!isDefaultLayout());
    syncing_ = false;
}

} // namespace quillora::viewer
