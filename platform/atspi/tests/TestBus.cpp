#include "quillora/platform/atspi/TestBus.h"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora::platform::atspi::testing {

namespace {

// Runs a program in a process group of its own, so that it and what it starts can be stopped together.
// `runtimeDir`, when given, replaces XDG_RUNTIME_DIR in the program's environment only.
pid_t spawn(const char* program, char* const argv[], int keepFd = -1, const std::string& runtimeDir = {}) {
    // The environment is built before fork: the child only calls what is safe after fork.
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e)
        if (runtimeDir.empty() || std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) entries.emplace_back(*e);
    if (!runtimeDir.empty()) entries.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        for (int fd = 3; fd < 256; ++fd)
            if (fd != keepFd) ::close(fd);
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

void stopGroup(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            ::kill(-pid, SIGKILL); // whatever it started and left behind
            return;
        }
        struct pollfd none {};
        ::poll(&none, 0, 10);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

} // namespace

TestBus::TestBus() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
    char* sessionArgv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                           const_cast<char*>(printAddress.c_str()), nullptr};
    session_ = spawn("/usr/bin/dbus-daemon", sessionArgv, fds[1]);
    ::close(fds[1]);
    struct pollfd p {fds[0], POLLIN, 0};
    char buffer[512];
    while (address_.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        address_.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    if (address_.find('\n') == std::string::npos) {
        stopGroup(session_);
        throw std::runtime_error("dbus-daemon gave no address");
    }
    address_.resize(address_.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::setenv("NO_AT_BRIDGE", "0", 1);

    char runtimeTemplate[] = "/tmp/quillora-a11y.XXXXXX";
    if (!::mkdtemp(runtimeTemplate)) {
        stopGroup(session_);
        throw std::runtime_error("no runtime folder for the accessibility bus");
    }
    runtimeDir_ = runtimeTemplate;
    char* launcherArgv[] = {const_cast<char*>("at-spi-bus-launcher"), const_cast<char*>("--launch-immediately"), nullptr};
    launcher_ = spawn("/usr/libexec/at-spi-bus-launcher", launcherArgv, -1, runtimeDir_);
    // The launcher owns org.a11y.Bus once its bus runs; wait for its answer.
    GDBusConnection* bus = connect(address_);
    bool up = false;
    for (int i = 0; bus && i < 500 && !up; ++i) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
        if (reply) {
            up = true;
            g_variant_unref(reply);
        } else {
            struct pollfd none {};
            ::poll(&none, 0, 20);
        }
    }
    if (bus) g_object_unref(bus);
    if (!up || !setEnabled(true)) {
        stopGroup(launcher_);
        stopGroup(session_);
        removeRuntimeDir();
        throw std::runtime_error("accessibility bus did not come up");
    }
}

TestBus::~TestBus() {
    stopGroup(launcher_);
    stopGroup(session_);
    removeRuntimeDir();
}

void TestBus::removeRuntimeDir() {
    if (runtimeDir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
    runtimeDir_.clear();
}

bool TestBus::setEnabled(bool enabled) {
    GDBusConnection* bus = connect(address_);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reply != nullptr;
}

std::optional<bool> TestBus::enabled() {
    GDBusConnection* bus = connect(address_);
    if (!bus) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    std::optional<bool> on;
    if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) on = g_variant_get_boolean(inner) != FALSE;
        if (inner) g_variant_unref(inner);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return on;
}

} // namespace quillora::platform::atspi::testing
