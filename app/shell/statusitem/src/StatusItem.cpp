#include "quillora/shell/StatusItem.h"

#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/TrayGeometry.h"
#include "quillora/platform/desktop/Workspace.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace quillora::shell {

using library::GallerySelection;

namespace {

QIcon statusBarIcon(bool withDot, const QColor& colour) {
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    library::GalleryIcon::draw(p, library::GalleryIcon::Kind::statusBar, QRectF(2, 2, 32, 32), colour);
    if (withDot) {
        // A clear ring around the dot keeps it readable on the icon.
        const QRectF dot(36 - 13, 0, 13, 13);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
        p.setPen(Qt::NoPen);
        p.drawEllipse(dot.adjusted(-2.5, -2.5, 2.5, 2.5));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setBrush(colour);
        p.drawEllipse(dot);
    }
    return QIcon(pixmap);
}

} // namespace

GalleryPanel::GalleryPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("Quillora"));
    setObjectName(QStringLiteral("quillora.gallery.panel"));
    setCursor(Qt::ArrowCursor);
}

void GalleryPanel::keyPressEvent(QKeyEvent* event) {
    if (onKey && onKey(event)) return;
    QWidget::keyPressEvent(event);
}

bool GalleryPanel::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate && onDeactivated) onDeactivated();
    return QWidget::event(event);
}

StatusItem::StatusItem(library::ImageStore& store, QObject* parent) : QObject(parent), store_(store) {
    isReadyForGallery = [] { return true; };
    moveEntryToTrash = [this](const library::ImageEntry& entry) { store_.moveToTrash({entry}, {}); };
    tray_ = new QSystemTrayIcon(this);
    refreshStatusItemIcon();
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopover();
    });
    tray_->show();
    qApp->installEventFilter(this);
    samplePanelShade = [this]() -> std::optional<platform::desktop::PanelShade> {
        const auto icon = platform::desktop::trayIconGeometry(tray_);
        // Until the tray host has embedded the icon it sits at the origin, on no panel.
        if (!icon || icon->topLeft() == QPoint(0, 0)) return std::nullopt;
        const auto background = platform::desktop::panelBackgroundAround(*icon);
        if (!background) return std::nullopt;
        return platform::desktop::shadeOf(*background);
    };
    // The tray host places and paints its panel some time after start-up, with no signal for it:
    // the few pixels around the icon are read every second for the first twenty seconds and until
    // they have been read alike a few times in a row, then no more (an idle app does not wake up
    // to look). The icon is read again
    // when the gallery opens, when the icon is clicked and when the desktop's theme changes.
    shadeProbe_.setInterval(1000);
    connect(&shadeProbe_, &QTimer::timeout, this, [this] {
        const auto before = panelRead_ ? std::optional(panelShade_) : std::nullopt;
        const bool read = updatePanelShade();
        steadyShadeReads_ = read && before == std::optional(panelShade_) ? steadyShadeReads_ + 1 : 0;
        // The host may paint its panel late on a busy machine: at least the first twenty seconds
        // are watched, however steady the early reads.
        if ((steadyShadeReads_ >= 3 && shadeProbes_ >= 20) || ++shadeProbes_ >= 120) shadeProbe_.stop();
    });
    shadeProbe_.start();
    connect(tray_, &QSystemTrayIcon::activated, this, [this] { updatePanelShade(); });
}


StatusItem::~StatusItem() {
    qApp->removeEventFilter(this);
    delete panel_.data();
}

void StatusItem::setStatusMenu(QMenu* menu) { tray_->setContextMenu(menu); }

void StatusItem::refreshStatusItemIcon() {
    const auto version = visibleUpdateVersion ? visibleUpdateVersion() : std::nullopt;
    tray_->setIcon(statusBarIcon(version.has_value(), platform::desktop::statusIconColour(panelShade_)));
    tray_->setToolTip(version ? QStringLiteral("Quillora %1 is available").arg(*version) : QStringLiteral("Open Quillora"));
}

bool StatusItem::updatePanelShade() {
    const auto shade = samplePanelShade ? samplePanelShade() : std::nullopt;
    if (!shade) return false;
    if (*shade != panelShade_ || !panelRead_) {
        panelShade_ = *shade;
        panelRead_ = true;
        refreshStatusItemIcon();
        // Said once the icon has its colour for this panel (the first read and each change).
        static const platform::Logger log("com.quillora", "app");
        log.info(panelShade_ == platform::desktop::PanelShade::dark ? "status_icon shade=dark" : "status_icon shade=light");
    }
    return true;
}

bool StatusItem::isGalleryShown() const { return panel_ && panel_->isVisible() && panel_->windowOpacity() > 0.5; }

void StatusItem::togglePopover() {
    if (!isReadyForGallery || isReadyForGallery()) {
        if (finishSetUp) finishSetUp();
        if (isGalleryShown()) {
            hideGalleryPanel();
        } else if (!(hiddenByDeactivation_.isValid() && hiddenByDeactivation_.elapsed() < 300)) {
            // A click on the icon that itself took the focus away only closes the panel.
            showGalleryPanel();
        }
        return;
    }
    hideGalleryPanel();
    if (showOnboarding) showOnboarding();
}

void StatusItem::makeGalleryPanel() {
    panel_ = new GalleryPanel;
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new library::GalleryView(store_, panel_);
    layout->addWidget(view_);
    panel_->onKey = [this](QKeyEvent* event) { return handleGalleryKey(event); };
    panel_->onDeactivated = [this] {
        // Losing the focus to a click elsewhere is the outside-click watch's business.
        if (!clickMonitors_ || store_.isShowingConfirmation() || !isGalleryShown()) return;
        // A panel on its way out (hidden while a capture grabs the screen) loses the focus because
        // it goes: that is no focus change of the user's, and the panel comes back watched.
        if (panel_->isHidden() || focusChangeIsTheCaptures()) return;
        // Our own dialogs (save panel, alerts) keep the panel; anything else hides it.
        QWidget* active = QApplication::activeWindow();
        if (active && active != panel_.data()) return;
        hideGalleryPanel();
        hiddenByDeactivation_.start();
    };
    if (configureGalleryView) configureGalleryView(*view_);
    view_->refreshHeader();
}

QRect StatusItem::panelGeometry(const QRect& trayGeometry, const QRect& available) {
    const int width = 380;
    const int height = available.height() >= 656 ? 648 : 560;
    const int centre = trayGeometry.isValid() ? trayGeometry.x() + trayGeometry.width() / 2 : available.right();
    int x = std::min(available.right() + 1 - width - 8, centre - width / 2);
    x = std::max(x, available.left() + 8);
    int y = available.top();
    if (trayGeometry.isValid() && trayGeometry.center().y() < available.center().y())
        y = std::max(y, trayGeometry.bottom() + 1);
    else if (trayGeometry.isValid())
        y = std::max(available.top(), trayGeometry.top() - height);
    return QRect(x, y, width, height);
}

QRect StatusItem::placedIconGeometry() const {
    // Until the tray host has embedded the icon it sits at the screen's origin, on no panel: that
    // is no place to open under.
    const auto icon = platform::desktop::trayIconGeometry(tray_);
    if (!icon || !icon->isValid() || icon->topLeft() == QPoint(0, 0)) return {};
    return *icon;
}

void StatusItem::placeGalleryPanel() {
    if (!panel_) return;
    const QRect trayGeometry = placedIconGeometry();
    QScreen* screen = trayGeometry.isValid() ? QGuiApplication::screenAt(trayGeometry.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    panel_->setGeometry(panelGeometry(trayGeometry, screen->availableGeometry()));
    // Shown before the tray host placed the icon: moved under it once it is placed.
    if (!trayGeometry.isValid() && ++placementTries_ <= 25)
        QTimer::singleShot(200, this, [this] {
            if (panel_ && panel_->isVisible()) placeGalleryPanel();
        });
}

void StatusItem::showGalleryPanel() {
    if (!panel_) makeGalleryPanel();
    if (!panel_) return;
    placementTries_ = 0;
    placeGalleryPanel();
    if (!panel_) return;
    awayForCapture_ = false;
    panel_->setWindowOpacity(1.0);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    removeGalleryClickMonitors();
    clickMonitors_ = true;
    // The panel's theme may have changed since the icon was drawn.
    updatePanelShade();
    if (onGalleryShown) onGalleryShown();
}

void StatusItem::hideGalleryPanel() {
    awayForCapture_ = false;
    if (!panel_ || !panel_->isVisible()) return;
    clickMonitors_ = false;
    panel_->hide();
}

void StatusItem::removeGalleryClickMonitors() { clickMonitors_ = false; }

void StatusItem::restoreGalleryClickMonitors() {
    removeGalleryClickMonitors();
    if (panel_ && panel_->isVisible()) clickMonitors_ = true;
}

void StatusItem::observeFocusChanges(platform::desktop::WorkspaceObservers* workspace) {
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) applicationDeactivated();
    });
    if (!workspace) return;
    connect(workspace, &platform::desktop::WorkspaceObservers::activeWindowChanged, this,
            [this](unsigned long window) { windowActivated(window); });
    connect(workspace, &platform::desktop::WorkspaceObservers::currentDesktopChanged, this,
            [this](long) { desktopSwitched(); });
}

void StatusItem::hideForFocusChange(bool anotherWindowActivated) {
    // A capture running with the panel open (its click watch taken away) moves the focus to its
    // picker; the panel stays in place through it.
    if (!clickMonitors_ || store_.isShowingConfirmation()) return;
    // The window manager naming another application's window as the active one is a click
    // elsewhere once the panel is back; only Qt's own late word of the focus lost by going is
    // the capture's.
    if (anotherWindowActivated ? panel_ && panel_->isHidden() : focusChangeIsTheCaptures()) return;
    hideGalleryPanel();
}

bool StatusItem::focusChangeIsTheCaptures() const {
    if (!awayForCapture_ || !panel_) return false;
    if (panel_->isHidden()) return true;
    return backFromCapture_.isValid() && backFromCapture_.elapsed() < captureReturnGrace.count();
}

void StatusItem::applicationDeactivated() { hideForFocusChange(); }

void StatusItem::windowActivated(unsigned long window) {
    const unsigned activation = ++activations_;
    if (window != 0) {
        if (!isOwnWindow(window)) hideForFocusChange(true);
        return;
    }
    // The window manager's word and the focus reach us over different connections, in either
    // order: look a moment later whether the keyboard went to one of our windows.
    QTimer::singleShot(120, this, [this, activation] {
        if (activation != activations_) return;
        const bool ours = keyboardInOwnWindow ? keyboardInOwnWindow() : QGuiApplication::focusWindow() != nullptr;
        if (!ours) hideForFocusChange();
    });
}

void StatusItem::desktopSwitched() {
    // A capture never switches desktops: this is the user's doing, also right after a capture.
    awayForCapture_ = false;
    hideForFocusChange();
}

bool StatusItem::isOwnWindow(unsigned long window) {
    for (QWindow* w : QGuiApplication::allWindows())
        if (w->handle() && w->winId() == window) return true;
    return false;
}

bool StatusItem::isPanelPopup(const QWidget* window) const {
    // A drop-down list or menu the panel opened is a window of its own whose parent chain leads
    // back into the panel: a click there is a click in the panel.
    if (!panel_ || !window || window->windowType() != Qt::Popup) return false;
    for (const QWidget* w = window->parentWidget(); w; w = w->parentWidget())
        if (w == panel_.data()) return true;
    return false;
}

bool StatusItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
        updatePanelShade();
    // Hidden with the click watch still on: a capture took the panel out of the picture, and puts
    // it back when done (closing it takes the watch away first).
    if (panel_ && watched == panel_.data()) {
        if (event->type() == QEvent::Hide && clickMonitors_) {
            awayForCapture_ = true;
            backFromCapture_.invalidate();
        } else if (event->type() == QEvent::Show && awayForCapture_) {
            backFromCapture_.start();
        }
    }
    // Qt hands the tray icon the second of two quick presses of one button as a double click only,
    // which for the right button opens nothing: a right press opens the menu however soon it
    // follows the last one (say after an item chosen with the keys).
    if (event->type() == QEvent::MouseButtonDblClick && watched->isWidgetType() && watched->inherits("QSystemTrayIconSys")) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton && tray_ && tray_->contextMenu()) {
            tray_->contextMenu()->popup(mouse->globalPosition().toPoint());
            return true;
        }
    }
    // A click in another of the app's windows closes the panel, unless a confirmation is up.
    if (event->type() == QEvent::MouseButtonPress && clickMonitors_ && isGalleryShown() &&
        !store_.isShowingConfirmation()) {
        if (auto* widget = qobject_cast<QWidget*>(watched)) {
            QWidget* window = widget->window();
            // The tray icon's own click toggles the panel itself.
            if (window != panel_.data() && window->objectName() != QLatin1String("quillora.laser.panel") &&
                !window->inherits("QMenu") && !window->inherits("QSystemTrayIconSys") && !isPanelPopup(window))
                hideGalleryPanel();
        }
    }
    return QObject::eventFilter(watched, event);
}

bool StatusItem::handleGalleryKey(QKeyEvent* event) {
    if (!isGalleryShown() || store_.isShowingConfirmation()) return false;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (store_.galleryActionsEnabled() && modifiers == Qt::ControlModifier) {
        if (event->key() == Qt::Key_C) {
            store_.copyGallerySelection();
            return true;
        }
        if (event->key() == Qt::Key_A) {
            store_.replaceGallerySelection(GallerySelection::selectAll(store_.stillImageIDs()));
            store_.copyGallerySelection();
            return true;
        }
    }
    if (event->key() == Qt::Key_Escape) {
        if (store_.galleryActionsEnabled() && store_.gallerySelection().isSelecting)
            store_.replaceGallerySelection(GallerySelection::cleared());
        else
            hideGalleryPanel();
        return true;
    }
    // Backspace and Delete both move the selection (or the previewed capture) to the trash.
    if ((event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) && store_.galleryActionsEnabled()) {
        if (store_.gallerySelection().isSelecting) store_.confirmTrash();
        else if (auto entry = store_.previewedEntry(); entry && moveEntryToTrash) moveEntryToTrash(*entry);
        return true;
    }
    return false;
}

} // namespace quillora::shell
