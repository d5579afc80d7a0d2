#pragma once
// One card of the gallery grid: the capture's thumbnail (loaded only once the card is painted, so a
// long page costs nothing until it is scrolled to), its pin, selection number and copy marks.
#include "quillora/library/ImageEntry.h"

#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>

namespace quillora::library {

class ImageThumbnailView : public QWidget {
    Q_OBJECT
public:
    explicit ImageThumbnailView(QWidget* parent = nullptr);

    void setEntry(const ImageEntry& entry);
    const ImageEntry& entry() const { return entry_; }
    void setMarks(bool isSelected, std::optional<int> selectionNumber, bool isPinned, bool isCopied);
    bool hasThumbnail() const { return !thumbnail_.isNull(); }
    static constexpr int cardHeight = 76;

    std::function<void(const ImageEntry&, Qt::KeyboardModifiers, int clickCount)> onClick;
    std::function<void(const ImageEntry&, const QPoint& globalPosition)> onMenu;

signals:
    void thumbnailLoaded();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;

private:
    void requestThumbnail();

    ImageEntry entry_;
    bool isRecording_ = false;
    QImage thumbnail_;
    QString requestedKey_;
    bool isSelected_ = false;
    std::optional<int> selectionNumber_;
    bool isPinned_ = false;
    bool isCopied_ = false;
};

} // namespace quillora::library
