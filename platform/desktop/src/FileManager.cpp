#include "quillora/platform/desktop/FileManager.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace quillora::platform::desktop {

void revealInFileManager(const QString& file, const QDBusConnection& bus, std::function<void(const QString&)> whenUnanswered,
                         int timeoutMs, std::function<void()> done) {
    if (!whenUnanswered)
        whenUnanswered = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    const QString folder = QFileInfo(file).absolutePath();
    auto finish = [whenUnanswered, done, folder](bool shown) {
        if (!shown) whenUnanswered(folder);
        if (done) done();
    };
    if (!bus.isConnected()) return finish(false);
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, finish] {
        watcher->deleteLater();
        finish(watcher->reply().type() == QDBusMessage::ReplyMessage);
    });
}

} // namespace quillora::platform::desktop
