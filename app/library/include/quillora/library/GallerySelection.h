#pragma once
// The gallery's multi-selection: plain data with pure operations, held by the store.
// Outside selection mode the selection is always empty.
#include <QString>
#include <QStringList>
#include <Qt>
#include <optional>

namespace quillora::library {

struct GallerySelection {
    QStringList selectionOrder;     // selected ids in the order they were picked
    std::optional<QString> anchor;  // where the next Shift-click range starts
    bool isSelecting = false;

    bool operator==(const GallerySelection&) const = default;

    static GallerySelection cleared() { return {}; }
    static GallerySelection selectAll(const QStringList& stillIDs);

    // Keeps only the selected ids in `ids`; clears an anchor that is not among them.
    void retainExisting(const QStringList& ids);
    // One click on a card. Shift and Ctrl (the in-app Command) are the only modifiers that count.
    void applyClick(const QString& id, Qt::KeyboardModifiers modifiers, const std::optional<QString>& previousPreview,
                    const QStringList& stillIDs);
    // The "Select" action: turns selection mode on, seeded with the previewed still image.
    void startSelecting(const std::optional<QString>& previewedID, const QStringList& stillIDs);

    static std::optional<QString> previewAfterClick(const QString& id, const std::optional<QString>& previousPreview,
                                                    const QStringList& selectionOrder);
    static QStringList orderedIDs(const QStringList& ids, const QStringList& selectionOrder);
};

} // namespace quillora::library
