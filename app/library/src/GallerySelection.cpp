#include "quillora/library/GallerySelection.h"

#include <QSet>
#include <algorithm>

namespace quillora::library {

GallerySelection GallerySelection::selectAll(const QStringList& stillIDs) {
    GallerySelection s;
    s.selectionOrder = stillIDs;
    if (!stillIDs.isEmpty()) s.anchor = stillIDs.first();
    s.isSelecting = true;
    return s;
}

void GallerySelection::retainExisting(const QStringList& ids) {
    const QSet<QString> keep(ids.begin(), ids.end());
    selectionOrder.removeIf([&](const QString& id) { return !keep.contains(id); });
    if (anchor && !keep.contains(*anchor)) anchor.reset();
}

void GallerySelection::applyClick(const QString& id, Qt::KeyboardModifiers modifiers,
                                  const std::optional<QString>& previousPreview, const QStringList& stillIDs) {
    if (!stillIDs.contains(id)) return;
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool command = modifiers.testFlag(Qt::ControlModifier);
    if (!isSelecting) {
        isSelecting = true;
        if ((shift || command) && previousPreview && stillIDs.contains(*previousPreview)) {
            selectionOrder = QStringList{*previousPreview};
            anchor = *previousPreview;
        }
    }
    if (shift) {
        const QString start = anchor ? *anchor : (previousPreview ? *previousPreview : id);
        const qsizetype startIndex = stillIDs.indexOf(start);
        if (startIndex >= 0) {
            const qsizetype clickedIndex = stillIDs.indexOf(id);
            const qsizetype low = std::min(startIndex, clickedIndex);
            const qsizetype high = std::max(startIndex, clickedIndex);
            const QStringList range = stillIDs.mid(low, high - low + 1);
            if (command) {
                const QSet<QString> before(selectionOrder.begin(), selectionOrder.end());
                for (const QString& r : range)
                    if (!before.contains(r)) selectionOrder.append(r);
            } else {
                selectionOrder = range;
            }
            return;
        }
    }
    if (selectionOrder.contains(id)) selectionOrder.removeAll(id);
    else selectionOrder.append(id);
    anchor = id;
}

void GallerySelection::startSelecting(const std::optional<QString>& previewedID, const QStringList& stillIDs) {
    if (isSelecting) return;
    isSelecting = true;
    if (previewedID && stillIDs.contains(*previewedID)) {
        selectionOrder = QStringList{*previewedID};
        anchor = *previewedID;
    }
}

std::optional<QString> GallerySelection::previewAfterClick(const QString& id,
                                                           const std::optional<QString>& previousPreview,
                                                           const QStringList& order) {
    if (order.contains(id)) return id;
    if (previousPreview && order.contains(*previousPreview)) return previousPreview;
    if (!order.isEmpty()) return order.last();
    return previousPreview;
}

QStringList GallerySelection::orderedIDs(const QStringList& ids, const QStringList& order) {
    const QSet<QString> given(ids.begin(), ids.end());
    QStringList result;
    for (const QString& id : order)
        if (given.contains(id)) result.append(id);
    return result;
}

} // namespace quillora::library
