#pragma once
// The application's in-process notification centre: named notifications with a small map of user
// info, delivered on the GUI thread to every observer. The gallery observes
// "com.quillora.recordingManifestUpdated" (posted by the recording viewer after each descriptor
// write) and "com.quillora.openSettingsPrivacy" (posted by the shell's privacy-settings action).
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace quillora::library {

class NotificationCentre : public QObject {
    Q_OBJECT
public:
    static NotificationCentre& defaultCentre();
    // Delivered at once when called on the GUI thread, else queued to it.
    void post(const QString& name, const QVariantMap& userInfo = {});

Q_SIGNALS:
    void posted(const QString& name, const QVariantMap& userInfo);
};

} // namespace quillora::library
