#pragma once
// The app's permanent presence: a tray icon whose left click drops the gallery panel down under it.
// The panel hides on clicks elsewhere and on Escape, and gives the gallery its keys (Ctrl+C copy,
// Ctrl+A select all, Escape, Delete/Backspace move to the Trash). Nothing hides it while the
// library is showing a confirmation.
#include "quillora/library/ImageStore.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <optional>

class QKeyEvent;
class QMenu;
class QSystemTrayIcon;

namespace quillora::library {
class GalleryView;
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
    // The version of an update waiting to be installed, if any (the icon then carries a dot).
    std::function<std::optional<QString>()> visibleUpdateVersion;
    // Moves the previewed capture to the Trash for the Delete key; default: the store's moveToTrash.
    std::function<void(const library::ImageEntry&)> moveEntryToTrash;
    void setStatusMenu(QMenu* menu);

    // ---- operations
    void togglePopover();
    void showGalleryPanel();
    void hideGalleryPanel();
    bool isGalleryShown() const;
    void refreshStatusItemIcon();
    bool handleGalleryKey(QKeyEvent* event);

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

    library::ImageStore& store_;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<GalleryPanel> panel_;
    library::GalleryView* view_ = nullptr;
    QElapsedTimer hiddenByDeactivation_;
};

} // namespace quillora::shell
