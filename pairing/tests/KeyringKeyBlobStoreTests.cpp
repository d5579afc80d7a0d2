// The keyring key store against a real gnome-keyring-daemon on a private session bus, its keyring
// in a folder of the test's own and unlocked with a test password: a key is stored, read back by a
// second store of the same name (as a later launch reads it), replaced, kept apart from another
// account's, and removed; a signing identity over it keeps its key across creations. Without a
// keyring on the bus the store says so and reads fail with a clear error. Each test runs in a
// process of its own (libsecret keeps its bus connection for the life of the process).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>

#include "quillora/pairing/SigningIdentity.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

namespace qt = quillora::testing;
using namespace quillora::pairing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        // The keyring daemon is among the pairing packages (scripts/deps/pairing.txt); a machine
        // set up without it has nothing for these tests to run against.
        if (!fs::exists("/usr/bin/gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        home = std::make_unique<qt::TempHome>();
        const fs::path folder = home->path();
        const fs::path runtime = folder / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        const std::string address = "unix:path=" + (runtime / "bus").string();
        // No service folders: nothing is started on demand, so only the daemon started here answers.
        std::ofstream(folder / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" << address << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        bus = qt::startProcess({"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork"},
                               (folder / "bus.log").string());
        ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(runtime / "bus"); }, 20s));
        environment = {"HOME=" + folder.string(), "XDG_DATA_HOME=" + (folder / "data").string(),
                       "XDG_RUNTIME_DIR=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=" + address};
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    // The keyring daemon, its login keyring made and unlocked with the password it reads on stdin.
    void startKeyring() {
        const fs::path folder = home->path();
        std::ofstream(folder / "password") << "test password";
        keyring = qt::startProcess({"/bin/sh", "-c",
                                    "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
                                    (folder / "password").string()},
                                   (folder / "keyring.log").string(), environment);
        ASSERT_TRUE(qt::waitUntil([] { return KeychainKeyBlobStore::keyringAnswers(); }, 30s, 100ms))
            << "the keyring never answered on the private bus";
    }

    // The keyring daemon alone, as a session bus starts it on demand: no login keyring is made.
    void startKeyringWithoutLoginKeyring() {
        const fs::path folder = home->path();
        keyring = qt::startProcess({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, (folder / "keyring.log").string(),
                                   environment);
        ASSERT_TRUE(qt::waitUntil([&] {
            return qt::runProcess({"dbus-send", "--bus=" + environment.back().substr(environment.back().find('=') + 1), "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                   "string:org.freedesktop.secrets"}, 10s)
                       .output.find("true") != std::string::npos;
        }, 30s, 100ms)) << "the keyring daemon never took its name";
    }

    void TearDown() override {
        if (keyring > 0) {
            ::kill(keyring, SIGCONT);
            qt::stopProcess(keyring);
        }
        if (bus > 0) qt::stopProcess(bus);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    std::unique_ptr<qt::TempHome> home;
    std::vector<std::string> environment;
    pid_t bus = -1;
    pid_t keyring = -1;
};

TEST_F(Keyring, StoresReadsReplacesAndRemovesAKey) {
    ASSERT_NO_FATAL_FAILURE(startKeyring());
    KeychainKeyBlobStore store("com.quillora.test", "signing");
    EXPECT_EQ(store.read(), std::nullopt) << "nothing stored yet";

    const Bytes first{1, 2, 3, 0, 255, 4};
    store.write(first);
    KeychainKeyBlobStore later = store;  // what a later launch builds
    EXPECT_EQ(later.read(), first);

    // Writing again replaces the one item rather than adding a second.
    const Bytes second(32, 7);
    later.write(second);
    EXPECT_EQ(store.read(), second);

    KeychainKeyBlobStore other = store;
    other.account = "other";
    EXPECT_EQ(other.read(), std::nullopt) << "accounts are kept apart";
    other.write(first);
    EXPECT_EQ(store.read(), second);

    store.remove();
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_EQ(other.read(), first);
    store.remove();  // removing what is not there is no error
}

TEST_F(Keyring, AnIdentityKeepsItsKeyInTheKeyringAcrossCreations) {
    ASSERT_NO_FATAL_FAILURE(startKeyring());
    auto store = std::make_shared<KeychainKeyBlobStore>("com.quillora.test", "identity");
    const std::string key = SoftwareIdentity(store).publicKeyBase64();
    ASSERT_TRUE(store->read());
    EXPECT_EQ(store->read()->size(), 32u);
    EXPECT_EQ(SoftwareIdentity(store).publicKeyBase64(), key);
    // Nothing of the key lands in the keyring's folder in the clear.
    std::string everything;
    for (auto& e : fs::recursive_directory_iterator(home->path() / "data")) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        everything += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(everything.find(base64Encode(*store->read())), std::string::npos);
}

TEST_F(Keyring, WithoutAKeyringTheStoreSaysSoAndReadsFail) {
    // The private bus runs, but nothing on it answers for secrets.
    EXPECT_FALSE(KeychainKeyBlobStore::keyringAnswers());
    KeychainKeyBlobStore store("com.quillora.test", "signing");
    EXPECT_THROW(store.read(), KeychainKeyBlobStoreError);
    EXPECT_THROW(store.write(Bytes{1}), KeychainKeyBlobStoreError);
}

// A keyring service that answers but has no keyring to store in (a session that never made a
// login keyring): storing there would fail, so keys go to owner-only files.
TEST_F(Keyring, AServiceWithoutADefaultKeyringIsNotUsed) {
    ASSERT_NO_FATAL_FAILURE(startKeyringWithoutLoginKeyring());
    EXPECT_FALSE(KeychainKeyBlobStore::keyringAnswers());
    const auto store = IdentityFactory::makeDeviceKeyBlobStore(home->path() / "keys", "device.key", "com.quillora.test", "device");
    ASSERT_TRUE(std::dynamic_pointer_cast<FileKeyBlobStore>(store));
    const std::string key = SoftwareIdentity(store).publicKeyBase64();
    EXPECT_EQ(fs::status(home->path() / "keys" / "device.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(SoftwareIdentity(IdentityFactory::makeDeviceKeyBlobStore(home->path() / "keys", "device.key", "com.quillora.test", "device"))
                  .publicKeyBase64(),
              key);
}

} // namespace

// A keyring that hangs (its daemon stopped, so no call is ever answered): a worker waiting in a
// keyring call ends as soon as its owner cancels, well before the bus's 25 s limit, with the
// store's error; a question asked after the cancellation fails at once without a call.
TEST_F(Keyring, ACancelledCallToAHangingKeyringEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startKeyring());
    auto cancellation = std::make_shared<KeyringCancellation>();
    KeychainKeyBlobStore store("com.quillora.test", "signing", cancellation);
    store.write(Bytes{1, 2, 3});
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    std::promise<void> started;
    auto waiting = std::async(std::launch::async, [&] {
        started.set_value();
        return store.read();
    });
    started.get_future().wait();
    cancellation->cancel();
    ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready) << "the cancelled call still waits";
    EXPECT_THROW(waiting.get(), KeychainKeyBlobStoreError);
    EXPECT_FALSE(KeychainKeyBlobStore::keyringAnswers(cancellation.get()));
    EXPECT_THROW(store.write(Bytes{4}), KeychainKeyBlobStoreError);
    ::kill(keyring, SIGCONT);
    // The key stored before is still there.
    KeychainKeyBlobStore later("com.quillora.test", "signing");
    EXPECT_EQ(later.read(), (Bytes{1, 2, 3}));
}
