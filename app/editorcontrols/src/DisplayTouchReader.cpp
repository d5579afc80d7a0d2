#include "quillora/editorcontrols/DisplayTouchReader.h"

#include "quillora/platform/desktop/DesktopPreferences.h"

#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace quillora::editorcontrols {

bool DisplayTouchReader::screenTakesTouch(const QScreen* screen) {
    // Qt names an X screen after its RandR output.
    return screen && platform::desktop::touchOutputs().contains(screen->name());
}

DisplayTouchReader::DisplayTouchReader(QWidget* view, Probe probe)
    : QObject(view), view_(view), probe_(std::move(probe)) {
    view_->installEventFilter(this);
    attach();
}

bool DisplayTouchReader::eventFilter(QObject* watched, QEvent* event) {
    // A new parent may put the view in another window; a window's handle exists once it is shown.
    if (watched == view_ && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)) attach();
    return QObject::eventFilter(watched, event);
}

void DisplayTouchReader::attach() {
    QWindow* window = view_->window()->windowHandle();
    if (window == window_) return;
    // Only the window the view is in now is followed.
    QObject::disconnect(screenChange_);
    window_ = window;
    if (!window) return;
    screenChange_ = connect(window, &QWindow::screenChanged, this, [this] { reportTouch(); });
    reportTouch();
}

void DisplayTouchReader::reportTouch() {
    const bool takesTouch = window_ && window_->screen() && probe_ && probe_(window_->screen());
    QTimer::singleShot(0, this, [this, takesTouch] {
        if (onChange) onChange(takesTouch);
    });
}

} // namespace quillora::editorcontrols
