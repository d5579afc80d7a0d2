// The unified viewer's window: its frame (placed on the screen asked for, kept in the editor
// defaults across launches) and its toolbar with the page counter.
#include "quillora/editor/CanvasEditCommands.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "WindowCommon.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace quillora::editor {

namespace {

QRect defaultWindowFrame(QScreen* screen) { return defaultViewerFrame(screen->availableGeometry()); }

} // namespace

std::optional<QRect> ViewerController::storedWindowFrame() const {
    const auto value = options_.defaults->value(viewerFrameAutosaveName);
    if (!value || !value->is_array() || value->size() != 4) return std::nullopt;
    for (const auto& v : *value)
        if (!v.is_number_integer()) return std::nullopt;
    const QRect frame((*value)[0].get<int>(), (*value)[1].get<int>(), (*value)[2].get<int>(), (*value)[3].get<int>());
    if (frame.width() < 720 || frame.height() < 420) return std::nullopt;
    // A frame saved on a screen that is gone would open the window out of sight.
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().intersects(frame)) return frame;
    return std::nullopt;
}

void ViewerController::storeWindowFrame() {
    if (!window_ || !window_->isVisible() || window_->isFullScreen() || window_->isMinimized()) return;
    const QRect g = window_->geometry();
    options_.defaults->setValue(viewerFrameAutosaveName, nlohmann::json::array({g.x(), g.y(), g.width(), g.height()}));
}

void ViewerController::windowResized() {
    updateBrandTitleVisibility();
    updateZoomHostVisibility();
    storeWindowFrame();
    // Whether a fit would move the view follows the window's size: the View menu reads it again.
    if (onCommandsChanged) onCommandsChanged();
    if (recording_) return;
    // A stored position means nothing at another window size: images are fitted anew.
    viewportCache_.clear();
    if (!canvas_) return;
    // An image the user left fitted stays fitted; a tall one keeps the part it showed at the top.
    if (fittedMagnification_ && std::abs(canvas_->magnification() - *fittedMagnification_) < 0.0005) {
        const int top = canvas_->verticalScrollBar()->value();
        fitToContent();
        const double shownHeight = canvas_->controller().imageRect().height() * canvas_->magnification();
        if (shownHeight > canvas_->viewport()->height())
            canvas_->verticalScrollBar()->setValue(std::clamp(top, canvas_->verticalScrollBar()->minimum(),
                                                              canvas_->verticalScrollBar()->maximum()));
        return;
    }
    syncZoomLimits();
}

void ViewerController::refitAfterFullScreen() {
    if (recording_ || !canvas_) return;
    viewportCache_.clear();
    fitToContent();
}

void ViewerController::updateZoomHostVisibility() {
    if (!window_ || !toolbar_) return;
    QAction* zoom = toolbarZoomAction();
    if (!zoom) return;
    const bool connected = connectionState_ && connectionState_->isIPadConnected();
    const int narrowest = connected ? 760 : 720;
    zoom->setVisible(!recording_ && window_->width() >= narrowest);
}

void ViewerController::updateBrandTitleVisibility() {
    if (window_ && brandTitle_)
        brandTitle_->updateVisibility(window_->width(), connectionState_ && connectionState_->isIPadConnected());
}

ViewerWindow* ViewerController::makeWindow(QScreen* screen) {
    if (window_) {
        if (screen && window_->screen() != screen) window_->setGeometry(defaultWindowFrame(screen));
        return window_;
    }
    if (!screen) screen = QGuiApplication::primaryScreen();
    auto* w = new ViewerWindow();
    // The whole window is dark, its text light: the menu bar, the toolbar's title and page counter
    // and everything inside take their colours from here.
    window::applyDarkPalette(*w);
    w->setAutoFillBackground(true);
    if (options_.makeMenuBar)
        if (QMenuBar* bar = options_.makeMenuBar(w)) {
            window::applyDarkPalette(*bar);
            w->setMenuBar(bar);
        }
    if (screen) w->setGeometry(defaultWindowFrame(screen));
    if (auto frame = storedWindowFrame()) w->setGeometry(*frame);
    std::weak_ptr<bool> alive = alive_;
    w->onCloseRequest = [this, alive] {
        if (!alive.expired()) saveCurrentImage();
    };
    w->onResize = [this, alive] {
        if (!alive.expired()) windowResized();
    };
    w->onFullScreenChanged = [this, alive] {
        if (!alive.expired()) refitAfterFullScreen();
    };
    w->onMove = [this, alive] {
        if (!alive.expired()) storeWindowFrame();
    };
    window_ = w;
    return w;
}

void ViewerController::installToolbar() {
    if (!imageStore_ || !window_) return;
    const auto entry = currentEntry();
    // The title carries the edited mark ("[*]") that Qt shows while the window is modified.
    window_->setWindowTitle((entry ? QFileInfo(entry->filename).completeBaseName() : QString()) + "[*]");
    if (!toolbar_) {
        toolbar_ = window::makeWindowToolbar(*window_, "ViewerToolbar");
        auto add = [this](const char* id, const char* symbol, const QString& label, const QString& tip,
                          std::function<void()> run) {
            return window::addToolbarAction(*toolbar_, this, alive_, id, symbol, label, tip, std::move(run));
        };
        brandTitle_ = new BrandTitle();
        toolbar_->addWidget(brandTitle_);
        auto* spacer = new QWidget();
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        toolbar_->addWidget(spacer);
        add("copy", "doc.on.doc", "Copy", "Copy to clipboard (Ctrl+C)", [this] { copyCurrent(); });
        add("download", "arrow.down.circle", "Download", "Save to Downloads (Ctrl+Shift+S)",
            [this] { downloadCurrent(); });
        add("trash", "trash", "Trash", "Move to Trash", [this] { trashCurrent(); });
        auto* ai = add("copyForAI", "sparkles", "Copy for AI",
                       "Copy a reference for AI consumers (paste into Corvel, Cursor, etc.)", [this] { copyCurrentForAI(); });
        ai->setIconText("Copy for AI");
        toolbar_->addSeparator();
        window::addZoomAndHistory(*toolbar_, this, alive_,
                                  options_.makeZoomControl ? options_.makeZoomControl(makeZoomBinding(), nullptr) : nullptr,
                                  [this] { return canvas_; },
                                  [this](bool redo) { return undoRecordingEdit(redo); });
        add("previous", "chevron.left", "Previous", "Previous (←)", [this] { showPrevious(); });
        pageCounter_ = new QLabel();
        pageCounter_->setObjectName("pageCounter");
        QPalette counterPalette = pageCounter_->palette();
        counterPalette.setColor(QPalette::WindowText, window::secondaryTextColor);
        pageCounter_->setPalette(counterPalette);
        pageCounter_->setAlignment(Qt::AlignCenter);
        pageCounter_->setFixedWidth(64);
        toolbar_->addWidget(pageCounter_);
        add("next", "chevron.right", "Next", "Next (→)", [this] { showNext(); });
        window_->addToolBar(Qt::TopToolBarArea, toolbar_);
        stateObserver_ = state_->objectWillChange.subscribe([this] { refreshHistoryButtons(); });
    }
    const int count = int(imageStore_->images().size());
    pageCounter_->setText(entry ? QString("%1 of %2").arg(currentIndex_ + 1).arg(count) : QString());
    refreshHistoryButtons();
    if (QAction* a = toolbarAction("copyForAI")) a->setEnabled(canCopyCurrentForAI());
    refreshNavigationButtons();
    updateSendToIPadItem();
}

void ViewerController::updateSendToIPadItem() {
    if (!toolbar_) return;
    const bool connected = connectionState_ && connectionState_->isIPadConnected();
    QAction* send = toolbarAction("sendToIPad");
    if (connected && !send) {
        send = window::addToolbarAction(*toolbar_, this, alive_, "sendToIPad", "paperplane.fill", "Send", "Send to iPad",
                                        [this] { sendToIPad(); });
        // The one item that carries its title beside its symbol.
        if (auto* button = qobject_cast<QToolButton*>(toolbar_->widgetForAction(send)))
            button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    } else if (!connected && send) {
        toolbar_->removeAction(send);
        send->deleteLater();
    }
    updateBrandTitleVisibility();
    updateZoomHostVisibility();
}

bool ViewerController::takesEditCommand(const QString& action) const {
    // A recording copies itself with Ctrl+C and takes no other edit key; an image copies itself,
    // and duplicates, pastes and selects all only where its canvas would. Nothing here cuts.
    if (action == QLatin1String("menuUndo:") || action == QLatin1String("menuRedo:")) {
        const bool redo = action == QLatin1String("menuRedo:");
        if (recording_) return recording_->canUndoEdit(redo);
        return state_ && (redo ? state_->canRedo() : state_->canUndo());
    }
    if (action == QLatin1String("copy:")) return true;
    if (recording_ || action == QLatin1String("cut:")) return false;
    if (action == QLatin1String("duplicate:") || action == QLatin1String("paste:") || action == QLatin1String("selectAll:"))
        return canvas_ && canvasTakesEditCommand(canvas_->controller(), action).value_or(false);
    return true;
}

QAction* ViewerController::toolbarZoomAction() const {
    if (!toolbar_) return nullptr;
    for (QAction* a : toolbar_->actions())
        if (QWidget* w = toolbar_->widgetForAction(a); w && w->objectName() == QLatin1String("zoom")) return a;
    return nullptr;
}

QAction* ViewerController::toolbarAction(const QString& identifier) const {
    return window::findToolbarAction(toolbar_, identifier);
}

// Undo and Redo follow the history of what is shown: a recording's edits, or the image's canvas.
void ViewerController::refreshHistoryButtons() {
    // The app's Edit menu follows the same state (the canvas's targets, an image or a recording).
    if (onCommandsChanged) onCommandsChanged();
    const bool undo = recording_ ? recording_->canUndoEdit(false) : state_->canUndo();
    const bool redo = recording_ ? recording_->canUndoEdit(true) : state_->canRedo();
    if (QAction* a = toolbarAction("undo")) a->setEnabled(undo);
    if (QAction* a = toolbarAction("redo")) a->setEnabled(redo);
}

void ViewerController::refreshNavigationButtons() {
    const int count = imageStore_ ? int(imageStore_->images().size()) : 0;
    if (QAction* a = toolbarAction("previous")) a->setEnabled(currentIndex_ > 0);
    if (QAction* a = toolbarAction("next")) a->setEnabled(currentIndex_ + 1 < count);
}

} // namespace quillora::editor
