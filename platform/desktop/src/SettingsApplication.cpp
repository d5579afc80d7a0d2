#include "quillora/platform/desktop/SettingsApplication.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace quillora::platform::desktop {

namespace {

struct Known {
    const char* desktops; // XDG_CURRENT_DESKTOP names, separated by ':'
    const char* program;
    const char* name;
    // Arguments per page (screen, microphone, network, keyboard shortcuts); empty: the start page.
    const char* pages[4];
};

// Desktops whose settings have a page for sound input or the network name it; the rest open at
// their start page, where both are one click away.
constexpr Known kKnown[] = {
    {"GNOME:Unity:ubuntu", "gnome-control-center", "GNOME Settings", {"", "sound", "network", "keyboard"}},
    {"Budgie", "budgie-control-center", "Budgie Control Center", {"", "sound", "network", "keyboard"}},
    {"KDE", "systemsettings", "System Settings", {"", "kcm_pulseaudio", "kcm_networkmanagement", "kcm_keys"}},
    {"X-Cinnamon:Cinnamon", "cinnamon-settings", "System Settings", {"", "sound", "network", "keyboard"}},
    {"XFCE", "xfce4-settings-manager", "Settings Manager", {"", "", "", ""}},
    {"MATE", "mate-control-center", "Control Center", {"", "", "", ""}},
    {"LXQt", "lxqt-config", "LXQt Configuration Center", {"", "", "", ""}},
};

QString findProgram(const char* program, const QString& path) {
    if (path.isEmpty()) return QStandardPaths::findExecutable(QString::fromLatin1(program));
    return QStandardPaths::findExecutable(QString::fromLatin1(program), path.split(QLatin1Char(':'), Qt::SkipEmptyParts));
}

std::optional<SettingsApplication> make(const Known& known, const QString& path) {
    const QString program = findProgram(known.program, path);
    if (program.isEmpty()) return std::nullopt;
    SettingsApplication app;
    app.program = program;
    app.name = QString::fromUtf8(known.name);
    for (int i = 0; i < 4; ++i)
        if (*known.pages[i]) app.pageArguments[i] = QStringList{QString::fromLatin1(known.pages[i])};
    return app;
}

} // namespace

std::optional<SettingsApplication> findSettingsApplication(const QString& currentDesktop, const QString& path) {
    // The running desktop's own application first, in the order the variable names desktops.
    for (const QString& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        for (const Known& known : kKnown)
            if (QString::fromLatin1(known.desktops).split(QLatin1Char(':')).contains(desktop, Qt::CaseInsensitive))
                if (auto app = make(known, path)) return app;
    for (const Known& known : kKnown)
        if (auto app = make(known, path)) return app;
    return std::nullopt;
}

std::optional<SettingsApplication> findSettingsApplication() {
    return findSettingsApplication(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

bool openSettingsPage(const SettingsApplication& application, SettingsPage page) {
    // Detached: the application lives on its own, and nothing here waits for it.
    return QProcess::startDetached(application.program, application.arguments(page));
}

} // namespace quillora::platform::desktop
