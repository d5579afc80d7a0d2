/*
 * Reads and writes go straight to one QSettings store, with no values cached here. A write updates
 * the store first and then emits its signal, so a directly connected slot that reads the key back
 * sees the new state. The boolean and number readers convert what they find and hand back the
 * caller's fallback when it does not convert.
 */
#include "quillora/platform/Settings.h"

#include "quillora/platform/Paths.h"

#include <QMetaType>

namespace quillora::platform {

Settings::Settings(const QString& iniPath, QObject* parent)
    : QObject(parent), store_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

Settings& Settings::standard() {
    // Built on the first call and not deleted, so the reference stays valid until the process
    // ends.
    static Settings* shared = new Settings(QString::fromStdString((configFolder() / "quillora" / "quillora.ini").string()));
    return *shared;
}

bool Settings::contains(const QString& key) const { return store_->contains(key); }
QVariant Settings::value(const QString& key, const QVariant& fallback) const { return store_->value(key, fallback); }

void Settings::setValue(const QString& key, const QVariant& v) {
    store_->setValue(key, v);
    // Emitted even when the new value equals the old one.
    emit changed(key);
}

void Settings::remove(const QString& key) {
    store_->remove(key);
    emit changed(key);
}

// INI files keep every scalar as text, so typed reads convert and fall back when the text does not fit.
bool Settings::boolValue(const QString& key, bool fallback) const { return optionalBool(key).value_or(fallback); }

std::optional<bool> Settings::optionalBool(const QString& key) const {
    if (!store_->contains(key)) return std::nullopt;
    QVariant v = store_->value(key);
    // A value may still be held as a real bool; otherwise its text decides, so " TRUE " gives true
    // and "yes" gives none.
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    const QString s = v.toString().trimmed().toLower();
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    return std::nullopt;
}

QString Settings::stringValue(const QString& key, const QString& fallback) const {
    return store_->contains(key) ? store_->value(key).toString() : fallback;
}

double Settings::doubleValue(const QString& key, double fallback) const {
    bool ok = false;
    // A missing key yields an invalid variant, which leaves ok false and so selects the fallback.
    double d = store_->value(key).toDouble(&ok);
    return ok ? d : fallback;
}

qint64 Settings::intValue(const QString& key, qint64 fallback) const {
    bool ok = false;
    qint64 i = store_->value(key).toLongLong(&ok);
    return ok ? i : fallback;
}

QStringList Settings::stringList(const QString& key) const { return store_->value(key).toStringList(); }
QString Settings::fileName() const { return store_->fileName(); }
void Settings::sync() { store_->sync(); }

} // namespace quillora::platform
