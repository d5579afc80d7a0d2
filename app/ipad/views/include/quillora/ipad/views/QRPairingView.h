#pragma once
// The "Pair iPad" sheet: keeps a pairing window open while it shows and draws the window's pairing
// URL as a QR code (renewed just before the window expires, never during a handshake), keeps the
// reconnect listener running, shows the code only while the local network works, holds a one-time
// pairing token renewed every 300 s, and lays the celebration over itself once a tablet has paired.
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "ipad/services/IPadServices.h"
#include "quillora/ipad/link/PairingManager.h"
#include "quillora/ipad/listeners/V6ReconnectListener.h"
#include "quillora/ipad/views/LocalNetworkGate.h"
#include "quillora/ipad/views/PairingCelebrationView.h"

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QVariantAnimation;

namespace quillora::ipad::views {

// The QR image of `text` at error-correction level M: whole device-pixel modules, each as large as
// fits `maxPoints` at `devicePixelRatio` but at least 2 device pixels; a null image when encoding fails.
QImage makeQRCodeImage(const QByteArray& text, int maxPoints, qreal devicePixelRatio);

struct QRPairingTimings {
    std::chrono::milliseconds tokenDuration{300'000};
    // A window is renewed this long before it expires.
    std::chrono::milliseconds renewalLead{5'000};
    std::chrono::milliseconds readinessLimit{5'000};
    std::chrono::milliseconds refreshedNotice{2'000};
    std::chrono::milliseconds celebrationClear{400};
    LocalNetworkGate::Timings gate;
};

struct QRPairingDependencies {
    listeners::V6ListenerCoordinator* coordinator = nullptr;
    listeners::V6ReconnectListener* reconnect = nullptr;
    link::PairingManager* pairingManager = nullptr;
    ipad::QRPairingState* state = nullptr;
    platform::Settings* settings = nullptr;
    ProbeBackends probeBackends;
    QRPairingTimings timings;
};

class QRPairingView : public QWidget {
    Q_OBJECT
public:
    QRPairingView(QRPairingDependencies dependencies, std::optional<QString> localIP, std::optional<QString> initialPairingToken,
                  std::function<void()> onBack, QWidget* parent = nullptr);
    ~QRPairingView() override;

    // The pairing URL the code shows now ("quillora://pair?p=..."), when a window is open.
    std::optional<QString> currentURL() const;
    LocalNetworkGateState gate() const { return gate_->state(); }
    bool qrPayloadReady() const { return qrPayloadReady_; }
    bool isShowingQRCode() const;
    // The card as drawn now: the code with its centre badge, or the badge alone when there is no
    // code (null before the card was first drawn).
    QImage qrImage() const;
    bool isShowingRefreshed() const;
    // The "Refreshed" notice's opacity now, and the fade that changes it (in, then out).
    double refreshedOpacity() const;
    QPropertyAnimation* refreshedFade() const { return refreshedFade_; }
    bool isCelebrating() const { return celebration_ != nullptr; }
    // The panel the gate and the window choose now.
    QWidget* currentPanel() const { return panels_->currentWidget(); }
    // A panel change crosses over (0.2 s, ease-out): a picture of the panel that goes fades out
    // while the one that comes fades in, and the computer's name line comes or goes with them. None
    // runs at rest or with reduce motion.
    QVariantAnimation* panelTransition() const { return panelTransition_; }
    double leavingPanelOpacity() const;
    double enteringPanelOpacity() const;
    // 0 hidden, 1 shown plainly, between the two while it comes or goes.
    double nameLineOpacity() const;
    const std::optional<QString>& pairingToken() const { return pairingToken_; }
    LocalNetworkGate& localNetworkGate() { return *gate_; }
    void refreshPairingToken();
    // Opens a new window when the current one expires within the renewal lead.
    void renewWindowIfDue();
    // The sheet leaves (also when it is hidden): its timers stop, its own token is invalidated, the
    // window closes. Shown again, it opens a new window with a new token.
    void disappear();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildLayout();
    void updatePanel();
    void redrawQRCode();
    void showBadgeOnly();
    void startTokenTimer();
    void showRefreshed();
    void startQRReadinessWatch();
    void updateCelebration();
    void dismissCelebration();
    // The computer's name from its identity; empty until the identity is ready.
    QString macName() const;
    void crossOverFrom(QWidget* leaving, QWidget* entering, bool nameLineCame, bool nameLineWent);
    void finishCrossOver();

    QRPairingDependencies deps_;
    std::optional<QString> localIP_;
    std::optional<QString> pairingToken_;
    std::function<void()> onBack_;
    bool qrPayloadReady_ = false;
    bool appeared_ = false;
    // A pairing window of this sheet is open (from construction until it is hidden or goes).
    bool sessionOpen_ = true;
    std::unique_ptr<LocalNetworkGate> gate_;
    QTimer tokenTimer_;
    QTimer renewalTimer_;
    QTimer readinessTimer_;
    std::chrono::steady_clock::time_point readinessDeadline_;
    QStackedWidget* panels_ = nullptr;
    QWidget* checkingPanel_ = nullptr;
    QWidget* permissionPanel_ = nullptr;
    QWidget* qrPanel_ = nullptr;
    QWidget* placeholderPanel_ = nullptr;
    QWidget* noNetworkPanel_ = nullptr;
    QLabel* qrImage_ = nullptr;
    QLabel* refreshed_ = nullptr;
    QGraphicsOpacityEffect* refreshedOpacity_ = nullptr;
    QPropertyAnimation* refreshedFade_ = nullptr;
    // One notice at a time: a renewal while "Refreshed" shows keeps it up for the full time again.
    QTimer refreshedHold_;
    QLabel* macName_ = nullptr;
    QVariantAnimation* panelTransition_ = nullptr;
    QWidget* leavingPanel_ = nullptr; // the picture of the panel that goes, while it fades
    QPointer<QWidget> enteringPanel_;  // the panel that comes, while it fades in
    bool appearing_ = false;          // the panel chosen at appearance shows at once
    QPointer<PairingCelebrationView> celebration_;
    services::ChangeSignal::Connection stateConnection_;
    services::ChangeSignal::Connection coordinatorRegistration_;
    services::ChangeSignal::Connection reconnectRegistration_;
    services::ChangeSignal::Connection identityConnection_;
    std::optional<pairing::Uuid> drawnSession_;
    bool codeDrawn_ = false; // a code, not only the card's centre badge

};

} // namespace quillora::ipad::views
