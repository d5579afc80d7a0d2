#pragma once
// The content of the gallery panel: header, the preview with its actions or the selection bar,
// the grid of capture cards with "Show older captures", the empty state and the capture bar.
// Every user command goes to the store or to an action the shell sets; unset actions do nothing.
#include "quillora/library/ImageStore.h"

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

namespace quillora::library {

class ImagePreviewPanel;
class ImageThumbnailView;
class CaptureBar;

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
    // The settings and Add iPad panels belong to other modules; the gallery asks the shell to show
    // them ("top", "iPad", "ai", "privacy", or "addIPad").
    std::function<void(const QString& panel)> onShowTopPanel;
    // Keycaps of the global shortcuts, as the shell's shortcut model gives them.
    std::optional<QStringList> captureKeys;
    std::optional<QStringList> annotateLatestKeys;

    // Call after setting onOpenImage so the header shows or hides its button.
    void refreshHeader();
    // The settings panel's "Clear Gallery": asks, then moves every unpinned capture to the Trash.
    void requestClearGallery();

    // For the shell's tests and the panel screenshot.
    ImagePreviewPanel* previewPanel() const { return preview_; }
    QList<ImageThumbnailView*> cards() const;
    bool isShowingEmptyState() const;
    QWidget* selectionBar() const { return selectionBar_; }
    QPushButton* showOlderButton() const { return showOlder_; }
    CaptureBar* captureBar() const { return captureBar_; }

    // The files a drag from a card carries.
    QStringList dragURLs(const ImageEntry& entry) const;
    static QString dragFailureMessage();

    static QString emptyStateCaptureLine(const std::optional<QStringList>& keys);

protected:
    void showEvent(QShowEvent*) override;
    void paintEvent(QPaintEvent*) override;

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
    void scrollToSelection();

    ImageStore& store_;
    QPointer<QPushButton> openImageButton_;
    QStackedWidget* body_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptyCaptureLine_ = nullptr;
    QWidget* captures_ = nullptr;
    ImagePreviewPanel* preview_ = nullptr;
    QWidget* actionRow_ = nullptr;
    QWidget* selectionBar_ = nullptr;
    QLabel* selectionCount_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* grid_ = nullptr;
    QGridLayout* gridLayout_ = nullptr;
    QPushButton* showOlder_ = nullptr;
    CaptureBar* captureBar_ = nullptr;
    QHash<QString, ImageThumbnailView*> cardsByID_;
    QList<ImageThumbnailView*> cardOrder_;
    QTimer copiedMarksTick_;
    bool appeared_ = false;
};

// The row of capture kinds at the bottom of the panel.
class CaptureBar : public QWidget {
    Q_OBJECT
public:
    struct Button {
        int glyph; // CaptureGlyph::Kind
        QString label;
        QString hint;
        std::function<void()> action;
    };
    explicit CaptureBar(QList<Button> buttons, QWidget* parent = nullptr);
    const QList<Button>& buttons() const { return buttons_; }
    static constexpr int barHeight = 64;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QRectF buttonRect(int index) const;
    QList<Button> buttons_;
    int hovered_ = -1;
};

} // namespace quillora::library
