#pragma once
// What the editor window and the unified viewer share: the dark window colour, the tool letters
// both windows answer to, the error a save throws when no one handles saves, their toolbars'
// making, the canvas's settling before a save and the read of a heavy document off the GUI thread.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editor/AnnotationState.h"
#include "quillora/editorcontrols/ControlStyles.h"
#include "quillora/editorcontrols/ZoomControl.h"

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QCoreApplication>
#include <QMainWindow>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>
#include <QThreadPool>
#include <QToolBar>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillora::editor::window {

// The windows' background: (30, 30, 32).
inline const QColor backgroundColor(30, 30, 32);
// Text on that background: light enough to read at well above 4.5:1 (about 13:1), and the
// secondary text (page counter) at about 8:1.
inline const QColor textColor(235, 235, 240);
inline const QColor secondaryTextColor(170, 170, 178);

// A dark window's palette: its background, and text that reads on it (the desktop's palette would
// give dark text on the dark window).
inline void applyDarkPalette(QWidget& widget) {
    QPalette palette = widget.palette();
    for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base}) palette.setColor(role, backgroundColor);
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(role, textColor);
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    widget.setPalette(palette);
}

// Brings a window to the front and makes it the active one. A minimised window is restored first:
// raising or showing it again would leave it off the screen, with nothing to show for the request
// (and any question asked on it out of reach).
inline void orderFront(QWidget& window) {
    if (window.windowState() & Qt::WindowMinimized) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

class SaveUnavailable : public std::runtime_error {
public:
    SaveUnavailable() : std::runtime_error("no save handler") {}
};

// The tool a letter key picks; the whiteboard has no blur, spotlight or crop.
inline std::optional<ToolType> toolForLetter(char c, bool whiteboard = false) {
    switch (c) {
    case 'v': return ToolType::select;
    case 'p': return ToolType::pen;
    case 'r': return ToolType::rect;
    case 'c': return ToolType::ellipse;
    case 'a': return ToolType::arrow;
    case 't': return ToolType::text;
    case 'n': return ToolType::counter;
    case 'h': return ToolType::highlight;
    case 'b': return whiteboard ? std::nullopt : std::optional(ToolType::blur);
    case 's': return whiteboard ? std::nullopt : std::optional(ToolType::spotlight);
    case 'x': return whiteboard ? std::nullopt : std::optional(ToolType::crop);
    default: return std::nullopt;
    }
}

// A strip: at least 4000 long and four times its breadth (a scrolling capture); the fit treats it apart.
inline bool isLongCapture(double w, double h) {
    const double longer = std::max(w, h), shorter = std::min(w, h);
    return longer >= 4000 && longer >= 4 * shorter;
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A window's fixed toolbar of icon-only actions, named `name` (its object name too).
inline QToolBar* makeWindowToolbar(QMainWindow& window, const char* name) {
    auto* toolbar = new QToolBar(name, &window);
    toolbar->setObjectName(name);
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    return toolbar;
}

// The toolbar icon of the symbol `symbol`: light on the dark window, faint where its action is
// disabled.
inline QIcon toolbarSymbol(const char* symbol) {
    QColor disabled = textColor;
    disabled.setAlphaF(0.3f);
    return editorcontrols::symbolIcon(QString::fromLatin1(symbol), 17, textColor, disabled, 24);
}

// An action of such a toolbar, drawn as the symbol `symbol`; `id` is its object name, by which the
// toolbar's own code, the tests and the accessibility tree find it. `run` is not called once
// `alive` has expired (its window's owner is gone).
inline QAction* addToolbarAction(QToolBar& toolbar, QObject* context, std::weak_ptr<bool> alive, const char* id,
                                 const char* symbol, const QString& label, const QString& tip,
                                 std::function<void()> run) {
    QAction* action = toolbar.addAction(toolbarSymbol(symbol), label);
    action->setObjectName(id);
    action->setToolTip(tip);
    QObject::connect(action, &QAction::triggered, context, [alive = std::move(alive), run = std::move(run)] {
        if (!alive.expired()) run();
    });
    return action;
}

// The toolbar's action named `id`; null when there is none (or no toolbar).
inline QAction* findToolbarAction(const QToolBar* toolbar, const QString& id) {
    if (!toolbar) return nullptr;
    for (QAction* a : toolbar->actions())
        if (a->objectName() == id) return a;
    return nullptr;
}

// The zoom control (an empty stand-in where the window has none), then Undo and Redo. A press goes
// first to `otherHistory` (given whether it is a redo; true when it took the press), then to
// whichever canvas `canvas` answers.
inline void addZoomAndHistory(QToolBar& toolbar, QObject* context, std::weak_ptr<bool> alive, QWidget* zoom,
                              std::function<canvas::AnnotationCanvasWidget*()> canvas,
                              std::function<bool(bool redo)> otherHistory = {}) {
    if (!zoom) zoom = new QWidget();
    zoom->setObjectName("zoom");
    toolbar.addWidget(zoom);
    addToolbarAction(toolbar, context, alive, "undo", "arrow.uturn.backward", "Undo", "Undo (Ctrl+Z)",
                     [canvas, otherHistory] {
                         if (otherHistory && otherHistory(false)) return;
                         if (auto* c = canvas()) c->undo();
                     });
    addToolbarAction(toolbar, context, alive, "redo", "arrow.uturn.forward", "Redo", "Redo (Ctrl+Shift+Z)",
                     [canvas, otherHistory] {
                         if (otherHistory && otherHistory(true)) return;
                         if (auto* c = canvas()) c->redo();
                     });
}

// What a save does to the canvas first: the shape being drawn and the text being typed are
// finished, and a crop the user drew but did not apply is applied.
inline void settleCanvasForSave(canvas::CanvasController& c) {
    c.settlePendingShape();
    c.commitTextEditing(0);
    if (c.pendingCropRect()) c.applyPendingCrop();
}

// Pixels per canvas point of a page without an image (a whiteboard): the density it was saved at,
// else the screen's the window shows on, else 2. A page with an image renders at the image's own
// pixels instead, so its document keeps 1.
inline double pagePixelScale(const canvas::CanvasController& c, bool hasImage, const QWidget* window) {
    if (hasImage) return 1.0;
    if (auto saved = c.savedDocumentPixelScale(); saved && *saved > 0) return *saved;
    return window ? window->devicePixelRatioF() : 2.0;
}

// Runs `read` on the global thread pool and hands what it answers to `done` on the GUI thread, or
// std::nullopt where it threw (the document is unreadable). `read` works on copies and touches
// nothing of its window; `done` checks that its window still wants the answer.
template <class Read, class Done>
void readOffGuiThread(Read read, Done done) {
    QThreadPool::globalInstance()->start([read = std::move(read), done = std::move(done)]() mutable {
        std::optional<decltype(read())> value;
        try {
            value = read();
        } catch (const std::exception&) {
            value.reset();
        }
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app, [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); },
            Qt::QueuedConnection);
    });
}

// Where a zoom command would put a canvas view: its magnification, and the scroll values it
// wants at that magnification before the scroll bars' limits.
struct ZoomPlace {
    double magnification = 1;
    double x = 0;
    double y = 0;
};

// Whether putting `view` at `place` would change what it shows. Only at the view's own
// magnification are its scroll bars' limits the place's, so another magnification is a change.
inline bool placeWouldMove(const canvas::AnnotationCanvasWidget& view, const ZoomPlace& place) {
    if (std::abs(place.magnification - view.magnification()) > 1e-9) return true;
    const QScrollBar* h = view.horizontalScrollBar();
    const QScrollBar* v = view.verticalScrollBar();
    const int x = std::clamp(int(std::lround(place.x)), h->minimum(), h->maximum());
    const int y = std::clamp(int(std::lround(place.y)), v->minimum(), v->maximum());
    return x != h->value() || y != v->value();
}

// A window's zoom binding: every request goes to `zoom`, a fit asks `fitWouldMove`, and every change
// tells `commandsChanged`, so that the View menu's zoom items follow the zoom however it changed (a
// pinch, a fit after loading), not only when their menu opens. Nothing is called once `alive` has
// expired (the window's owner is gone).
inline std::unique_ptr<editorcontrols::ZoomBinding> makeZoomBinding(std::weak_ptr<bool> alive,
                                                                    std::function<void(const ZoomAction&)> zoom,
                                                                    std::function<bool()> fitWouldMove,
                                                                    std::function<void()> commandsChanged) {
    auto binding = std::make_unique<editorcontrols::ZoomBinding>([alive, zoom = std::move(zoom)](const ZoomAction& action) {
        if (!alive.expired()) zoom(action);
    });
    binding->setFitWouldMove([alive, fitWouldMove = std::move(fitWouldMove)] { return !alive.expired() && fitWouldMove(); });
    QObject::connect(binding.get(), &editorcontrols::ZoomBinding::changed, [alive, commandsChanged = std::move(commandsChanged)] {
        if (!alive.expired()) commandsChanged();
    });
    return binding;
}

} // namespace quillora::editor::window
