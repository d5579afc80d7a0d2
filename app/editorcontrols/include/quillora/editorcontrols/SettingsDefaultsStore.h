#pragma once
// The editor state's user defaults over the app's settings file. Scalars are stored as plain INI
// values (so other readers of the same keys see a bool, a number or a text) and lists as lists.
#include "quillora/editor/AnnotationState.h"
#include "quillora/platform/Settings.h"

namespace quillora::editorcontrols {

class SettingsDefaultsStore final : public editor::DefaultsStore {
public:
    explicit SettingsDefaultsStore(platform::Settings& settings) : settings_(settings) {}
    std::optional<nlohmann::json> value(const std::string& key) const override;
    void setValue(const std::string& key, const nlohmann::json& value) override;

private:
    platform::Settings& settings_;
};

} // namespace quillora::editorcontrols
