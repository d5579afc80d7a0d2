#pragma once
// The application's settings as the key-value store the policy libraries read and write, one
// adapter for every area that hands settings to them.
#include <quillora/platform/Settings.h>
#include <quillora/policies/KeyValueStore.h>

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <optional>
#include <string>

namespace quillora::common {

// The application's settings as the policies' key-value store. Settings files keep scalars as
// text, so a Boolean reads from "true"/"false" and anything else is not a Boolean.
class SettingsKeyValueStore final : public policies::KeyValueStore {
public:
    explicit SettingsKeyValueStore(platform::Settings& settings) : settings_(settings) {}
    bool contains(const std::string& key) const override { return settings_.contains(QString::fromStdString(key)); }
    std::optional<bool> boolValue(const std::string& key) const override {
        return settings_.optionalBool(QString::fromStdString(key));
    }
    std::optional<std::string> stringValue(const std::string& key) const override {
        const QString k = QString::fromStdString(key);
        if (!settings_.contains(k)) return std::nullopt;
        const QVariant v = settings_.value(k);
        if (!v.canConvert<QString>() || v.typeId() == QMetaType::QStringList) return std::nullopt;
        return v.toString().toStdString();
    }
    void setBool(const std::string& key, bool value) override { settings_.setValue(QString::fromStdString(key), value); }
    void setString(const std::string& key, const std::string& value) override {
        settings_.setValue(QString::fromStdString(key), QString::fromStdString(value));
    }
    void remove(const std::string& key) override { settings_.remove(QString::fromStdString(key)); }
    platform::Settings& settings() const { return settings_; }

private:
    platform::Settings& settings_;
};

} // namespace quillora::common
