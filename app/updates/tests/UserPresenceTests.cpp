// The screen lock as the session bus reports it: only the owner of org.freedesktop.ScreenSaver
// is believed; a signal of the same name from anyone else is ignored.
// GLib names a field "signals", which Qt defines as a macro: GLib comes first.
#include <gio/gio.h>

#include "quillora/updates/UserPresence.h"
#include "quillora/testing/Process.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillora;
namespace qt = quillora::testing;
using namespace std::chrono_literals;

namespace {

TEST(ScreenLock, OnlyTheScreenSaversOwnerIsBelieved) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) GTEST_SKIP() << "no session bus";
    auto presence = updates::makeDesktopUserPresence();
    int locks = 0;
    presence->onScreenLocked = [&] { ++locks; };
    EXPECT_FALSE(presence->isScreenLocked()) << "nobody answers: unlocked";
    // Another client sends the signal under the screen saver's interface name.
    const auto forged = qt::runProcess({"dbus-send", "--session", "--type=signal", "/org/freedesktop/ScreenSaver",
                                        "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true"}, 20s);
    ASSERT_EQ(forged.exitCode, 0);
    // A round trip through the bus after it: whatever the forged signal caused is queued by now.
    presence->isScreenLocked();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(locks, 0) << "a client that does not own the name cannot lock";
    // Then the real owner announces a lock.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "");
    GDBusConnection* own = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(own);
    GVariant* reply = g_dbus_connection_call_sync(own, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ASSERT_TRUE(reply);
    g_variant_unref(reply);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        g_dbus_connection_emit_signal(own, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                                      g_variant_new("(b)", TRUE), nullptr);
        g_dbus_connection_flush_sync(own, nullptr, nullptr);
        return QTest::qWaitFor([&] { return locks > 0; }, 1000);
    }, 30000));
    g_object_unref(own);
    g_object_unref(bus);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
