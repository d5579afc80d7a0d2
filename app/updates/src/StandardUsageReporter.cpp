#include "quillora/updates/StandardUsageReporter.h"

#include <QSettings>
#include <mutex>

namespace quillora::updates::usage {

struct IniKeyValueStore::State {
    explicit State(const QString& path) : settings(path, QSettings::IniFormat) {}
    mutable std::mutex lock;
    mutable QSettings settings;
};

IniKeyValueStore::IniKeyValueStore(const QString& iniPath) : state_(std::make_unique<State>(iniPath)) {}
IniKeyValueStore::~IniKeyValueStore() = default;

bool IniKeyValueStore::contains(const std::string& key) const {
    std::lock_guard guard(state_->lock);
    return state_->settings.contains(QString::fromStdString(key));
}

std::optional<bool> IniKeyValueStore::boolValue(const std::string& key) const {
    std::lock_guard guard(state_->lock);
    const QString k = QString::fromStdString(key);
    if (!state_->settings.contains(k)) return std::nullopt;
    const QVariant v = state_->settings.value(k);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    // Settings files keep every scalar as text.
    const QString s = v.toString().trimmed().toLower();
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<std::string> IniKeyValueStore::stringValue(const std::string& key) const {
    std::lock_guard guard(state_->lock);
    const QString k = QString::fromStdString(key);
    if (!state_->settings.contains(k)) return std::nullopt;
    const QVariant v = state_->settings.value(k);
    if (v.typeId() == QMetaType::QStringList) return std::nullopt;
    return v.toString().toStdString();
}

void IniKeyValueStore::setBool(const std::string& key, bool value) {
    std::lock_guard guard(state_->lock);
    state_->settings.setValue(QString::fromStdString(key), value);
    state_->settings.sync();
}

void IniKeyValueStore::setString(const std::string& key, const std::string& value) {
    std::lock_guard guard(state_->lock);
    state_->settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    state_->settings.sync();
}

void IniKeyValueStore::remove(const std::string& key) {
    std::lock_guard guard(state_->lock);
    state_->settings.remove(QString::fromStdString(key));
    state_->settings.sync();
}

namespace {

// The reporter keeps a reference to its store, so the two live and die together.
class OwningReporter final : public updates::UsageReporter {
public:
    OwningReporter(const QString& iniPath, const QString& version) : store_(iniPath) {
        usage::UsageReporter::Options options;
        options.endpoint = usageEndpoint(store_.stringValue("Usage.endpoint"), QUILLORA_USAGE_ENDPOINT);
        options.extraCAFile = store_.stringValue("Network.extraCAFile").value_or(std::string());
        options.version = version.isEmpty() ? "unknown" : version.toStdString();
        reporter_ = std::make_unique<usage::UsageReporter>(store_, options);
    }
    void record(UsageEvent event) override { reporter_->record(event); }
    void enabledDidChange() override { reporter_->enabledDidChange(); }
    void start() override { reporter_->start(); }
    void checkAndUpload() override { reporter_->checkAndUpload(); }

private:
    IniKeyValueStore store_;
    std::unique_ptr<usage::UsageReporter> reporter_;
};

} // namespace

std::shared_ptr<updates::UsageReporter> makeStandardUsageReporter(const QString& iniPath, const QString& version) {
    return std::make_shared<OwningReporter>(iniPath, version);
}

} // namespace quillora::updates::usage
