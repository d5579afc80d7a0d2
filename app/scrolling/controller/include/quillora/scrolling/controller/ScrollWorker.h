#pragma once
// The one owner of a capture's stitching engine: every join, check and the final image run here,
// one after another, on a thread of its own (or inline for headless tests). The thread is joined
// when the worker goes; jobs still queued then run first.
#include "quillora/scrolling/ProvenEngine.h"

#include <condition_variable>
#include <deque>
#include <functional>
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
    std::thread thread_;
};

} // namespace quillora::scrolling::controller
