#pragma once
// The app's user defaults. One shared store per process (`Settings::standard()`), an INI file under
// $XDG_CONFIG_HOME/quillora/; tests make their own store over a file of their choosing.
// Every write posts `changed(key)` on the store, the counterpart of a defaults-changed notification.
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace quillora::platform {

class Settings : public QObject {
    Q_OBJECT
public:
    explicit Settings(const QString& iniPath, QObject* parent = nullptr);
    static Settings& standard();

    bool contains(const QString& key) const;
    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    bool boolValue(const QString& key, bool fallback = false) const;
    QString stringValue(const QString& key, const QString& fallback = {}) const;
    double doubleValue(const QString& key, double fallback = 0) const;
    qint64 intValue(const QString& key, qint64 fallback = 0) const;
    QStringList stringList(const QString& key) const;
    // A value that is present and of the asked type; none when missing or of another type.
    std::optional<bool> optionalBool(const QString& key) const;

    QString fileName() const;
    void sync();

Q_SIGNALS:
    void changed(const QString& key);

private:
    std::unique_ptr<QSettings> store_;
};

} // namespace quillora::platform
