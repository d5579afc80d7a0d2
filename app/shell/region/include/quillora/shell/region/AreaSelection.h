#pragma once
// The app's own window-and-pane picker of a region capture: one overlay per screen, shown while
// the user holds Space. Hovering highlights the window (or a known pane) under the pointer, a
// click picks it, releasing Space goes back to the area drag, Escape cancels.
#include "quillora/capture/region/PickMap.h"
#include "quillora/capture/region/SpaceKeyTap.h"
#include "quillora/capture/region/WindowShots.h"
#include "quillora/shell/region/PageSelectorDrawing.h"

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

struct PickClick {
    bool isDown = false;
    bool spaceCameUp = false;
};

// One screen's overlay, configured for hold-to-pick. The screen as it was when the picker was
// built is its background, so it needs no compositing manager.
class PageSelectorView : public QWidget {
    Q_OBJECT
public:
    PageSelectorView(QRect screenGeometry, std::vector<cr::TargetWindow> windows, QImage backdrop,
                     std::shared_ptr<PickClick> click);

    std::function<void(cr::GRect, std::optional<cr::CaptureTarget>)> onSelected;
    std::function<void()> onCancel;
    std::function<void()> onBack;
    std::function<std::optional<cr::CaptureTarget>(cr::GPoint, const cr::TargetWindow&)> known;
    std::function<std::string(const cr::CaptureTarget&)> labelFor;
    // The corner radius to draw for a whole-window target (none: square corners).
    std::function<std::optional<double>(std::uint32_t)> cornerRadius;

    void refreshHover();
    void spacePressed() {}
    void spaceReleased();
    void setPointer(std::optional<QPointF> p) { pointer_ = p; }
    const std::optional<cr::CaptureTarget>& target() const { return target_; }
    bool chosen() const { return chosen_; }
    double chosenRadius() const { return chosenRadius_; }
    // What paintEvent draws over the frozen screen.
    SelectorDrawState drawState() const;
    // The overlay alone, in a transparent layer of the view's size.
    QImage renderOverlay() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;

private:
    void clickAt(QPointF p);
    const cr::TargetWindow* windowAt(cr::GPoint g) const;
    void updateCursor();

    std::vector<cr::TargetWindow> windows_;
    QPoint displayOrigin_;
    QImage backdrop_;
    std::shared_ptr<PickClick> click_;
    std::optional<cr::CaptureTarget> target_;
    std::optional<QRectF> shown_;
    std::optional<QPointF> pointer_;
    bool chosen_ = false;
    double chosenRadius_ = 0;
    // The area picker's configuration: shown while Space is held, tinted instead of dimmed.
    bool holdToPick_ = true;
    bool tinted_ = true;
    double dim_ = 0;
};

class AreaSelection : public QObject {
    Q_OBJECT
public:
    // `pickerProgram` (quillora-picker) takes the window pictures whose corner radii round the
    // highlights; without it the highlights are square.
    explicit AreaSelection(std::shared_ptr<cr::PickMap> map, std::filesystem::path pickerProgram = {});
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
    void select(std::optional<cr::CaptureTarget> target);
    void goBack();
    void cancel();
    void redrawPanels();

    std::vector<QPointer<PageSelectorView>> panels_;
    std::function<void(std::optional<AreaCapture>)> done_;
    std::function<void()> back_;
    std::shared_ptr<cr::SpaceKeyTap> space_;
    std::shared_ptr<cr::PickMap> map_;
    std::shared_ptr<PickClick> click_ = std::make_shared<PickClick>();
    std::unique_ptr<cr::WindowCornerReader> corners_;
};

// The on-screen windows a picker may offer, front to back, from the X11 window list.
std::vector<cr::TargetWindow> listOnScreenWindows(bool includeOwnWindows);

} // namespace quillora::shell::region
