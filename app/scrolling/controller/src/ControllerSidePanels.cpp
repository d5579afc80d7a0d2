// The controller's side of the side-pane capture: what the road may do to the page, the pointer
// and the engine while the final image waits for it.
#include "quillora/scrolling/controller/ScrollingCaptureController.h"

#include <cstdio>

namespace quillora::scrolling::controller {

namespace {
struct SidePanelColumns {
    std::vector<PanelEntry> panels;
    std::optional<Rect> box;
    std::int64_t outputHeight = 0;
};
} // namespace

namespace {
// Runs `job` on the worker and `then` with its answer on the owner's thread while `alive` holds.
// The worker is the controller's alone: a job reaches it by reference and never keeps it alive.
template <class R>
void onWorkerThen(ScrollWorker& worker, const std::function<void(std::function<void()>)>& post, std::weak_ptr<bool> alive,
                  std::function<R(ScrollWorker&)> job, std::function<void(R)> then) {
    ScrollWorker* w = &worker;
    worker.submit([alive, w, job = std::move(job), then = std::move(then), post]() mutable {
        auto result = std::make_shared<R>(job(*w));
        post([alive, result, then = std::move(then)] {
            if (auto a = alive.lock(); a && *a) then(std::move(*result));
        });
    });
}
} // namespace

void ScrollingCaptureController::captureSidePanels(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, Step then) {
    if (!feed || !endedByItself_ || captureDirection_ != 1 || pageGone_ || !pageWasChosen_) {
        then();
        return;
    }
    onWorkerThen<SidePanelColumns>(*worker_, options_.postToOwner, alive_,
        [](ScrollWorker& w) {
            SidePanelColumns out;
            for (const Range& r : w.engine.sidePanelColumns()) out.panels.push_back({r.lower, r.upper, w.engine.bandStands(r.lower, r.upper)});
            out.box = w.engine.box;
            out.outputHeight = w.engine.outputHeight();
            return out;
        },
        [this, generation, feed, then](SidePanelColumns columns) {
            if (generation != generation_) {
                then(); // it finds the capture stale and stops the feed
                return;
            }
            SidePanelHost host;
            host.clock = options_.clock;
            host.screenRect = screenRect_;
            host.scale = lastScale_;
            host.finishing = [this, generation] { return finishing_ && generation == generation_; };
            host.tookOver = [this] { return handTookOver(); };
            host.latestFrame = [feed] { return feed->latestFrame(); };
            host.placePointer = [this](cr::GPoint p) { placePointer(p); };
            host.parkPointer = [this] {
                if (auto spot = parkPointSpot()) placePointer(*spot);
            };
            host.wheel = [this](double points) { postWheelStep(static_cast<int>(points)); };
            // Frame comparisons run on the engine's worker, idle once the loop has ended.
            host.offOwner = [this](std::function<void()> job, std::function<void()> then) {
                onWorker<int>(
                    [job = std::move(job)](ScrollWorker&) {
                        job();
                        return 0;
                    },
                    [then = std::move(then)](int) { then(); });
            };
            host.showStatus = [this](const CaptureStatus& status) { showStatus(status); };
            host.pageToTop = [this](std::function<void()> moved) {
                // Whether the bar takes writes is what its last reading said; the write is asked
                // without waiting and the pane's road goes on when the bar took it.
                if (scrollBar_ && barReading_ && barReading_->settable) {
                    scrollBar_->setValueLater(0, [moved = std::move(moved)](bool) { moved(); });
                    return;
                }
                commandUpToTop();
                moved();
            };
            host.post = options_.postToOwner;
            host.movers = [this](cr::GRect panel, SidePanelHost::MoversFound found) {
                auto desktop = options_.desktop;
                const int pid = targetPID_;
                if (keysRouteAllowed()) {
                    // A browser's pane moves by keys once a link inside it has the focus. Its tree
                    // is searched off this thread (the window is in front since the capture began).
                    findPaneKeys(panel, 0, std::move(found));
                    return;
                }
                // The pane's scroll areas are read over the accessibility bus, on the worker: this
                // thread never waits on the bus.
                using Movers = std::vector<std::shared_ptr<PanelMover>>;
                onWorkerThen<Movers>(*worker_, options_.postToOwner, alive_,
                    [desktop, pid, panel](ScrollWorker&) {
                        Movers movers;
                        for (auto& bar : findPanelBars([desktop, pid](cr::GPoint p) { return desktop->panelScrollAreaAt(pid, p); }, panel))
                            movers.push_back(std::move(bar));
                        return movers;
                    },
                    [found = std::move(found)](Movers movers) { found(std::move(movers)); });
            };
            host.storePanelImage = [this](std::int64_t lower, std::int64_t upper, PixelFrame image, std::function<void()> done) {
                onWorkerThen<bool>(*worker_, options_.postToOwner, alive_,
                    [lower, upper, image](ScrollWorker& w) {
                        w.engine.storePanelImage(lower, upper, image.width(), image.height(), image.rgba(), ColorSpace::sRGB);
                        return true;
                    },
                    [done](bool) { done(); });
            };
            sidePanels_ = std::make_unique<SidePanelCapture>(std::move(host));
            sidePanels_->run(std::move(columns.panels), columns.box, columns.outputHeight, [this, generation, then] {
                // The road ends inside one of its own steps: it is dropped on the next turn.
                after(0, [this] { sidePanels_.reset(); });
                then();
            });
        });
}

// A browser busy drawing may let a look-up of its page run out of time: the page is looked for
// a few times before the pane counts as having nothing to move it.
void ScrollingCaptureController::findPaneKeys(cr::GRect panel, int attempt, std::function<void(std::vector<std::shared_ptr<PanelMover>>)> found) {
    auto desktop = options_.desktop;
    std::weak_ptr<bool> alive = alive_;
    auto post = options_.postToOwner;
    const double asked = options_.clock->now();
    desktop->findPaneLink(targetPID_, {screenRect_.midX(), screenRect_.midY()}, panel,
                          [this, alive, post, desktop, panel, asked, attempt, found = std::move(found)](ScrollDesktop::PaneLink link) {
        post([this, alive, desktop, panel, asked, attempt, found, link = std::move(link)] {
            if (auto a = alive.lock(); !a || !*a) return;
            char line[176];
            std::snprintf(line, sizeof line, "side_panel_keys link_search page=%s link=%s elements=%ld ran_out=%s ms=%ld",
                          link.page ? "true" : "false", link.link ? "true" : "false", long(link.elements), link.ranOut ? "true" : "false",
                          long((options_.clock->now() - asked) * 1000));
            log(line);
            if ((!link.page || link.ranOut) && attempt + 1 < 4) {
                after(0.3, [this, panel, attempt, found] { findPaneKeys(panel, attempt + 1, found); });
                return;
            }
            std::vector<std::shared_ptr<PanelMover>> movers;
            if (link.page && link.link)
                movers.push_back(std::make_shared<PanelKeys>(panel, link.link, link.page, [desktop](const std::string& key) { desktop->postKey(key); }));
            found(std::move(movers));
        });
    });
}

} // namespace quillora::scrolling::controller
