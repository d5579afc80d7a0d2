#include "quillora/library/gallery/GalleryThumbnailInteraction.h"

#include "quillora/platform/Paths.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillora::library {

namespace {

// A plain byte copy into a new file created 0600 (never readable by others, never replacing
// anything); false on any error, with the partial file removed.
bool copyPrivately(const QString& source, const QString& destination) {
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const QByteArray target = QFile::encodeName(destination);
    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            written += w;
        }
        if (!ok) break;
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(target.constData());
    return ok;
}

QImage smallPicture(const QString& file, int maxPixelSize) {
    QImageReader reader(file);
    reader.setAutoTransform(true);
    const QSize full = reader.size(); // from the header, before any pixel memory is taken
    if (!full.isValid() || qint64(full.width()) * full.height() > (qint64(1) << 28)) return {};
    reader.setScaledSize(full.scaled(QSize(maxPixelSize, maxPixelSize), Qt::KeepAspectRatio)
                             .boundedTo(full)
                             .expandedTo(QSize(1, 1)));
    return reader.read();
}

// What assistive technology sees of a card: a button named after the capture whose value says
// whether it is selected, with the plain press (preview) and the selection toggle as its actions.
class ThumbnailAccessible final : public QAccessibleWidget {
public:
    explicit ThumbnailAccessible(GalleryThumbnailEventView* view) : QAccessibleWidget(view, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return view()->isSelectedForAccessibility() ? QStringLiteral("Selected") : QStringLiteral("Not selected");
        if (t == QAccessible::Help) return GalleryThumbnailEventView::helpText();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = view()->isSelectedForAccessibility();
        s.disabled = !view()->isPressable();
        return s;
    }
    QStringList actionNames() const override { return {pressAction(), view()->customActionName()}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) view()->accessibilityPress();
        else if (name == view()->customActionName()) view()->accessibilityCustomAction();
    }

private:
    GalleryThumbnailEventView* view() const { return static_cast<GalleryThumbnailEventView*>(widget()); }
};

QAccessibleInterface* thumbnailAccessibleFactory(const QString&, QObject* object) {
    if (auto* view = qobject_cast<GalleryThumbnailEventView*>(object)) return new ThumbnailAccessible(view);
    return nullptr;
}

} // namespace

GalleryThumbnailEventView::GalleryThumbnailEventView(QWidget* parent) : QWidget(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(thumbnailAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(false);
    setAccessibleDescription(helpText());
    performDrag = [this](QMimeData* data, const QPixmap& image) {
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        if (!image.isNull()) {
            drag->setPixmap(image);
            drag->setHotSpot(QPoint(image.width() / 2, image.height() / 2));
        }
        // Only a copy is offered, whatever keys are held: the receiver never moves our files.
        drag->exec(Qt::CopyAction, Qt::CopyAction);
    };
}

QString GalleryThumbnailEventView::helpText() {
    return QStringLiteral("Press to preview. Ctrl-click to select several images. Drag selected images together.");
}

void GalleryThumbnailEventView::configure(const QString& label, bool selected) {
    setAccessibleName(label);
    if (selected == selected_) return;
    selected_ = selected;
    // Screen readers following the card hear the new value (and the action's new name).
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent stateEvent(this, changed);
        QAccessible::updateAccessibility(&stateEvent);
        QAccessibleValueChangeEvent valueEvent(this, selected ? QStringLiteral("Selected") : QStringLiteral("Not selected"));
        QAccessible::updateAccessibility(&valueEvent);
    }
}

void GalleryThumbnailEventView::setPressable(bool pressable) {
    if (pressable == pressable_) return;
    pressable_ = pressable;
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        changed.disabled = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

QString GalleryThumbnailEventView::customActionName() const {
    return selected_ ? QStringLiteral("Remove from selection") : QStringLiteral("Add to selection");
}

// Assistive technology's press is a whole click: it reaches whichever handler the card listens to,
// the click (a still image) or the press (a recording, which acts on mouse-down).
void GalleryThumbnailEventView::accessibilityPress() {
    if (onClick) onClick({}, 1);
    else if (onPress) onPress({}, 1);
}

void GalleryThumbnailEventView::accessibilityCustomAction() {
    if (onClick) onClick(Qt::ControlModifier, 1);
    else if (onPress) onPress(Qt::ControlModifier, 1);
}

void GalleryThumbnailEventView::beginPress(QMouseEvent* event, int clickCount) {
    if (event->button() != Qt::LeftButton) {
        event->ignore(); // the card beneath handles secondary clicks
        return;
    }
    press_ = Press{event->scenePosition(), event->modifiers(), clickCount};
    dragged_ = false;
    if (onPress) onPress(event->modifiers(), clickCount);
}

void GalleryThumbnailEventView::mousePressEvent(QMouseEvent* event) { beginPress(event, 1); }

void GalleryThumbnailEventView::mouseDoubleClickEvent(QMouseEvent* event) { beginPress(event, 2); }

void GalleryThumbnailEventView::mouseMoveEvent(QMouseEvent* event) {
    if (dragged_ || !press_) return;
    if (QLineF(press_->windowPosition, event->scenePosition()).length() < dragThreshold) return;
    dragged_ = true; // from here on this press can no longer become a click
    startDrag();
}

void GalleryThumbnailEventView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (!dragged_ && press_ && rect().contains(event->position().toPoint()) && onClick)
        onClick(press_->modifiers, press_->clickCount);
    press_.reset();
    dragged_ = false;
}

void GalleryThumbnailEventView::enterEvent(QEnterEvent*) {
    if (onHover) onHover(true);
}

void GalleryThumbnailEventView::leaveEvent(QEvent*) {
    if (onHover) onHover(false);
}

void GalleryThumbnailEventView::startDrag() {
    const QStringList files = dragURLs ? dragURLs() : QStringList();
    if (QMimeData* own = dragData ? dragData() : nullptr) {
        if (performDrag) performDrag(own, makeDragImage(files));
        else delete own;
        return;
    }
    bool readable = !files.isEmpty();
    for (const QString& f : files) readable = readable && QFileInfo(f).isReadable() && QFileInfo(f).isFile();
    const QStringList copies = readable ? makeDragCopies(files) : QStringList();
    if (copies.isEmpty()) {
        if (onFailure) onFailure();
        return;
    }
    const QPixmap image = makeDragImage(files);
    if (performDrag) performDrag(makeDragData(copies), image);
}

QStringList GalleryThumbnailEventView::makeDragCopies(const QStringList& files, int lifetimeSeconds) {
    if (files.isEmpty()) return {};
    QString folder;
    try {
        folder = QString::fromStdString(platform::makeUniquePrivateFolder("quillora-drag").string());
    } catch (const std::exception&) {
        return {};
    }
    QStringList copies;
    for (const QString& file : files) {
        QString name = QFileInfo(file).fileName();
        // Two selected files never share a name in one folder, but keep the copy unique anyway.
        for (int n = 2; copies.contains(folder + u'/' + name); ++n)
            name = QStringLiteral("%1 %2").arg(n).arg(QFileInfo(file).fileName());
        const QString destination = folder + u'/' + name;
        if (!copyPrivately(QFileInfo(file).canonicalFilePath(), destination)) {
            QDir(folder).removeRecursively();
            return {};
        }
        copies.append(destination);
    }
    QTimer::singleShot(lifetimeSeconds * 1000, [folder] {
        QThreadPool::globalInstance()->start([folder] { QDir(folder).removeRecursively(); });
    });
    return copies;
}

QMimeData* GalleryThumbnailEventView::makeDragData(const QStringList& copies) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& c : copies) urls.append(QUrl::fromLocalFile(c));
    data->setUrls(urls); // text/uri-list, percent-encoded
    return data;
}

QPixmap GalleryThumbnailEventView::makeDragImage(const QStringList& files) {
    QList<QImage> pictures;
    for (qsizetype i = 0; i < files.size() && i < 4; ++i) {
        QImage p = smallPicture(files[i], dragImageMaxPixelSize);
        if (p.isNull()) {
            p = QImage(64, 64, QImage::Format_ARGB32_Premultiplied);
            p.fill(QColor(90, 90, 96));
        }
        pictures.append(p);
    }
    if (pictures.isEmpty()) return {};
    int w = 0, h = 0;
    for (qsizetype n = 0; n < pictures.size(); ++n) {
        const int offset = 3 * static_cast<int>(std::min<qsizetype>(n, 3));
        w = std::max(w, pictures[n].width() + offset);
        h = std::max(h, pictures[n].height() + offset);
    }
    QPixmap pile(w, h);
    pile.fill(Qt::transparent);
    QPainter p(&pile);
    p.setOpacity(0.85);
    for (qsizetype n = pictures.size() - 1; n >= 0; --n) {
        const int offset = 3 * static_cast<int>(std::min<qsizetype>(n, 3));
        p.drawImage(QPoint(offset, offset), pictures[n]);
    }
    return pile;
}

} // namespace quillora::library
