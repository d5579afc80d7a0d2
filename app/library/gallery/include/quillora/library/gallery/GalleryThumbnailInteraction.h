#pragma once
// The pointer layer of a capture card: a transparent widget laid over the card that turns presses
// into clicks (with the press's modifiers and click count) or, once the pointer has travelled 4
// pixels, into a drag of files out of the application. Secondary clicks pass through to the card
// beneath, which owns the capture menu.
//
// Dragged files are private copies: each drag copies its files into a fresh 0700 folder inside the
// private temporary folder (files 0600, names kept), removed 300 s later, so a drop target that
// moves, renames or deletes what it received never touches the capture library.
#include <QPixmap>
#include <QPointF>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QMimeData;

namespace quillora::library {

class GalleryThumbnailEventView : public QWidget {
    Q_OBJECT
public:
    explicit GalleryThumbnailEventView(QWidget* parent = nullptr);

    static constexpr double dragThreshold = 4;
    static constexpr int dragImageMaxPixelSize = 160;
    static QString helpText();

    // ---- what the card sets on every update
    std::function<void(Qt::KeyboardModifiers, int clickCount)> onClick;
    // Called at once on every left press (before any click or drag is known), with its click count.
    std::function<void(Qt::KeyboardModifiers, int clickCount)> onPress;
    std::function<QStringList()> dragURLs; // file paths
    // The drag's own data (a recording, rendered when it is dropped); none or null: copies of the files.
    std::function<QMimeData*()> dragData;
    std::function<void()> onFailure;
    std::function<void(bool)> onHover;
    void configure(const QString& label, bool selected);
    bool isSelectedForAccessibility() const { return selected_; }
    // Whether a press acts on the card; one that does not (a recording's card while the gallery
    // selects stills, drawn faded) reads as disabled to assistive technology.
    void setPressable(bool pressable);
    bool isPressable() const { return pressable_; }
    QString customActionName() const;
    // What assistive technology's press and custom action do.
    void accessibilityPress();
    void accessibilityCustomAction();

    // Runs the drag with the prepared data; by default a QDrag offering only a copy. Tests replace it.
    std::function<void(QMimeData* data, const QPixmap& image)> performDrag;

    // Copies `files` into a fresh private drag folder and answers the copies (empty on failure,
    // with nothing left behind). The folder is removed after `lifetimeSeconds`.
    static QStringList makeDragCopies(const QStringList& files, int lifetimeSeconds = dragFolderLifetimeSeconds);
    static constexpr int dragFolderLifetimeSeconds = 300;
    // "text/uri-list" data of the copies.
    static QMimeData* makeDragData(const QStringList& copies);
    // The pile of small pictures under the pointer: item n is offset 3 x min(n, 3) pixels.
    static QPixmap makeDragImage(const QStringList& files);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Press {
        QPointF windowPosition;
        Qt::KeyboardModifiers modifiers;
        int clickCount = 1;
    };
    void beginPress(QMouseEvent* event, int clickCount);
    void startDrag();

    std::optional<Press> press_;
    bool dragged_ = false;
    bool selected_ = false;
    bool pressable_ = true;
};

} // namespace quillora::library
