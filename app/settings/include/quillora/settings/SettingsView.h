#pragma once
// The settings panel shown inside the gallery panel: a back header, a bar of four tabs (General,
// iPad, AI, Privacy) and the QR pairing screen that slides over the tabs while an iPad pairs.
// Rows never act on the application themselves: they call what the host passed in, and an
// absent callback makes its action do nothing.
#include "quillora/ai/AISettingsView.h"
#include "quillora/settings/PrivacyPanelView.h"

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVBoxLayout;
class QVariantAnimation;

namespace quillora::platform {
class Settings;
class GlobalHotkeys;
} // namespace quillora::platform
namespace quillora::library {
class ImageStore;
}
namespace quillora::ipad {
class ConnectionState;
}

namespace quillora::settings {

class AutoInstallRow;
class SectionCard;
class LoginItem;
class SettingsSwitchRow;
class ShortcutRowSet;

enum class SettingsTab { general, iPad, ai, privacy };
enum class SettingsSection { top, iPad, ai, privacy };
const char* rawValue(SettingsTab tab);
std::optional<SettingsSection> settingsSectionFromRaw(const QString& raw);
SettingsTab tabOf(SettingsSection section);

enum class LaserTrigger { fn, leftControl, off };
// "off" and "leftControl" are themselves; "fn", nothing or anything else reads as fn.
LaserTrigger laserTriggerFromRaw(const QString& raw);
const char* rawValue(LaserTrigger trigger);
// The picker's option text and the explanation under it. The fn key never reaches X11, so its
// trigger is Right Ctrl here.
QString laserOptionTitle(LaserTrigger trigger);
QString laserExplanation(LaserTrigger trigger);

// Whether a main-panel check for updates is due when the panel appears: none known, or the last
// one more than 7200 s ago (exactly 7200 s is not).
bool silentCheckDue(std::optional<std::chrono::system_clock::time_point> last, std::chrono::system_clock::time_point now);

// The app's resource folders: <executable>/../share/quillora, then the XDG data folders.
QStringList resourceFolders();

struct UpdateRows {
    std::optional<QString> readyVersion;
    std::optional<QString> pendingVersion;
};
enum class UpdateRowKind { ready, pending, checkForUpdates };
// A ready update wins over a pending one; no state offers "Check now".
UpdateRowKind chooseUpdateRow(const std::optional<UpdateRows>& state);

// One system permission row: its granted state (none shows no badge) and what changes it. A row
// with `open` is a button (its tooltip `openTitle`) whose click re-reads every state afterwards;
// one without has no chevron and shows `instead`, what the user does on this desktop.
struct PermissionRow {
    std::function<std::optional<bool>()> granted;
    // Opens or turns on what the row is for; `changed` runs on the GUI thread when something it
    // did later changes what `granted` answers.
    std::function<void(std::function<void()> changed)> open;
    QString openTitle;
    QString instead;
    // `open` only grants (turns the permission on) and opens nothing: once granted it has nothing
    // left to do, and the row shows itself disabled.
    bool opensOnlyToGrant = false;
};

// What the host builds the panel with (the gallery through the shell).
struct SettingsHost {
    platform::Settings* settings = nullptr; // required: the user-defaults keys
    std::function<void()> onBack;           // required
    std::function<void()> onClearGallery;
    library::ImageStore* imageStore = nullptr;
    SettingsSection initialSection = SettingsSection::top;
    ipad::ConnectionState* connectionState = nullptr;
    // The pairing manager's token, and the QR screen built around it (the host owns the listeners).
    std::function<std::optional<QString>()> generatePairingToken;
    std::function<QWidget*(const QString& token, std::function<void()> onBack)> makeQRScreen;
    std::function<void(const QString& deviceId)> onForgetIPad;
    // The update state, observed through `observeUpdateState` (returns a disconnect).
    std::function<UpdateRows()> updateState;
    std::function<std::function<void()>(std::function<void()> changed)> observeUpdateState;
    std::function<void()> onCheckForUpdates;
    std::function<bool()> installsUpdatesAutomatically;
    std::function<void(bool)> setInstallsUpdatesAutomatically;
    std::function<void()> onInstallReadyUpdate;
    std::function<void()> onShowWhatsNew;
    std::function<void()> onSilentUpdateCheck;
    std::function<void()> onShowWelcome;
    std::function<void()> onShowAcknowledgements;
    std::function<void()> onQuit;
    std::function<std::optional<std::chrono::system_clock::time_point>()> lastUpdateCheckDate;
    std::optional<CheckInEnabledStore> checkInEnabledStore;
    std::function<void()> onCheckInChanged;
    bool externalIntegrationsAllowed = true;
    // The shortcut recorders; without the component the section shows the rows without editors.
    platform::GlobalHotkeys* hotkeys = nullptr;
    LoginItem* loginItem = nullptr;
    PermissionRow screenRecording, microphone, accessibility, localNetwork;
    // Opens the desktop's keyboard shortcut settings (where its own screenshot keys are freed);
    // unset where the desktop has no settings application.
    std::function<void()> openKeyboardSettings;
    // The AI page (its own module); null or unset shows a placeholder.
    std::function<QWidget*()> makeAIPage;
    // Whether the AI helper ships with this copy (the AI connection's lookup); unset: it does not.
    std::function<bool()> isAIHelperPresent;
    std::function<void()> openPrivacyPolicy;
    QString appVersion; // empty: unknown
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<bool()> reduceMotion;
};

class SettingsView : public QWidget {
    Q_OBJECT
public:
    enum class DetailScreen { settings, qr };
    static constexpr int tabWidth = 72;

    explicit SettingsView(SettingsHost host, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsTab activeTab() const { return activeTab_; }
    std::vector<SettingsTab> visibleTabs() const;
    void selectTab(SettingsTab tab);
    bool tabSlideForward() const { return tabSlideForward_; }
    DetailScreen detailScreen() const { return detailScreen_; }
    void showDetail(DetailScreen screen);
    void closeQRDetail();
    // From an AI app's page back to the list of AI apps; otherwise out of the settings.
    void navigationBack();
    // The header's back button names where it leads: "AI apps" on an AI app's page, else "Gallery".
    QString backDestination() const;
    std::optional<ai::AIClient> selectedAIClient() const { return selectedAIClient_; }
    void pairIPad();
    // Re-reads the permission rows (the application became active).
    void refreshPermissions();
    void refreshShortcuts();

    // ---- for tests and the desktop test's clicks
    QPushButton* tabButton(SettingsTab tab) const;
    QPushButton* backButton() const { return back_; }
    QWidget* tabPage() const { return page_; }
    QWidget* qrScreen() const { return qr_; }
    std::optional<QString> initialQRPairingToken() const { return token_; }
    bool autoInstall() const { return autoInstall_; }
    int permissionRefreshTick() const { return permissionRefreshTick_; }
    int shortcutRefreshTick() const { return shortcutRefreshTick_; }
    SettingsSwitchRow* launchAtLoginRow() const;
    // Whether the page still has rows to build: the General tab builds what fills the screen
    // before its first paint and the rows below it in short batches afterwards.
    bool pageRowsPending() const { return !pendingParts_.empty(); }
    // A control of the current page by accessible name.
    QWidget* control(const QString& accessibleName) const;
    // Logs where each named control of the window sits ("settings_control name=... x= y= enabled="),
    // so a desktop test can press it like a person would.
    void logControls() const;

protected:
    void showEvent(QShowEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void moveEvent(QMoveEvent*) override;

private:
    // `whole`: every row now (a rebuild keeps its scroll position); otherwise only the rows that
    // fill the visible height, the rest queued for after the first paint.
    QWidget* buildPage(SettingsTab tab, bool whole);
    QWidget* buildGeneral(bool whole);
    void buildNextPendingPart();
    void schedulePendingParts();
    int visibleContentHeight() const;
    QWidget* buildUpdatesCard();
    QWidget* buildUpdateRow();
    QWidget* generalSection();
    QWidget* recordingSection();
    QWidget* laserSection();
    QWidget* shortcutsSection();
    QWidget* addShortcutRow(std::size_t index);
    QObject* recorderLook();
    QWidget* clearGalleryCardIfAny();
    QWidget* permissionsSection();
    QWidget* permissionCard();
    QWidget* captureHistoryCard();
    QWidget* clearGalleryCard();
    QWidget* aboutRows();
    QWidget* buildDevices();
    QWidget* buildAI();
    QWidget* buildPrivacy();
    void showTabPage(bool animate);
    void refreshHeader();
    void refreshTabBar();
    void rebuildPage();
    // Lays the scroll page out at once, so the positions logged are where the rows are drawn.
    void settlePageLayout();
    void layoutQR();
    void setLaunchAtLogin(bool on, int depth);
    bool reduceMotion() const;

    SettingsHost host_;
    SettingsTab activeTab_;
    bool tabSlideForward_ = true;
    DetailScreen detailScreen_ = DetailScreen::settings;
    bool detailForward_ = true;
    std::optional<QString> token_;
    bool autoInstall_ = true;
    bool launchAtLoginState_ = false;
    int permissionRefreshTick_ = 0;
    int shortcutRefreshTick_ = 0;
    bool appeared_ = false;
    bool aiTabVisible_ = true;
    // The General tab's rows still to build, in order, and where they go.
    std::vector<std::function<QWidget*()>> pendingParts_;
    QPointer<QWidget> pendingPage_;
    QPointer<SectionCard> shortcutsCard_;
    QObject* recorderLook_ = nullptr;
    bool pendingScheduled_ = false;

    QWidget* settingsPage_ = nullptr;
    QPushButton* back_ = nullptr;
    ai::SettingsNavigationHeader* header_ = nullptr;
    // The AI app whose page the AI tab shows (none: the list); kept across tab changes.
    std::optional<ai::AIClient> selectedAIClient_;
    QPointer<ai::AISettingsView> aiPage_;
    QWidget* tabBar_ = nullptr;
    std::vector<std::pair<SettingsTab, QPushButton*>> tabButtons_;
    QWidget* content_ = nullptr;
    QPointer<QScrollArea> scroll_;
    QPointer<QScrollArea> leaving_;
    QWidget* page_ = nullptr;
    QPointer<QWidget> qr_;
    QPointer<QWidget> permissionCard_;
    QPointer<QWidget> updateRowHolder_;
    QPointer<QWidget> devicesHolder_;
    QPointer<SettingsSwitchRow> launchAtLogin_;
    QTimer* logTimer_ = nullptr;
    QVariantAnimation* tabAnimation_ = nullptr;
    QVariantAnimation* detailAnimation_ = nullptr;
    std::function<void()> stopObservingUpdates_;
    std::function<void()> stopObservingConnection_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace quillora::settings
