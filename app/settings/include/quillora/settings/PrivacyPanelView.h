#pragma once
// The privacy tab: three promises about where captures go, the usage statistics switch with what
// the statistics hold, and the privacy policy link. The switch writes the opt-in first, then tells
// its creator.
#include <QWidget>
#include <functional>
#include <vector>

class QAbstractButton;

namespace quillora::settings {

class SettingsSwitchRow;
class SettingsDisclosure;

// The usage opt-in ("com.quillora.privacy.checkInEnabled").
struct CheckInEnabledStore {
    std::function<bool()> isEnabled;
    std::function<void(bool)> setEnabled;
};

class PrivacyPanelView : public QWidget {
    Q_OBJECT
public:
    struct Promise {
        QString icon;
        QString label;
        QString detail;
    };
    static std::vector<Promise> standardPromises();

    PrivacyPanelView(CheckInEnabledStore enabledStore, std::function<void()> onEnabledChanged, QString appVersion,
                     std::function<void()> onOpenPolicy, std::vector<Promise> promises, QWidget* parent = nullptr);

    SettingsSwitchRow* statisticsSwitch() const { return switch_; }
    SettingsDisclosure* details() const { return details_; }
    QAbstractButton* policyLink() const { return policy_; }
    int promiseHairlines() const { return hairlines_; }

private:
    CheckInEnabledStore store_;
    std::function<void()> onEnabledChanged_;
    SettingsSwitchRow* switch_ = nullptr;
    SettingsDisclosure* details_ = nullptr;
    QAbstractButton* policy_ = nullptr;
    int hairlines_ = 0;
};

} // namespace quillora::settings
