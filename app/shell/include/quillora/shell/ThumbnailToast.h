#pragma once
// The one small card near the bottom-right corner that announces each outcome, and its departure:
// a capture card that times out glides into the tray icon, other cards fade or slide away.
// `ToastState` is what the card shows; this controller owns the panel, the deadline and the
// animations. Every timing rule runs on a `ShellClock`, so tests drive it with a fake clock.
#include "quillora/shell/ShellClock.h"
#include "quillora/shell/ToastState.h"
#include "quillora/shell/ToastViews.h"
#include "quillora/shell/ToastWording.h"

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillora::platform {
class Settings;
}

namespace quillora::shell {


class ThumbnailToast : public QObject {
    Q_OBJECT
public:
    // What the desktop tells the toast; tests replace any of it.
    struct Environment {
        std::function<bool()> reduceMotion = [] { return false; };
        std::function<bool()> menuBarVisible = [] { return true; };
        // A compositing manager runs: the glide overlay and the translucent margin can be drawn.
        // Without one the card is a shaped window and a timed-out capture card fades.
        std::function<bool()> compositing = [] { return false; };
        std::function<QPoint()> pointer;
    };

    explicit ThumbnailToast(ShellClock& clock = ShellClock::system(), platform::Settings* settings = nullptr,
                            QObject* parent = nullptr);
    ~ThumbnailToast() override;

    Environment environment;

    // ---- what the shell installs
    std::function<void(const std::filesystem::path&, QScreen*)> onTap;
    std::function<void(const std::filesystem::path&, QScreen*)> onRecordingTap;
    std::function<std::optional<QRect>()> statusItemFrame;
    std::function<void()> onArrivedHome;
    std::function<void()> onGoneWithoutLanding;

    // ---- read by the shell and the tests
    ToastState& state() { return state_; }
    const ToastState& state() const { return state_; }
    QWidget* window() const { return window_; }
    ToastRootView* rootView() const { return root_; }
    std::optional<double> dismissDeadline() const { return dismissDeadline_; }
    bool hasDismissTimer() const { return dismissTimer_.has_value(); }
    bool isHovering() const { return isHovering_; }
    bool wasHovered() const { return wasHovered_; }
    QScreen* currentScreen() const { return currentScreen_; }
    bool wasDismissedByUser() const { return wasDismissedByUser_; }
    // The glide overlay while a glide runs.
    QWidget* glideOverlay() const;

    // ---- presenters
    void showContent(const std::filesystem::path& imageURL, std::optional<QImage> image, const ToastWording::Words& words,
                     bool isRecording, QScreen* screen,
                     std::function<void(const std::filesystem::path&)> customAction = {});
    void showProcessing(QScreen* screen);
    void showError(const std::string& title, const std::string& subtitle, QScreen* screen);
    void showMovedToTrash(QScreen* screen);
    void showCopyResult(bool succeeded, QScreen* screen);
    void showUpdateReady(const std::string& version, std::function<void()> action);
    void showUpdated(const std::string& version, const std::optional<std::string>& detail, std::function<void()> action);

    // ---- departures and view callbacks (public for the views and the tests)
    void fadeOut();
    void slideOut();
    void handleSwipeDismiss();
    void handleHoverChange(bool hovering);
    void fitWindow(int width, int height);
    void dismissTimerFired();

Q_SIGNALS:
    void presented();
    void glideStarted();

private:
    void present(QScreen* screen);
    void setDeadline(double seconds);
    void armDismissTimer();
    void cancelDismissTimer();
    void handleCardTap(const std::filesystem::path& url, bool isRecording,
                       const std::function<void(const std::filesystem::path&)>& customAction);
    void glideHome(QScreen* screen, const QRect& statusItem);
    void depart(double seconds);
    void windowGone();
    void closePanel();
    bool panelUp() const { return window_ && !departing_; }
    QPoint pointerNow() const;
    void clearPictureAndTap();

    ShellClock& clock_;
    platform::Settings* settings_;
    ToastState state_;
    QPointer<QWidget> window_;
    QPointer<ToastRootView> root_;
    QPointer<QWidget> overlay_;
    // Closed panels wait for the event loop to delete them; whatever is left goes with the toast.
    QList<QPointer<QWidget>> retired_;
    void retire(QWidget* panel);
    std::optional<ShellClock::TimerId> dismissTimer_;
    std::optional<ShellClock::TimerId> departure_;
    std::optional<double> dismissDeadline_;
    bool isHovering_ = false;
    bool wasHovered_ = false;
    bool departing_ = false;
    std::optional<QPoint> pointerAtPresent_;
    QPointer<QScreen> currentScreen_;
    bool wasDismissedByUser_ = false;
};

} // namespace quillora::shell
