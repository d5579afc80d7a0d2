#pragma once
// Waits, after the app unmapped windows of its own, until the screen shows what is beneath them,
// so a grab that follows never holds our windows. X11 draws nothing in their place by itself: the
// server fills what the unmap uncovers with the background of the windows below (none for most
// toolkits' windows), their clients repaint on the exposure, and a compositing manager repaints
// its whole picture some time later. So the screen is watched through XDamage on the root window,
// from a connection of its own (its events are not the toolkit's): once every uncovered area was
// drawn again after the unmap, and a few milliseconds passed without more drawing there, the
// screen has settled. A deadline bounds the wait when nothing redraws (a client that never
// repaints, a compositor that does not report).
#include <QRect>
#include <QRegion>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillora::capture {

class ScreenSettle {
public:
    enum class Outcome {
        redrawn,     // every uncovered area was drawn again
        quiet,       // no compositor and nothing drawn any more (the unmap was not watched)
        deadline,    // the deadline passed first
        unavailable, // no X display or no XDamage: nothing to wait for
    };
    struct Options {
        std::chrono::milliseconds deadline{200};
        // Drawing still arriving in the uncovered areas (a client that fills its background, then its
        // text) is waited for this long after the last report.
        std::chrono::milliseconds quietAfterRedraw{2};
        // Without a compositor and without having seen the unmap, the screen counts as settled once
        // nothing was drawn for this long.
        std::chrono::milliseconds quietWithoutCompositor{16};
        // The deadline when the unmap was not watched: what is waited for is only a best guess
        // then (a screen with a film playing is never quiet).
        std::chrono::milliseconds deadlineAfterUnmap{60};
    };

    // Connects to `display` (empty: $DISPLAY). Without a display or the extension every wait
    // returns `unavailable` at once.
    explicit ScreenSettle(const std::string& display = {});
    ScreenSettle(const std::string& display, Options options);
    ~ScreenSettle();
    ScreenSettle(const ScreenSettle&) = delete;
    ScreenSettle& operator=(const ScreenSettle&) = delete;

    bool available() const;
    // Call before unmapping `windows` (X ids of top-level windows): their areas on the root must be
    // drawn again after their unmap.
    void arm(const std::vector<std::uint32_t>& windows);
    // Call when windows over `areas` (root coordinates) were unmapped already: drawing there from
    // now on counts.
    void armAfterUnmap(const std::vector<QRect>& areas);
    // Ends a watch without waiting (nothing was unmapped after all).
    void cancel() { finish(); }
    // Blocks until the screen settled or the deadline passed; ends the watch.
    Outcome wait();
    // Whether a compositing manager ran at the last arm.
    bool compositing() const { return compositing_; }

private:
    struct Connection;
    struct Tracked {
        std::uint32_t window = 0;
        QRegion area;
    };
    void start();
    void finish();
    void gone(std::uint32_t window);

    Options options_;
    std::unique_ptr<Connection> x_;
    std::vector<Tracked> windows_; // still to be unmapped
    QRegion uncovered_;            // areas that must be drawn again
    QRegion stillMapped_;          // of those, what our windows still cover
    QRegion drawn_;                // drawn after the unmap
    bool armed_ = false;
    bool afterUnmap_ = false;
    bool compositing_ = false;
};

const char* toString(ScreenSettle::Outcome outcome);

} // namespace quillora::capture
