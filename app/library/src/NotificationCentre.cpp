#include "quillora/library/NotificationCentre.h"

#include <QCoreApplication>
#include <QThread>

namespace quillora::library {

NotificationCentre& NotificationCentre::defaultCentre() {
    static NotificationCentre* centre = [] {
        auto* c = new NotificationCentre;
        if (QCoreApplication::instance()) c->moveToThread(QCoreApplication::instance()->thread());
        return c;
    }();
    return *centre;
}

void NotificationCentre::post(const QString& name, const QVariantMap& userInfo) {
    if (QThread::currentThread() == thread()) {
        emit posted(name, userInfo);
        return;
    }
    QMetaObject::invokeMethod(this, [this, name, userInfo] { emit posted(name, userInfo); }, Qt::QueuedConnection);
}

} // namespace quillora::library
