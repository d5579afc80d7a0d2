// The gallery's top panels (settings, Add iPad): built through the shell's factories, or a plain
// stand-in page, and pushed over the main column from the trailing edge and back; and the
// confirmations the settings panel asks for.
#include "quillora/library/gallery/GalleryView.h"
#include "GalleryWidgets.h"

#include "quillora/library/gallery/GalleryMotion.h"

#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>
#include <cmath>

namespace quillora::library {

using gallerywidgets::label;
using gallerywidgets::textButton;

void GalleryView::toggleSettingsPanel() {
    if (topPanel_ && topPanel_->kind == TopPanel::Kind::settings) switchTopPanel(Direction::backward, std::nullopt);
    else switchTopPanel(Direction::forward, TopPanel{TopPanel::Kind::settings, SettingsSection::top});
}

void GalleryView::openIPadPanel() {
    if (iPadButtonState() == IPadButtonState::notPaired)
        switchTopPanel(Direction::forward, TopPanel{TopPanel::Kind::addIPad, {}});
    else
        switchTopPanel(Direction::forward, TopPanel{TopPanel::Kind::settings, SettingsSection::iPad});
}

QWidget* GalleryView::buildTopPanel(const TopPanel& panel) {
    TopPanelHooks hooks;
    hooks.initialSection = panel.section;
    hooks.onBack = [this] { switchTopPanel(Direction::backward, std::nullopt); };
    if (panel.kind == TopPanel::Kind::settings) {
        hooks.onClearGallery = [this] { requestClearGallery(); };
        hooks.onForgetIPad = [this](const QString& id) { requestForgetIPad(id); };
    }
    const auto& factory = panel.kind == TopPanel::Kind::settings ? makeSettingsPanel : makeAddIPadPanel;
    QWidget* content = factory ? factory(hooks) : nullptr;
    if (!content) {
        // The neighbour is not there yet: a plain page saying so, with the way back.
        content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(16, 12, 16, 16);
        auto* back = textButton(QStringLiteral("‹ Back"), content);
        back->setAccessibleName(QStringLiteral("Back"));
        connect(back, &QPushButton::clicked, this, [this] { switchTopPanel(Direction::backward, std::nullopt); });
        column->addWidget(back, 0, Qt::AlignLeft);
        column->addStretch(1);
        auto* note = label(panel.kind == TopPanel::Kind::settings ? QStringLiteral("Settings are not available yet.")
                                                                  : QStringLiteral("Pairing an iPad is not available yet."),
                           13, 170, content);
        note->setAlignment(Qt::AlignCenter);
        column->addWidget(note);
        column->addStretch(2);
    }
    content->setParent(this);
    content->setAutoFillBackground(false);
    content->setGeometry(rect());
    content->setGraphicsEffect(new QGraphicsOpacityEffect(content));
    content->show();
    content->raise(); // above the main column
    return content;
}

void GalleryView::switchTopPanel(Direction direction, std::optional<TopPanel> panel) {
    direction_ = direction;
    store_.setGalleryActionsEnabled(direction == Direction::backward);
    // A change during a running push finishes the old one first.
    if (leavingPanel_) leavingPanel_->deleteLater();
    leavingPanel_ = topPanelWidget_;
    // A panel at rest paints without an effect: it fades out through one again.
    if (leavingPanel_ && !leavingPanel_->graphicsEffect()) leavingPanel_->setGraphicsEffect(new QGraphicsOpacityEffect(leavingPanel_));
    mainColumn_->show();
    const double mainNow = mainFrom_ + (mainTo_ - mainFrom_) * transition_->value();
    topPanel_ = panel;
    topPanelWidget_ = panel ? buildTopPanel(*panel) : nullptr;
    mainFrom_ = mainNow;
    mainTo_ = panel ? 1 : 0;
    // Nothing behind a panel can be clicked.
    mainColumn_->setAttribute(Qt::WA_TransparentForMouseEvents, panel.has_value());
    transition_->jumpTo(0);
    layoutTransition();
    if (GalleryMotion::reduceMotion()) transition_->moveTo(1, 160, QEasingCurve::InOutQuad, true);
    else transition_->moveTo(1, 380, QEasingCurve::OutCubic); // a critically damped spring of 0.38 s
}

void GalleryView::layoutTransition() {
    const double t = transition_->value();
    const bool reduce = GalleryMotion::reduceMotion();
    const double sign = direction_ == Direction::forward ? 1 : -1;
    const int w = width();
    const auto place = [&](QWidget* panel, double x, double opacity) {
        if (!panel) return;
        panel->setGeometry(static_cast<int>(std::lround(x)), 0, w, height());
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(panel->graphicsEffect())) effect->setOpacity(opacity);
    };
    // Pushed from the trailing edge going forward, from the leading edge going back; faded with reduce motion.
    place(topPanelWidget_, reduce ? 0 : sign * (1 - t) * w, t);
    place(leavingPanel_, reduce ? 0 : -sign * t * w, 1 - t);
    const double pushed = mainFrom_ + (mainTo_ - mainFrom_) * t;
    mainColumn_->setGeometry(static_cast<int>(std::lround(reduce ? 0 : -15 * pushed)), 0, w, height());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(mainColumn_->graphicsEffect());
    if (pushed > 0 && !effect) {
        effect = new QGraphicsOpacityEffect(mainColumn_);
        mainColumn_->setGraphicsEffect(effect);
    }
    if (effect) effect->setOpacity(1 - pushed);
    if (pushed == 0 && effect) mainColumn_->setGraphicsEffect(nullptr); // plain painting when in place
    if (t >= 1 && leavingPanel_) {
        leavingPanel_->deleteLater();
        leavingPanel_ = nullptr;
    }
    if (t >= 1 && topPanelWidget_) {
        // At rest the panel covers the main column whole. The column is hidden rather than left
        // transparent: its cards keep repainting (decodes, copied marks), and a card under an opaque
        // grid paints straight into the window past its parent's opacity effect, over the panel.
        // The panel itself paints plainly: an effect renders it through a picture of itself.
        mainColumn_->hide();
        if (topPanelWidget_->graphicsEffect()) topPanelWidget_->setGraphicsEffect(nullptr);
    }
}

void GalleryView::resizeEvent(QResizeEvent*) { layoutTransition(); }

// The settings panel's requests that ask first: clearing the gallery and forgetting an iPad.

void GalleryView::setConfirmationFlags(bool forget, bool clear) {
    showForgetIPadConfirm_ = forget;
    showClearConfirm_ = clear;
    store_.setIsShowingConfirmation(showForgetIPadConfirm_ || showClearConfirm_);
}

void GalleryView::requestClearGallery() {
    setConfirmationFlags(showForgetIPadConfirm_, true);
    const int count = static_cast<int>(store_.unpinnedEntries().size());
    const int choice = store_.presentAlert
                           ? store_.presentAlert(Alert{QStringLiteral("Move %1 captures to Trash?").arg(count),
                                                       QStringLiteral("Unpinned captures will move to the Trash, where you "
                                                                      "can recover them. Pinned captures stay in your gallery."),
                                                       {QStringLiteral("Cancel"), QStringLiteral("Move to Trash")},
                                                       0,
                                                       1})
                           : 0;
    setConfirmationFlags(showForgetIPadConfirm_, false);
    if (choice == 1) store_.trashUnpinnedCaptures();
}

void GalleryView::requestForgetIPad(const QString& deviceId) {
    forgetIPadDeviceId_ = deviceId;
    forgetIPadName_ = QStringLiteral("iPad");
    for (const PairedIPad& iPad : std::as_const(iPadState_.pairedIPads))
        if (iPad.deviceId == deviceId) {
            forgetIPadName_ = iPad.name;
            break;
        }
    setConfirmationFlags(true, showClearConfirm_);
    const int choice =
        store_.presentAlert ? store_.presentAlert(Alert{forgetIPadTitle(forgetIPadName_),
                                                        QStringLiteral("This iPad will need to pair again to connect."),
                                                        {QStringLiteral("Cancel"), QStringLiteral("Forget")},
                                                        0,
                                                        1})
                            : 0;
    setConfirmationFlags(false, showClearConfirm_);
    if (choice == 1 && forgetIPadDeviceId_ && onForgetIPad) onForgetIPad(*forgetIPadDeviceId_);
}

} // namespace quillora::library
