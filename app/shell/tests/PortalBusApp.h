#pragma once
// The app on a private session bus whose desktop settings portal the test serves and changes.
#include "QtTestApp.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/AppDelegate.h"
#include "quillora/testing/FakeSettingsPortal.h"
#include "quillora/testing/PrivateSessionBus.h"

#include <QDir>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillora::shell {

struct PortalBusApp {
    quillora::testing::PrivateSessionBus bus{QDir::tempPath().toStdString()};
    std::optional<quillora::testing::ServedSettingsPortal> portal;
    QTemporaryDir dir;
    std::optional<platform::Settings> settings;
    std::unique_ptr<AppDelegate> app;

    // The bus and its portal (served under `portalName`), made before anything in this process
    // talks to the session bus; false when either could not be made.
    bool serve(const char* portalName) {
        if (bus.address.empty()) return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address));
        testing::qtApp();
        portal.emplace(QString::fromStdString(bus.address), portalName);
        return portal->registered;
    }

    // The app, once the portal holds what the desktop says.
    void launch() {
        settings.emplace(dir.filePath("settings.ini"));
        AppDelegate::Options options;
        options.imagesDir = std::filesystem::path(dir.filePath("images").toStdString());
        options.settings = &*settings;
        app = std::make_unique<AppDelegate>(options);
    }
};

} // namespace quillora::shell
