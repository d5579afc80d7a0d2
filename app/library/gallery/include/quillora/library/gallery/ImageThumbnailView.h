#pragma once
// One card of the gallery grid: the capture's thumbnail (loaded only once the card is painted, so a
// long page costs nothing until it is scrolled to), a hairline and a selection border, the length
// of a recording, the selection number in selection mode, the pin badge and copied marks.
// Pointer input goes through the card's event layer (`GalleryThumbnailEventView`): a still image
// reports clicks on release and drags its files out; a recording reports its press at once.
#include "quillora/library/ImageEntry.h"

#include <QHash>
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>

class QMimeData;

namespace quillora::library {

class AnimatedValue;
class GalleryThumbnailEventView;

class ImageThumbnailView : public QWidget {
    Q_OBJECT
public:
    explicit ImageThumbnailView(QWidget* parent = nullptr);

    void setEntry(const ImageEntry& entry);
    const ImageEntry& entry() const { return entry_; }
    bool isRecording() const { return isRecording_; }
    void setMarks(bool isSelected, std::optional<int> selectionNumber, bool isPinned, bool isCopied);
    void setSelectionMode(bool selectionMode);
    bool hasThumbnail() const { return !thumbnail_.isNull(); }
    const QImage& thumbnail() const { return thumbnail_; }
    // The file was read and is no picture (damaged, or not an image at all).
    bool isUnreadable() const { return unreadable_; }
    // Lets go of the card's picture while the panel is hidden; the next paint takes it from the
    // shared cache again (or decodes it).
    void releaseThumbnail();
    static constexpr int cardHeight = 76;

    // A still image: a recognised click. A recording: its press, at once (click count 2 = double click).
    std::function<void(const ImageEntry&, Qt::KeyboardModifiers, int clickCount)> onClick;
    std::function<void(const ImageEntry&, const QPoint& globalPosition)> onMenu;
    // The files a drag carries out; without it, the card's own file.
    std::function<QStringList()> dragImageURLs;
    // A drag's own data (see GalleryThumbnailEventView::dragData).
    std::function<QMimeData*()> dragData;
    std::function<void()> onDragFailure;

    // Made when the card is first painted (a card never painted takes no input), or when asked.
    GalleryThumbnailEventView* interaction();
    bool isHovered() const { return isHovered_; }
    double thumbnailOpacity() const;

    // ---- recording length
    static constexpr const char* recordingManifestUpdatedNotification = "com.quillora.recordingManifestUpdated";
    // "m:ss" below an hour, "h:mm:ss" from an hour; seconds rounded half away from zero, negatives as 0.
    static QString formatDuration(double seconds);
    // The shown length from a recording descriptor: "duration" less both trim offsets (never below
    // 0); none when the file is unreadable, not a JSON object, or has no numeric "duration".
    static std::optional<double> readRecordingDuration(const QString& descriptorPath);
    // Process-wide lengths by stem; GUI thread only.
    static QHash<QString, double>& recordingDurationCache();
    std::optional<double> recordingDuration() const { return recordingDuration_; }
    // The badge's text; empty while no length is known.
    QString lengthText() const;

Q_SIGNALS:
    void thumbnailLoaded();
    void recordingDurationLoaded();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;

private:
    void requestThumbnail();
    void loadRecordingDuration();
    void handleManifestUpdate(const QString& name, const QVariantMap& userInfo);
    void setHovered(bool hovered);
    void refreshOpacity();
    void configureInteraction();

    ImageEntry entry_;
    bool isRecording_ = false;
    QImage thumbnail_;
    bool unreadable_ = false;
    QString requestedKey_;
    bool isSelected_ = false;
    std::optional<int> selectionNumber_;
    bool selectionMode_ = false;
    bool isPinned_ = false;
    bool isCopied_ = false;
    bool isHovered_ = false;
    bool durationRequested_ = false;
    std::optional<double> recordingDuration_;
    AnimatedValue* opacity_ = nullptr;
    GalleryThumbnailEventView* interaction_ = nullptr;
};

} // namespace quillora::library
