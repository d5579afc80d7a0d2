#include "quillora/scrolling/controller/CaptureStageStandIn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace quillora::scrolling::controller {

struct PillStage::Impl {
    QPointer<QWidget> pill;
    QPointer<QLabel> label;
};

PillStage::PillStage(cr::GRect area, cr::GRect screen, std::function<void()> save, std::function<void()> cancel)
    : impl_(std::make_unique<Impl>()) {
    auto* pill = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                                          Qt::X11BypassWindowManagerHint);
    pill->setAttribute(Qt::WA_ShowWithoutActivating);
    pill->setObjectName(QStringLiteral("quillora-scroll-pill"));
    pill->setStyleSheet(QStringLiteral("QWidget#quillora-scroll-pill { background: #202124; border-radius: 10px; }"
                                       "QLabel { color: white; } QPushButton { padding: 2px 10px; }"));
    auto* layout = new QHBoxLayout(pill);
    layout->setContentsMargins(12, 6, 8, 6);
    auto* label = new QLabel(QString::fromStdString(status().words), pill);
    label->setMinimumWidth(130);
    auto* saveButton = new QPushButton(QStringLiteral("Save image"), pill);
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"), pill);
    saveButton->setFocusPolicy(Qt::NoFocus);
    cancelButton->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(label);
    layout->addWidget(saveButton);
    layout->addWidget(cancelButton);
    QObject::connect(saveButton, &QPushButton::clicked, pill, [save] {
        if (save) save();
    });
    QObject::connect(cancelButton, &QPushButton::clicked, pill, [cancel] {
        if (cancel) cancel();
    });
    pill->adjustSize();
    const int w = pill->width(), h = pill->height();
    const int gap = 12;
    int x = static_cast<int>(area.midX()) - w / 2;
    x = std::max(static_cast<int>(screen.x), std::min(x, static_cast<int>(screen.maxX()) - w));
    int y;
    if (area.maxY() + gap + h <= screen.maxY()) y = static_cast<int>(area.maxY()) + gap;
    else if (area.y - gap - h >= screen.y) y = static_cast<int>(area.y) - gap - h;
    else y = static_cast<int>(screen.maxY()) - h;
    pill->move(x, y);
    pill->show();
    impl_->pill = pill;
    impl_->label = label;
}

PillStage::~PillStage() { close(); }

void PillStage::close() {
    if (impl_->pill) {
        impl_->pill->hide();
        impl_->pill->deleteLater();
    }
    impl_->pill = nullptr;
}

std::optional<cr::GRect> PillStage::pillRect() const {
    if (!impl_->pill) return std::nullopt;
    const QRect r = impl_->pill->frameGeometry();
    return cr::GRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

void PillStage::statusChanged() {
    if (impl_->label) impl_->label->setText(QString::fromStdString(status().words));
}

} // namespace quillora::scrolling::controller
