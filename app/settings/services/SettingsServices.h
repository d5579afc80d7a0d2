#pragma once
// What the shell uses of the settings panel: the acknowledgements window behind the gallery's menu.
#include "quillora/common/ServiceSupport.h"

namespace quillora::settings {

class SettingsPanel {
public:
    virtual ~SettingsPanel() = default;
    // Shows the "Acknowledgements" window, reusing an open one.
    virtual void showAcknowledgementsWindow() = 0;
};

class NullSettingsPanel final : public SettingsPanel {
public:
    void showAcknowledgementsWindow() override {}
};

class RecordingSettingsPanel final : public SettingsPanel {
public:
    services::CallLog log;
    void showAcknowledgementsWindow() override { log.record("showAcknowledgementsWindow"); }
};

} // namespace quillora::settings
