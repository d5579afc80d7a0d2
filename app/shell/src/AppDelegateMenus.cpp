// The app's menus and the actions their items send. Every item carries the name of its action as
// its object name; triggering it runs `runMenuAction`, which checks the item's enabled rule first,
// so a key press on a disabled item does nothing. Mac modifiers map to Linux ones: Command is Ctrl,
// Option is Alt, Control is Super; the status menu's keys mirror the global shortcuts (Shift+Super).
#include "quillora/shell/AppDelegate.h"

#include "quillora/library/NotificationCentre.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/shell/StatusItem.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <optional>

namespace quillora::shell {
namespace {

// Items whose keys belong to the focused widget (the gallery's own copy and select-all, a text
// field's cut and paste): the menu hands the key to it instead of acting itself.
const QMap<QString, QKeySequence>& responderChainKeys() {
    static const QMap<QString, QKeySequence> keys = {
        {"cut:", QKeySequence(Qt::CTRL | Qt::Key_X)},       {"copy:", QKeySequence(Qt::CTRL | Qt::Key_C)},
        {"paste:", QKeySequence(Qt::CTRL | Qt::Key_V)},     {"duplicate:", QKeySequence(Qt::CTRL | Qt::Key_D)},
        {"selectAll:", QKeySequence(Qt::CTRL | Qt::Key_A)},
    };
    return keys;
}

// While a menu item hands its key to the focused widget, the focused widget claims that key's
// shortcut: a key sent by the program asks the shortcut map first, and the map would answer with
// the same menu item again (and that item would send the key again, without end).
class ShortcutClaim final : public QObject {
public:
    explicit ShortcutClaim(QKeyCombination combo) : combo_(combo) { qApp->installEventFilter(this); }
    ~ShortcutClaim() override { qApp->removeEventFilter(this); }
    ShortcutClaim(const ShortcutClaim&) = delete;
    ShortcutClaim& operator=(const ShortcutClaim&) = delete;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->keyCombination() != combo_) return false;
        key->accept();
        return true;
    }

private:
    QKeyCombination combo_;
};

// Validates the app's menus just before a key with Ctrl or Alt is matched against their shortcuts.
class MenuKeyValidation final : public QObject {
public:
    explicit MenuKeyValidation(AppDelegate& delegate) : QObject(&delegate), delegate_(delegate) {
        qApp->installEventFilter(this);
    }
    ~MenuKeyValidation() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) delegate_.validateMainMenu();
        return false;
    }

private:
    AppDelegate& delegate_;
};

} // namespace

namespace {

QAction* addItem(AppDelegate& d, QMenu& menu, const QString& title, const QString& action, const QKeySequence& key = {}) {
    QAction* item = menu.addAction(title);
    item->setObjectName(action);
    if (!key.isEmpty()) item->setShortcut(key);
    if (responderChainKeys().contains(action)) item->setProperty("responderChain", true);
    QPointer<AppDelegate> self(&d);
    QObject::connect(item, &QAction::triggered, &d, [self, action] {
        if (self) self->runMenuAction(action);
    });
    return item;
}

// Items follow their enabled rule each time their menu opens.
void validateOnShow(AppDelegate& d, QMenu& menu) {
    QPointer<AppDelegate> self(&d);
    QPointer<QMenu> weak(&menu);
    QObject::connect(&menu, &QMenu::aboutToShow, &d, [self, weak] {
        if (!self || !weak) return;
        for (QAction* a : weak->actions())
            if (!a->isSeparator() && !a->objectName().isEmpty()) a->setEnabled(self->validateMenuItem(a->objectName()));
    });
}

QMenu* addSubmenu(AppDelegate& d, QMenuBar& bar, const QString& title) {
    QMenu* menu = bar.addMenu(title);
    validateOnShow(d, *menu);
    return menu;
}

} // namespace

void AppDelegate::buildMinimalMainMenu() {
    mainMenu_ = std::make_unique<QMenuBar>();
    QMenu* app = addSubmenu(*this, *mainMenu_, QStringLiteral("Quillora"));
    addItem(*this, *app, QStringLiteral("About Quillora"), QStringLiteral("orderFrontStandardAboutPanel:"));
    app->addSeparator();
    addItem(*this, *app, QStringLiteral("Quit Quillora"), QStringLiteral("quitOrCloseKeyWindow:"), QKeySequence(Qt::CTRL | Qt::Key_Q));
    refillWindowMenuBars();
}

QMenuBar* AppDelegate::makeWindowMenuBar(QWidget* window) {
    auto* bar = new QMenuBar(window);
    windowMenuBars_.removeAll(nullptr);
    windowMenuBars_.append(bar);
    refillWindowMenuBars();
    return bar;
}

void AppDelegate::refillWindowMenuBars() {
    windowMenuBars_.removeAll(nullptr);
    for (const QPointer<QMenuBar>& bar : windowMenuBars_) {
        // The bar's own title items go with the menus they showed.
        const QList<QAction*> titles = bar->actions();
        bar->clear();
        for (QAction* title : titles)
            if (title->parent() == bar.data()) title->deleteLater();
        if (!mainMenu_) continue;
        // The same menus as the main menu: one set of actions, whose keys act in every window
        // whose bar shows them. Each bar has title items of its own, though: assistive technology
        // knows a title by its item and its bar, and a title item shared by several bars stayed
        // tied to the first bar that was asked for it, so once that window closed, the titles were
        // gone from every other window's bar (and a press would have opened the menu there).
        for (QAction* top : mainMenu_->actions())
            if (QMenu* menu = top->menu()) {
                auto* title = new QAction(top->text(), bar.data());
                title->setMenu(menu);
                bar->addAction(title);
            }
    }
}

void AppDelegate::buildMainMenu() {
    mainMenu_ = std::make_unique<QMenuBar>();
    QMenuBar& bar = *mainMenu_;
    // Hide, Hide Others and Show All hide applications as a whole, which X11 desktops do not do.
    QMenu* app = addSubmenu(*this, bar, QStringLiteral("Quillora"));
    addItem(*this, *app, QStringLiteral("About Quillora"), QStringLiteral("orderFrontStandardAboutPanel:"));
    app->addSeparator();
    addItem(*this, *app, QStringLiteral("Check for Updates…"), QStringLiteral("checkForUpdates:"));
    app->addSeparator();
    addItem(*this, *app, QStringLiteral("Permissions…"), QStringLiteral("showPermissionsWindow:"));
    app->addSeparator();
    addItem(*this, *app, QStringLiteral("Quit Quillora"), QStringLiteral("quitOrCloseKeyWindow:"), QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* file = addSubmenu(*this, bar, QStringLiteral("File"));
    addItem(*this, *file, QStringLiteral("Open Image…"), QStringLiteral("menuOpenImage"), QKeySequence(Qt::CTRL | Qt::Key_O));
    file->addSeparator();
    addItem(*this, *file, QStringLiteral("Save"), QStringLiteral("menuSave:"), QKeySequence(Qt::CTRL | Qt::Key_S));
    addItem(*this, *file, QStringLiteral("Copy to Clipboard"), QStringLiteral("menuCopyCanvas:"));
    addItem(*this, *file, QStringLiteral("Save As…"), QStringLiteral("menuSaveAs:"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    addItem(*this, *file, QStringLiteral("Send to iPad"), QStringLiteral("menuSendToIPad:"),
            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
    file->addSeparator();
    addItem(*this, *file, QStringLiteral("Close Window"), QStringLiteral("performClose:"), QKeySequence(Qt::CTRL | Qt::Key_W));

    QMenu* edit = addSubmenu(*this, bar, QStringLiteral("Edit"));
    addItem(*this, *edit, QStringLiteral("Undo"), QStringLiteral("menuUndo:"), QKeySequence(Qt::CTRL | Qt::Key_Z));
    addItem(*this, *edit, QStringLiteral("Redo"), QStringLiteral("menuRedo:"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    edit->addSeparator();
    for (const auto& [title, action] : {std::pair{"Cut", "cut:"}, {"Copy", "copy:"}, {"Paste", "paste:"},
                                        {"Duplicate", "duplicate:"}, {"Select All", "selectAll:"}})
        addItem(*this, *edit, QString::fromUtf8(title), QString::fromUtf8(action), responderChainKeys().value(action));

    QMenu* view = addSubmenu(*this, bar, QStringLiteral("View"));
    // Ctrl+= is Ctrl and the plus key without Shift on most layouts.
    addItem(*this, *view, QStringLiteral("Zoom In"), QStringLiteral("menuZoomIn:"), QKeySequence(Qt::CTRL | Qt::Key_Plus))
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    addItem(*this, *view, QStringLiteral("Zoom Out"), QStringLiteral("menuZoomOut:"), QKeySequence(Qt::CTRL | Qt::Key_Minus));
    addItem(*this, *view, QStringLiteral("Zoom to Fit"), QStringLiteral("menuZoomToFit:"), QKeySequence(Qt::CTRL | Qt::Key_1));
    addItem(*this, *view, QStringLiteral("Actual Size"), QStringLiteral("menuActualSize:"), QKeySequence(Qt::CTRL | Qt::Key_0));
    view->addSeparator();
    QAction* fullScreen = addItem(*this, *view, QStringLiteral("Enter Full Screen"), QStringLiteral("toggleFullScreen:"),
                                  QKeySequence(Qt::META | Qt::CTRL | Qt::Key_F));
    // The item says what it will do for the window it acts on: leave full screen while it is in it.
    QPointer<AppDelegate> self(this);
    QPointer<QAction> weakItem(fullScreen);
    connect(view, &QMenu::aboutToShow, this, [self, weakItem] {
        if (!self || !weakItem) return;
        QWindow* key = self->keyWindow ? self->keyWindow() : nullptr;
        const bool inFullScreen = key && (key->windowStates() & Qt::WindowFullScreen);
        weakItem->setText(inFullScreen ? QStringLiteral("Exit Full Screen") : QStringLiteral("Enter Full Screen"));
    });

    QMenu* window = addSubmenu(*this, bar, QStringLiteral("Window"));
    addItem(*this, *window, QStringLiteral("Minimize"), QStringLiteral("performMiniaturize:"), QKeySequence(Qt::CTRL | Qt::Key_M));
    addItem(*this, *window, QStringLiteral("Zoom"), QStringLiteral("performZoom:"));

    QMenu* help = addSubmenu(*this, bar, QStringLiteral("Help"));
    addItem(*this, *help, QStringLiteral("Privacy…"), QStringLiteral("showPrivacySettings:"));
    refillWindowMenuBars();
    // The items follow the window and the widget the keys go to, not only their menu's opening:
    // an item chosen without its menu shown (a screen reader's action) reads as it would act.
    if (!menuFollowsFocus_) {
        menuFollowsFocus_ = true;
        // A key that may be an item's shortcut finds the item as it is now, whatever changed
        // without a word since the last validation: a valid item's key always acts.
        new MenuKeyValidation(*this);
        connect(qApp, &QApplication::focusChanged, this, [self](QWidget*, QWidget* now) {
            if (!self) return;
            self->watchFocusedText(now);
            self->queueMenuValidation();
        });
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [self] {
            if (self) self->queueMenuValidation();
        });
        // Send to iPad follows the tablet coming and going, not only the menu's opening.
        tabletMenuObserver_ = neighbours.connectionState->changed.connect([self] {
            if (self) QMetaObject::invokeMethod(self.data(), [self] { if (self) self->queueMenuValidation(); }, Qt::QueuedConnection);
        });
    }
}

void AppDelegate::validateMainMenu() {
    if (!mainMenu_) return;
    for (QAction* top : mainMenu_->actions())
        if (QMenu* menu = top->menu())
            for (QAction* a : menu->actions())
                if (!a->isSeparator() && !a->objectName().isEmpty()) a->setEnabled(validateMenuItem(a->objectName()));
}

void AppDelegate::watchFocusedText(QWidget* focus) {
    for (const auto& c : std::as_const(focusedTextWatch_)) disconnect(c);
    focusedTextWatch_.clear();
    QPointer<AppDelegate> self(this);
    const auto revalidate = [self] {
        if (self) self->queueMenuValidation();
    };
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        focusedTextWatch_ << connect(line, &QLineEdit::selectionChanged, this, revalidate)
                          << connect(line, &QLineEdit::textChanged, this, revalidate);
    } else if (auto* text = qobject_cast<QTextEdit*>(focus)) {
        focusedTextWatch_ << connect(text, &QTextEdit::selectionChanged, this, revalidate)
                          << connect(text, &QTextEdit::textChanged, this, revalidate);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        focusedTextWatch_ << connect(plain, &QPlainTextEdit::selectionChanged, this, revalidate)
                          << connect(plain, &QPlainTextEdit::textChanged, this, revalidate);
    }
}

void AppDelegate::queueMenuValidation() {
    if (menuValidationQueued_) return;
    menuValidationQueued_ = true;
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->menuValidationQueued_ = false;
        self->validateMainMenu();
    });
}

void AppDelegate::buildStatusMenu(QMenu& menu) {
    menu.clear();
    if (auto update = neighbours.updateState->visibleUpdate()) {
        const QString title = neighbours.updateState->pendingUpdate()
                                  ? QStringLiteral("Update to %1…").arg(update->version)
                                  : QStringLiteral("Restart to Update to %1").arg(update->version);
        addItem(*this, menu, title, QStringLiteral("menuInstallUpdate"));
        menu.addSeparator();
    }
    addItem(*this, menu, QStringLiteral("New Canvas"), QStringLiteral("menuNewCanvas"));
    menu.addSeparator();
    // These keys mirror the global shortcuts' defaults. They are the items' shortcuts, not text
    // after a tab, which would become part of each item's name as a screen reader reads it; the
    // app's style draws them as the rest of the app writes keys ("Shift+Super+1").
    const auto withDefaultKeys = [this](QAction* item, const char* name) {
        const auto keys = globalHotkeys->defaultShortcut(QString::fromLatin1(name));
        if (!keys) return;
        Qt::KeyboardModifiers modifiers;
        if (keys->modifiers & platform::Shortcut::control) modifiers |= Qt::ControlModifier;
        if (keys->modifiers & platform::Shortcut::alt) modifiers |= Qt::AltModifier;
        if (keys->modifiers & platform::Shortcut::shift) modifiers |= Qt::ShiftModifier;
        if (keys->modifiers & platform::Shortcut::super) modifiers |= Qt::MetaModifier;
        // The key's own name, after the modifiers' ("1" of "Shift+Super+1").
        const QString keyName = QString::fromStdString(keys->displayText()).section(QLatin1Char('+'), -1);
        const QKeySequence key = QKeySequence::fromString(keyName, QKeySequence::PortableText);
        if (!key.isEmpty()) item->setShortcut(QKeySequence(QKeyCombination(modifiers, key[0].key())));
    };
    withDefaultKeys(addItem(*this, menu, QStringLiteral("Full Screen"), QStringLiteral("menuFullScreen")), "fullScreen");
    withDefaultKeys(addItem(*this, menu, QStringLiteral("Area Capture"), QStringLiteral("menuRegion")), "regionCapture");
    withDefaultKeys(addItem(*this, menu, QStringLiteral("Scrolling Capture"), QStringLiteral("menuScrolling")), "scrollingCapture");
    withDefaultKeys(addItem(*this, menu, QStringLiteral("Copy Latest"), QStringLiteral("menuCopyLatest")), "copyLatest");
    menu.addSeparator();
    addItem(*this, menu, QStringLiteral("Settings"), QStringLiteral("menuSettings"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    addItem(*this, menu, QStringLiteral("About Quillora"), QStringLiteral("menuAbout"));
    addItem(*this, menu, QStringLiteral("Show Welcome…"), QStringLiteral("menuShowWelcomeAgain"));
    addItem(*this, menu, QStringLiteral("Check for Updates…"), QStringLiteral("checkForUpdates:"));
    addItem(*this, menu, QStringLiteral("Quit Quillora"), QStringLiteral("quitApplication"));
    // The status menu keys are shown for reference only; the global shortcuts do the work.
    for (QAction* a : menu.actions()) a->setShortcutContext(Qt::WidgetShortcut);
}

void AppDelegate::buildMinimalStatusMenu(QMenu& menu) {
    menu.clear();
    addItem(*this, menu, QStringLiteral("Quit Quillora"), QStringLiteral("quitApplication"));
}

// ------------------------------------------------------------------ validation and actions

namespace {

struct FrontTargets {
    editor::OverlayWindowController* editor = nullptr;
    editor::UnifiedViewer* viewer = nullptr; // set when the viewer's window is the key window
};

FrontTargets frontTargets(const Neighbours& n, QWindow* key) {
    FrontTargets t;
    if (!key) return t;
    if (n.editorWindow->window() == key)
        t.editor = n.editorWindow.get();
    else if (n.whiteboardWindow->window() == key)
        t.editor = n.whiteboardWindow.get();
    else if (n.unifiedViewer->window() == key)
        t.viewer = n.unifiedViewer.get();
    return t;
}

// The zoom of the key window's annotation canvas, where it shows one in its zoomable view.
editorcontrols::ZoomControlBinding* frontZoom(const FrontTargets& t) {
    if (t.editor && t.editor->canvasView()) return t.editor->zoomBinding();
    if (t.viewer && t.viewer->canvasView()) return t.viewer->zoomBinding();
    return nullptr;
}

// A focused text field answers the Edit items itself: it cuts and copies a selection, pastes
// where it can be typed in, selects all of some text, and duplicates nothing. None for any other
// widget.
std::optional<bool> textFieldTakes(const QString& action, const QWidget* focus) {
    if (!focus) return std::nullopt;
    const bool duplicate = action == QLatin1String("duplicate:");
    auto answer = [&](bool editable, bool selected, bool hasText) -> bool {
        if (action == QLatin1String("cut:")) return editable && selected;
        if (action == QLatin1String("copy:")) return selected;
        if (action == QLatin1String("paste:")) return editable;
        if (action == QLatin1String("selectAll:")) return hasText;
        return false;
    };
    if (auto* line = qobject_cast<const QLineEdit*>(focus)) {
        // A password field gives nothing away.
        const bool shown = line->echoMode() == QLineEdit::Normal;
        return answer(!line->isReadOnly(), shown && line->hasSelectedText(), !line->text().isEmpty());
    }
    if (auto* text = qobject_cast<const QTextEdit*>(focus))
        return answer(!text->isReadOnly(), text->textCursor().hasSelection(), !text->document()->isEmpty());
    if (auto* text = qobject_cast<const QPlainTextEdit*>(focus))
        return answer(!text->isReadOnly(), text->textCursor().hasSelection(), !text->document()->isEmpty());
    // Spin boxes and editable drop-downs keep their text field inside: they take every key of
    // text but Duplicate.
    if (qobject_cast<const QAbstractSpinBox*>(focus)) return !duplicate;
    if (auto* combo = qobject_cast<const QComboBox*>(focus); combo && combo->isEditable()) return !duplicate;
    return std::nullopt;
}

} // namespace

bool AppDelegate::validateMenuItem(const QString& action) const {
    const FrontTargets t = frontTargets(neighbours, keyWindow ? keyWindow() : nullptr);
    const bool front = t.editor || t.viewer;
    if (action == "menuSave:") return front;
    // Undo and Redo follow the front window's history, as its toolbar's buttons do.
    if (action == "menuUndo:" || action == "menuRedo:")
        return t.editor ? t.editor->takesEditCommand(action) : t.viewer && t.viewer->takesEditCommand(action);
    // An editor with nothing in it (an empty whiteboard) has nothing to copy, save as or send.
    const bool content = t.viewer || (t.editor && t.editor->hasContent());
    if (action == "menuCopyCanvas:" || action == "menuSaveAs:") return content;
    if (action == "menuSendToIPad:") return content && neighbours.connectionState->isIPadConnected();
    if (responderChainKeys().contains(action)) {
        // The key goes to the focused widget: a text field answers for itself, else the front
        // editor or viewer says whether it acts on it. Any other widget may take it.
        if (const auto typed = textFieldTakes(action, QApplication::focusWidget())) return *typed;
        if (t.editor) return t.editor->takesEditCommand(action);
        if (t.viewer) return t.viewer->takesEditCommand(action);
        return true;
    }
    if (action == "menuZoomIn:" || action == "menuZoomOut:" || action == "menuZoomToFit:" || action == "menuActualSize:") {
        // A step stops at the zoom's limits: an item that would change nothing is disabled.
        editorcontrols::ZoomControlBinding* zoom = frontZoom(t);
        if (!zoom) return false;
        if (action == "menuZoomIn:") return zoom->canZoomIn();
        if (action == "menuZoomOut:") return zoom->canZoomOut();
        if (action == "menuActualSize:") return !zoom->atActualSize();
        return zoom->canFit();
    }
    return true;
}

void AppDelegate::runMenuAction(const QString& action) {
    if (!validateMenuItem(action)) return;
    QWindow* key = keyWindow ? keyWindow() : nullptr;
    const FrontTargets t = frontTargets(neighbours, key);
    QPointer<AppDelegate> self(this);
    auto canvas = [&t]() -> canvas::AnnotationCanvasView* {
        if (t.editor) return t.editor->canvasView();
        if (t.viewer) return t.viewer->canvasView();
        return nullptr;
    };

    if (action == "orderFrontStandardAboutPanel:" || action == "menuAbout") {
        if (showAboutPanel) showAboutPanel();
    } else if (action == "checkForUpdates:") {
        neighbours.updaterController->checkForUpdates();
    } else if (action == "showPermissionsWindow:") {
        QTimer::singleShot(0, this, [self] {
            if (self) self->neighbours.permissionsWindow->show();
        });
    } else if (action == "showPrivacySettings:") {
        finishSetUp();
        if (statusItem && !statusItem->isGalleryShown()) statusItem->showGalleryPanel();
        QTimer::singleShot(0, this, [] {
            library::NotificationCentre::defaultCentre().post(QString::fromLatin1(library::GalleryView::openSettingsPrivacyNotification));
        });
    } else if (action == "quitOrCloseKeyWindow:") {
        closeFrontWindow();
    } else if (action == "quitApplication") {
        quitApplication();
    } else if (action == "menuOpenImage") {
        hideGalleryPanel();
        neighbours.whiteboardWindow->chooseImage();
    } else if (action == "menuSave:") {
        if (t.editor) t.editor->save(); else t.viewer->saveCurrentImage();
    } else if (action == "menuCopyCanvas:") {
        if (t.editor) t.editor->copyToClipboard(); else t.viewer->copyCurrent();
    } else if (action == "menuSaveAs:") {
        if (t.editor) t.editor->saveAs(); else t.viewer->saveImageAs();
    } else if (action == "menuSendToIPad:") {
        if (t.editor) t.editor->sendToIPad(); else t.viewer->sendToIPad();
    } else if (action == "menuUndo:" || action == "menuRedo:") {
        // A recording in the viewer keeps its own edits; a canvas left from an earlier image must not take them.
        const bool redo = action == "menuRedo:";
        if (!t.editor && t.viewer && t.viewer->undoRecordingEdit(redo)) return;
        if (auto* c = canvas()) redo ? c->redo() : c->undo();
    } else if (action == "menuZoomIn:") {
        if (auto* z = frontZoom(t)) z->zoomIn();
    } else if (action == "menuZoomOut:") {
        if (auto* z = frontZoom(t)) z->zoomOut();
    } else if (action == "menuZoomToFit:") {
        if (auto* z = frontZoom(t)) z->action(editorcontrols::ZoomControlBinding::Action::fit);
    } else if (action == "menuActualSize:") {
        if (auto* z = frontZoom(t)) z->zoomToPercent(100);
    } else if (responderChainKeys().contains(action)) {
        // The focused widget answers the key as if it had been typed, once.
        if (redispatching_) return;
        const QKeyCombination combo = responderChainKeys().value(action)[0];
        if (QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow()) {
            redispatching_ = true;
            {
                ShortcutClaim claim(combo);
                QKeyEvent press(QEvent::KeyPress, combo.key(), combo.keyboardModifiers());
                QCoreApplication::sendEvent(focus, &press);
            }
            if (self) redispatching_ = false;
        }
    } else if (action == "performClose:") {
        if (key) key->close();
    } else if (action == "performMiniaturize:") {
        if (key) key->showMinimized();
    } else if (action == "performZoom:") {
        if (key) key->windowStates() & Qt::WindowMaximized ? key->showNormal() : key->showMaximized();
    } else if (action == "toggleFullScreen:") {
        if (key) key->windowStates() & Qt::WindowFullScreen ? key->showNormal() : key->showFullScreen();
    } else if (action == "menuInstallUpdate") {
        hideGalleryPanel();
        if (updateCoordinator) updateCoordinator->checkForUpdatesByUser();
    } else if (action == "menuNewCanvas") {
        hideGalleryPanel();
        neighbours.whiteboardWindow->showWhiteboard(std::nullopt);
    } else if (action == "menuFullScreen") {
        startFullScreenCapture();
    } else if (action == "menuRegion") {
        if (startRegionCapture) startRegionCapture();
    } else if (action == "menuScrolling") {
        QTimer::singleShot(0, this, [self] {
            if (self) self->startScrollingCapture();
        });
    } else if (action == "menuCopyLatest") {
        copyLatest();
    } else if (action == "menuSettings") {
        if (statusItem) statusItem->showGalleryPanel();
    } else if (action == "menuShowWelcomeAgain") {
        makeWelcomeCoordinator();
        welcomeCoordinator->present();
    } else if (action == "menuAnnotate") {
        hideGalleryPanel();
        QTimer::singleShot(0, this, [self] {
            if (self) self->captureForOverlay();
        });
    }
}

} // namespace quillora::shell
