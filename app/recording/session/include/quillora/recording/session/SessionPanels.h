#pragma once
// The on-screen parts of a recording session: the mode chooser, the target indicator and the
// floating widget. Each is a frameless panel of its own above other windows that never takes the
// keyboard focus; the chooser and the widget are left out of every capture.
#include "quillora/recording/session/SessionCoordinator.h"
#include "quillora/recording/session/SessionKeyTap.h"

#include <QPointer>
#include <QWidget>

namespace quillora::recording::session {

// Stacking of the session's panels (higher above lower).
enum class PanelLevel { blur = 3, drawing = 3, chooser = 8, widget = 25, laser = 26, indicator = 1000 };

// Frameless, non-activating, above other windows, on every desktop; translucent with a
// compositing manager. A panel left out of captures has its X window marked each time before it
// is mapped, so it is out of every captured frame from its first.
void preparePanel(QWidget* panel, PanelLevel level, bool leftOutOfCaptures);
bool compositingAvailable();
// Without a compositing manager a panel cannot be see-through: it then shows only `visible` (an
// X shape), so a full-screen panel never hides the desktop below it. With one, nothing changes
// unless `evenWhenCompositing` (a panel the recorder must see the desktop through).
void shapeToContent(QWidget* panel, const QRegion& visible, bool evenWhenCompositing = false);
// A shaped window takes the pointer only inside its shape: without a compositing manager a
// panel that must take every move and click over the desktop (a picker, drawing on the screen)
// holds the pointer instead. With a compositing manager nothing is shaped and nothing is held.
// Holding fails while another client holds the pointer or before the panel is on the screen, so
// callers try again; a panel that already holds it is left as it is.
class PointerHold {
public:
    explicit PointerHold(QWidget* panel) : panel_(panel) {}
    // Whether the panel holds the pointer after the attempt.
    bool tryHold();
    void release();
    bool held() const { return held_; }

private:
    QWidget* panel_;
    bool held_ = false;
};

// How far a critically damped spring of `response` seconds has come (0 → 1) `t` seconds after it
// was released; exactly 1 from twice its response on, when it has settled.
double springProgress(double t, double response);

// A cubic timing curve through (0, 0), (x1, y1), (x2, y2), (1, 1): the curve's height where its
// x is `progress`.
double cubicTiming(double progress, double x1, double y1, double x2, double y2);

class ChooserPanel;

// Where the chooser's card `index` (0: full screen, 1: a window) stands on a screen of `screen`
// size: the title, the two cards and the footer form one column centred on the screen.
QRectF chooserCardRect(const QSizeF& screen, int index);

class ModeChooser final : public SessionModeChooser {
public:
    ModeChooser();
    ~ModeChooser() override;
    void choose(std::optional<QPointF> anchor, std::function<void(std::optional<RecordingChoice>)> done) override;
    void finish(std::optional<RecordingChoice> choice) override;
    QWidget* panel() const;

private:
    QPointer<ChooserPanel> panel_;
    std::function<void(std::optional<RecordingChoice>)> continuation_;
    std::shared_ptr<SessionKeyTap> keyTap_;
};

class IndicatorPanel;

class TargetIndicator final : public SessionIndicator {
public:
    TargetIndicator();
    ~TargetIndicator() override;
    void show(QScreen* screen, const QRectF& rect, double cornerRadius) override;
    void update(const QRectF& rect, double cornerRadius) override;
    void setSoftHidden(bool hidden) override;
    void hide() override;
    void enterRecording() override;
    void setPaused(bool paused) override;
    unsigned windowNumber() const override;
    QWidget* panel() const;

    // The border's path radius for a target of `size` with `cornerRadius` (inset by 1.5).
    static double pathRadius(QSizeF size, double cornerRadius);

private:
    QPointer<IndicatorPanel> panel_;
};

class WidgetPanel;

// Follows the coordinator: shown from the countdown until idle, with the countdown number or the
// elapsed time, microphone, pause, level bars and cancel or stop.
class SessionWidget final : public RecordingWidget {
public:
    explicit SessionWidget(SessionCoordinator& coordinator);
    ~SessionWidget() override;
    // Whether the desktop asks for less motion (the cancel and stop buttons then come and go
    // without their fade); the desktop's own setting unless replaced.
    std::function<bool()> reduceMotion;
    void observeCoordinator() override;
    QWidget* panel() const;

    // "m:ss" below ten minutes, "mm:ss" from then on; negative as 0.
    static std::string elapsedText(double elapsed);
    // The level bars of a canvas `width` × `height`: one rectangle per bar.
    static std::vector<QRectF> barRects(const std::vector<float>& bars, double width, double height);

private:
    void applyState();
    SessionCoordinator& coordinator_;
    QPointer<WidgetPanel> panel_;
    services::ChangeSignal::Connection stateConnection_;
};

} // namespace quillora::recording::session
