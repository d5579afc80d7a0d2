#pragma once
// Password fields are blacked out while a recording runs: four times a second the accessibility
// tree of the active windows is scanned (on a thread of its own, one scan at a time) for password
// fields; each gets an opaque black panel over it on whatever screen it is, which the display
// capture records, and window recordings black the same rectangles out of their frames.
#include "quillora/recording/session/SessionPorts.h"

#include <QPointer>
#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QTimer;
class QWidget;

namespace quillora::recording::session {

class SensitiveFieldBlur final : public SessionBlur {
public:
    // `scan` answers the password fields now, in global display pixels (any thread).
    explicit SensitiveFieldBlur(std::function<std::vector<QRectF>()> scan = {});
    ~SensitiveFieldBlur() override;
    void start() override;
    void stop() override;
    std::vector<QRectF> secureRects() const override;
    // One scan tick (the timer calls it).
    void tick();
    const std::vector<QPointer<QWidget>>& panels() const { return panels_; }

private:
    void apply(std::vector<QRectF> rects);
    void joinScan();

    std::function<std::vector<QRectF>()> scan_;
    std::unique_ptr<QTimer> timer_;
    std::thread scanThread_;
    std::atomic<bool> scanning_{false};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    unsigned long generation_ = 0;
    mutable std::mutex lock_;
    std::vector<QRectF> rects_;
    std::vector<QPointer<QWidget>> panels_;
};

} // namespace quillora::recording::session
