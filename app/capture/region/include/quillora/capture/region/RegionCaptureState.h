#pragma once
// The records that hold one running region capture together: the ticket that lets late work see
// that the capture ended, and the watchdog rule that tells alive, stuck and done apart.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillora::capture::region {

class Crosshair;
class SpaceKeyTap;

enum class RegionCaptureEnd { saved, cancelled, failed, lost, replaced };
std::string toString(RegionCaptureEnd reason);

struct CaptureWatch {
    enum class Phase { toolRunning = 0, pickerShown = 1, saving = 2, copyAsked = 3, copied = 4, idle = 5 };
    enum class Verdict { keepGoing = 0, stuck = 1, done = 2 };

    double lastShown = 0;
    std::optional<double> savingSince;
    std::optional<double> copiedSince;

    Verdict observe(Phase phase, double now);
};

struct SelectionRound {
    bool picking = false;
};

class CaptureTicket {
public:
    // Work for a capture that has already ended.
    class Closed : public std::runtime_error {
    public:
        Closed() : std::runtime_error("capture ended") {}
    };

    // Main thread only.
    bool open = true;
    bool copied = false;
    std::optional<long> copiedChange;

    bool copyAsked() const {
        std::lock_guard guard(lock_);
        return copyAsked_;
    }

    // Puts the capture on the clipboard if the capture is still running. `onMain` runs its
    // argument on the main thread and waits for it; `changeCount` reads the clipboard's change
    // counter. Throws Closed, or CaptureError(clipboardFailed) when the write was refused.
    void copy(const std::function<bool()>& write, const std::function<long()>& changeCount,
              const std::function<void(const std::function<void()>&)>& onMain);

private:
    mutable std::mutex lock_;
    bool copyAsked_ = false;
};

// One running region capture. Owned by the flow; main thread only except the ticket's lock.
struct RegionCapture {
    explicit RegionCapture(double uptimeNow) { watch.lastShown = uptimeNow; }
    CaptureWatch watch;
    std::shared_ptr<Crosshair> crosshair;
    std::shared_ptr<SpaceKeyTap> space;
    std::shared_ptr<SelectionRound> round;
    bool saving = false;
    std::shared_ptr<CaptureTicket> ticket = std::make_shared<CaptureTicket>();
};

// Seconds of monotonic time since boot.
double systemUptime();

} // namespace quillora::capture::region
