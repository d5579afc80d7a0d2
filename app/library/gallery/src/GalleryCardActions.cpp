// What the gallery's cards and preview do: the click rules (copy, open, select), what a drag
// carries, copy and download with their reports, the capture menu and the selection mode.
#include "quillora/library/gallery/GalleryView.h"

#include "quillora/library/ClipboardChangeCount.h"

#include <QMenu>
#include <algorithm>

namespace quillora::library {

void GalleryView::cardClicked(const ImageEntry& entry, Qt::KeyboardModifiers modifiers, int clickCount) {
    if (entry.hasRecordingSidecar()) {
        // Recordings are previewed or opened, never selected.
        if (store_.gallerySelection().isSelecting) return;
        if (clickCount == 1) store_.setSelectedImageID(entry.id);
        else if (clickCount == 2 && onAnnotateImage) onAnnotateImage(entry);
        return;
    }
    const QStringList stills = store_.stillImageIDs();
    const std::optional<QString> previous = store_.selectedImageID();
    GallerySelection working = store_.gallerySelection();
    const bool extend = modifiers.testFlag(Qt::ShiftModifier) || modifiers.testFlag(Qt::ControlModifier);
    enum class Outcome { none, copy, open, copySelection } outcome = Outcome::none;
    if (!stills.contains(entry.id)) outcome = Outcome::none;
    else if (!working.isSelecting && !extend) outcome = clickCount == 1 ? Outcome::copy : clickCount == 2 ? Outcome::open : Outcome::none;
    else if (clickCount == 1) {
        working.applyClick(entry.id, modifiers, previous, stills);
        outcome = Outcome::copySelection;
    }
    store_.replaceGallerySelection(working);
    if (outcome == Outcome::none) return;
    if (store_.gallerySelection().isSelecting)
        store_.setSelectedImageID(GallerySelection::previewAfterClick(entry.id, previous, store_.gallerySelection().selectionOrder));
    else
        store_.setSelectedImageID(entry.id);
    switch (outcome) {
    case Outcome::copySelection: store_.copyGallerySelection(); break;
    case Outcome::open:
        if (onAnnotateImage) onAnnotateImage(entry);
        break;
    case Outcome::copy: store_.copyEntryAndReport(entry); break;
    case Outcome::none: break;
    }
}

QStringList GalleryView::dragURLs(const ImageEntry& entry) const {
    // A selected card carries the whole selection, in selection order; any other card itself.
    if (store_.gallerySelection().selectionOrder.contains(entry.id)) {
        QStringList paths;
        for (const ImageEntry& e : store_.selectedStillEntries()) paths.append(e.path);
        if (!paths.isEmpty()) return paths;
    }
    return {entry.hasRecordingSidecar() ? entry.mediaURL() : entry.path};
}

QMimeData* GalleryView::recordingDragData(const ImageEntry& entry) const {
    // A recording dragged alone leaves as its movie rendered with the saved edits.
    if (!entry.hasRecordingSidecar() || !store_.recordingDragData) return nullptr;
    if (dragURLs(entry) != QStringList{entry.mediaURL()}) return nullptr;
    return store_.recordingDragData(entry);
}

QString GalleryView::dragFailureMessage() {
    return QStringLiteral("One of these images is no longer available. Select the images again and retry.");
}

void GalleryView::reportDragFailure() {
    if (store_.onCopyFailure) store_.onCopyFailure(dragFailureMessage());
}

void GalleryView::copyCapture(const ImageEntry& entry) {
    auto notify = onCopyEntry;
    store_.copyEntryAndReport(entry, [notify, entry] {
        if (notify) notify(entry);
    });
}

void GalleryView::downloadCapture(const ImageEntry& entry) {
    auto will = onWillDownloadEntry;
    auto did = onDownloadEntry;
    if (will) will(entry);
    store_.download(entry, [did, entry](const Result<QString, DownloadError>& result) {
        if (did) did(entry, result);
    });
}

void GalleryView::showCaptureMenu(const ImageEntry& entry, const QPoint& globalPosition, bool fromCard) {
    QMenu menu(this);
    fillCaptureMenu(menu, entry, fromCard);
    menu.exec(globalPosition);
}

void GalleryView::fillCaptureMenu(QMenu& menu, const ImageEntry& entry, bool fromCard) {
    const bool selectionMode = fromCard && store_.gallerySelection().isSelecting;
    const bool pinned = store_.pinnedIDs().contains(entry.id);
    menu.addAction(pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"), this, [this, entry] { store_.togglePin(entry); });
    menu.addSeparator();
    const QList<ImageEntry> selected = store_.selectedStillEntries();
    const bool inSelection = fromCard && store_.gallerySelection().isSelecting &&
                             std::any_of(selected.begin(), selected.end(), [&](const ImageEntry& e) { return e.id == entry.id; });
    const QString copyLabel = inSelection ? QStringLiteral("Copy %1 %2").arg(selected.size()).arg(selected.size() == 1 ? "image" : "images")
                                          : QStringLiteral("Copy");
    menu.addAction(copyLabel, this, [this, entry, inSelection] {
        if (inSelection) store_.copyGallerySelection();
        else copyCapture(entry);
    });
    menu.addAction(selectionMode ? QStringLiteral("Download this capture") : QStringLiteral("Download"), this,
                   [this, entry] { downloadCapture(entry); });
    menu.addAction(selectionMode ? QStringLiteral("Save this capture to…") : QStringLiteral("Save to…"), this,
                   [this, entry] { store_.saveCopyAs(entry); });
    menu.addSeparator();
    menu.addAction(selectionMode ? QStringLiteral("Move this capture to Trash") : QStringLiteral("Move to Trash"), this,
                   [this, entry] {
                       if (onDeleteEntry) onDeleteEntry(entry);
                   });
}

void GalleryView::startSelecting() {
    GallerySelection working = store_.gallerySelection();
    working.startSelecting(store_.selectedImageID(), store_.stillImageIDs());
    store_.replaceGallerySelection(working);
    store_.copyGallerySelection();
}

void GalleryView::endSelecting() { store_.replaceGallerySelection(GallerySelection::cleared()); }

void GalleryView::clearStaleCopiedMarks() {
    const auto count = store_.copiedSelectionChangeCount();
    if (count && *count != ClipboardChangeCount::shared().value()) {
        store_.setCopiedSelectionIDs({});
        store_.setCopiedSelectionChangeCount(std::nullopt);
    }
}

} // namespace quillora::library
