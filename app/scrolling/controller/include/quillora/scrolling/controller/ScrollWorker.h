#pragma once
// The one owner of a capture's stitching engine: every join, check and the final image run here,
// one after another, on a thread of its own (or inline for headless tests). Its owner (the
// controller) is its only owner: jobs reach it through a plain reference and never keep it alive,
// so it is never destroyed on its own thread. When it goes, jobs still queued are dropped (the
// capture they served is over) and the thread is joined once the job in hand returns. An owner on
// the GUI thread lets it go through retire(), which hands that join to its owner's reaper.
#include "quillora/platform/OwnedThreads.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillora::scrolling::controller {

class ScrollWorker {
public:
    ScrollWorker(std::optional<Range> scrollBarColumns, double scale, bool ownThread);
    ~ScrollWorker();
    ScrollWorker(const ScrollWorker&) = delete;
    ScrollWorker& operator=(const ScrollWorker&) = delete;

    // Runs `job` on the worker.
    void submit(std::function<void()> job);
    // Lets a worker go without waiting for it: jobs still queued are dropped here, and the thread
    // is joined (and the worker destroyed) on a thread of `reaper` once the job in hand returns. A
    // worker without a thread of its own goes at once.
    static void retire(std::unique_ptr<ScrollWorker> worker, platform::OwnedThreads& reaper);
    // No job queued or running (for tests that step a virtual clock beside the worker's thread).
    bool idle() const { return pending_.load() == 0; }

    // Only touched by jobs.
    ProvenEngine engine;
    bool flipped = false;

    // The frame as the engine takes it (turned over when the worker runs bottom-up).
    CaptureFrame engineFrame(const PixelFrame& frame) const;

private:
    void run();
    bool ownThread_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    std::atomic<int> pending_{0};
    std::thread thread_;
};

} // namespace quillora::scrolling::controller
