#pragma once
// The app's own window-and-pane picker of a region capture: one overlay per screen, shown while
// the user holds Space. Hovering highlights the window (or a known pane) under the pointer, a
// click picks it, releasing Space goes back to the area drag, Escape cancels.
#include "quillora/capture/region/PickMap.h"
#include "quillora/capture/region/SpaceKeyTap.h"
#include "quillora/capture/region/WindowShots.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/shell/region/PageSelectorView.h"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quillora::shell::region {

namespace cr = quillora::capture::region;

struct AreaCapture {
    struct Window {
        std::uint32_t id = 0;
        bool shadow = true;
    };
    struct Pane {
        std::uint32_t id = 0;
        cr::GRect rect;
    };
    std::variant<Window, Pane> what;
};

class AreaSelection : public QObject {
    Q_OBJECT
public:
    // `pickerProgram` (quillora-picker) takes the window pictures whose corner radii round the
    // highlights; without it the highlights are square. `lookUps` owns the panels' look-up
    // threads (see PageSelectorView).
    explicit AreaSelection(std::shared_ptr<cr::PickMap> map, std::filesystem::path pickerProgram = {},
                           std::shared_ptr<platform::OwnedThreads> lookUps = nullptr);
    ~AreaSelection() override;

    void show(std::function<void()> back, std::function<void(std::optional<AreaCapture>)> done);
    void focusPanelUnderPointer();
    PageSelectorView* keyPanel() const;
    bool isShowing() const;
    bool hasPanels() const { return !panels_.empty(); }
    void close(bool handOver);
    cr::WindowCornerReader& corners() { return *corners_; }
    const std::vector<QPointer<PageSelectorView>>& panels() const { return panels_; }

    // Which modifier keys are held now (0x80000 = Alt); replaced by tests.
    std::function<std::uint64_t()> modifierFlags;

private:
    // `fade`: the panels fade out rather than go at once.
    void closePanels(bool handOver, bool fade);
    void select(std::optional<cr::CaptureTarget> target);
    void goBack();
    void cancel();
    void redrawPanels();

    std::vector<QPointer<PageSelectorView>> panels_;
    std::function<void(std::optional<AreaCapture>)> done_;
    std::function<void()> back_;
    std::shared_ptr<cr::SpaceKeyTap> space_;
    std::shared_ptr<cr::PickMap> map_;
    std::shared_ptr<platform::OwnedThreads> lookUps_;
    std::shared_ptr<PickClick> click_ = std::make_shared<PickClick>();
    std::unique_ptr<cr::WindowCornerReader> corners_;
};

// The on-screen windows a picker may offer, front to back, from the X11 window list: shown, at
// least 100 points each way, on the normal or a floating layer (never the desktop window, a dock,
// a notification or a menu), ours only when asked and only on the normal layer, and no floating
// window that covers most of a display.
std::vector<cr::TargetWindow> listOnScreenWindows(bool includeOwnWindows);
// The rule above for one window, given this process's id and the displays' frames.
bool pickableWindow(const platform::x11::WindowInfo& window, int ownPid, bool includeOwnWindows,
                    const std::vector<platform::x11::Rect>& displays);

} // namespace quillora::shell::region
