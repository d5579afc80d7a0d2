/*
 * Adds one to a shared count on each clipboard change signal, so comparing two readings shows
 * whether a change was signalled between them.
 */
#include "quillora/library/ClipboardChangeCount.h"

#include <QClipboard>
#include <QGuiApplication>

namespace quillora::library {

ClipboardChangeCount& ClipboardChangeCount::shared() {
    static ClipboardChangeCount* counter = new ClipboardChangeCount; // lives with the application
    return *counter;
}

ClipboardChangeCount::ClipboardChangeCount() {
    if (auto* clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::dataChanged, this, [this] { ++value_; });
}

} // namespace quillora::library
