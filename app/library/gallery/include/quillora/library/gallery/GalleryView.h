#pragma once
// The content of the gallery panel: header, the preview with its actions or the selection bar,
// the grid of capture cards with "Show older captures", the empty state and the capture bar.
// Every user command goes to the store or to an action the shell sets; unset actions do nothing.
#include "quillora/library/ImageStore.h"
#include "quillora/library/gallery/CaptureBar.h"
#include "quillora/library/gallery/UpdateBanner.h"

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QGridLayout;
class QVBoxLayout;

class QMenu;

namespace quillora::library {

class AnimatedValue;
class ImagePreviewPanel;
class ImageThumbnailView;

class GalleryView : public QWidget {
    Q_OBJECT
public:
    explicit GalleryView(ImageStore& store, QWidget* parent = nullptr);
    static constexpr int panelWidth = 380;

    // ---- actions the shell supplies
    std::function<void()> onAnnotate;
    std::function<void(const ImageEntry&)> onAnnotateImage;
    std::function<void()> onNewCanvas;
    std::function<void()> onOpenImage; // the Open Image button shows only when set (see refreshHeader)
    std::function<void(const ImageEntry&)> onSendToIPad;
    std::function<void()> onFullScreenCapture;
    std::function<void()> onRegionCapture;
    std::function<void()> onScrollingCapture;
    std::function<void()> onStartRecording;
    std::function<void(const ImageEntry&)> onWillDownloadEntry;
    std::function<void(const ImageEntry&, const Result<QString, DownloadError>&)> onDownloadEntry;
    std::function<void(const ImageEntry&)> onCopyEntry;
    std::function<void(const ImageEntry&)> onDeleteEntry;
    std::function<void(const QString& deviceId)> onForgetIPad;
    std::function<void()> onUpdateTap;
    // Held for the settings panel and the panel's menus; the gallery's own controls never call them.
    std::function<void()> onCopyLatest;
    std::function<void()> onEditLatest;

    // ---- neighbours' state, read through what the shell sets (their modules stay unlinked)
    struct PairedIPad {
        QString deviceId;
        QString name;
    };
    struct IPadState {
        bool isIPadConnected = false;
        QList<PairedIPad> pairedIPads;
    };
    void setIPadState(IPadState state);
    const IPadState& iPadState() const { return iPadState_; }
    enum class IPadButtonState { notPaired, pairedConnected, pairedOffline };
    IPadButtonState iPadButtonState() const;
    struct VisibleUpdate {
        QString version;
        QString summary;
    };
    std::function<std::optional<VisibleUpdate>()> visibleUpdate;
    // The AI helper ships with the app (the pill shows only then) and an AI app is connected.
    std::function<bool()> isAIHelperPresent;
    std::function<bool()> isAIConnected;
    // The indicator shown inside the AI pill (dot and "AI"); it keeps itself up to date.
    std::function<QWidget*(QWidget* parent)> makeAIStatus;

    // Keycaps of the global shortcuts ("Shift", "Super", "2"), as the shell's shortcut model has them.
    struct ShortcutKeys {
        std::optional<QStringList> fullScreenKeys, scrollingCaptureKeys, regionCaptureKeys, recordToggleKeys,
            annotateLatestKeys, newWhiteboardKeys;
    };
    void setShortcutKeys(const ShortcutKeys& keys);
    const ShortcutKeys& shortcutKeys() const { return shortcuts_; }

    // ---- top panels: the settings panel and the Add iPad panel slide over the whole gallery
    enum class SettingsSection { top, iPad, ai, privacy };
    struct TopPanel {
        enum class Kind { settings, addIPad } kind = Kind::settings;
        SettingsSection section = SettingsSection::top;
        friend bool operator==(const TopPanel&, const TopPanel&) = default;
    };
    enum class Direction { forward, backward };
    // What a top panel is built with; the gallery keeps the hooks' targets.
    struct TopPanelHooks {
        SettingsSection initialSection = SettingsSection::top;
        std::function<void()> onBack;
        std::function<void()> onClearGallery;
        std::function<void(const QString& deviceId)> onForgetIPad;
    };
    // Build the panels' content; null (or unset) shows a plain "not available yet" page with a back button.
    std::function<QWidget*(const TopPanelHooks&)> makeSettingsPanel;
    std::function<QWidget*(const TopPanelHooks&)> makeAddIPadPanel;
    void switchTopPanel(Direction direction, std::optional<TopPanel> panel);
    void toggleSettingsPanel();
    void openIPadPanel();
    const std::optional<TopPanel>& topPanel() const { return topPanel_; }
    Direction topPanelTransitionDirection() const { return direction_; }
    QWidget* topPanelWidget() const { return topPanelWidget_; }
    QWidget* mainColumn() const { return mainColumn_; }
    static constexpr const char* openSettingsPrivacyNotification = "com.quillora.openSettingsPrivacy";

    // Call after setting actions and neighbour state so the header and the empty state follow.
    void refreshHeader();
    // The settings panel's "Clear Gallery": asks, then moves every unpinned capture to the Trash.
    void requestClearGallery();
    // The settings panel's "Forget" of a paired iPad: asks, then calls onForgetIPad.
    void requestForgetIPad(const QString& deviceId);
    static QString forgetIPadTitle(const QString& name) { return QStringLiteral("Forget %1?").arg(name); }

    // Header pieces, for the shell's tests and the panel screenshot.
    QWidget* sendToIPadButton() const { return sendToIPad_; }
    QWidget* aiPill() const { return aiPill_; }
    QPushButton* iPadPill() const { return iPadPill_; }
    QWidget* updateBanner() const { return updateBanner_; }
    UpdateBanner* updateBannerButton() const { return updateBannerButton_; }
    GalleryEmptyState* emptyState() const { return emptyStateView_; }

    // For the shell's tests and the panel screenshot.
    ImagePreviewPanel* previewPanel() const { return preview_; }
    QList<ImageThumbnailView*> cards() const;
    bool isShowingEmptyState() const;
    QWidget* selectionBar() const { return selectionBar_; }
    QLabel* selectionCountLabel() const { return selectionCount_; }
    QPushButton* selectionCopyButton() const { return selectionCopy_; }
    QPushButton* showOlderButton() const { return showOlder_; }
    CaptureBar* captureBar() const { return captureBar_; }
    QScrollArea* capturesScrollArea() const { return scroll_; }
    // True while the grid is still moving to centre the previewed card.
    bool isFollowingPreview() const;
    // The row of actions under the large preview, left to right, and the bubble that repeats the
    // hovered action's shortcut over it.
    QList<PreviewActionButton*> previewActionButtons() const;
    CaptureBarHint* shortcutHintBubble() const { return shortcutHint_; }
    QWidget* captureActionsButton() const { return captureActions_; }

    // The files a drag from a card carries.
    QStringList dragURLs(const ImageEntry& entry) const;
    // The drag data of a recording dragged alone, from the store; null otherwise.
    QMimeData* recordingDragData(const ImageEntry& entry) const;
    static QString dragFailureMessage();

    // The capture menu's items for `entry`: from a card while captures are being selected, the
    // items name "this capture" so they are not taken for the whole selection.
    void fillCaptureMenu(QMenu& menu, const ImageEntry& entry, bool fromCard);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void rebuildGrid();
    void refreshMarks();
    void refreshPreview();
    void refreshControls();
    void cardClicked(const ImageEntry& entry, Qt::KeyboardModifiers modifiers, int clickCount);
    void showCaptureMenu(const ImageEntry& entry, const QPoint& globalPosition, bool fromCard);
    void copyCapture(const ImageEntry& entry);
    void downloadCapture(const ImageEntry& entry);
    void startSelecting();
    void endSelecting();
    void clearStaleCopiedMarks();
    void reportDragFailure();
    void refreshSendToIPad();
    void refreshEmptyState();
    QWidget* buildTopPanel(const TopPanel& panel);
    void layoutTransition();
    void setConfirmationFlags(bool forget, bool clear);
    void scrollToSelection();

    ImageStore& store_;
    QWidget* mainColumn_ = nullptr;
    QPointer<QPushButton> openImageButton_;
    QWidget* sendToIPad_ = nullptr;
    QWidget* aiStatus_ = nullptr;
    QWidget* aiPill_ = nullptr;
    QPushButton* iPadPill_ = nullptr;
    QWidget* updateBanner_ = nullptr;
    UpdateBanner* updateBannerButton_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* emptyState_ = nullptr;
    GalleryEmptyState* emptyStateView_ = nullptr;
    IPadState iPadState_;
    ShortcutKeys shortcuts_;
    std::optional<TopPanel> topPanel_;
    Direction direction_ = Direction::forward;
    QPointer<QWidget> topPanelWidget_;
    QPointer<QWidget> leavingPanel_;
    AnimatedValue* transition_ = nullptr;
    double mainFrom_ = 0, mainTo_ = 0;
    bool showForgetIPadConfirm_ = false;
    bool showClearConfirm_ = false;
    std::optional<QString> forgetIPadDeviceId_;
    QString forgetIPadName_ = QStringLiteral("iPad");
    QWidget* captures_ = nullptr;
    ImagePreviewPanel* preview_ = nullptr;
    QWidget* actionRow_ = nullptr;
    PreviewActionButton* openButton_ = nullptr;
    QWidget* captureActions_ = nullptr;
    CaptureBarHint* shortcutHint_ = nullptr;
    std::optional<FooterShortcut> hoveredPreviewShortcut_;
    void setHoveredPreviewShortcut(const std::optional<FooterShortcut>& shortcut);
    void refreshShortcutHint();
    QWidget* selectionBar_ = nullptr;
    QLabel* selectionCount_ = nullptr;
    QPushButton* selectionCopy_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* grid_ = nullptr;
    QGridLayout* gridLayout_ = nullptr;
    QPushButton* showOlder_ = nullptr;
    CaptureBar* captureBar_ = nullptr;
    QHash<QString, ImageThumbnailView*> cardsByID_;
    // Following the preview: 0 to 1 over the scroll from `followFrom_` to `followTo_`.
    AnimatedValue* follow_ = nullptr;
    int followFrom_ = 0, followTo_ = 0;
    bool followSetting_ = false;
    QList<ImageThumbnailView*> cardOrder_;
    QTimer copiedMarksTick_{this}; // a child, so the panel's object tree shows it
    bool appeared_ = false;
};

} // namespace quillora::library
