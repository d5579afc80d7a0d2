#pragma once
// Showing a file in the desktop's file manager (the freedesktop FileManager1 service), without
// ever waiting for the file manager: the call's answer comes back through the event loop.
#include <QDBusConnection>
#include <QString>

#include <functional>

namespace quillora::platform::desktop {

// Asks the file manager to show `file` selected and returns at once. When the file manager
// refuses, is absent or does not answer within `timeoutMs`, `whenUnanswered` runs on this thread
// with the file's folder (by default the folder is opened with the desktop's default handler).
// `done` runs on this thread once either way is finished.
void revealInFileManager(const QString& file, const QDBusConnection& bus = QDBusConnection::sessionBus(),
                         std::function<void(const QString& folder)> whenUnanswered = {}, int timeoutMs = 5000,
                         std::function<void()> done = {});

} // namespace quillora::platform::desktop
