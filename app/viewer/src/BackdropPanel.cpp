#include "quillora/viewer/BackdropPanel.h"

#include "quillora/platform/Settings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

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

QString percent(double v) { return QString::number(int(std::lround(v * 100))) + "%"; }

// The starting layout: shape, padding, corners and shadow of a fresh backdrop.
VideoBackdrop starting() { return VideoBackdrop{}; }
} // namespace

void BackdropPanel::setMemorySettings(platform::Settings* settings) { memorySettings = settings; }

BackdropPanel::BackdropPanel(std::optional<VideoBackdrop> backdrop, Change onChange, recordingcore::BackdropMemory* memory)
    : QWidget(nullptr, Qt::Popup), onChange_(std::move(onChange)), memory_(memory) {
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
        auto* b = new QToolButton(this);
        b->setObjectName(QString("swatch-%1").arg(s.label).replace(' ', ""));
        b->setText(s.label);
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
    shape_ = new QComboBox(controls_);
    shape_->setObjectName("backdropShape");
    shape_->setToolTip("Shape");
    for (auto [label, aspect] : {std::pair{"Auto", VideoBackdrop::Aspect::source}, std::pair{"16:9", VideoBackdrop::Aspect::wide},
                                 std::pair{"4:3", VideoBackdrop::Aspect::standard}, std::pair{"1:1", VideoBackdrop::Aspect::square},
                                 std::pair{"9:16", VideoBackdrop::Aspect::vertical}})
        shape_->addItem(label, int(aspect));
    c->addWidget(shape_);
    auto slider = [&](const QString& label, double maximum, QSlider*& out, QLabel*& value) {
        auto* h = new QHBoxLayout();
        h->setSpacing(12);
        auto* name = new QLabel(label, controls_);
        name->setFixedWidth(58);
        h->addWidget(name);
        out = new QSlider(Qt::Horizontal, controls_);
        out->setObjectName("backdrop" + label);
        out->setRange(0, int(std::lround(maximum * 1000)));
        h->addWidget(out, 1);
        value = new QLabel(controls_);
        value->setFixedWidth(34);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        h->addWidget(value);
        c->addLayout(h);
    };
    slider("Padding", VideoBackdrop::maximumPadding, padding_, paddingValue_);
    slider("Corners", 1, corners_, cornersValue_);
    slider("Shadow", 1, shadow_, shadowValue_);
    auto* last = new QHBoxLayout();
    forNew_ = new QCheckBox("Use for new recordings", controls_);
    forNew_->setToolTip("New recordings start with this background");
    forNew_->setChecked(memory_ && memory_->useForNewRecordings());
    last->addWidget(forNew_);
    last->addStretch(1);
    reset_ = new QPushButton("Reset", controls_);
    reset_->setFlat(true);
    reset_->setToolTip("Shape, padding, corners and shadow back to where they start");
    last->addWidget(reset_);
    c->addLayout(last);
    v->addWidget(controls_);

    connect(swatches_, &QButtonGroup::idClicked, this, [this](int index) {
        const Swatch& s = swatchRow[index];
        if (s.custom) {
            draft_.fill = VideoBackdrop::Fill::custom;
            on_ = true;
            sync();
            if (!colorDialog_) {
                colorDialog_ = new QColorDialog(QColor::fromRgbF(float(draft_.color.red), float(draft_.color.green),
                                                                 float(draft_.color.blue)));
                colorDialog_->setAttribute(Qt::WA_DeleteOnClose);
                colorDialog_->setOption(QColorDialog::NoButtons);
                colorDialog_->setOption(QColorDialog::DontUseNativeDialog);
                connect(colorDialog_, &QColorDialog::currentColorChanged, this, [this](const QColor& col) { applyPanelColor(col); });
                connect(colorDialog_, &QObject::destroyed, this, [this] {
                    // Closing the colour dialog saves the colour at once.
                    if (pendingSave_.isActive()) {
                        pendingSave_.stop();
                        if (picked_) onChange_(picked_, true);
                    }
                });
            }
            colorDialog_->show(); // non-modal
            applyPanelColor(colorDialog_->currentColor());
            return;
        }
        pickFill(s.fill);
    });
    connect(shape_, &QComboBox::activated, this, [this](int index) {
        setShape(VideoBackdrop::Aspect(shape_->itemData(index).toInt()));
    });
    for (auto [s, field] : {std::pair{padding_, &VideoBackdrop::padding}, std::pair{corners_, &VideoBackdrop::corners},
                            std::pair{shadow_, &VideoBackdrop::shadow}}) {
        connect(s, &QSlider::valueChanged, this, [this, s = s, field = field](int value) {
            if (syncing_) return;
            draft_.*field = value / 1000.0;
            sync();
            onChange_(on_ ? std::optional<VideoBackdrop>(draft_) : std::nullopt, false);
        });
        connect(s, &QSlider::sliderReleased, this, [this] { commitDraft(true); });
    }
    connect(forNew_, &QCheckBox::toggled, this, [this](bool on) {
        if (syncing_ || !memory_) return;
        memory_->setUseForNewRecordings(on);
        if (on) memory_->setLastBackdrop(draft_);
    });
    connect(reset_, &QPushButton::clicked, this, [this] { reset(); });
    pendingSave_.setSingleShot(true);
    pendingSave_.setInterval(400);
    connect(&pendingSave_, &QTimer::timeout, this, [this] {
        if (picked_) onChange_(picked_, true);
    });
    sync();
}

BackdropPanel::~BackdropPanel() {
    if (pendingSave_.isActive() && picked_) onChange_(picked_, true);
    if (colorDialog_) colorDialog_->disconnect(this);
}

void BackdropPanel::popUp(QWidget* anchor) {
    adjustSize();
    if (anchor) {
        const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2 - width() / 2, -height() - 6));
        move(below);
    }
    show();
}

void BackdropPanel::commitDraft(bool commit) {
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

void BackdropPanel::applyPanelColor(const QColor& color) {
    const QColor srgb = color.toRgb();
    if (!srgb.isValid()) return;
    VideoBackdrop b = picked_ ? *picked_ : (on_ ? draft_ : starting());
    b.fill = VideoBackdrop::Fill::custom;
    b.color = {srgb.redF(), srgb.greenF(), srgb.blueF()};
    picked_ = b;
    draft_.fill = VideoBackdrop::Fill::custom;
    draft_.color = b.color;
    on_ = true;
    sync();
    onChange_(b, false);
    pendingSave_.start();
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
    shape_->setCurrentIndex(shape_->findData(int(draft_.aspect)));
    padding_->setValue(int(std::lround(draft_.padding * 1000)));
    corners_->setValue(int(std::lround(draft_.corners * 1000)));
    shadow_->setValue(int(std::lround(draft_.shadow * 1000)));
    paddingValue_->setText(percent(draft_.padding));
    cornersValue_->setText(percent(draft_.corners));
    shadowValue_->setText(percent(draft_.shadow));
    controls_->setEnabled(on_);
    reset_->setEnabled(!isDefaultLayout());
    syncing_ = false;
}

} // namespace quillora::viewer
