#include "quillora/recording/WindowFrameTracker.h"

#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/X11Connection.h"

namespace quillora::recording {

WindowFrameTracker::WindowFrameTracker(unsigned windowID) : windowID_(windowID) {
    lookUp = [this](unsigned id) -> std::optional<QRect> {
        try {
            if (!connection_) connection_ = std::make_unique<platform::x11::X11Connection>();
            if (auto r = platform::x11::windowFrameOnScreen(*connection_, id)) return QRect(r->x, r->y, r->width, r->height);
        } catch (const std::exception&) {
            connection_.reset(); // tried again on the next poll
        }
        return std::nullopt;
    };
}

WindowFrameTracker::~WindowFrameTracker() { stop(); }

void WindowFrameTracker::start() {
    if (timer_) return;
    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(1000 / 30);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { poll(); });
    timer_->start();
    poll();
}

void WindowFrameTracker::stop() { timer_.reset(); }

void WindowFrameTracker::poll() {
    const auto frame = lookUp ? lookUp(windowID_) : std::nullopt;
    if (frame) {
        if (!lastVisible_) {
            lastVisible_ = true;
            if (onVisibilityChange) onVisibilityChange(true);
        }
        if (lastFrame_ && *lastFrame_ == *frame) return;
        lastFrame_ = frame;
        if (onFrameChange) onFrameChange(*frame);
    } else if (lastVisible_) {
        lastVisible_ = false;
        if (onVisibilityChange) onVisibilityChange(false);
    }
}

} // namespace quillora::recording
