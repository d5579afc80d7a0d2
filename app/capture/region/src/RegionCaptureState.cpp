/*
 * Holds the timing and hand-over rules of a running capture. CaptureWatch turns a series of
 * observed phases into a verdict, and CaptureTicket makes the clipboard write on the main thread
 * if the capture is still open there. The times passed to observe must come from one clock that
 * does not run backwards.
 */
#include "quillora/capture/region/RegionCaptureState.h"

#include "quillora/capture/CaptureError.h"

#include <ctime>

namespace quillora::capture::region {

std::string toString(RegionCaptureEnd reason) {
    switch (reason) {
    case RegionCaptureEnd::saved: return "saved";
    case RegionCaptureEnd::cancelled: return "cancelled";
    case RegionCaptureEnd::failed: return "failed";
    case RegionCaptureEnd::lost: return "lost";
    case RegionCaptureEnd::replaced: return "replaced";
    }
    return "failed";
}

CaptureWatch::Verdict CaptureWatch::observe(Phase phase, double now) {
    switch (phase) {
    case Phase::toolRunning:
    case Phase::pickerShown:
    case Phase::copyAsked:
        lastShown = now;
        savingSince.reset();
        return Verdict::keepGoing;
    case Phase::saving:
        if (!savingSince) savingSince = now;
        // Saving counts as a sign of life for its first 25 seconds. Observed every second from
        // 100, lastShown last moves at 124 and the verdict is stuck at 126.
        if (now - *savingSince < 25.0) lastShown = now;
        return now - lastShown >= 2.0 ? Verdict::stuck : Verdict::keepGoing;
    case Phase::copied:
        lastShown = now;
        if (!copiedSince) copiedSince = now;
        return now - *copiedSince >= 4.0 ? Verdict::done : Verdict::keepGoing;
    case Phase::idle:
        // Saving that follows an idle spell gets its full 25 seconds again.
        savingSince.reset();
        return now - lastShown >= 2.0 ? Verdict::stuck : Verdict::keepGoing;
    }
    return Verdict::keepGoing;
}

void CaptureTicket::copy(const std::function<bool()>& write, const std::function<long()>& changeCount,
                         const std::function<void(const std::function<void()>&)>& onMain) {
    {
        std::lock_guard guard(lock_);
        copyAsked_ = true;
    }
    bool closed = false, refused = false;
    // onMain must have run the function by the time it returns, as closed and refused are locals
    // read right after. Throwing waits until then, so copyAsked_ is cleared first.
    onMain([&] {
        if (!open) {
            closed = true;
            return;
        }
        if (write()) {
            copied = true;
            copiedChange = changeCount();
        } else {
            refused = true;
        }
    });
    {
        std::lock_guard guard(lock_);
        copyAsked_ = false;
    }
    if (closed) throw Closed();
    if (refused) throw CaptureError(CaptureError::Code::clipboardFailed);
}

double systemUptime() {
    // CLOCK_BOOTTIME also counts time spent suspended and ignores changes to the wall clock.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace quillora::capture::region
