#pragma once
// The application's usage reporter over its settings file.
#include "quillora/updates/UsageReporter.h"

#include <QString>
#include <memory>

namespace quillora::updates::usage {

// The settings file as the policies' key-value store, safe to use from the reporter's threads: it
// keeps its own handle on the file (handles on one file share their data within the process).
class IniKeyValueStore final : public policies::KeyValueStore {
public:
    explicit IniKeyValueStore(const QString& iniPath);
    ~IniKeyValueStore() override;
    bool contains(const std::string& key) const override;
    std::optional<bool> boolValue(const std::string& key) const override;
    std::optional<std::string> stringValue(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Endpoint from "Usage.endpoint" (else the build's own, else none), extra authority from
// "Network.extraCAFile", the application's version.
std::shared_ptr<updates::UsageReporter> makeStandardUsageReporter(const QString& iniPath, const QString& version);

} // namespace quillora::updates::usage
