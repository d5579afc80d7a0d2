#pragma once
// The gallery's add-iPad page: the sell page (the tablet companion, "Pair iPad", the device-limit
// note, the early-access link) and the QR detail that hosts the pairing sheet.
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "ipad/services/IPadServices.h"

class QVariantAnimation;

namespace quillora::ipad::views {

class QRPairingView;
class TransitionSnapshot;

class AddIPadView : public QWidget {
    Q_OBJECT
public:
    enum class DetailScreen { sell, qr };
    struct Hooks {
        std::function<void()> onBack;
        // A new one-time pairing token, or none (five tablets paired, or the link not set up).
        std::function<std::optional<QString>()> generatePairingToken;
        // Builds the pairing sheet with the token and its back action.
        std::function<QRPairingView*(const QString& token, std::function<void()> onBack)> makeQRSheet;
        std::function<void()> openEarlyAccessMail;
        // The desktop's reduce-motion setting: the screens cross-fade instead of sliding.
        std::function<bool()> reduceMotion;
    };
    // The switch between the two screens (a push with a 15 px slide, or a 0.16 s cross-fade with
    // reduced motion); null when none runs.
    QVariantAnimation* transition() const { return transition_; }
    // The picture of the screen that is leaving or arriving under the pushed sheet, while the
    // switch runs (null otherwise): its opacity and horizontal offset.
    QWidget* sellSnapshot() const;
    double sellSnapshotOpacity() const;
    double sellSnapshotOffset() const;

    AddIPadView(ipad::ConnectionState* connectionState, ipad::QRPairingState& qrPairingState, Hooks hooks, QWidget* parent = nullptr);

    DetailScreen detailScreen() const { return detailScreen_; }
    QRPairingView* qrSheet() const { return sheet_; }
    QPushButton* pairButton() const { return pairButton_; }
    bool isShowingDeviceLimitNote() const;
    void beginPairing();
    void returnFromQR();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void navigate(DetailScreen target);
    void refresh();
    void finishTransition();

    ipad::ConnectionState* connectionState_;
    ipad::QRPairingState& qrPairingState_;
    Hooks hooks_;
    DetailScreen detailScreen_ = DetailScreen::sell;
    std::optional<QString> initialQRPairingToken_;
    QWidget* sellLayer_ = nullptr;
    QPushButton* pairButton_ = nullptr;
    QWidget* limitNote_ = nullptr;
    QPointer<QRPairingView> sheet_;
    // The sheet that is leaving (going back), deleted when the switch ends.
    QPointer<QRPairingView> leaving_;
    QVariantAnimation* transition_ = nullptr;
    TransitionSnapshot* snapshot_ = nullptr;
    services::ChangeSignal::Connection connectionChanged_;
};

} // namespace quillora::ipad::views
