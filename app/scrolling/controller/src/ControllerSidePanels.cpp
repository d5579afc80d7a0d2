// The controller's side of the side-pane capture: what the road may do to the page, the pointer
// and the engine while the final image waits for it.
#include "quillora/scrolling/controller/ScrollingCaptureController.h"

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
template <class R>
void onWorkerThen(const std::shared_ptr<ScrollWorker>& worker, const std::function<void(std::function<void()>)>& post, std::weak_ptr<bool> alive,
                  std::function<R(ScrollWorker&)> job, std::function<void(R)> then) {
    worker->submit([alive, worker, job = std::move(job), then = std::move(then), post] {
        auto result = std::make_shared<R>(job(*worker));
        post([alive, result, then] {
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
    onWorkerThen<SidePanelColumns>(worker_, options_.postToOwner, alive_,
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
            host.tookOver = [this] { return tookOver_; };
            host.latestFrame = [feed] { return feed->latestFrame(); };
            host.placePointer = [this](cr::GPoint p) { placePointer(p); };
            host.parkPointer = [this] {
                std::optional<cr::GPoint> spot;
                if (screenRect_.y - targetFrame_.y >= 24) spot = cr::GPoint{screenRect_.midX(), screenRect_.y - 12};
                else if (stage_) spot = stage_->spotBesidePill();
                if (spot) placePointer(*spot);
            };
            host.wheel = [this](double points) { postWheelStep(static_cast<int>(points)); };
            host.showStatus = [this](const CaptureStatus& status) { showStatus(status); };
            host.pageToTop = [this] {
                if (scrollBar_ && scrollBar_->settable()) scrollBar_->setValue(0);
            };
            host.movers = [this](cr::GRect panel) {
                std::vector<std::shared_ptr<PanelMover>> movers;
                auto desktop = options_.desktop;
                const int pid = targetPID_;
                for (auto& bar : findPanelBars([desktop, pid](cr::GPoint p) { return desktop->panelScrollAreaAt(pid, p); }, panel))
                    movers.push_back(std::move(bar));
                return movers;
            };
            host.storePanelImage = [this](std::int64_t lower, std::int64_t upper, PixelFrame image, std::function<void()> done) {
                onWorkerThen<bool>(worker_, options_.postToOwner, alive_,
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

} // namespace quillora::scrolling::controller
