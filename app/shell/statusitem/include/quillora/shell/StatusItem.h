#pragma once
// The app's permanent presence: a tray icon whose left click drops the gallery panel down under it.
// The panel hides on clicks elsewhere and on Escape, and gives the gallery its keys (Ctrl+C copy,
// Ctrl+A select all, Escape, Delete/Backspace move to the Trash). Clicks are watched only while
// the panel is shown (a region capture takes that watch away while it runs). The app going
// inactive, another application's window becoming active and a desktop switch hide it too.
// Nothing hides it while the library is showing a confirmation.
//
// The icon is drawn white on dark panels and near-black on light ones: the panel is read from the
// screen around the icon every second and whenever the gallery panel opens.
#include "quillora/library/ImageStore.h"
#include "quillora/platform/desktop/PanelShade.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class QKeyEvent;
class QMenu;
class QSystemTrayIcon;

namespace quillora::library {
class GalleryView;
}
namespace quillora::platform::desktop {
class WorkspaceObservers;
}

namespace quillora::shell {

// The frameless window that hosts the gallery.
class GalleryPanel : public QWidget {
    Q_OBJECT
public:
    explicit GalleryPanel(QWidget* parent = nullptr);
    std::function<bool(QKeyEvent*)> onKey;
    std::function<void()> onDeactivated;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
};

class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(library::ImageStore& store, QObject* parent = nullptr);
    ~StatusItem() override;

    // ---- what the shell sets
    // Called once, right after the gallery view is built, to install its actions.
    std::function<void(library::GalleryView&)> configureGalleryView;
    // Both permissions granted; otherwise a click opens the onboarding instead of the gallery.
    std::function<bool()> isReadyForGallery;
    std::function<void()> finishSetUp;
    std::function<void()> showOnboarding;
    // Each time the gallery panel opens (the shell looks for an update then).
    std::function<void()> onGalleryShown;
    // The version of an update waiting to be installed, if any (the icon then carries a dot).
    std::function<std::optional<QString>()> visibleUpdateVersion;
    // Moves the previewed capture to the Trash for the Delete key; default: the store's moveToTrash.
    std::function<void(const library::ImageEntry&)> moveEntryToTrash;
    void setStatusMenu(QMenu* menu);
    // Reads the panel's shade around the icon; none when it cannot be read. Default: the screen.
    std::function<std::optional<platform::desktop::PanelShade>()> samplePanelShade;

    // ---- operations
    void togglePopover();
    void showGalleryPanel();
    void hideGalleryPanel();
    bool isGalleryShown() const;
    void refreshStatusItemIcon();
    bool handleGalleryKey(QKeyEvent* event);

    // ---- click watch: on while the panel is shown
    bool hasClickMonitors() const { return clickMonitors_; }
    void removeGalleryClickMonitors();
    // Puts the click watch back, only when the panel is shown (a capture may have run meanwhile).
    void restoreGalleryClickMonitors();

    // ---- focus changes: each hides the panel unless a confirmation is showing
    // Follows the app's activation, and the active window and the desktop of `workspace` (may be
    // none); until it is called nothing of this hides the panel.
    void observeFocusChanges(platform::desktop::WorkspaceObservers* workspace);
    void applicationDeactivated();
    // `window` 0: no window is active, which counts as another application unless, a moment later,
    // the keyboard is in one of ours: a window manager reports no active window when the focus goes
    // to a window it does not manage, and the panel is such a window.
    void windowActivated(unsigned long window);
    // Whether the keyboard is in one of this process's windows; default: Qt's focus window.
    std::function<bool()> keyboardInOwnWindow;
    void desktopSwitched();
    // A full-screen capture hides the open panel (its click watch stays on) while it grabs the
    // screen and shows it again when done. The focus the panel lost by going is reported late on a
    // busy machine, up to after its return: focus changes while it is away and for this long after
    // it is back are the capture's, not the user's, and leave it open.
    std::chrono::milliseconds captureReturnGrace{1500};
    // Whether the X window is one of this process's windows.
    static bool isOwnWindow(unsigned long window);

    // The shade the icon is drawn for; dark until the panel has been read.
    platform::desktop::PanelShade panelShade() const { return panelShade_; }
    // Reads the panel again and redraws the icon when its shade changed; false when unreadable.
    bool updatePanelShade();

    QSystemTrayIcon* trayIcon() const { return tray_; }
    GalleryPanel* galleryPanel() const { return panel_; }
    library::GalleryView* galleryView() const { return view_; }

    // Where the panel goes: 380 wide, 648 high on screens with 656 or more available, else 560;
    // under the tray icon, kept 8 pixels inside the available area.
    static QRect panelGeometry(const QRect& trayGeometry, const QRect& available);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makeGalleryPanel();
    // The tray icon's place once the tray host has embedded it; invalid before.
    QRect placedIconGeometry() const;
    void placeGalleryPanel();
    int placementTries_ = 0;
    void hideForFocusChange(bool anotherWindowActivated = false);
    // Whether a focus change now comes from the panel's going away for a capture (see captureReturnGrace).
    bool focusChangeIsTheCaptures() const;
    // Whether `window` is a pop-up (drop-down list, menu) opened from inside the panel.
    bool isPanelPopup(const QWidget* window) const;

    library::ImageStore& store_;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<GalleryPanel> panel_;
    library::GalleryView* view_ = nullptr;
    QElapsedTimer hiddenByDeactivation_;
    bool clickMonitors_ = false;
    // Hidden with its click watch on, that is by a capture rather than closed; since when it is back.
    bool awayForCapture_ = false;
    QElapsedTimer backFromCapture_;
    // Counts activations, so that a look at "no active window" made later is dropped once another came.
    unsigned activations_ = 0;
    platform::desktop::PanelShade panelShade_ = platform::desktop::PanelShade::dark;
    bool panelRead_ = false;
    QTimer shadeProbe_;
    int steadyShadeReads_ = 0; // reads in a row that found the shade already known
    int shadeProbes_ = 0;
};

} // namespace quillora::shell
