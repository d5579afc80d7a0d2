#pragma once
// Panes beside the scrolled column (a sidebar, a list of chats) scroll on their own, so the main
// capture only sees their first screenful. Once the page is stitched, the engine names the column
// ranges that stood still beside it; this road scrolls each such pane by itself, joins its frames
// in an engine of its own and hands the tall pane image to the main engine, which draws it into
// the pane's columns of the final image.
//
// Two ways to move a pane: first by movers (the "side_panel_keys" lines) — in a browser by keys
// after focusing a link inside the pane (PanelKeys), elsewhere by the pane's own scroll bar over
// the accessibility bus (PanelBar) — and for the panes no mover moved, wheel steps at the pointer
// (the "side_panel" lines). Every wait runs on the capture's clock.
#include "quillora/scrolling/PixelFrame.h"
#include "quillora/scrolling/ProvenEngine.h"
#include "quillora/scrolling/controller/LoopClock.h"
#include "quillora/scrolling/controller/ScrollDesktop.h"
#include "quillora/scrolling/controller/StageModels.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::scrolling::controller {

// A candidate pane: frame columns [from, to); `same` when its columns looked alike in the main
// capture's first and latest frames (its bottom rows are then left out of the wheel road's frames).
struct PanelEntry {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool same = false;
    bool operator==(const PanelEntry&) const = default;
};

// One act of a mover and the wait after it. An act that talks to the bus (a focus, a bar's read
// or write) is a `later` one instead: it is asked without waiting and calls `answered` once, on
// any thread, when its answer came; the wait begins then, on the road's thread, so what follows
// (a key press) never overtakes it.
struct Beat {
    std::function<void()> act;
    double wait = 0;
    std::function<void(std::function<void()> answered)> later = {};
};
using Beats = std::vector<Beat>;

// Moves one pane. Operations hand back their acts with the waits between them; the road plays
// them on its clock.
class PanelMover {
public:
    virtual ~PanelMover() = default;
    // The pane's scroll area on screen (points), when the mover knows it.
    virtual std::optional<cr::GRect> frame() const = 0;
    // To the pane's top, settled.
    virtual Beats rewind() = 0;
    // The small probe step: does the pane move at all?
    virtual Beats nudge() = 0;
    // One capture step.
    virtual Beats advance() = 0;
    // The focus to the page, or to the pane (what its keys then move).
    virtual Beats focusPage() = 0;
    virtual Beats focusPanel() = 0;
    // Leaves the pane as it was found.
    virtual Beats restore() = 0;
};

// A pane moved through its own vertical scroll bar (0 top, 1 end).
class PanelBar final : public PanelMover {
public:
    // `range`: how far the document scrolls (points, > 0); `view`: the visible height (points);
    // `start`: the bar's position when found; `frame`: the scroll area on screen.
    PanelBar(std::shared_ptr<ScrollPosition> bar, double range, double view, double start, cr::GRect frame);
    std::optional<cr::GRect> frame() const override { return frame_; }
    Beats rewind() override;
    Beats nudge() override;
    Beats advance() override;
    Beats focusPage() override { return {}; }
    Beats focusPanel() override { return {}; }
    Beats restore() override;

    double range() const { return range_; }
    double start() const { return start_; }

private:
    Beats stepBy(double points) const;
    std::shared_ptr<ScrollPosition> bar_;
    double range_, view_, start_;
    cr::GRect frame_;
};

// A pane of a web page moved by keys: a link or button inside it takes the focus, and Home and
// Down pressed then scroll the pane that holds it rather than the page. Serves the browsers.
class PanelKeys final : public PanelMover {
public:
    // `press` presses and releases one key ("Home", "Down") in the focused window; `page` is the
    // page's document, which gets the focus back. `area`: the pane on screen (points), kept with
    // the mover; none of its operations reads it.
    PanelKeys(cr::GRect area, std::shared_ptr<Focusable> target, std::shared_ptr<Focusable> page, std::function<void(const std::string&)> press);
    std::optional<cr::GRect> frame() const override { return std::nullopt; }
    Beats rewind() override;
    Beats nudge() override { return pressDown(4); }
    Beats advance() override { return pressDown(8); }
    Beats focusPage() override;
    Beats focusPanel() override;
    Beats restore() override;

    cr::GRect area() const { return area_; }

private:
    Beats pressDown(int count) const;
    cr::GRect area_;
    std::shared_ptr<Focusable> target_, page_;
    std::function<void(const std::string&)> press_;
};

// The scroll bars of a pane, probed at a quarter, half and three quarters of its width at its
// middle height: at most three, one per distinct scroll area whose middle lies in the pane, whose
// document is taller than the area and whose bar is settable with a known range and position.
std::vector<std::shared_ptr<PanelBar>> findPanelBars(const std::function<std::optional<PanelScrollArea>(cr::GPoint)>& scrollAreaAt,
                                                     cr::GRect panel);

// What the road asks of the capture that runs it.
struct SidePanelHost {
    std::shared_ptr<LoopClock> clock;
    cr::GRect screenRect; // the capture area (points)
    double scale = 1;     // frame pixels per point
    // The capture is still being finished (a cancel or a newer capture clears it).
    std::function<bool()> finishing;
    // The user took over the pointer or wheel.
    std::function<bool()> tookOver;
    // The feed's newest frame; none when it failed or has none.
    std::function<std::optional<PixelFrame>()> latestFrame;
    std::function<void(cr::GPoint)> placePointer;
    // Out of the pictures' way (above the area or beside the pill).
    std::function<void()> parkPointer;
    // Wheel points at the pointer: positive towards the pane's end.
    std::function<void(double points)> wheel;
    std::function<void(const CaptureStatus&)> showStatus;
    // The page to its top through its own bar (or the browser's key); `moved` runs once, on any
    // thread, when the bar took the write (or the key was pressed).
    std::function<void(std::function<void()> moved)> pageToTop;
    // The movers of the pane at `panel` (points): a browser's pane by keys, else its scroll bars.
    // Looking may take a while off the owner's thread; `found` then runs on the owner's thread.
    using MoversFound = std::function<void(std::vector<std::shared_ptr<PanelMover>>)>;
    std::function<void(cr::GRect panel, MoversFound found)> movers;
    // Runs a step on the owner's thread (the answers of `later` beats come through it); at once
    // when empty.
    std::function<void(std::function<void()>)> post;
    // Runs `job` off the owner's thread, then `then` on the owner's thread; empty: both at once.
    std::function<void(std::function<void()> job, std::function<void()> then)> offOwner;
    // Hands a finished pane image to the main engine; `done` runs on the owner's thread after.
    std::function<void(std::int64_t lower, std::int64_t upper, PixelFrame image, std::function<void()> done)> storePanelImage;
};

class SidePanelCapture {
public:
    explicit SidePanelCapture(SidePanelHost host);
    ~SidePanelCapture();
    SidePanelCapture(const SidePanelCapture&) = delete;
    SidePanelCapture& operator=(const SidePanelCapture&) = delete;

    // Captures the panes the engine named; `done` runs once at the end (not when the road is
    // dropped first). `box`: the main engine's content box; `outputHeight`: its rows so far.
    void run(std::vector<PanelEntry> panels, std::optional<Rect> box, std::int64_t outputHeight, std::function<void()> done);

    // Probe columns of the wheel road where nothing moved (tests read them).
    std::vector<std::int64_t> triedColumns() const { return tried_; }
    int panelsHandled() const { return handled_; }

private:
    struct Capture;
    using Step = std::function<void()>;

    void wait(double seconds, Step next);
    void play(Beats beats, Step next);
    std::int64_t minimumWidth() const;
    cr::GRect panelRect(const PanelEntry& p) const;
    cr::GPoint pointAt(std::int64_t column) const;
    // The newest frame from the box's top row down to its bottom less `margin`, cut to [from, to).
    std::optional<PixelFrame> cutBelowBox(std::int64_t from, std::int64_t to, std::int64_t margin) const;

    // by movers
    void moverRoad(std::size_t index, Step then);
    void runMovers(std::size_t index, std::vector<std::shared_ptr<PanelMover>> movers, std::size_t m, bool handOn, Step then);
    void movementTest(const PanelEntry& p, std::shared_ptr<PanelMover> mover, std::function<void(bool passed, std::int64_t lower, std::int64_t upper)> then);
    void moverCapture(const PanelEntry& p, std::shared_ptr<PanelMover> mover, std::int64_t lower, std::int64_t upper, Step then);
    void moverStep(std::shared_ptr<Capture> c, std::shared_ptr<PanelMover> mover, Step then);
    void moverEnd(std::shared_ptr<Capture> c, std::shared_ptr<PanelMover> mover, Step then);

    // by wheel
    void wheelRoad();
    void takePanel(PanelEntry p);
    void probe(PanelEntry p, std::int64_t margin, int index);
    void probeDirection(PanelEntry p, std::int64_t margin, int index, int direction);
    void movingColumns(PanelEntry p, std::int64_t margin, std::int64_t lower, std::int64_t upper);
    void wheelCapture(std::shared_ptr<Capture> c);
    void wheelStep(std::shared_ptr<Capture> c);
    void wheelEnd(std::shared_ptr<Capture> c);
    void scrollBack(int left, Step then);
    void nextPanel();
    void endRoad();

    // shared
    // The columns that moved between two frames of a pane, measured off the owner's thread.
    void movedColumns(PixelFrame first, PixelFrame second, std::function<void(std::optional<Range>)> then);
    bool tallEnough(const Capture& c) const;
    void count(Capture& c, const StitchResult& r);
    bool complete(const Capture& c) const;
    void store(std::shared_ptr<Capture> c, Step then);

    SidePanelHost host_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::function<void()> done_;
    std::vector<PanelEntry> input_;
    std::vector<PanelEntry> handedOn_;
    std::vector<PanelEntry> stack_;
    std::vector<std::int64_t> tried_;
    int handled_ = 0;
    Rect box_;
    std::int64_t outputHeight_ = 0;
};

} // namespace quillora::scrolling::controller
