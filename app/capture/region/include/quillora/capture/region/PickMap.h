#pragma once
// What the area picker needs to answer at once when the user holds Space: the windows on screen
// when the capture started, and the scrolling panes and pages inside the front-most windows,
// filled by a background survey through accessibility. It counts how well the quick answers
// served, for one summary line when the capture ends.
#include "quillora/capture/region/ScrollTarget.h"
#include "quillora/platform/OwnedThreads.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillora::capture::region {

class PickMap : public std::enable_shared_from_this<PickMap> {
public:
    // Reads the accessibility chain at a global point in a process (deepest first).
    using NodeReader = std::function<std::vector<AccessibilityNode>(std::int32_t pid, GPoint point)>;
    using Async = std::function<void(std::function<void()>)>;
    using Schedule = std::function<void(double seconds, std::function<void()>)>;

    struct Snapshot {
        long panes = 0, asked = 0, hits = 0, misses = 0;
    };

    static constexpr size_t surveyedWindows = 8;

    // The survey's threads and the timer of its start belong to `threads` (the app passes the
    // owner that joins its background work on the way out); without one the map keeps its own.
    PickMap(std::vector<TargetWindow> windows, NodeReader reader, std::int32_t ownPid,
            std::shared_ptr<platform::OwnedThreads> threads = nullptr);

    const std::vector<TargetWindow>& windows() const { return windows_; }

    // 0.2 s later, unless the map was stopped or the left button is down then, the survey runs.
    void prepare(std::function<bool()> leftButtonDown, std::function<std::optional<GPoint>()> pointer);
    void surveyPanes(std::optional<GPoint> pointer);
    void surveyWindow(const TargetWindow& window);

    // Caller holds lock().
    std::optional<CaptureTarget> knownPane(std::uint32_t windowID, GPoint point);
    void recordPane(std::uint32_t windowID, const CaptureTarget& target);
    Snapshot stopAndSnapshot();

    CaptureTarget ask(GPoint point, const TargetWindow& window);
    // Stops the map and writes "pick_map windows=... panes=... asked=... hoverKnown=... hoverWindowFirst=... ms=...".
    void logSummary();

    std::mutex& lock() { return lock_; }
    bool stopped() const;

    // Tests run work inline and replace the timer.
    Async async;
    Schedule schedule;

    static const std::vector<double>& rowFractions();
    static const std::vector<double>& columnFractions();

private:
    const std::vector<TargetWindow> windows_;
    NodeReader reader_;
    const std::int32_t ownPid_;
    const std::shared_ptr<platform::OwnedThreads> threads_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    mutable std::mutex lock_;
    std::map<std::uint32_t, std::vector<CaptureTarget>> panes_;
    bool stopped_ = false;
    long asked_ = 0, hits_ = 0, misses_ = 0;
};

} // namespace quillora::capture::region
