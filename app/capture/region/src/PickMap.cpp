/*
 * Collects the scrolling panes of the given windows ahead of time, so that a hover can be answered
 * from memory. After a short delay prepare starts surveyPanes, which reads a grid of points in
 * each surveyed window on background threads; ask reads a single point at once and adds what it
 * finds. Both record into panes_, from which knownPane answers. lock_ guards the panes, the
 * counters and the stop flag, and is not held during the accessibility reads.
 */
#include "quillora/capture/region/PickMap.h"

#include "quillora/platform/Logger.h"

#include <algorithm>
#include <thread>

namespace quillora::capture::region {

PickMap::PickMap(std::vector<TargetWindow> windows, NodeReader reader, std::int32_t ownPid, std::shared_ptr<platform::OwnedThreads> threads)
    : windows_(std::move(windows)), reader_(std::move(reader)), ownPid_(ownPid),
      threads_(threads ? std::move(threads) : std::make_shared<platform::OwnedThreads>()) {
    // The functions hold the owner itself rather than the map: a survey may keep the map alive.
    async = [threads = threads_](std::function<void()> work) { threads->start("quillora-survey", std::move(work)); };
    schedule = [threads = threads_](double seconds, std::function<void()> work) {
        const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        // The owner's stop ends the wait, and the work does not run.
        threads->start("quillora-survey", [delay, work = std::move(work)](std::stop_token stop) {
            if (platform::OwnedThreads::sleepFor(stop, delay)) work();
        });
    };
}

// The middle comes first, since a large pane is most likely to be hit there. With the five columns
// this makes 25 points a window.
const std::vector<double>& PickMap::rowFractions() {
    static const std::vector<double> v{0.5, 0.25, 0.75, 0.1, 0.9};
    return v;
}
const std::vector<double>& PickMap::columnFractions() {
    static const std::vector<double> v{0.5, 0.15, 0.85, 0.33, 0.67};
    return v;
}

bool PickMap::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

void PickMap::prepare(std::function<bool()> leftButtonDown, std::function<std::optional<GPoint>()> pointer) {
    // Weak, so that the pending delay does not keep a discarded map alive.
    std::weak_ptr<PickMap> weak = weak_from_this();
    schedule(0.2, [weak, leftButtonDown = std::move(leftButtonDown), pointer = std::move(pointer)] {
        auto self = weak.lock();
        if (!self || self->stopped()) return;
        if (leftButtonDown && leftButtonDown()) return; // the user is already dragging an area
        self->surveyPanes(pointer ? pointer() : std::nullopt);
    });
}

void PickMap::surveyPanes(std::optional<GPoint> pointer) {
    if (!reader_) return;
    const GPoint at = pointer.value_or(GPoint{0, 0});
    // Copied, because the order changes below while windows_ stays as it was given.
    std::vector<TargetWindow> list(windows_.begin(), windows_.begin() + std::min(windows_.size(), surveyedWindows));
    auto under = std::find_if(list.begin(), list.end(), [&](const TargetWindow& w) { return w.frame.contains(at); });
    // Moves the window under the pointer to the front and keeps the order of the rest: A, B, C, D
    // with the pointer over C becomes C, A, B, D.
    if (under != list.end()) std::rotate(list.begin(), under, under + 1);
    std::vector<std::int32_t> apps;
    for (const auto& w : list)
        if (w.pid != ownPid_ && std::find(apps.begin(), apps.end(), w.pid) == apps.end()) apps.push_back(w.pid);
    // One job for each application: its windows are read one after another, and a slow application
    // holds up its own job, not the others. The jobs hold the map strongly, so it lives until they
    // finish.
    for (std::int32_t pid : apps) {
        std::vector<TargetWindow> mine;
        for (const auto& w : list)
            if (w.pid == pid) mine.push_back(w);
        async([self = shared_from_this(), mine] {
            for (const auto& w : mine) self->surveyWindow(w);
        });
    }
}

void PickMap::surveyWindow(const TargetWindow& window) {
    for (double fy : rowFractions()) {
        for (double fx : columnFractions()) {
            // A window at x 100 that is 1000 wide gives x 250 for the fraction 0.15.
            const GPoint p{window.frame.x + fx * window.frame.width, window.frame.y + fy * window.frame.height};
            {
                std::lock_guard guard(lock_);
                if (stopped_) return;
                // A point inside a pane already found is not read again. If the first read, at the
                // middle, finds a pane covering the whole window, the other 24 are skipped.
                auto it = panes_.find(window.id);
                if (it != panes_.end() &&
                    std::any_of(it->second.begin(), it->second.end(), [&](const CaptureTarget& t) { return t.choice.rect.contains(p); }))
                    continue;
            }
            // Read without the lock, as the other process may take long to answer and hovers need
            // the map meanwhile.
            const auto choice = ScrollTargetChooser::choose(reader_(window.pid, p), window.frame);
            if (choice.kind == ScrollTargetChoice::Kind::window) continue;
            std::lock_guard guard(lock_);
            recordPane(window.id, CaptureTarget{choice, {}, {}, {}, window.id});
        }
    }
}

// Picks the smallest recorded pane around the point, so a 300 by 200 list inside an 800 by 600
// page wins over the page. It takes no lock although it reads panes_ and changes the counters: the
// caller must hold lock_.
std::optional<CaptureTarget> PickMap::knownPane(std::uint32_t windowID, GPoint point) {
    auto it = panes_.find(windowID);
    const CaptureTarget* best = nullptr;
    if (it != panes_.end())
        for (const auto& t : it->second)
            if (t.choice.rect.contains(point) && (!best || t.choice.rect.area() < best->choice.rect.area())) best = &t;
    if (!best) {
        ++misses_;
        return std::nullopt;
    }
    ++hits_;
    return *best;
}

// The caller must hold lock_. asked_ goes up before the duplicate check, so it counts the reads
// that found a pane and can exceed the number of panes kept.
void PickMap::recordPane(std::uint32_t windowID, const CaptureTarget& target) {
    ++asked_;
    auto& list = panes_[windowID];
    for (const auto& t : list)
        if (t.choice.rect == target.choice.rect) return;
    list.push_back(target);
}

// The caller must hold lock_. Surveys see the flag before their next point and end there.
PickMap::Snapshot PickMap::stopAndSnapshot() {
    stopped_ = true;
    Snapshot s;
    for (const auto& [id, list] : panes_) s.panes += static_cast<long>(list.size());
    s.asked = asked_;
    s.hits = hits_;
    s.misses = misses_;
    return s;
}

CaptureTarget PickMap::ask(GPoint point, const TargetWindow& window) {
    // Without a reader, or over this process's own windows, the answer is the whole window and
    // nothing is recorded.
    if (window.pid == ownPid_ || !reader_) return CaptureTarget::ofWindow(window);
    const auto choice = ScrollTargetChooser::choose(reader_(window.pid, point), window.frame);
    CaptureTarget target{choice, {}, {}, {}, window.id};
    if (choice.kind != ScrollTargetChoice::Kind::window) {
        std::lock_guard guard(lock_);
        recordPane(window.id, target);
    }
    return target;
}

void PickMap::logSummary() {
    Snapshot s;
    {
        std::lock_guard guard(lock_);
        s = stopAndSnapshot();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    static const platform::Logger log("com.quillora", "pick");
    log.notice("pick_map windows=" + std::to_string(windows_.size()) + " panes=" + std::to_string(s.panes) +
               " asked=" + std::to_string(s.asked) + " hoverKnown=" + std::to_string(s.hits) +
               " hoverWindowFirst=" + std::to_string(s.misses) + " ms=" + std::to_string(ms));
}

} // namespace quillora::capture::region
