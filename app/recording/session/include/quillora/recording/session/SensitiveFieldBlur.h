#pragma once
// Password fields are blacked out while a recording runs: four times a second the accessibility
// tree of the active windows is scanned (on a thread of its own, one scan at a time) for password
// fields; each gets an opaque black panel over it on whatever screen it is, which the display
// capture records, and window recordings black the same rectangles out of their frames.
// The scans run on threads of an owner that outlives the blur (the app's reaper): a stop never
// waits for a scan in hand, whose late answer is dropped, and the owner joins it.
#include "quillora/recording/session/SessionPorts.h"

#include <QPointer>
#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QTimer;
class QWidget;

namespace quillora::platform {
class OwnedThreads;
}

namespace quillora::recording::session {

// What one scan found, in global display pixels. `complete` is false when the scan could not look
// everywhere (it ran out of its time, a program did not answer): a field it did not reach may still
// be on screen, so the covers it did not find again stay up until a complete scan.
struct FieldScan {
    FieldScan(std::vector<QRectF> found = {}, bool whole = true) : rects(std::move(found)), complete(whole) {}
    std::vector<QRectF> rects;
    bool complete = true;
};

class SensitiveFieldBlur final : public SessionBlur {
public:
    using Scan = std::function<FieldScan()>;
    // `scan` answers the password fields now (any thread). The scans run on `scans`' threads;
    // without one the blur keeps its own, joined when it goes.
    explicit SensitiveFieldBlur(Scan scan = {}, std::shared_ptr<platform::OwnedThreads> scans = {});
    ~SensitiveFieldBlur() override;
    void start() override;
    void hold() override;
    void stop() override;
    std::vector<QRectF> secureRects() const override;
    // One scan tick (the timer calls it).
    void tick();
    // A field a complete scan no longer finds keeps its cover for `seconds` after it was last
    // found: a browser rebuilds a page's accessibility tree after a reload, and for a moment the
    // field is on screen while the tree says nothing of it. `clock` answers seconds on a steady
    // clock (a test's own); 0, the default, takes a cover down at once.
    void setLostFieldGrace(double seconds, std::function<double()> clock = {});
    const std::vector<QPointer<QWidget>>& panels() const { return panels_; }

private:
    void apply(FieldScan scan);

    Scan scan_;
    std::shared_ptr<platform::OwnedThreads> scans_;
    std::unique_ptr<QTimer> timer_;
    // Set while a scan is in hand; the scan's thread clears it, so it is shared with that thread.
    std::shared_ptr<std::atomic<bool>> scanning_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    unsigned long generation_ = 0;
    mutable std::mutex lock_;
    std::vector<QRectF> rects_;
    std::vector<QPointer<QWidget>> panels_;
    double grace_ = 0;
    std::function<double()> clock_;
    // When each covered field was last found (GUI thread).
    std::vector<std::pair<QRectF, double>> lastFound_;
};

} // namespace quillora::recording::session
