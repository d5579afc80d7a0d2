#include "quillora/ipad/listeners/ListenerEnvironment.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <fstream>
#include <unistd.h>

#include "quillora/pairing/Uuid.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/Settings.h"

namespace quillora::ipad::listeners {

MainQueue qtMainQueue() {
    return [](std::function<void()> work) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    };
}

std::string computerDisplayName() {
    // The pretty hostname of systemd's machine information, else the plain hostname.
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
    return "Computer";
}

ListenerEnvironment makeDefaultListenerEnvironment(platform::Settings& settings) {
    ListenerEnvironment environment;
    environment.supportFolder = platform::applicationSupportFolder();
    environment.homeFolder = platform::homeFolder();
    environment.publisher = platform::net::makeAvahiServicePublisher();
    environment.mainQueue = qtMainQueue();
    const QString key = QStringLiteral("com.quillora.mac.v6-app-device-id");
    QString id = settings.stringValue(key);
    if (id.isEmpty()) {
        id = QString::fromStdString(pairing::Uuid::random().toString());
        settings.setValue(key, id);
        settings.sync();
    }
    environment.macAppDeviceId = id.toStdString();
    environment.macDisplayName = computerDisplayName();
    // Shorter waits for the mDNS registration and between failed attempts, for tests of a computer
    // without a working mDNS daemon; unset or out of range, the defaults hold.
    auto shorter = [&settings](const char* key, std::chrono::milliseconds& into) {
        const qint64 ms = settings.intValue(QString::fromLatin1(key), 0);
        if (ms >= 50 && ms <= into.count()) into = std::chrono::milliseconds(ms);
    };
    shorter("TabletLink.registrationLimitMs", environment.timings.registrationLimit);
    shorter("TabletLink.retryPauseMs", environment.timings.retryPause);
    return environment;
}

} // namespace quillora::ipad::listeners
