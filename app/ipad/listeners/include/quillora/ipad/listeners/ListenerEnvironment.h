#pragma once
// What both listeners are built with: where their files live, how they advertise, how work reaches
// the main thread, their clock and their time limits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillora/pairing/Time.h"
#include "quillora/platform/net/ServicePublisher.h"
#include "quillora/platform/Settings.h"
#include "quillora/platform/net/TlsStream.h"

namespace quillora::ipad::listeners {

// Runs a piece of work on the main thread, after the current one; the listeners' threads report
// through it and never call their owner's callbacks themselves.
using MainQueue = std::function<void(std::function<void()>)>;
// The Qt main thread's queue (the application object must exist).
MainQueue qtMainQueue();

struct ListenerTimings {
    std::chrono::milliseconds pairingWindowLifetime{90'000};
    std::chrono::milliseconds registrationLimit{5'000};
    // Between a failed reconnect-listener attempt and the next; attempts go on without limit.
    std::chrono::milliseconds retryPause{2'000};
    // How long a forget's revoke notice may take to go out before its connection is cut (a tablet
    // that reads nothing cannot hold the forget up).
    std::chrono::milliseconds revokeNoticeLimit{5'000};
    // TLS and the handshake of one incoming connection together.
    std::chrono::milliseconds handshakeDeadline{15'000};
};

struct ListenerEnvironment {
    // The application-support folder ($XDG_DATA_HOME/quillora): identity key file and trust store.
    std::filesystem::path supportFolder;
    // The home folder whose ".quillora/v6-incoming-temp" receives files.
    std::filesystem::path homeFolder;
    std::shared_ptr<platform::net::ServicePublisher> publisher;
    MainQueue mainQueue;
    std::function<pairing::Date()> now = [] { return pairing::Clock::now(); };
    ListenerTimings timings;
    platform::net::ListenAddress listenAddress = platform::net::ListenAddress::any;
    // The computer's device id ("com.quillora.mac.v6-app-device-id") and display name.
    std::string macAppDeviceId;
    std::string macDisplayName;
};

// The process-wide environment: the support folder under $XDG_DATA_HOME, Avahi, the Qt main thread,
// the device id kept in `settings` (made and stored on first use) and the computer's name.
ListenerEnvironment makeDefaultListenerEnvironment(platform::Settings& settings);

// The computer's pretty hostname, else its hostname, else "Computer".
std::string computerDisplayName();

} // namespace quillora::ipad::listeners
