#pragma once
// The desktop's own settings application, for what the app cannot change itself (the microphone's
// input, the network, the screen): the one of the running desktop (XDG_CURRENT_DESKTOP), else the
// first of the known ones that is installed, else none. Pages are opened by arguments where the
// application has them, else it opens at its start page.
#include <QString>
#include <QStringList>
#include <optional>

namespace quillora::platform::desktop {

enum class SettingsPage { screen, microphone, network, keyboardShortcuts };

struct SettingsApplication {
    QString program; // the full path of the executable
    QString name;    // as the desktop names it ("GNOME Settings")
    QStringList pageArguments[4];

    QStringList arguments(SettingsPage page) const { return pageArguments[static_cast<int>(page)]; }
};

// `currentDesktop` is XDG_CURRENT_DESKTOP's form ("ubuntu:GNOME"); `path` the search path (PATH's
// form; empty: PATH). Only looks at the file system.
std::optional<SettingsApplication> findSettingsApplication(const QString& currentDesktop, const QString& path = {});
std::optional<SettingsApplication> findSettingsApplication();

// Starts the application at the page, without waiting for it; false when it could not start.
bool openSettingsPage(const SettingsApplication& application, SettingsPage page);

} // namespace quillora::platform::desktop
