#pragma once
// The page selector as the scrolling capture uses it: one
// view per screen over the frozen screen, dimmed, with look-ups through resolveScrollTarget, an
// animated highlight, free-area dragging and Space for whole-window mode; Ctrl+Space reaches the active view through a Space tap even while another window has the focus.
// What the user chose goes to the scrolling capture controller through its
// ScrollTargetReceiver (app/scrolling/services), in global points.
#include "quillora/capture/region/SpaceKeyTap.h"
#include "quillora/shell/region/PageSelectorView.h"
#include "scrolling/services/ScrollingServices.h"

#include <QObject>
#include <QSize>
#include <QPointer>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quillora::platform::x11 {
class DimmedScreen;
}

namespace quillora::shell::region {

class ScrollingSelection : public QObject {
    Q_OBJECT
public:
    // `windows`: the on-screen windows to offer, front to back (the application's own left out).
    // `lookUps` owns the panels' look-up threads (see PageSelectorView).
    ScrollingSelection(std::shared_ptr<scrolling::ScrollTargetReceiver> receiver, std::vector<cr::TargetWindow> windows,
                       std::shared_ptr<platform::OwnedThreads> lookUps = nullptr);
    // Reads the window list itself, on a thread of `lookUps` once the panels are up (a walk of the
    // window tree is a round trip a window, seconds on a starved display): until it answers the
    // panels offer the windows the last read found, none before the first.
    using WindowReader = std::function<std::vector<cr::TargetWindow>()>;
    ScrollingSelection(std::shared_ptr<scrolling::ScrollTargetReceiver> receiver, WindowReader readWindows,
                       std::shared_ptr<platform::OwnedThreads> lookUps = nullptr);
    ~ScrollingSelection() override;

    // Has the X server make and keep its copies of every screen ahead of a first pick, so that
    // pick does not pay for filling fresh server memory (freed after two idle minutes).
    static void prepareAhead();

    // Shows a panel on every screen and starts the Space tap.
    void show();
    // Ends the tap and fades the panels out.
    void close();
    bool isShowing() const;

    // The view Space goes to: the key panel's view, else the first visible panel's.
    PageSelectorView* activeSelectorView() const;
    const std::vector<QPointer<PageSelectorView>>& panels() const { return panels_; }

    // The tap's event source (the X11 input thread unless replaced before show).
    std::shared_ptr<cr::KeyTapSource> spaceSource;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void chosen(PageSelectorView* view, cr::GRect rect, std::optional<cr::CaptureTarget> target);
    void cancelled();
    void makePanels(const std::vector<cr::TargetWindow>& windows);
    void windowsRead(std::vector<cr::TargetWindow> windows);

    std::shared_ptr<scrolling::ScrollTargetReceiver> receiver_;
    // The threads of the reads that show starts (the window list, the frozen screens) and of the
    // panels' look-ups: the app's reaper, or the selector's own.
    std::shared_ptr<platform::OwnedThreads> reads_;
    WindowReader readWindows_;
    bool closed_ = false;
    std::vector<QPointer<PageSelectorView>> panels_;
    // Each panel's first frame made by the X server, until the panel shows it (then the read of
    // the frozen screen holds it until done).
    std::vector<std::shared_ptr<platform::x11::DimmedScreen>> firstFrames_;
    // Each panel's screen in device pixels, and its pixels per point.
    std::vector<std::pair<QSize, qreal>> screenSizes_;
    std::shared_ptr<cr::SpaceKeyTap> space_;
};

} // namespace quillora::shell::region
