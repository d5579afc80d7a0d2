#pragma once
// The acknowledgements window: the licences of every library and asset the app ships with,
// generated at build time ("Acknowledgements.txt"). Opened once, then reused: closing only hides
// it. A missing or unreadable text opens nothing.
#include "settings/services/SettingsServices.h"

#include <QString>

class QWidget;

namespace quillora::settings {

// Where the text is looked for: the resource folders' "Acknowledgements.txt", then the copy built
// into the program.
QString acknowledgementsPath();
// Opens the window or brings the open one forward; returns it (null when there is no text).
QWidget* showAcknowledgementsWindow(const QString& path = acknowledgementsPath());
// The window when it was opened before.
QWidget* acknowledgementsWindow();

// The shell's settings panel service over the function above.
class StandardSettingsPanel final : public SettingsPanel {
public:
    void showAcknowledgementsWindow() override { settings::showAcknowledgementsWindow(); }
};

} // namespace quillora::settings
