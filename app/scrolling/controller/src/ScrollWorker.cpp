#include "quillora/scrolling/controller/ScrollWorker.h"

namespace quillora::scrolling::controller {

ScrollWorker::ScrollWorker(std::optional<Range> scrollBarColumns, double scale, bool ownThread)
    : engine(scrollBarColumns, scale), ownThread_(ownThread) {
    if (ownThread_) thread_ = std::thread([this] { run(); });
}

ScrollWorker::~ScrollWorker() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(lock_);
        quit_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // What the dropped jobs hold (frames, callbacks, the feed) goes here, on the owner's thread.
    dropped.clear();
}

void ScrollWorker::retire(std::unique_ptr<ScrollWorker> worker, platform::OwnedThreads& reaper) {
    if (!worker) return;
    if (!worker->thread_.joinable()) return; // nothing to wait for: it goes here
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(worker->lock_);
        worker->quit_ = true;
        dropped.swap(worker->jobs_);
    }
    worker->wake_.notify_all();
    // What the dropped jobs hold goes here, on the owner's thread, before the worker leaves it.
    dropped.clear();
    std::shared_ptr<ScrollWorker> going(std::move(worker));
    reaper.start("scroll-reap", [going]() mutable { going.reset(); });
}

void ScrollWorker::submit(std::function<void()> job) {
    if (!ownThread_) {
        job();
        engine.settleJoin();
        return;
    }
    {
        std::lock_guard guard(lock_);
        ++pending_;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ScrollWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return quit_ || !jobs_.empty(); });
            if (quit_ || jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        job = nullptr;
        // What a join left for later is done once its answer is on its way, before the next job.
        engine.settleJoin();
        --pending_;
    }
}

CaptureFrame ScrollWorker::engineFrame(const PixelFrame& frame) const {
    const PixelFrame f = flipped ? frame.flippedVertically() : frame;
    return CaptureFrame{f.width(), f.height(), f.rgba(), ColorSpace::sRGB};
}

} // namespace quillora::scrolling::controller
