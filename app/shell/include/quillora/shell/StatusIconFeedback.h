#pragma once
// The tray icon's answer to a capture or hand-off: the active image at once, back to normal after
// the card has landed (with a bump), after it left without landing, or after a fixed time.
#include "quillora/shell/ShellClock.h"

#include <QIcon>
#include <functional>
#include <optional>

namespace quillora::shell {

class StatusIconFeedback {
public:
    // What the feedback drives on the tray icon; `setImage` is absent when there is no icon.
    struct Button {
        std::function<void(const QIcon&)> setImage;
        std::function<void()> crossFade; // 0.3 s fade of the next image change
        std::function<void()> bump;      // 1, 1.12, 0.96, 1.02, 1 over 0.45 s
    };

    StatusIconFeedback(std::function<std::optional<Button>()> button, std::function<void()> restore,
                       std::function<bool()> cardHeadingHome, std::function<bool()> reduceMotion = {},
                       ShellClock& clock = ShellClock::system());
    ~StatusIconFeedback();

    void showActive();
    void cardArrived();
    void cardGone();

    void scheduleRevert(double seconds);
    void revert();
    void bump();

    bool waitsForLanding() const { return waitsForLanding_; }
    // When the pending revert is due; none when there is none.
    std::optional<double> revertDue() const { return revertDue_; }

    // "StatusBarIconActive": the brand mark in full colour, 18 x 18.
    static QIcon activeImage();

private:
    void planRevert();
    void cancelRevert();

    std::function<std::optional<Button>()> button_;
    std::function<void()> restore_;
    std::function<bool()> cardHeadingHome_;
    std::function<bool()> reduceMotion_;
    ShellClock& clock_;
    std::optional<ShellClock::TimerId> revertTimer_;
    std::optional<ShellClock::TimerId> planTimer_;
    std::optional<double> revertDue_;
    bool waitsForLanding_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quillora::shell
